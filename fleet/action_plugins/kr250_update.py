# Runs kr250-update for one device, on this machine, from Ansible's worker
# process: no module is sent and no Python interpreter is started for it, so a
# device costs the control machine little more than the program itself.
#
# Arguments: program, release_dir, address, host_key_sha256, password. The
# settings reach the program in its environment only, never on a command line
# (which every user of this machine can read with ps, and which -vvv prints).
# In check mode (ansible-playbook --check) the program runs with
# KR250_CHECK_ONLY=1: it logs in and opens a session channel, and changes
# nothing on the device.
#
# Result: rc, stdout_lines, stderr_lines, check_only; a run that did not end
# with status 0 is failed, with the program's diagnostic and hint as msg. When
# the program could not be started, rc is none and start_error says why.
from __future__ import annotations

import os
import subprocess

from ansible.plugins.action import ActionBase

SETTINGS = {
    "address": "KR250_DEVICE_ADDRESS",
    "host_key_sha256": "KR250_HOST_KEY_SHA256",
    "password": "KR250_PASSWORD",
}


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _supports_check_mode = True
    _VALID_ARGS = frozenset(("program", "release_dir", *SETTINGS))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        check_only = bool(self._play_context.check_mode)
        # A setting missing from the inventory reaches the program empty, and
        # the program reports it.
        env = dict(os.environ)
        env.update({variable: str(args.get(key) or "") for key, variable in SETTINGS.items()})
        env["KR250_CHECK_ONLY"] = "1" if check_only else "0"
        result.update(check_only=check_only, rc=None, stdout_lines=[], stderr_lines=[])
        try:
            done = subprocess.run([str(args.get("program") or "kr250-update")], cwd=str(args.get("release_dir") or "."),
                                  env=env, stdin=subprocess.DEVNULL, capture_output=True, check=False)
        except OSError as error:
            result.update(failed=True, start_error=str(error), msg=f"kr250-update could not be started: {error}")
            return result
        result.update(rc=done.returncode,
                      stdout_lines=done.stdout.decode("utf-8", "replace").splitlines(),
                      stderr_lines=done.stderr.decode("utf-8", "replace").splitlines())
        if done.returncode == 0:
            result["changed"] = not check_only
        else:
            result.update(failed=True, msg="\n".join(result["stderr_lines"]) or f"exit status {done.returncode}")
        return result
