#!/usr/bin/env bash
# Checks the code-signing certificate and key scripts/release.sh is given
# for the .exe's Authenticode signature, before anything is built:
#
#     scripts/check-authenticode.sh [--authenticode-cert CERT --authenticode-key KEY |
#                                    --authenticode-pkcs12 FILE] [--authenticode-pass-file FILE]
#                                   [--authenticode-timestamp URL]
#
# CERT and KEY (PEM or DER) must be given together, readable (KEY and FILE
# with the password in the pass file, if they have one) and belong to one
# another; a PKCS#12 FILE must hold a certificate. Prints the certificate's
# subject; prints nothing when no certificate is given (an unsigned
# release). Needs openssl and osslsigncode.
set -euo pipefail
say() { printf 'check-authenticode.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

declare -A given=()
while (($#)); do
  case $1 in
    --authenticode-cert|--authenticode-key|--authenticode-pkcs12|--authenticode-pass-file|--authenticode-timestamp)
      (($# >= 2)) || die "$1 needs a value"; given[${1#--authenticode-}]=$2; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
((${#given[@]})) || exit 0
[[ -n ${given[cert]:-}${given[pkcs12]:-} ]] || die "no --authenticode-cert or --authenticode-pkcs12 given"
for tool in openssl osslsigncode; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/debian-packages.txt lists the packages)"
done
pass=()
if [[ -n ${given[pass-file]:-} ]]; then
  [[ -r ${given[pass-file]} ]] || die "cannot read the password file ${given[pass-file]}"
  pass=(-passin "file:${given[pass-file]}")
fi
# The subject of the certificate on standard input, PEM or DER.
subject() {
  local cert
  cert=$(base64 -w0)
  base64 -d <<<"$cert" | openssl x509 -noout -subject -nameopt oneline 2>/dev/null \
    || base64 -d <<<"$cert" | openssl x509 -inform DER -noout -subject -nameopt oneline 2>/dev/null
}
if [[ -n ${given[pkcs12]:-} ]]; then
  [[ -z ${given[cert]:-}${given[key]:-} ]] || die "give --authenticode-pkcs12, or --authenticode-cert and --authenticode-key, not both"
  [[ -r ${given[pkcs12]} ]] || die "cannot read ${given[pkcs12]}"
  # PKCS#12 files made by older tools use ciphers of OpenSSL's legacy provider.
  certs=$(openssl pkcs12 -in "${given[pkcs12]}" -nokeys -clcerts "${pass[@]}" 2>/dev/null \
          || openssl pkcs12 -legacy -in "${given[pkcs12]}" -nokeys -clcerts "${pass[@]}" 2>/dev/null) \
    || die "cannot read ${given[pkcs12]} (is --authenticode-pass-file its password?)"
  subject=$(subject <<<"$certs") || die "${given[pkcs12]} holds no certificate"
else
  [[ -n ${given[cert]:-} && -n ${given[key]:-} ]] || die "--authenticode-cert and --authenticode-key go together"
  [[ -r ${given[cert]} && -r ${given[key]} ]] || die "cannot read ${given[cert]} or ${given[key]}"
  subject=$(subject <"${given[cert]}") || die "${given[cert]} is no certificate (PEM or DER)"
  # The public key of the certificate (its first, the signer's) and of the key.
  cert_key=$( (openssl x509 -in "${given[cert]}" -noout -pubkey 2>/dev/null \
               || openssl x509 -inform DER -in "${given[cert]}" -noout -pubkey) | openssl pkey -pubin -outform DER | base64 -w0)
  key_key=$(openssl pkey -in "${given[key]}" "${pass[@]}" -pubout -outform DER 2>/dev/null | base64 -w0)
  [[ -n $key_key ]] || die "cannot read the key ${given[key]} (is --authenticode-pass-file its password?)"
  [[ $cert_key == "$key_key" ]] || die "${given[key]} is not the key of the certificate ${given[cert]}"
fi
printf '%s\n' "${subject#subject=}"
