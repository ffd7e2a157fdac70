#!/usr/bin/env bash
# Checks that FILE can go into a release as the vendor's signing key, the
# OpenPGP public key block the program sends to every device it updates, and
# prints the fingerprints of the keys it holds (primary keys and subkeys), one
# a line:
#
#     scripts/check-signing-key.sh FILE
#
# FILE must be printable 7-bit ASCII (tab, CR and LF besides); an
# ASCII-armored public key block that cmake/signing_key_pieces.cmake lays out
# as the key file the program sends; hold public keys only, which gpg reads
# (checking the CRC-24 line too); and none of the lab's test keys
# (tests/lab/keys/), compared by fingerprint: the lab signer's secret half is
# in the repository, so anyone could sign packages that devices trusting it
# accept. As the build does (cmake/signing_key_fingerprints.cmake), it
# refuses a key file with a revoked primary key or without any key that may
# sign; and one whose signing keys have all expired by now, which the program
# would refuse to use (a key that has expired is named with a warning: the
# program leaves it out). Needs gpg and cmake; the keys are read in a
# temporary GNUPGHOME, never the caller's.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { printf 'check-signing-key.sh: %s\n' "$*" >&2; }

(($# == 1)) || { say "usage: scripts/check-signing-key.sh FILE"; exit 2; }
key=$1
refuse() { say "$key is refused as a release's signing key: $*"; exit 1; }
for tool in gpg gpgconf cmake; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/debian-packages.txt lists the packages)"; exit 1; }
done
[[ -f $key && -r $key ]] || refuse "it is not a readable file"

bad_line=$(LC_ALL=C grep -naP -m1 '[^\t\r\x20-\x7e]' "$key" | cut -d: -f1 || true)
[[ -z $bad_line ]] || refuse "line $bad_line holds a byte that is not printable 7-bit ASCII"

work=$(mktemp -d /tmp/kr250-signing-key.XXXXXX)
cleanup() {
  gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake "-DINPUT=$key" "-DOUTPUT=$work/pieces.h" "-DKEY_TEXT=$work/pk.txt" -P "$repo/cmake/signing_key_pieces.cmake" \
    >"$work/layout" 2>&1 \
  || refuse "$(grep -m1 'KR250_SIGNING_KEY_FILE' "$work/layout" || tail -n 1 "$work/layout")"
# The keys as the device's gpg finds them in the key file the program sends.
cmake "-DINPUT=$work/pk.txt" "-DSOURCE=$key" "-DOUTPUT=$work/fingerprints.h" "-DGPG=$(command -v gpg)" \
    "-DWORK_DIR=$work/fingerprints" -P "$repo/cmake/signing_key_fingerprints.cmake" >"$work/signing" 2>&1 \
  || refuse "$(grep -m1 'KR250_SIGNING_KEY_FILE' "$work/signing" || tail -n 1 "$work/signing")"

mkdir -m 700 "$work/gnupg"
# The colon listing of the keys in the files given: gpg reads them without
# importing them.
listing() { gpg --homedir "$work/gnupg" --batch --no-tty --with-colons --show-keys "$@" 2>>"$work/gpg"; }
# What the device imports: the key file as the program sends it.
listing "$work/pk.txt" >"$work/keys" || refuse "gpg cannot read it: $(tail -n 1 "$work/gpg")"
grep -q '^pub:' "$work/keys" || refuse "gpg finds no public key in it"
! grep -q '^sec:\|^ssb:' "$work/keys" || refuse "it holds a secret key"
mapfile -t fingerprints < <(awk -F: '$1 == "fpr" { print $10 }' "$work/keys")
lab=("$repo"/tests/lab/keys/*.asc)
listing "${lab[@]}" >"$work/lab" || { say "gpg cannot read the lab's keys: $(tail -n 1 "$work/gpg")"; exit 1; }
for fingerprint in "${fingerprints[@]}"; do
  if grep -q "^fpr:*$fingerprint:" "$work/lab"; then
    refuse "it holds the lab's test key $fingerprint (tests/lab/keys/), whose secret half is in the repository"
  fi
done

# The device's clock cannot tell a key's expiry (the unpack command sets it
# to 2023-12-05): the program leaves out every signing key that has expired.
now=$(date -u +%s)
left=0
while read -r primary signer expires; do
  if ((expires == 0 || expires > now)); then
    left=$((left + 1))
  else
    say "warning: the signing key $signer (of $primary) expired on $(date -u -d "@$expires" +%F):" \
        "the program leaves it out"
  fi
done < <(sed -nE 's/^ *\{"([0-9A-F]+)", "([0-9A-F]+)", ([0-9]+)\},$/\1 \2 \3/p' "$work/fingerprints.h")
((left > 0)) || refuse "every key in it that may sign has expired: the program would refuse to start an update"
printf '%s\n' "${fingerprints[@]}"
