#!/usr/bin/env bash
# The main job, end to end, on a fresh Debian 12 machine as root: installs
# what is needed, builds kr250-update, makes a demo release package, starts
# the lab's emulated KR250 device (a real OpenSSH server in namespaces of its
# own; `--server dropbear` makes it a Dropbear server, `--server openssh-10.0`,
# openssh-8.4, dropbear-2020.81 or dropbear-2025.89 one of another Debian
# release, built first), updates it on this terminal as an operator sees it
# (over a slow link, so the progress line shows), checks what the device did,
# and stops it again.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) != 0 ]]; then
  echo "run as root: the emulated device runs in network and mount namespaces" >&2
  exit 2
fi
log=$(mktemp /tmp/kr250-demo-setup.XXXXXX.log)
quietly() {
  "$@" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; echo "demo: '$*' failed (whole log: $log)" >&2; exit 1; }
}
echo "demo: installing packages and building (log: $log)"
quietly scripts/install-deps.sh
quietly scripts/build.sh
rm -f "$log"
exec /usr/bin/python3 -m tests.lab.demo --binary build/kr250-update "$@"
