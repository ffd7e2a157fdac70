#!/usr/bin/env bash
# Installs what building kr250-update and running its lab needs, on Debian 12,
# as root. Package installs must not start the machine's own sshd: the lab
# starts its devices itself, in namespaces of their own.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
created_policy=0
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  created_policy=1
fi
cleanup() { if [[ $created_policy == 1 ]]; then rm -f /usr/sbin/policy-rc.d; fi; }
trap cleanup EXIT

apt-get update
# The package list, without its comments; extra packages may be named as arguments.
mapfile -t packages < <(grep -v '^#' "$(dirname "$0")/debian-packages.txt")
apt-get install -y --no-install-recommends "${packages[@]}" "$@"
