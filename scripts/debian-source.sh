#!/usr/bin/env bash
# Fetches and unpacks one Debian source package of a given Debian release,
# with Debian's patches applied, as dpkg-source would:
#
#     scripts/debian-source.sh RELEASE PACKAGE SERIES DEST
#
# RELEASE is a Debian code name (bookworm, trixie, bullseye); its security
# suite is read too. The newest version whose upstream version starts with
# SERIES (e.g. "1.11.1", "10.0p1", "2020.81") is unpacked into DEST (replaced
# whole); its Debian version is printed on standard output.
#
#     scripts/debian-source.sh --upstream-only RELEASE PACKAGE SERIES DEST
#
# unpacks only the upstream tarball of that version (no debian/ directory,
# no Debian patches), for a version whose Debian tarball the archive no
# longer serves; it prints the upstream version.
#
# The machine's apt sources are only read, never changed: the archive and
# security mirrors and their keyring are taken from the machine's entries for
# its own release, and written as "deb-src" entries for RELEASE into a sources
# file of this script's own under $KR250_APT_DIR (default build-deps/apt of
# the repository), with lists and downloads of its own. apt checks every file
# against the archive's signed index. Downloads are kept there and reused.
set -euo pipefail

say() { printf 'debian-source.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

upstream_only=0
if [[ ${1:-} == --upstream-only ]]; then upstream_only=1; shift; fi
(($# == 4)) || die "usage: scripts/debian-source.sh [--upstream-only] RELEASE PACKAGE SERIES DEST"
release=$1 package=$2 series=$3 dest=$4
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
apt_dir=$(realpath -m "${KR250_APT_DIR:-$repo/build-deps/apt}")
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/$release/sources.list"
          -o "Dir::Etc::sourceparts=-"
          -o "Dir::State::Lists=$apt_dir/$release/lists"
          -o "Dir::Cache=$apt_dir/$release/cache")
downloads="$apt_dir/downloads"

# The machine's own release and its "deb" entries as "URI SUITE KEYRING" lines,
# from one-line and deb822 source files alike.
machine_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[([^]]*)\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+).*/\3 \4 \2/p' "$f" |
      sed -E 's/ (.*)signed-by=([^[:space:]]+).*/ \2/; t; s/ [^ ]*$/ -/; s/ $/ -/'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk 'function flush() { if (types ~ /(^| )deb( |$)/) { n = split(uris, u, " "); m = split(suites, s, " ");
                              for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j], (key == "" ? "-" : key) }
                            types = uris = suites = key = "" }
         /^[[:space:]]*$/ { flush(); next }
         /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
         /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
         /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
         /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); key = $0 }
         END { flush() }' "$f"
  done
}

write_sources() {
  local own uri suite key options
  own=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  [[ -n $own ]] || die "/etc/os-release names no release code name"
  mkdir -p "$apt_dir/$release/lists/partial" "$apt_dir/$release/cache/archives/partial" "$downloads"
  : > "$apt_dir/$release/sources.list.new"
  while read -r uri suite key; do
    case "$suite" in
      "$own") suite=$release ;;
      "$own-security") suite=$release-security ;;
      "$own/updates") suite=$release-security ;;
      *) continue ;;
    esac
    options=""
    [[ $key != - ]] && options="[signed-by=$key] "
    printf 'deb-src %s%s %s main\n' "$options" "$uri" "$suite" >> "$apt_dir/$release/sources.list.new"
  done < <(machine_entries)
  [[ -s $apt_dir/$release/sources.list.new ]] || die "the machine's apt sources name no entry for $own"
  mv "$apt_dir/$release/sources.list.new" "$apt_dir/$release/sources.list"
}

# The source indexes are read again when older than a day.
update_indexes() {
  local stamp="$apt_dir/$release/updated"
  if [[ -n $(find "$stamp" -mmin -1440 2>/dev/null) ]]; then return; fi
  write_sources
  apt-get "${apt_opts[@]}" -qq update || die "apt-get update of the $release source indexes failed"
  touch "$stamp"
}

one_tarball() {
  local f
  for f in "$1".tar.xz "$1".tar.gz "$1".tar.bz2; do
    [[ -f $f ]] && { printf '%s\n' "$f"; return; }
  done
  die "$(basename "$1").tar.* was not downloaded"
}

update_indexes
version=$(apt-cache "${apt_opts[@]}" showsrc "$package" | sed -n 's/^Version: //p' |
          awk -v s="$series" '{ v = $0; sub(/^[0-9]+:/, "", v); if (index(v, s) == 1) print }' |
          sort -V | tail -n1)
[[ -n $version ]] || die "Debian $release has no $package of the $series series"

# The files of that version, hash-checked by apt. The .dsc and the upstream
# signature (.asc) are not needed: a security build's are sometimes missing
# while its tarballs are there.
rm -rf "$apt_dir/empty" && mkdir -p "$apt_dir/empty"
uris=$(cd "$apt_dir/empty" && apt-get "${apt_opts[@]}" -qq source --print-uris "$package=$version") \
  || die "apt found no source package $package $version"
# A security build names its unchanged upstream tarball in the security
# archive's pool, which may not hold it: the same file (same hash) is then
# taken from the package's other pool directories under each source entry.
fetch() {
  local uri=$1 name=$2 hash=$3 base directory
  /usr/lib/apt/apt-helper "${apt_opts[@]}" -qq download-file "$uri" "$downloads/$name.part" "$hash" \
    >/dev/null 2>&1 && return
  for base in $(sed -nE 's/^deb-src (\[[^]]*\] )?([^ ]+) .*/\2/p' "$apt_dir/$release/sources.list"); do
    for directory in $(apt-cache "${apt_opts[@]}" showsrc "$package" | sed -n 's/^Directory: //p' | sort -u); do
      [[ $base/$directory/$name == "$uri" ]] && continue
      /usr/lib/apt/apt-helper "${apt_opts[@]}" -qq download-file "$base/$directory/$name" \
        "$downloads/$name.part" "$hash" >/dev/null 2>&1 && return
    done
  done
  return 1
}
got=0
while read -r uri name _ hash; do
  uri=${uri#\'}; uri=${uri%\'}
  case "$name" in *.dsc|*.asc) continue ;; esac
  ((upstream_only)) && [[ $name != *.orig.tar.* ]] && continue
  got=$((got + 1))
  [[ -s $downloads/$name ]] && continue
  fetch "$uri" "$name" "$hash" || die "could not download $name"
  mv "$downloads/$name.part" "$downloads/$name"
done < <(printf '%s\n' "$uris" | grep "^'")
((got >= 2 - upstream_only)) || die "apt listed no tarballs for $package $version"

# Upstream tarball, the debian/ tarball over it, then Debian's patches in order.
upstream=${version#*:}
upstream=${upstream%-*}
rm -rf "$dest"
mkdir -p "$dest"
tar -xf "$(one_tarball "$downloads/${package}_${upstream}.orig")" -C "$dest" --strip-components=1
if ((upstream_only)); then
  printf '%s\n' "$upstream"
  exit 0
fi
tar -xf "$(one_tarball "$downloads/${package}_${version#*:}.debian")" -C "$dest"
if [[ -f $dest/debian/patches/series ]]; then
  while read -r patch _; do
    case "$patch" in ''|'#'*) continue ;; esac
    patch -d "$dest" -p1 -s -N -F0 < "$dest/debian/patches/$patch" \
      || die "Debian's patch $patch does not apply to $package $version"
  done < "$dest/debian/patches/series"
fi
printf '%s\n' "$version"
