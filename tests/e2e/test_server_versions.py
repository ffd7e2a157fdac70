"""kr250-update against every SSH server version the lab proves: OpenSSH and
Dropbear of Debian 11, 12 and 13 (OpenSSH 8.4, 9.2, 10.0; Dropbear 2020.81,
2022.83, 2025.89). One table: each row runs on each version; what differs
between versions is in VERSIONS. The versions other than Debian 12's are
built by tests/lab/build_servers.sh (ctest runs it before these tests)."""
import dataclasses

import pytest

from tests.e2e.conftest import (CLOCK_SET, LINES, MIB, OTHER_DIGEST, assert_complete_run, lines_up_to, logins,
                                put_package, update)

from tests.lab import channel_probe, kexinit, packages
from tests.lab import device_host as dh

pytestmark = pytest.mark.timeout(180)


@dataclasses.dataclass(frozen=True)
class Version:
    banner: str                  # how the server's banner starts
    strict_kex: bool             # whether it offers strict key exchange (kex-strict-s-v00@openssh.com)
    keeps_idle_channels: bool    # whether a channel waiting for its command survives another command's end
    rsa_signature: str           # the signature an RSA host key makes for the program
    knobs: dict = dataclasses.field(default_factory=dict)  # what a device of this version needs


VERSIONS = {
    # Debian 11's OpenSSH has strict key exchange from a security update (CVE-2023-48795).
    "openssh-8.4": Version("SSH-2.0-OpenSSH_8.4p1 Debian-5+deb11u", True, True, "rsa-sha2-512"),
    "openssh-9.2": Version("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u", True, True, "rsa-sha2-512"),
    # Debian's 10.0p1 package carries upstream's 10.0p2 fixes, and says so.
    "openssh-10.0": Version("SSH-2.0-OpenSSH_10.0p2 Debian-7+deb13u", True, True, "rsa-sha2-512"),
    # Root's PATH is /usr/bin:/bin there: the firmware puts its reboot on it.
    "dropbear-2020.81": Version("SSH-2.0-dropbear_2020.81", False, True, "rsa-sha2-256",
                                {"reboot_dirs": ("/usr/sbin", "/usr/bin")}),
    # Debian 12's Dropbear has strict key exchange from a security update; it
    # closes idle channels when a command ends (2022.82 to 2024.85).
    "dropbear-2022.83": Version("SSH-2.0-dropbear_2022.83", True, False, "rsa-sha2-256"),
    "dropbear-2025.89": Version("SSH-2.0-dropbear_2025.89", True, True, "rsa-sha2-256"),
}
assert tuple(VERSIONS) == dh.SERVER_VERSIONS

every_version = pytest.mark.parametrize("server", dh.SERVER_VERSIONS)

HOST_KEY_NAMES = {"ecdsa": "ecdsa-sha2-nistp256", "ed25519": "ssh-ed25519", "rsa": "ssh-rsa"}


@pytest.fixture
def device_of(device_factory):
    """Starts a device of a server version, with the knobs that version needs."""
    def start(server, **knobs):
        return device_factory(server=server, **{**VERSIONS[server].knobs, **knobs})
    return start


@every_version
def test_complete_run(binary, device_of, workdir, shelf, server):
    device = device_of(server)
    package = put_package(workdir, shelf.get("ok"))
    assert_complete_run(update(binary, device, workdir), device, package, server)


@every_version
def test_failing_install_is_not_an_update(binary, device_of, workdir, shelf, server):
    device = device_of(server)
    put_package(workdir, shelf.get("fail"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, lines_up_to("95% done")), (server, run)
    assert ('CommandFailed { command: "install command", outcome: "exit status 3", '
            'stderr_tail: "0-Install.sh: cannot install the webserver (disk check failed)" }'
            in run.diagnostic["text"]), (server, run)
    assert device.shim_log() == [CLOCK_SET], f"{server}: rebooted after a failed install"


@every_version
def test_full_disk_stops_the_upload(binary, device_of, workdir, shelf, server):
    device = device_of(server, tmp="tiny")
    put_package(workdir, shelf.get("ok", 4 * MIB))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, lines_up_to("40% done")), (server, run)
    assert 'ScpSinkError { path: "/tmp/WebserverKR250.tar.gz.gpg", status: 1' in run.diagnostic["text"], (server, run)
    assert device.shim_log() == [], server


# Each host key type each version offers, alone on the device.
HOST_KEY_ROWS = [pytest.param(server, key_type, id=f"{server}-{key_type}")
                 for server in dh.SERVER_VERSIONS for key_type in ("ecdsa", "ed25519", "rsa")]


