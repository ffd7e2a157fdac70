#!/bin/bash
# The update job done by hand with OpenSSH, as an operator without
# kr250-update does it: `scp -O` of the package and the key file into the
# device's /tmp, then one `ssh` per device command. The password comes from
# SSHPASS (sshpass -e).
#
#   openssh-update.sh ADDRESS [SSH OPTION...]
#
# Run from the directory holding WebserverKR250.tar.gz.gpg and pk.txt. The
# commands come from the environment (KR250_UNPACK_COMMAND,
# KR250_INSTALL_COMMAND, KR250_REBOOT_COMMAND) so that they are exactly the
# ones the program sends. With KR250_MULTIPLEX=1 (the default) the three
# commands share one login, three session channels on one connection, as the
# program does; with 0 each command logs in on its own.
set -eu
address=$1
shift
opts=("$@")
target="root@$address"
mux=()
if [ "${KR250_MULTIPLEX:-1}" = 1 ]; then
    control=$(mktemp -d /tmp/kr250-bench-mux.XXXXXX)
    trap 'sshpass -e ssh "${opts[@]}" "${mux[@]}" -O exit "$target" 2>/dev/null || true; rm -rf "$control"' EXIT
    mux=(-o ControlMaster=auto -o "ControlPath=$control/c" -o ControlPersist=30)
fi

sshpass -e scp -O -q "${opts[@]}" WebserverKR250.tar.gz.gpg pk.txt "$target:/tmp/"
sshpass -e ssh "${opts[@]}" "${mux[@]}" "$target" "$KR250_UNPACK_COMMAND"
sshpass -e ssh "${opts[@]}" "${mux[@]}" "$target" "$KR250_INSTALL_COMMAND"
sshpass -e ssh "${opts[@]}" "${mux[@]}" "$target" "$KR250_REBOOT_COMMAND"
