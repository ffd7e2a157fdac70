#!/usr/bin/env bash
# Builds the SSH servers of older and newer devices that the lab offers beside
# the machine's own (Debian 12's OpenSSH 9.2 and Dropbear 2022.83), from
# Debian's source packages with Debian's patches (scripts/debian-source.sh):
#
#     tests/lab/build_servers.sh [NAME...]      # default: all of them
#
#   openssh-8.4       Debian 11's OpenSSH 8.4p1, linked statically with Debian
#                     11's OpenSSL 1.1.1 (it predates OpenSSL 3), built first
#   openssh-10.0      Debian 13's OpenSSH 10.0p1 (sshd, sshd-session, sshd-auth)
#   dropbear-2020.81  Debian 11's Dropbear 2020.81
#   dropbear-2025.89  Debian 13's Dropbear 2025.89
#
# Each goes into build-deps/servers/NAME (KR250_SERVERS_DIR overrides the
# top; a checkout under a directory a device lays its own over, /tmp, /home,
# /root, /run or /var/log, builds into /var/cache/kr250-lab/servers instead,
# where the device's server can still be found: servers.py --dir decides), configured as Debian's rules configure it, less what the lab's devices
# never use (PAM, Kerberos, SELinux, audit, systemd, FIDO keys). The compiled-in
# paths (sshd's helpers in libexec/) point into that directory, so a build is
# reused until this script, scripts/debian-source.sh or the directory changes.
# Prints one line per server: NAME, the Debian version, and the seconds its
# build took (0 when reused). Needs: build-essential, autoconf, automake,
# perl, libssl-dev, zlib1g-dev, libcrypt-dev, libtomcrypt-dev, libtommath-dev.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
all=(openssh-8.4 openssh-10.0 dropbear-2020.81 dropbear-2025.89)
jobs=2
say() { printf 'build_servers.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
top=$(/usr/bin/python3 "$repo/tests/lab/servers.py" --dir) || die "tests/lab/servers.py names no servers directory"
top=$(realpath -m "$top")

(($# > 0)) || set -- "${all[@]}"
for name in "$@"; do
  [[ " ${all[*]} " == *" $name "* ]] || die "unknown server $name (one of: ${all[*]})"
done
mkdir -p "$top"
# One build at a time, whoever asks.
exec 9>"$top/.lock"
flock 9

log=
logged() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; die "failed: $* (log: $log)"; }; }

recipe_of() {
  (cat "${BASH_SOURCE[0]}" "$repo/scripts/debian-source.sh"; printf '%s\n' "$top/$1") | sha256sum | cut -d' ' -f1
}

# Whether $top/$1 holds the build of the current recipe.
built() {
  [[ $(cat "$top/$1/kr250-server.recipe" 2>/dev/null) == "$(recipe_of "$1")" ]]
}

# The source of PACKAGE SERIES of Debian RELEASE in $top/src/NAME; prints its Debian version.
fetch() {
  local name=$1; shift
  "$repo/scripts/debian-source.sh" "$@" "$top/src/$name"
}

# "Debian-5+deb11u7" of "1:8.4p1-5+deb11u7", as Debian's rules make SSH_EXTRAVERSION.
extraversion() { printf 'Debian-%s' "${1##*-}"; }

build_openssl() {
  local name=openssl-1.1.1 prefix=$top/openssl-1.1.1 version src arch started=$SECONDS
  built "$name" && return
  log=$top/$name.log; : > "$log"
  version=$(fetch "$name" bullseye openssl 1.1.1)
  say "building OpenSSL $version (static, for OpenSSH 8.4)"
  src=$top/src/$name
  arch=$(dpkg --print-architecture)
  rm -rf "$prefix"
  # Debian's configuration (debian/rules), static and without the shared target.
  (cd "$src" && logged ./Configure no-shared --prefix="$prefix" --openssldir="$prefix/ssl" --libdir=lib \
     no-idea no-mdc2 no-rc5 no-zlib no-ssl3 no-ssl3-method enable-rfc3779 enable-cms no-capieng \
     enable-ec_nistp_64_gcc_128 "debian-$arch")
  # OpenSSH needs only libcrypto and the headers.
  logged make -C "$src" -j"$jobs" build_generated
  logged make -C "$src" -j"$jobs" libcrypto.a
  install -d "$prefix/lib" "$prefix/include/openssl"
  install -m 644 "$src/libcrypto.a" "$prefix/lib/"
  install -m 644 "$src"/include/openssl/*.h "$prefix/include/openssl/"
  printf '%s\n' "$version" > "$prefix/kr250-server.version"
  recipe_of "$name" > "$prefix/kr250-server.recipe"
  say "built OpenSSL $version in $((SECONDS - started)) s"
}

# build_openssh NAME RELEASE SERIES [OPENSSL_PREFIX]
build_openssh() {
  local name=$1 release=$2 series=$3 ssl=${4:-} prefix=$top/$1 version src programs
  log=$top/$name.log; : > "$log"
  version=$(fetch "$name" "$release" openssh "$series")
  say "building OpenSSH $version into $prefix"
  src=$top/src/$name
  rm -rf "$prefix"
  (cd "$src" && logged autoreconf -f -i)
  local configure=(--prefix="$prefix" --libexecdir="$prefix/libexec" --sysconfdir=/etc/ssh
    --disable-strip --with-4in6 --with-privsep-path=/run/sshd --with-pid-dir=/run --with-libs=-lcrypt
    --with-default-path=/usr/local/bin:/usr/bin:/bin:/usr/games
    --with-superuser-path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    --with-cflags="-DSSH_EXTRAVERSION=\\\"$(extraversion "$version")\\\""
    --without-pam --without-selinux --without-kerberos5 --without-security-key-builtin)
  [[ -n $ssl ]] && configure+=(--with-ssl-dir="$ssl")
  (cd "$src" && logged ./configure "${configure[@]}")
  programs=(sshd ssh-keygen scp sftp-server)
  [[ -f $src/sshd-session.c ]] && programs+=(sshd-session)
  [[ -f $src/sshd-auth.c ]] && programs+=(sshd-auth)
  logged make -C "$src" -j"$jobs" "${programs[@]}"
  # By hand rather than `make install`, which writes the machine's /etc/ssh.
  install -d "$prefix/sbin" "$prefix/bin" "$prefix/libexec"
  install -m 755 "$src/sshd" "$prefix/sbin/"
  install -m 755 "$src/ssh-keygen" "$src/scp" "$prefix/bin/"
  install -m 755 "$src/sftp-server" "$prefix/libexec/"
  for helper in sshd-session sshd-auth; do
    [[ -f $src/$helper ]] && install -m 755 "$src/$helper" "$prefix/libexec/"
  done
  printf '%s\n' "$version" > "$prefix/kr250-server.version"
}

# build_dropbear NAME RELEASE SERIES [--upstream-only]
build_dropbear() {
  local name=$1 release=$2 series=$3 how=${4:-} prefix=$top/$1 version src
  log=$top/$name.log; : > "$log"
  version=$(fetch "$name" $how "$release" dropbear "$series")
  say "building Dropbear $version into $prefix"
  src=$top/src/$name
  rm -rf "$prefix"
  # Debian's configuration (debian/rules): the system's libtomcrypt and
  # libtommath, no lastlog, Debian's localoptions.h (its PATHs) where it has one.
  [[ -f $src/debian/localoptions.h ]] && cp "$src/debian/localoptions.h" "$src/localoptions.h"
  (cd "$src" && logged ./configure --prefix="$prefix" --disable-bundled-libtom --disable-lastlog)
  logged make -C "$src" -j"$jobs" PROGRAMS="dropbear dropbearkey"
  install -d "$prefix/sbin" "$prefix/bin"
  install -m 755 "$src/dropbear" "$prefix/sbin/"
  install -m 755 "$src/dropbearkey" "$prefix/bin/"
  printf '%s\n' "$version" > "$prefix/kr250-server.version"
}

for name in "$@"; do
  started=$SECONDS
  if ! built "$name"; then
    case "$name" in
      openssh-8.4)
        build_openssl
        build_openssh openssh-8.4 bullseye 8.4p1 "$top/openssl-1.1.1" ;;
      openssh-10.0) build_openssh openssh-10.0 trixie 10.0p1 ;;
      dropbear-2020.81)
        # The archive serves only the upstream tarball of Debian 11's Dropbear
        # (not its Debian tarball): upstream's defaults, among
        # them root's PATH /usr/bin:/bin, as Debian 11 shipped them.
        build_dropbear dropbear-2020.81 bullseye 2020.81 --upstream-only ;;
      dropbear-2025.89) build_dropbear dropbear-2025.89 trixie 2025.89 ;;
    esac
    recipe_of "$name" > "$top/$name/kr250-server.recipe"
  fi
  printf '%s %s %s\n' "$name" "$(cat "$top/$name/kr250-server.version")" "$((SECONDS - started))"
done
