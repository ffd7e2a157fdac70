#!/usr/bin/env bash
# Checks that a release is reproducible: builds it again from a copy of the
# tree in another directory, later, and compares the artifacts byte for byte:
#
#     scripts/check-reproducible.sh --signing-key FILE [AUTHENTICODE] [--allow-dirty] [DIR]
#                                           (default DIR: build-release/artifacts)
#
# DIR holds the artifacts scripts/release.sh made of this tree with the same
# signing key FILE, the same AUTHENTICODE options (the .exe's code-signing
# certificate and key, see release.sh) and the same --allow-dirty. The copy is a checkout of HEAD
# in a temporary directory, with the tree's uncommitted changes and
# untracked files laid over it when --allow-dirty is given; it is built by
# scripts/release.sh from scratch (libssh2 and OpenSSL included, from the
# source packages this tree has downloaded already) under another umask,
# time zone and locale. The second build's artifacts are kept in
# build-release/rebuilt. Every file of the two directories is compared with
# cmp; when any differs, scripts/diff-artifacts.py says what differs inside
# (the archives' members, their time stamps and modes, the sections of the
# programs) and the check fails. The one difference allowed is the .exe's
# Authenticode signature, where the key's signatures are not deterministic
# (ECDSA): the two .exe must then be the same bytes with their signatures
# removed (osslsigncode remove-signature), and everything else the same
# (the .zip's other members and their metadata, the sums of the other
# files).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
say() { printf 'check-reproducible.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

usage="usage: scripts/check-reproducible.sh --signing-key FILE [--authenticode-cert CERT --authenticode-key KEY |"
usage+=" --authenticode-pkcs12 FILE] [--authenticode-pass-file FILE] [--allow-dirty] [DIR]"
allow_dirty=() signing_key="" dir="" authenticode=()
while (($#)); do
  case $1 in
    --allow-dirty) allow_dirty=(--allow-dirty) ;;
    --signing-key) (($# >= 2)) || die "$usage"; signing_key=$(realpath "$2"); shift ;;
    --authenticode-cert|--authenticode-key|--authenticode-pkcs12|--authenticode-pass-file)
      (($# >= 2)) || die "$usage"; authenticode+=("$1" "$(realpath "$2")"); shift ;;
    -*) die "unknown option $1; $usage" ;;
    *) [[ -z $dir ]] || die "$usage"; dir=$1 ;;
  esac
  shift
done
[[ -n $signing_key ]] || die "$usage"
dir=$(realpath -m "${dir:-build-release/artifacts}")
[[ -f $dir/SHA256SUMS ]] || die "$dir holds no release: make it with scripts/release.sh first"
rebuilt="$repo/build-release/rebuilt"

scratch=$(mktemp -d /tmp/kr250-rebuild.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
tree="$scratch/checkout"
# (HEAD is fetched by itself: a CI checkout's detached HEAD may be on no branch.)
git init -q "$tree"
git -C "$tree" fetch -q "$repo" HEAD
git -C "$tree" checkout -q --detach FETCH_HEAD
[[ $(git -C "$tree" rev-parse HEAD) == $(git rev-parse HEAD) ]] || die "the copy of the tree is not at HEAD"
if ((${#allow_dirty[@]})); then
  # (--ignore-failed-read: files deleted from the tree are removed after.)
  git ls-files -z --cached --others --exclude-standard \
    | tar -C "$repo" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$tree" -xf -
  git ls-files -z --deleted | (cd "$tree" && xargs -0 -r rm -f --)
fi
# The source packages downloaded already (by the Linux build, and by the
# Windows release or test build), which apt checks against the archive's
# index again; the libraries are built anew from them.
seed() {
  [[ -d $1 ]] && [[ -n $(ls -A "$1") ]] || return 0
  mkdir -p "$tree/$2"
  cp -p "$1"/* "$tree/$2/"
}
seed build-deps/apt/downloads build-deps/apt/downloads
seed build-windows/deps/apt/downloads build-release/windows/deps/apt/downloads
seed build-release/windows/deps/apt/downloads build-release/windows/deps/apt/downloads

say "building the release again in $tree"
started=$SECONDS
(cd "$tree" && umask 002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 \
   scripts/release.sh "${allow_dirty[@]}" --signing-key "$signing_key" "${authenticode[@]}" "$rebuilt") \
  || die "the second build failed"
say "built again in $((SECONDS - started)) s"

mapfile -t names < <( (cd "$dir" && find . -type f; cd "$rebuilt" && find . -type f) | cut -c3- | LC_ALL=C sort -u)
differing=()
for name in "${names[@]}"; do
  cmp -s "$dir/$name" "$rebuilt/$name" || differing+=("$name")
done
if ((${#differing[@]})); then
  say "the two builds differ in: ${differing[*]}"
  if ((${#authenticode[@]})) && /usr/bin/python3 scripts/diff-artifacts.py --unsigned "$dir" "$rebuilt" >&2; then
    say "the two builds differ only in the .exe's Authenticode signature: its unsigned bytes are the same"
    exit 0
  fi
  /usr/bin/python3 scripts/diff-artifacts.py "$dir" "$rebuilt" >&2 || true
  die "the release is not reproducible (both sets of artifacts are kept: $dir and $rebuilt)"
fi
say "the two builds gave the same bytes: ${names[*]}"
if ((${#authenticode[@]})); then say "(the .exe's Authenticode signature included)"; fi
