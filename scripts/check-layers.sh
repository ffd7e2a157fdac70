#!/usr/bin/env bash
# Checks the rules of src/'s layout (README.md, "Source layout"): a file
# includes only headers of its own folder and of the folders below it, every
# project include names its folder ("ssh/login.h"), and only a platform's
# own files (x_posix.cc, x_windows.cc, x_platform.h) ask which platform they
# are built for. Prints each break of a rule; fails if there is one.
#
#     scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/../src"

# The layers from the top down.
layers=(run channel ssh settings platform records base)
# Headers the build generates (build/generated), which have no folder.
generated='^(version|signing_key_pieces|signing_key_fingerprints)\.h$'

rank() {
  local i
  for i in "${!layers[@]}"; do
    [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }
  done
  echo -1
}

broken=0
for layer in "${layers[@]}"; do
  own=$(rank "$layer")
  for file in "$layer"/*; do
    [[ $file == *.cc || $file == *.h ]] || continue
    while IFS=: read -r line header; do
      if [[ $header != */* ]]; then
        [[ $header =~ $generated ]] && continue
        echo "src/$file:$line: includes \"$header\" without its folder"
        broken=1
        continue
      fi
      below=$(rank "${header%%/*}")
      if ((below < own)); then
        echo "src/$file:$line: includes \"$header\", a layer above $layer/"
        broken=1
      fi
    done < <(grep -n '^#include "' "$file" | sed 's/^\([0-9]*\):#include "\([^"]*\)".*/\1:\2/')
  done
done

while IFS=: read -r file line _; do
  case $file in
    *_posix.cc | *_windows.cc | *_windows.h | *_platform.h) ;;
    *) echo "src/$file:$line: asks for _WIN32 outside a platform file"; broken=1 ;;
  esac
done < <(grep -rn '_WIN32' --include='*.cc' --include='*.h' . | sed 's|^\./||')

exit "$broken"
