# Runs kr250-update for one device, on this machine, from Ansible's worker
# process: no module is sent and no Python interpreter is started for it, so a
# device costs the control machine little more than the program itself.
#
# Arguments: program, release_dir, address, host_key_sha256, password, and
# the optional allow_unsigned_package (empty: the program's default, or the
# release directory's kr250-update.conf). The settings reach the program in its environment only, never on a command line
# (which every user of this machine can read with ps, and which -vvv prints).
# In check mode (ansible-playbook --check) the program runs with
# KR250_CHECK_ONLY=1: it logs in and opens a session channel, and changes
# nothing on the device.
#
# Before it starts the program, it checks what the playbook's variables
# give: a device's kr250_address, kr250_host_key_sha256 and kr250_password
# set (with the variable it likely misspelt, kr250_adress, named), the
# program found (kr250_update_program) and the release directory there
# (kr250_release_dir), and no earlier device of the play at the same
# address (one device under two inventory names is updated once). A problem
# fails the device without starting the program, naming the variable or the
# path that is wrong.
#
# Result: rc, stdout_lines, stderr_lines, check_only; a run that did not end
# with status 0 is failed, with the program's diagnostic and hint as msg. When
# the program was not started, rc is none and start_error says why, a line
# per problem.
from __future__ import annotations

import difflib
import ipaddress
import os
import shutil
import subprocess

from ansible.plugins.action import ActionBase

# The task's arguments: each one's inventory variable and the program's
# setting it gives.
SETTINGS = {
    "address": ("kr250_address", "device_address", "KR250_DEVICE_ADDRESS"),
    "host_key_sha256": ("kr250_host_key_sha256", "host_key_sha256", "KR250_HOST_KEY_SHA256"),
    "password": ("kr250_password", "password", "KR250_PASSWORD"),
}
# The optional ones: each one's variable (empty or not set: the program's
# default, or the release directory's kr250-update.conf), the program's
# setting it gives and its environment variable.
OPTIONAL_SETTINGS = {
    "allow_unsigned_package": ("kr250_allow_unsigned_package", "allow_unsigned_package",
                               "KR250_ALLOW_UNSIGNED_PACKAGE"),
}
# Every variable of the playbook (update.yml), for the names of misspelt ones.
VARIABLES = ("kr250_address", "kr250_host_key_sha256", "kr250_password", "kr250_update_program",
             "kr250_release_dir", "kr250_batch_size", "kr250_max_fail_percentage", "kr250_allow_unsigned_package")
PACKAGE = "WebserverKR250.tar.gz.gpg"


def canonical_address(address):
    """One text per device, however its address is written (as the program's
    lock names it): an IP address in its standard form, a name in lower case."""
    text = address.strip()
    if text.startswith("[") and text.endswith("]"):
        text = text[1:-1]
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        return text.lower().rstrip(".") or text


def misspelt(names, variable):
    """The unknown kr250_ variables among `names` that likely mean `variable`."""
    unknown = [n for n in names if n.startswith("kr250_") and n not in VARIABLES]
    return difflib.get_close_matches(variable, unknown, n=3, cutoff=0.8)


def with_misspelt(problem, names, variable):
    found = misspelt(names, variable)
    if found:
        problem += f" (the inventory has {', '.join(found)}: did you mean {variable}?)"
    return problem


def program_problem(program, path):
    """What is wrong with `program` (kr250_update_program), or None."""
    if os.sep in program:
        if not os.path.isfile(program):
            return f"kr250_update_program: {program} is no file on this machine"
        if not os.access(program, os.X_OK):
            return f"kr250_update_program: {program} is not executable"
        return None
    if shutil.which(program, path=path) is None:
        return (f"kr250_update_program: {program} is not on this machine's PATH ({path}): install it, or give "
                f"its path with -e kr250_update_program=/path/to/kr250-update")
    return None


def release_problem(release_dir, check_only):
    """What is wrong with `release_dir` (kr250_release_dir), or None. A check
    needs no package."""
    if not os.path.isdir(release_dir):
        return (f"kr250_release_dir: {release_dir} is no directory on this machine: give the directory that "
                f"holds {PACKAGE} with -e kr250_release_dir=DIR")
    if not check_only and not os.path.exists(os.path.join(release_dir, PACKAGE)):
        return f"kr250_release_dir: {release_dir} holds no {PACKAGE}"
    return None


def inventory_lines(stderr_lines):
    """For a SettingError of the program that names settings the inventory
    gives, the line that says which variable gives each."""
    text = "\n".join(stderr_lines)
    if "SettingError" not in text:
        return []
    named = [f"{setting} is {variable}" for variable, setting, _ in SETTINGS.values() if f'"{setting}"' in text]
    return [f"in the inventory: {', '.join(named)} of this device"] if named else []


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _supports_check_mode = True
    _VALID_ARGS = frozenset(("program", "release_dir", *SETTINGS, *OPTIONAL_SETTINGS))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        task_vars = task_vars or {}
        args = self._task.args
        check_only = bool(self._play_context.check_mode)
        result.update(check_only=check_only, rc=None, stdout_lines=[], stderr_lines=[])
        program = str(args.get("program") or "kr250-update")
        release_dir = str(args.get("release_dir") or ".")
        problems = [program_problem(program, os.environ.get("PATH", os.defpath)),
                    release_problem(release_dir, check_only)]
        names = list(task_vars)
        for key, (variable, _, _) in SETTINGS.items():
            if not args.get(key):
                problems.append(with_misspelt(f"{variable} is not set for this device in the inventory", names,
                                              variable))
        if args.get("address"):
            problems.append(self._address_shared(str(args["address"]), task_vars))
        problems = [p for p in problems if p]
        if problems:
            result.update(failed=True, start_error="\n".join(problems),
                          msg="kr250-update was not started: " + "; ".join(problems))
            return result

        env = dict(os.environ)
        env.update({variable: str(args.get(key)) for key, (_, _, variable) in SETTINGS.items()})
        env.update({variable: str(args.get(key) or "") for key, (_, _, variable) in OPTIONAL_SETTINGS.items()})
        env["KR250_CHECK_ONLY"] = "1" if check_only else "0"
        try:
            done = subprocess.run([program], cwd=release_dir, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, check=False)
        except OSError as error:
            reason = f"kr250_update_program: {program} could not be started: {error}"
            result.update(failed=True, start_error=reason, msg=f"kr250-update was not started: {reason}")
            return result
        result.update(rc=done.returncode,
                      stdout_lines=done.stdout.decode("utf-8", "replace").splitlines(),
                      stderr_lines=done.stderr.decode("utf-8", "replace").splitlines())
        result["stderr_lines"] += inventory_lines(result["stderr_lines"])
        if done.returncode == 0:
            result["changed"] = not check_only
        else:
            result.update(failed=True, msg="\n".join(result["stderr_lines"]) or f"exit status {done.returncode}")
        return result

    def _address_shared(self, address, task_vars):
        """The problem of a device whose address an earlier device of the play
        has (in the inventory's order), or None."""
        me = task_vars.get("inventory_hostname")
        hostvars = task_vars.get("hostvars", {})
        mine = canonical_address(address)
        for other in task_vars.get("ansible_play_hosts_all", []):
            if other == me:
                return None
            try:
                theirs = self._templar.template(hostvars[other].get("kr250_address", ""))
            except Exception:  # an unset or broken variable there is that device's problem
                continue
            if theirs and canonical_address(str(theirs)) == mine:
                return (f"kr250_address {address} is also the address of {other} in this inventory: one device under "
                        f"two names is updated (or checked) once, by {other}; remove one of the entries")
        return None
