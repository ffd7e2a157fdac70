#!/usr/bin/env bash
# Runs every test, unit and end-to-end, on a fresh Debian 12 machine as root:
# installs what is needed, builds the program for Linux and, cross-compiled,
# for Windows (run under wine), runs ctest; makes the release artifacts with
# a throw-away signing key (scripts/release.sh) and checks them
# (scripts/check-release.sh: the .deb installed, run and purged, the .exe
# under wine), and builds them again from a copy of the tree in another
# directory, which must give the same bytes (scripts/check-reproducible.sh);
# then builds it again with AddressSanitizer and
# UndefinedBehaviorSanitizer (./build-asan) and runs the unit and end-to-end
# tests against that build, where any report fails.
# Last, each fuzz target runs for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "run as root: the end-to-end tests start devices in network and mount namespaces" >&2
  exit 2
fi
started=$SECONDS
scripts/install-deps.sh
windows/ci.sh build-windows
scripts/build.sh -DKR250_WINDOWS_E2E="$PWD/build-windows/kr250-update.exe"
ctest --test-dir build --output-on-failure -j2 --timeout 2700
echo "scripts/test.sh: build and tests passed after $((SECONDS - started)) s"

# The release artifacts of this tree, installed and run as an operator would,
# built with a signing key of this run's own: made in a temporary GNUPGHOME,
# never committed, and made now, as a vendor's key is, after the day the
# unpack command sets on the device's clock; the device's gpg takes it and
# checks the demo's package, which check-release.sh signs with its secret half.
# The .exe is signed with a throw-away self-signed code-signing certificate of
# this run's own too, and its signature is checked against that certificate.
release_key=$(mktemp -d /tmp/kr250-release-key.XXXXXX)
trap 'gpgconf --homedir "$release_key/gnupg" --kill all 2>/dev/null; rm -rf "$release_key"' EXIT
mkdir -m 700 "$release_key/gnupg"
gpg_release=(gpg --homedir "$release_key/gnupg" --batch --no-tty --quiet --pinentry-mode loopback --passphrase "")
"${gpg_release[@]}" --quick-gen-key "kr250-update release check (throw-away) <release-check@kr250.invalid>" \
  ed25519 sign never
"${gpg_release[@]}" --armor --export >"$release_key/signing-key.asc"
"${gpg_release[@]}" --armor --export-secret-keys >"$release_key/signing-key.sec.asc"
openssl req -x509 -newkey rsa:3072 -nodes -days 7 -keyout "$release_key/authenticode.key" \
  -out "$release_key/authenticode.crt" -subj "/CN=kr250-update release check (throw-away)" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
authenticode=(--authenticode-cert "$release_key/authenticode.crt" --authenticode-key "$release_key/authenticode.key")
# A release without a signing key, or with the lab's, is refused before it builds anything.
for refused in "" "--signing-key tests/lab/keys/signer.pub.asc"; do
  # shellcheck disable=SC2086 # the options are split on purpose
  if scripts/release.sh --allow-dirty $refused build-release/refused 2>"$release_key/refused"; then
    echo "scripts/test.sh: scripts/release.sh ${refused:-without a signing key} made a release" >&2
    exit 1
  fi
  grep -E "no signing key|the lab's test key" "$release_key/refused" >&2 \
    || { cat "$release_key/refused" >&2; exit 1; }
done
# So is a code-signing certificate without its key.
if scripts/release.sh --allow-dirty --signing-key "$release_key/signing-key.asc" "${authenticode[@]:0:2}" \
     build-release/refused 2>"$release_key/refused"; then
  echo "scripts/test.sh: scripts/release.sh signed the .exe without a key" >&2
  exit 1
fi
grep "go together" "$release_key/refused" >&2 || { cat "$release_key/refused" >&2; exit 1; }
scripts/release.sh --allow-dirty --signing-key "$release_key/signing-key.asc" "${authenticode[@]}" build-release/artifacts
scripts/check-release.sh --package-signer "$release_key/signing-key.sec.asc" \
  --authenticode-ca "$release_key/authenticode.crt" build-release/artifacts
scripts/check-reproducible.sh --allow-dirty --signing-key "$release_key/signing-key.asc" "${authenticode[@]}" \
  build-release/artifacts
# The same release without a code-signing certificate names itself unsigned
# (the .zip's name, the .exe's --version line; check-release.sh checks both),
# and its .exe is the signed one's bytes without the signature.
scripts/release.sh --allow-dirty --signing-key "$release_key/signing-key.asc" build-release/unsigned
scripts/check-release.sh --package-signer "$release_key/signing-key.sec.asc" build-release/unsigned
/usr/bin/python3 -m zipfile -e build-release/artifacts/kr250-update-*-windows-x64.zip "$release_key/signed"
/usr/bin/python3 -m zipfile -e build-release/unsigned/kr250-update-*-windows-x64-unsigned.zip "$release_key/unsigned"
osslsigncode remove-signature -in "$release_key"/signed/*/kr250-update.exe -out "$release_key/stripped.exe" >/dev/null
cmp "$release_key/stripped.exe" "$release_key"/unsigned/*/kr250-update.exe \
  || { echo "scripts/test.sh: the signed .exe is not the unsigned one with a signature" >&2; exit 1; }
echo "scripts/test.sh: release artifacts passed after $((SECONDS - started)) s"

scripts/build.sh -B build-asan -DKR250_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j2 --timeout 2700
echo "scripts/test.sh: sanitized build and tests passed after $((SECONDS - started)) s"

scripts/fuzz.sh 30
echo "scripts/test.sh: fuzz targets passed; $((SECONDS - started)) s in all"
