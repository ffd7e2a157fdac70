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
apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config libssh2-1-dev libgtest-dev googletest \
  openssh-server openssh-client sshpass gnupg iproute2 util-linux procps \
  python3 python3-pytest python3-pytest-timeout python3-pytest-xdist python3-asyncssh \
  time "$@"
