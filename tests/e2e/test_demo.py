"""The demo the README names: one update of a lab device as an operator sees
it, then what the device did, on OpenSSH (scripts/demo.sh), on Dropbear
(--server dropbear) and on a server version the lab builds (--server
openssh-10.0). It runs in a pseudo-terminal, as from an operator's terminal,
so the program's progress line shows there."""
import os
import re

import pytest

from tests.e2e.conftest import LINES, REPO, run_in_pty

pytestmark = pytest.mark.timeout(120)

METER = re.compile(rb"Uploading  [\d.]+ [KMG]iB of [\d.]+ [KMG]iB +\d+%")
WORKING = re.compile(rb"(Unpacking|Installing)  \d+:\d\d")


@pytest.mark.parametrize("server", ["openssh", "dropbear", "openssh-10.0"])
def test_demo_updates_the_device(binary, server):
    env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "LANG": "C.UTF-8", "TERM": "xterm"}
    rc, received = run_in_pty(["/usr/bin/python3", "-m", "tests.lab.demo", "--binary", str(binary), "--server", server],
                               cwd=REPO, env=env, timeout=100)
    out = received.decode(errors="replace")
    assert rc == 0, out
    assert f"port 22 ({server}: " in out, out
    assert METER.search(received), f"the upload's meter never showed:\n{out}"
    assert WORKING.search(received), f"no line named the command the device ran:\n{out}"
    # The terminal turns each line feed into CR LF.
    for line in LINES:
        assert re.search(rb"(?:^|[\r\n])" + re.escape(line.encode()) + rb"\r\n", received), (line, out)
    assert "is byte-exact" in out and "'installed\\n'" in out and "the device was told to reboot" in out, out
    assert "[GNUPG:] GOODSIG" in out and "demo: the device was updated" in out, out