@pytest.mark.parametrize("server,key_type", HOST_KEY_ROWS)
def test_host_key_type(binary, device_of, workdir, shelf, server, key_type):
    device = device_of(server, host_key_types=(key_type,))
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {"KR250_SHOW_SSH_DETAILS": "1"})
    assert (run.rc, run.lines) == (0, LINES), (server, key_type, run)
    signature = VERSIONS[server].rsa_signature if key_type == "rsa" else HOST_KEY_NAMES[key_type]
    assert [login["host_key"] for login in logins(run)] == [signature, signature], (server, key_type, run)
    # The digest the program compares is that of the key the device presented.
    wrong = update(binary, device, workdir, {"KR250_HOST_KEY_SHA256": OTHER_DIGEST})
    assert (f'presented: "{device.host_key_sha256}", key_type: "{HOST_KEY_NAMES[key_type]}"'
            in wrong.diagnostic["text"]), (server, key_type, wrong)


def test_dsa_only_device_stops_before_the_password(binary, device_of, workdir, shelf):
    # Dropbear 2020.81 still offers ssh-dss, which the program's libssh2 does
    # not take; with only a DSA key it also offers RSA signatures it cannot
    # make, and aborts the key exchange on its own assertion.
    device = device_of("dropbear-2020.81", host_key_types=("dsa",))
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    assert "SshError" in run.diagnostic["text"], run
    assert device.password_checks() == [], device.server_log()


@every_version
def test_negotiated_algorithms(binary, device_of, workdir, shelf, server):
    version = VERSIONS[server]
    # OpenSSH logs at DEBUG3 whether the key exchange was strict.
    knobs = {"sshd_options": ["LogLevel DEBUG3"]} if server.startswith("openssh") else {}
    device = device_of(server, **knobs)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {"KR250_SHOW_SSH_DETAILS": "1"})
    assert (run.rc, run.lines) == (0, LINES), (server, run)
    seen = logins(run)
    assert len(seen) == 2, (server, run)
    for login in seen:
        assert login["banner"].startswith(version.banner), (server, login)
        assert (login["kex"], login["host_key"], login["cipher"], login["mac"]) == (
            "curve25519-sha256", "ecdsa-sha2-nistp256", "chacha20-poly1305@openssh.com", "<implicit>"), (server, login)
    # The program always asks for strict key exchange (the OpenSSH rows show it
    # granted); a server grants it when it offers it.
    offer = kexinit.offered(device)
    assert ("kex-strict-s-v00@openssh.com" in offer["kex"]) == version.strict_kex, (server, offer)
    if server.startswith("openssh"):
        assert device.server_log().count("will use strict KEX ordering") == 2, (server, device.server_log())


@every_version
def test_idle_channel_policy(binary, device_of, workdir, shelf, server):
    # A channel opened ahead waits while another command runs and ends: the
    # program requests the next command's channel ahead wherever the device
    # keeps such a channel, and opens it just in time where it does not.
    device = device_of(server)
    outcome = channel_probe.probe(device, idle_seconds=1)
    assert (outcome == "kept") == VERSIONS[server].keeps_idle_channels, (server, outcome)
    if server.startswith("openssh"):
        put_package(workdir, shelf.get("ok"))
        run = update(binary, device, workdir)
        assert (run.rc, run.lines) == (0, LINES), (server, run)
        # In the installation phase's connection, the install command's channel
        # was opened while the unpack command ran.
        phase = device.server_log().split("Connection from ")[-1]
        opened, unpack_ended = phase.find("ctype session rchan 1 "), phase.find("session 0 channel 0 pid")
        assert 0 <= opened < unpack_ended, (server, phase)


SLOW_INSTALL = packages.SCRIPTS["ok"].replace("#!/bin/sh\n", "#!/bin/sh\nsleep 4\n")


@pytest.fixture(scope="module")
def slow_install_package(tmp_path_factory):
    out = tmp_path_factory.mktemp("slow") / "WebserverKR250.tar.gz.gpg"
    return packages.build_package(out, script_text=SLOW_INSTALL)


@every_version
def test_quiet_commands_outlast_the_response_timeout(binary, device_of, workdir, slow_install_package, server):
    # The unpack (a 3 s decryption) and the install (4 s) work without a word
    # for longer than a 2 s response time-out: the program's keep-alives (one
    # a second) must be answered by every version, or the device would be
    # counted as lost.
    device = device_of(server, decrypt_seconds=3)
    put_package(workdir, slow_install_package)
    run = update(binary, device, workdir, {"KR250_RESPONSE_TIMEOUT_SECONDS": "2"})
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), (server, run)
    assert device.shim_log() == [CLOCK_SET, "reboot"], server


