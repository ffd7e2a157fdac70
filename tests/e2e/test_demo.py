"""The demo the README names: one update of a lab device, shown from both
sides, on OpenSSH (scripts/demo.sh), on Dropbear (--server dropbear) and on a
server version the lab builds (--server openssh-10.0)."""
import subprocess

import pytest

from conftest import LINES, REPO

pytestmark = pytest.mark.timeout(120)


@pytest.mark.parametrize("server", ["openssh", "dropbear", "openssh-10.0"])
def test_demo_updates_the_device(binary, server):
    demo = subprocess.run(["/usr/bin/python3", str(REPO / "tests/lab/demo.py"), "--binary", str(binary),
                           "--server", server], capture_output=True, text=True, timeout=100)
    assert demo.returncode == 0, demo
    out = demo.stdout
    assert f"port 22 ({server}: " in out, out
    assert "\n".join(f"    {line}" for line in LINES) in out, out
    assert "is byte-exact" in out and "'installed\\n'" in out, out
    assert f"--- device {server}\n" in out and "(no connections)" not in out, out
