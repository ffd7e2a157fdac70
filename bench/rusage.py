"""Runs one command and records what it cost: wall time, CPU time and peak
memory of the command and the processes it waited for.

    /usr/bin/python3 bench/rusage.py OUT.json COMMAND [ARG...]

The figures come from wait4(), as /usr/bin/time -v takes them (its "Maximum
resident set size" is max_rss_kib here), but with microsecond CPU times. The
wall time runs from just before the fork to the command's end, so this
wrapper's own start-up is not in it. "start" is CLOCK_MONOTONIC, the clock
the benchmark stamps the program's output lines with. Exits with the
command's exit status.
"""
import json
import os
import sys
import time


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out, cmd = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    end = time.monotonic()
    code = os.waitstatus_to_exitcode(status)
    with open(out, "w") as f:
        json.dump({"start": start, "end": end, "wall_s": end - start,
                   "user_s": usage.ru_utime, "sys_s": usage.ru_stime,
                   "max_rss_kib": usage.ru_maxrss, "exit_status": code}, f)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
