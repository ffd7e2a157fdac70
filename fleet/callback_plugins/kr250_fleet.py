# Ansible's default output for the fleet playbook (ansible.cfg selects it),
# with three changes: a device whose kr250-update failed is shown failed on
# the update task's own line, followed by the program's diagnostic and hint as
# they were printed; "NO MORE HOSTS LEFT" is shown once where Ansible
# announces it twice (after a batch over the failure threshold); and the
# fleet summary is printed once, before the PLAY RECAP, however the run ended.
from __future__ import annotations

DOCUMENTATION = """
    name: kr250_fleet
    type: stdout
    short_description: Ansible's default output with the KR250 fleet summary
    description:
      - The default output, with kr250-update's failures as plain lines and one
        line per device at the end (updated, ready, FAILED, or not reached).
    extends_documentation_fragment:
      - default_callback
      - result_format_callback
    requirements:
      - set as stdout_callback in ansible.cfg
"""

from ansible import constants as C
from ansible import context
from ansible.plugins.callback.default import CallbackModule as DefaultCallback

UPDATE_ACTION = "kr250_update"


def outcome(run):
    """How a failed kr250-update run ended (None: it was not started) and the
    lines that tell why."""
    if run.get("rc") is None:
        return None, run.get("start_error", "").splitlines()
    last = f' after "{run["stdout_lines"][-1]}"' if run.get("stdout_lines") else ""
    return f"exit status {run['rc']}{last}", run.get("stderr_lines", [])


class CallbackModule(DefaultCallback):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "kr250_fleet"

    def __init__(self):
        super().__init__()
        self._devices = []  # every device of the play, in the inventory's order
        self._runs = {}     # device: the result of its update task
        self._no_hosts_told = False

    def v2_playbook_on_play_start(self, play):
        # Ansible starts the play once per batch; every batch knows every device.
        self._no_hosts_told = False
        all_vars = play.get_variable_manager().get_vars(play=play, include_hostvars=False)
        self._devices += [d for d in all_vars["ansible_play_hosts_all"] if d not in self._devices]
        super().v2_playbook_on_play_start(play)

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._no_hosts_told = False
        super().v2_playbook_on_task_start(task, is_conditional)

    def v2_playbook_on_no_hosts_remaining(self):
        if not self._no_hosts_told:
            self._no_hosts_told = True
            super().v2_playbook_on_no_hosts_remaining()

    def v2_runner_on_ok(self, result):
        if result._task.action == UPDATE_ACTION:
            self._runs[result._host.get_name()] = result._result
        super().v2_runner_on_ok(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if result._task.action != UPDATE_ACTION:
            super().v2_runner_on_failed(result, ignore_errors)
            return
        self._runs[result._host.get_name()] = result._result
        if self._last_task_banner != result._task._uuid:
            self._print_task_banner(result._task)
        status, details = outcome(result._result)
        ended = "was not started" if status is None else f"ended with {status}"
        lines = [f"fatal: [{self.host_label(result)}]: FAILED! kr250-update {ended}"]
        lines += [f"  {line}" for line in details]
        self._display.display("\n".join(lines), color=C.COLOR_ERROR, stderr=self.get_option("display_failed_stderr"))
        if ignore_errors:
            self._display.display("...ignoring", color=C.COLOR_SKIP)

    def v2_playbook_on_stats(self, stats):
        if self._devices:
            self._show_summary()
        super().v2_playbook_on_stats(stats)

    def _show_summary(self):
        checked = any(run.get("check_only") for run in self._runs.values()) or context.CLIARGS.get("check", False)
        done, verb = ("ready", "checked") if checked else ("updated", "updated")
        self._display.banner("FLEET SUMMARY")
        left = []
        for device in self._devices:
            run = self._runs.get(device)
            if run is None:
                left.append(device)
                self._display.display(f"  {device}: not {verb} (the run stopped before its batch)")
            elif run.get("rc") == 0:
                self._display.display(f"  {device}: {done}")
            else:
                left.append(device)
                status, details = outcome(run)
                failed = "FAILED, kr250-update was not started" if status is None else f"FAILED with {status}"
                lines = [f"  {device}: {failed}", *(f"    {line}" for line in details)]
                self._display.display("\n".join(lines), color=C.COLOR_ERROR)
        if left:
            again = "check them again" if checked else "update them"
            self._display.display(f"\nNot {verb}: {len(left)} of {len(self._devices)}. Once the cause is fixed, "
                                  f"{again} with: --limit {','.join(left)}")