def test_channel_timeout_of_sessions_leaves_waiting_channels_alone(binary, device_of, workdir,
                                                                      slow_install_package):
    # "session" names a session channel until its command starts: OpenSSH
    # times a channel's inactivity from its command's start, so the channels
    # requested ahead wait through a 3 s decryption and a 4 s install.
    device = device_of("openssh-10.0", sshd_options=["ChannelTimeout session=1s"], decrypt_seconds=3)
    assert channel_probe.probe(device, idle_seconds=3) == "kept"
    put_package(workdir, slow_install_package)
    run = update(binary, device, workdir)
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    assert device.device_path("/home/webserver/installed.marker").read_text() == "installed\n"
    assert device.shim_log() == [CLOCK_SET, "reboot"]


# A command whose channel the device's SSH server closed early.
NO_EXIT_STATUS = ('CommandFailed {{ command: "{command}", outcome: "ended without an exit status: '
                  'the device closed the channel while the command ran"')
STILL_RUNNING_HINT = "hint: the {command} is probably still running on the device"
# OpenSSH 9.2 brought ChannelTimeout; 8.4 does not take it.
CHANNEL_TIMEOUT_SERVERS = ("openssh-9.2", "openssh-10.0")

QUIET_INSTALL = packages.SCRIPTS["ok"].replace("#!/bin/sh\n", "#!/bin/sh\nsleep 5\n")
PRINTING_INSTALL = packages.SCRIPTS["ok"].replace(
    "#!/bin/sh\n", "#!/bin/sh\nfor i in 1 2 3 4 5; do echo \"installing, step $i of 5\"; sleep 1; done\n")


def package_with(tmp_path, script_text, pad_bytes=0):
    out = tmp_path / "package" / "WebserverKR250.tar.gz.gpg"
    out.parent.mkdir(exist_ok=True)
    return packages.build_package(out, script_text=script_text, pad_bytes=pad_bytes)


@pytest.mark.parametrize("server", CHANNEL_TIMEOUT_SERVERS)
@pytest.mark.parametrize("quiet,command,last_line", [
    pytest.param("install", "install command", "95% done", id="quiet-install"),
    pytest.param("unpack", "unpack command", "80% done", id="quiet-unpack"),
])
def test_channel_timeout_that_closes_a_silent_install_is_not_an_update(binary, device_of, workdir, tmp_path,
                                                                          server, quiet, command, last_line):
    # "session:*" names running commands: the device closes the quiet
    # command's channel (the install's, or the unpack's) after 2 s without
    # output, while the command still runs, and sends no exit status.
    device = device_of(server, sshd_options=["ChannelTimeout session:*=2s"],
                       decrypt_seconds=5 if quiet == "unpack" else 0)
    put_package(workdir, package_with(tmp_path, QUIET_INSTALL if quiet == "install" else packages.SCRIPTS["ok"]))
    run = update(binary, device, workdir)
    log = device.server_log()
    assert "closing after 2 seconds of inactivity" in log, (server, quiet, log)
    assert (run.rc, run.lines) == (101, lines_up_to(last_line)), (server, quiet, run)
    assert NO_EXIT_STATUS.format(command=command) in run.diagnostic["text"], (server, quiet, run)
    assert STILL_RUNNING_HINT.format(command=command) in run.stderr, (server, quiet, run)
    assert "reboot" not in device.shim_log(), f"{server}, quiet {quiet}: rebooted while the command ran"
    # No command followed the one whose end never came.
    execs = log.split("Connection from ")[-1].count("request exec reply")
    assert execs == (1 if quiet == "unpack" else 2), (server, quiet, log)


@pytest.mark.parametrize("server", CHANNEL_TIMEOUT_SERVERS)
def test_channel_timeout_leaves_an_install_that_prints_alone(binary, device_of, workdir, tmp_path, server):
    # Output read from the command is activity: an install that prints once
    # a second keeps its channel through five seconds of work.
    device = device_of(server, sshd_options=["ChannelTimeout session:*=2s"])
    put_package(workdir, package_with(tmp_path, PRINTING_INSTALL))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), (server, run)
    assert device.device_path("/home/webserver/installed.marker").read_text() == "installed\n", server
    assert device.shim_log() == [CLOCK_SET, "reboot"], server


@pytest.mark.parametrize("server", CHANNEL_TIMEOUT_SERVERS)
def test_device_that_rekeys_every_mebibyte_and_second(binary, device_of, workdir, tmp_path, server):
    # The device starts a key re-exchange every MiB and every second: during
    # the upload, the quiet unpack and install, and the channels' closes;
    # each step waits it through within its own budget.
    device = device_of(server, sshd_options=["RekeyLimit 1M 1s"], decrypt_seconds=2)
    package = put_package(workdir, package_with(tmp_path, SLOW_INSTALL, pad_bytes=6 * MIB))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), (server, run)
    assert device.device_path("/tmp/WebserverKR250.tar.gz.gpg").read_bytes() == package.read_bytes(), server
    assert device.shim_log() == [CLOCK_SET, "reboot"], server
    rekeys = device.server_log().count("SSH2_MSG_KEXINIT received")
    assert rekeys >= 6, (server, rekeys)
