"""kr250-update against the lab's real SSH devices: complete runs, the
failures an operator meets, and what the device holds afterwards. The cases
that exercise the device's SSH server run against OpenSSH and Dropbear."""
import os
import re
import shlex
import subprocess
import time

import pytest

from tests.e2e.conftest import (CLOCK_SET, LINES, MIB, OTHER_DIGEST, REPO, RESPONSE_TIMEOUT, assert_complete_run,
                                assert_updated, both_servers, connections, lines_up_to, logins, put_package, run_update,
                                update)
from tests.lab.device_contract import PACKAGE_PATH

from tests.lab import device_contract, identification, netns

pytestmark = pytest.mark.timeout(180)


def assert_no_reboot(device):
    assert "reboot" not in device.shim_log(), device.shim_log()


# -- complete runs -------------------------------------------------------------

@both_servers
@pytest.mark.parametrize("args,pad", [
    pytest.param((), 0, id="plain"),
    pytest.param(("--dry-run", "192.0.2.77"), 0, id="arguments-are-ignored"),
    pytest.param((), 24 * MIB + 123, id="multi-megabyte-package"),
])
def test_complete_run_updates_the_device(binary, device_factory, workdir, shelf, args, pad):
    device = device_factory()
    package = put_package(workdir, shelf.get("ok", pad))
    assert_complete_run(update(binary, device, workdir, args=args), device, package, device.kind)


# -- the version ---------------------------------------------------------------

# The one place the version is set.
PROJECT_VERSION = re.search(r"^project\(kr250_update VERSION (\S+) ", (REPO / "CMakeLists.txt").read_text(), re.M)[1]
# The tests' builds carry the lab's key file, and say so; then each of its
# keys that the device is told to trust.
VERSION_LINE = re.compile(r"kr250-update (?P<version>\S+) \(libssh2 (?P<libssh2>\d+\.\d+\.\d+)\)"
                          r" \(lab signing key: not for devices in the field\)")
SIGNING_KEY_LINES = [f"signing key: {fpr}" for fpr in device_contract.SIGNING_KEYS]


def told_version(binary, workdir):
    run = run_update(binary, [], workdir, {}, args=("--version",))
    m = VERSION_LINE.fullmatch(run.lines[0])
    assert (run.rc, run.stderr, bool(m), run.lines[1:]) == (0, "", True, SIGNING_KEY_LINES), run
    return m


@pytest.mark.parametrize("args", [
    pytest.param(("--version",), id="alone"),
    pytest.param(("192.0.2.77", "--version"), id="after-another-argument"),
])
def test_version_is_told_instead_of_an_update(binary, device_factory, workdir, shelf, args):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, args=args)
    assert (run.rc, run.stderr, run.lines[1:]) == (0, "", SIGNING_KEY_LINES), run
    m = VERSION_LINE.fullmatch(run.lines[0])
    assert m and m["version"] == PROJECT_VERSION, (run, PROJECT_VERSION)
    assert connections(device) == [], "asking for the version connected to the device"


@pytest.mark.parametrize("args", [
    pytest.param(("--help",), id="--help"),
    pytest.param(("-h",), id="-h"),
    pytest.param(("/?",), id="slash-question-mark"),
    pytest.param(("192.0.2.77", "--version", "-h"), id="among-other-arguments"),
])
def test_help_is_told_without_reading_settings_or_touching_the_device(binary, device_factory, workdir, shelf,
                                                                      args):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    # A settings file the program would refuse, were it read.
    write_settings(workdir, device, mode=0o666)
    run = update(binary, device, workdir, args=args)
    assert (run.rc, run.stderr) == (0, ""), run
    assert run.lines[0].startswith("Usage: kr250-update "), run
    text = "\n".join(run.lines)
    for word in ("--version", "device_address", "host_key_sha256", "check_only", "Exit status: 0", "101",
                 "README.md", "man kr250-update"):
        assert word in text, (word, text)
    assert connections(device) == [] and device.shim_log() == [], "asking for help touched the device"


@both_servers
def test_device_learns_which_build_logged_in(binary, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    with identification.client_identifications(device) as received:
        run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (0, LINES), run
    told = told_version(binary, workdir)
    sent = f"SSH-2.0-libssh2_{told['libssh2']} kr250-update/{told['version']}"
    assert received == [sent, sent], (received, sent)
    if device.server == "openssh":
        logged = re.findall(r"Remote protocol version 2\.0, remote software version (.*)$",
                            device.server_log(), re.M)
        assert logged == [sent.removeprefix("SSH-2.0-")] * 2, device.server_log()


def test_settings_file_is_used_and_must_be_private(binary, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    conf = workdir / "kr250-update.conf"
    conf.write_text(f"# lab device\ndevice_address = {device.address}\n"
                    f"password = {device.password}\nhost_key_sha256 = {device.host_key_sha256}\n")
    os.chmod(conf, 0o644)
    unsafe = run_update(binary, device.exec_prefix(), workdir, {}, secrets=[device.password])
    assert unsafe.rc == 101 and unsafe.lines == ["Starting Update..."], unsafe
    assert "SettingError" in unsafe.diagnostic["text"] and "chmod 600" in unsafe.stderr
    assert connections(device) == []

    os.chmod(conf, 0o600)
    safe = run_update(binary, device.exec_prefix(), workdir, {}, secrets=[device.password])
    assert (safe.rc, safe.lines) == (0, LINES), safe


def write_settings(workdir, device, keys=("device_address", "password", "host_key_sha256"), mode=0o600):
    values = {"device_address": device.address, "password": device.password,
              "host_key_sha256": device.host_key_sha256}
    conf = workdir / "kr250-update.conf"
    conf.write_text("".join(f"{key} = {values[key]}\n" for key in keys))
    os.chmod(conf, mode)
    return conf


def test_empty_variables_fall_back_to_the_settings_file(binary, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    write_settings(workdir, device)
    empty = {var: "" for var in ("KR250_DEVICE_ADDRESS", "KR250_PASSWORD", "KR250_HOST_KEY_SHA256",
                                 "KR250_CONNECT_TIMEOUT_SECONDS", "KR250_INSTALL_TIMEOUT_SECONDS")}
    run = run_update(binary, device.exec_prefix(), workdir, empty, secrets=[device.password])
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run


@pytest.mark.parametrize("mode,owner,keys,problem", [
    pytest.param(0o664, None, ("device_address", "host_key_sha256"),
                 "can be changed by group (mode 0664)", id="group-writable-without-password"),
    pytest.param(0o602, None, ("device_address", "password", "host_key_sha256"),
                 "can be changed by others (mode 0602)", id="writable-by-others"),
    pytest.param(0o600, 4321, ("device_address", "host_key_sha256"),
                 "belongs to another user (uid 4321)", id="owned-by-another-user"),
    pytest.param(0o640, None, ("device_address", "password", "host_key_sha256"),
                 "holds the password but is accessible by group (mode 0640)",
                 id="group-readable-with-password"),
])
def test_settings_file_others_may_change_is_refused(binary, device_factory, workdir, shelf,
                                                     mode, owner, keys, problem):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    conf = write_settings(workdir, device, keys, mode)
    if owner is not None:
        os.chown(conf, owner, owner)
    env = {} if "password" in keys else {"KR250_PASSWORD": device.password}
    run = run_update(binary, device.exec_prefix(), workdir, env, secrets=[device.password])
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    text = run.diagnostic["text"]
    assert 'SettingError { setting: "kr250-update.conf"' in text and problem in text, run
    assert "hint: the settings file decides which device gets the password" in run.stderr, run
    assert connections(device) == []


def shared_directory(tmp_path, mode, owner=None):
    d = tmp_path / "shared"
    d.mkdir()
    os.chmod(d, mode)
    if owner is not None:
        os.chown(d, owner, owner)
    return d


@pytest.mark.parametrize("layout,problem", [
    pytest.param(("work", 0o777), "is in the directory {work}, and group and others may change it (mode 0777)",
                 id="in-a-directory-all-may-change"),
    pytest.param(("work", 0o775), "is in the directory {work}, and group may change it (mode 0775)",
                 id="in-a-group-writable-directory"),
    pytest.param(("work", 0o755, 4321), "is in the directory {work}, and it belongs to another user (uid 4321)",
                 id="in-another-users-directory"),
    pytest.param(("link", 0o777),
                 "leads to a file in the directory {shared}, and group and others may change it (mode 0777)",
                 id="link-to-a-file-in-a-directory-all-may-change"),
    # the sticky bit keeps others from replacing what is yours (as /tmp)
    pytest.param(("work", 0o1777), None, id="in-a-sticky-directory"),
    pytest.param(("link", 0o700), None, id="link-to-a-file-in-a-private-directory"),
])
def test_settings_file_in_a_directory_others_may_change_is_refused(binary, device_factory, workdir, shelf,
                                                                    tmp_path, layout, problem):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    kind, mode, *owner = layout
    if kind == "work":
        write_settings(workdir, device)
        os.chmod(workdir, mode)
        if owner:
            os.chown(workdir, owner[0], owner[0])
    else:
        shared = shared_directory(tmp_path, mode)
        os.symlink(write_settings(shared, device), workdir / "kr250-update.conf")
    run = run_update(binary, device.exec_prefix(), workdir, {}, secrets=[device.password])
    if problem is None:
        assert (run.rc, run.lines) == (0, LINES), run
        return
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    text = run.diagnostic["text"]
    expected = problem.format(work=workdir, shared=tmp_path / "shared")
    assert 'SettingError { setting: "kr250-update.conf"' in text and expected in text, run
    assert "another account could replace the file or put a link in its place" in text, run
    assert connections(device) == []


def padded(address):
    return ".".join(f"{int(octet):03d}" for octet in address.split("."))


def hexadecimal_first_octet(address):
    first, rest = address.split(".", 1)
    return f"0x{int(first):02x}.{rest}"


@pytest.mark.parametrize("spell,message", [
    pytest.param(padded, "has an octet with leading zeros, which the system resolver reads as octal",
                 id="zero-padded"),
    pytest.param(hexadecimal_first_octet, "is not four decimal octets", id="hexadecimal-octet"),
])
def test_numeric_address_not_written_canonically_is_refused_before_any_packet(
        binary, device_factory, workdir, shelf, spell, message):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {"KR250_DEVICE_ADDRESS": spell(device.address)})
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    text = run.diagnostic["text"]
    assert 'SettingError { setting: "device_address"' in text and message in text, run
    assert text.endswith(f' {device.address}" }}'), "the message should end with the address meant"
    assert connections(device) == []


def test_every_setting_problem_is_reported_in_one_run(binary, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    nothing = run_update(binary, device.exec_prefix(), workdir, {})
    assert (nothing.rc, nothing.lines) == (101, ["Starting Update..."]), nothing
    assert ('SettingError { setting: "device_address", problem: "is not set", also: [{ setting: "password", '
            'problem: "is not set" }, { setting: "host_key_sha256", problem: "is not set" }] }'
            in nothing.diagnostic["text"]), nothing
    assert nothing.stderr.splitlines()[1:] == [
        nothing.stderr.splitlines()[1]] and nothing.stderr.splitlines()[1].startswith(
        "hint: give device_address, password and host_key_sha256 either as the environment variables "
        "KR250_DEVICE_ADDRESS, KR250_PASSWORD and KR250_HOST_KEY_SHA256 or as lines `key = ...` in "
        "kr250-update.conf"), nothing

    conf = workdir / "kr250-update.conf"
    conf.write_text(f"device_adress = {device.address}\nresponse_timeout_seconds = soon\n")
    conf.chmod(0o600)
    misspelt = run_update(binary, device.exec_prefix(), workdir,
                          {"KR250_PASSWORD": device.password, "KR250_HOST_KEY_SHA256": device.host_key_sha256},
                          secrets=[device.password])
    assert (misspelt.rc, misspelt.lines) == (101, ["Starting Update..."]), misspelt
    assert ('SettingError { setting: "kr250-update.conf line 1", problem: "`device_adress` is no known setting; '
            'did you mean `device_address`?", also: [{ setting: "device_address", problem: "is not set" }, '
            '{ setting: "response_timeout_seconds", problem: "must be a whole number of seconds from 1 to 86400" }] }'
            in misspelt.diagnostic["text"]), misspelt
    assert len(misspelt.stderr.splitlines()) == 2, misspelt
    assert connections(device) == []


@pytest.mark.parametrize("setting,value,problem", [
    pytest.param("KR250_DEVICE_ADDRESS", '"192.0.2.10"',
                 "is wrapped in quotes, but a value is taken as it stands: write it without them: 192.0.2.10",
                 id="address-in-quotes"),
    pytest.param("KR250_HOST_KEY_SHA256", "'{digest}'",
                 "is wrapped in quotes, but a value is taken as it stands: write it without them",
                 id="digest-in-quotes"),
    pytest.param("KR250_DEVICE_ADDRESS", "192.0.2.10:22",
                 "names a port, but the port is fixed at 22: write the address alone: 192.0.2.10",
                 id="address-with-port"),
    pytest.param("KR250_DEVICE_ADDRESS", "[fd25:250::2]:22",
                 "names a port, but the port is fixed at 22: write the address alone: [fd25:250::2]",
                 id="ipv6-with-port"),
    pytest.param("KR250_DEVICE_ADDRESS", "::2::3", "is not an IPv6 address (`::` stands twice",
                 id="ipv6-double-gap"),
    pytest.param("KR250_DEVICE_ADDRESS", "[fd25::2", "opens a bracket that it does not close",
                 id="ipv6-open-bracket"),
    pytest.param("KR250_DEVICE_ADDRESS", "fd25::12345",
                 "is not an IPv6 address (a group has more than four hex digits)", id="ipv6-long-group"),
    pytest.param("KR250_DEVICE_ADDRESS", "fe80::250:2",
                 "is a link-local address, which is reached through one interface of this workstation: write it "
                 "with that interface after a %, such as fe80::250:2%eth0", id="link-local-without-interface"),
])
def test_value_that_is_no_address_or_digest_is_refused_before_any_packet(binary, device_factory, workdir, shelf,
                                                                        setting, value, problem):
    device = device_factory(ipv6=True)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {setting: value.format(digest=device.host_key_sha256)})
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    text = run.diagnostic["text"]
    key = setting.removeprefix("KR250_").lower()
    assert f'SettingError {{ setting: "{key}", problem: ' in text and problem in text, run
    assert " also: " not in text, run
    assert connections(device) == []


@both_servers
@pytest.mark.parametrize("address", [
    pytest.param(netns.DEVICE_ADDRESS6, id="bare"),
    pytest.param(f"[{netns.DEVICE_ADDRESS6}]", id="bracketed"),
    pytest.param(f"{netns.DEVICE_LINK_LOCAL}%{netns.DEVICE_INTERFACE}", id="link-local-with-interface"),
    pytest.param(f"[{netns.DEVICE_LINK_LOCAL}%{netns.DEVICE_INTERFACE}]", id="link-local-bracketed"),
])
def test_device_at_an_ipv6_address_is_updated(binary, device_factory, workdir, shelf, address):
    device = device_factory(ipv6=True)
    package = put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {"KR250_DEVICE_ADDRESS": address})
    assert_complete_run(run, device, package, address)


def test_ipv6_scope_that_names_no_interface_is_told(binary, device_factory, workdir, shelf):
    device = device_factory(ipv6=True)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {"KR250_DEVICE_ADDRESS": f"{netns.DEVICE_LINK_LOCAL}%nowhere0"})
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    assert ('IoError::Wrapped { kind: InvalidInput, error: "this workstation has no network interface nowhere0 '
            f'(the scope of {netns.DEVICE_LINK_LOCAL}%nowhere0)" }}') in run.diagnostic["text"], run
    assert f"hint: connecting to {netns.DEVICE_LINK_LOCAL}%nowhere0 port 22 failed" in run.stderr, run
    assert connections(device) == []


@pytest.mark.parametrize("make", [
    pytest.param(lambda path: os.mkfifo(path), id="fifo"),
    pytest.param(lambda path: os.symlink("/dev/zero", path), id="character-device"),
])
@pytest.mark.parametrize("name", ["WebserverKR250.tar.gz.gpg", "kr250-update.conf"])
def test_fifo_or_device_is_refused_without_waiting(binary, device_factory, workdir, shelf, make, name):
    device = device_factory()
    if name != "WebserverKR250.tar.gz.gpg":
        put_package(workdir, shelf.get("ok"))
    make(workdir / name)
    started = time.monotonic()
    run = update(binary, device, workdir, timeout=20)
    elapsed = time.monotonic() - started
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    assert "not a regular file" in run.diagnostic["text"], run
    assert elapsed < 5, f"took {elapsed:.1f} s"
    assert connections(device) == []


def test_package_larger_than_memory_ends_through_the_failure_path(binary, workdir):
    package = workdir / "WebserverKR250.tar.gz.gpg"
    with open(package, "wb") as f:
        f.truncate(8 << 30)  # sparse: takes no disk space
    env = {"KR250_DEVICE_ADDRESS": "127.0.0.1", "KR250_PASSWORD": "Kr250Tst",
           "KR250_HOST_KEY_SHA256": OTHER_DIGEST}
    if "ASAN_OPTIONS" in os.environ:
        # AddressSanitizer reserves terabytes of address space for its shadow
        # memory and cannot start under an address-space limit: its allocator
        # is limited to 1 GiB instead.
        prefix = []
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":allocator_may_return_null=1:max_allocation_size_mb=1024"
    else:
        # An address space of 1 GiB: the package cannot fit.
        prefix = ["prlimit", "--as=1073741824", "--"]
    run = run_update(binary, prefix, workdir, env, secrets=["Kr250Tst"])
    # The sanitizer says so when its allocator returns nothing; the program's own word follows.
    run.stderr = re.sub(r"\A==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n", "",
                        run.stderr)
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    assert ('IoError::Wrapped { kind: OutOfMemory, error: "the file of 8589934592 bytes (8.0 GiB) '
            'does not fit into memory" }') in run.diagnostic["text"], run


@both_servers
def test_reboot_command_that_fails_is_not_a_reboot(binary, device_factory, workdir, shelf):
    device = device_factory(reboot="missing")
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, lines_up_to("95% done")), run
    assert ('CommandFailed { command: "reboot command", outcome: "exit status 127", '
            'stderr_tail: "reboot: not found" }') in run.diagnostic["text"], run
    assert run.stderr.splitlines()[1].startswith(
        "hint: the release is installed, but the reboot command failed, so the device did not reboot: "
        "reboot it by hand"), run
    assert device.device_path("/home/webserver/installed.marker").read_text() == "installed\n"
    assert device.shim_log() == [CLOCK_SET, "reboot"]


@both_servers
@pytest.mark.parametrize("reboot", ["drop", "drop-after:1", "freeze"])
def test_device_going_down_while_rebooting_is_a_success(binary, device_factory, workdir, shelf, reboot):
    device = device_factory(reboot=reboot)
    put_package(workdir, shelf.get("ok"))
    started = time.monotonic()
    run = update(binary, device, workdir, {"KR250_RESPONSE_TIMEOUT_SECONDS": str(RESPONSE_TIMEOUT)})
    assert (run.rc, run.lines) == (0, LINES), run
    assert time.monotonic() - started < 40, "waiting on a rebooting device was not bounded"
    assert device.shim_log()[-1] == "reboot"


def test_standard_output_closed_means_lines_are_discarded(binary, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, stdout=None, preexec_fn=lambda: os.close(1))
    assert run.rc == 0 and run.stderr == "", run
    assert device.shim_log()[-1] == "reboot"


# -- one run at a time ----------------------------------------------------------

def start_update(binary, device, workdir, env=None):
    """Starts kr250-update against `device` without waiting for it."""
    full_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", **device.env(), **(env or {})}
    full_env.update({k: os.environ[k] for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS") if k in os.environ})
    return subprocess.Popen([*device.exec_prefix(), str(binary)], cwd=workdir, env=full_env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def assert_refused_as_busy(run, device):
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    text = run.diagnostic["text"]
    assert f'DeviceBusy {{ address: "{device.address}", lock: "/run/lock/kr250-update.' in text, run
    assert run.stderr.splitlines()[1].startswith(
        f"hint: another kr250-update run on this workstation is updating or checking {device.address} right "
        "now"), run


@both_servers
def test_second_run_against_a_device_being_updated_is_refused_before_it_sends_anything(
        binary, device_factory, workdir, shelf):
    # The unpack takes two seconds, so the first run is still at work.
    device = device_factory(decrypt_seconds=2)
    package = put_package(workdir, shelf.get("ok"))
    first = start_update(binary, device, workdir)
    time.sleep(0.5)
    second = update(binary, device, workdir)
    out, err = first.communicate(timeout=60)
    assert_refused_as_busy(second, device)
    assert (first.returncode, out.decode().splitlines(), err) == (0, LINES, b""), err
    assert_updated(device, package, "first run")
    # Only the first run's two logins reached the device.
    assert len(connections(device)) == 2, device.server_log()


def test_run_killed_with_sigkill_leaves_no_lock_behind(binary, device_factory, workdir, shelf):
    device = device_factory()
    package = put_package(workdir, shelf.get("ok"))
    device.hold_decrypt()
    killed = start_update(binary, device, workdir)
    deadline = time.monotonic() + 30
    while not device.decrypt_waiting():
        assert time.monotonic() < deadline and killed.poll() is None, "the first run never reached the unpack"
        time.sleep(0.05)
    killed.kill()
    killed.wait(timeout=10)
    device.hold_decrypt(False)
    # Its lock went with the process: the next run updates the device at once.
    run = update(binary, device, workdir)
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    assert device.device_path(PACKAGE_PATH).read_bytes() == package.read_bytes()


# -- failures ------------------------------------------------------------------

def test_missing_package_stops_before_any_connection(binary, device_factory, workdir):
    device = device_factory()
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    d = run.diagnostic
    assert "IoError::Os { code: 2, kind: NotFound" in d["text"] and d["file"] == "src/run/main.cc", run
    assert "hint: put the release package" in run.stderr
    assert connections(device) == []


def test_closed_output_pipe_is_a_failure_before_any_connection(binary, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = update(binary, device, workdir, stdout=write_end)
    finally:
        os.close(write_end)
    assert run.rc == 101, run
    assert run.diagnostic["text"] == "failed printing to stdout: Broken pipe (os error 32)", run
    assert connections(device) == []


@pytest.mark.parametrize("address,kind,code,connect_timeout,limit,hint", [
    pytest.param("127.0.0.1", "ConnectionRefused", 111, 10, 5,
                 "127.0.0.1 port 22 refused the connection: a machine answers at that address, but no SSH server "
                 "listens on the port", id="nothing-listening"),
    pytest.param(netns.UNREACHABLE_ADDRESS, "HostUnreachable", 113, 10, 5,
                 f"{netns.UNREACHABLE_ADDRESS} port 22 cannot be reached from this workstation", id="no-route"),
    pytest.param(netns.ABSENT_ADDRESS, "HostUnreachable", 113, 10, 9,
                 f"{netns.ABSENT_ADDRESS} port 22 cannot be reached from this workstation", id="nobody-answers-arp"),
    pytest.param(netns.SILENT_ADDRESS, "TimedOut", 110, 2, 6,
                 f"nothing answered at {netns.SILENT_ADDRESS} port 22 within the connect time-out (2 s)",
                 id="silent-address-connect-timeout"),
])
def test_unreachable_device_fails_at_connect(binary, workdir, shelf, address, kind, code,
                                             connect_timeout, limit, hint):
    put_package(workdir, shelf.get("ok"))
    with netns.NetNs() as ns:
        started = time.monotonic()
        run = run_update(binary, ns.exec_prefix(), workdir, {
            "KR250_DEVICE_ADDRESS": address, "KR250_PASSWORD": "Kr250Tst",
            "KR250_HOST_KEY_SHA256": OTHER_DIGEST,
            "KR250_CONNECT_TIMEOUT_SECONDS": str(connect_timeout)}, secrets=["Kr250Tst"])
        elapsed = time.monotonic() - started
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    assert f"IoError::Os {{ code: {code}, kind: {kind}" in run.diagnostic["text"], run
    assert run.stderr.splitlines()[1].startswith(f"hint: {hint}"), run
    assert "device_address (KR250_DEVICE_ADDRESS or kr250-update.conf) is the device's address" in run.stderr, run
    assert elapsed < limit, f"took {elapsed:.1f} s"


def test_unresolvable_name_fails_at_connect_and_says_so(binary, workdir, shelf):
    put_package(workdir, shelf.get("ok"))
    with netns.NetNs() as ns:
        run = run_update(binary, ns.exec_prefix(), workdir, {
            "KR250_DEVICE_ADDRESS": "kr250-no-such-host.invalid", "KR250_PASSWORD": "Kr250Tst",
            "KR250_HOST_KEY_SHA256": OTHER_DIGEST})
    assert run.rc == 101 and "failed to look up address information" in run.diagnostic["text"], run
    assert run.stderr.splitlines()[1].startswith(
        "hint: the name kr250-no-such-host.invalid could not be looked up by this workstation's resolver"), run


def resolving(prefix, hosts_file, resolv_conf=None):
    """`prefix` with /etc/hosts replaced by `hosts_file` (and /etc/resolv.conf
    by `resolv_conf`), in a mount namespace of the run's own (the machine's
    files are untouched)."""
    binds = 'mount --bind "$0" /etc/hosts'
    if resolv_conf is not None:
        binds = f'mount --bind {shlex.quote(str(resolv_conf))} /etc/resolv.conf && ' + binds
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            binds + ' && exec "$@"', str(hosts_file), *prefix]


SILENT_DNS_SERVER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("listening", flush=True)
time.sleep(600)
"""


def test_name_look_up_without_answer_ends_within_the_connect_timeout(binary, workdir, shelf, tmp_path):
    # The resolver asks a DNS server that takes every query and answers none,
    # with settings that would have it wait 30 s per try, five tries.
    put_package(workdir, shelf.get("ok"))
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n")
    resolv_conf = tmp_path / "resolv.conf"
    resolv_conf.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
    with netns.NetNs() as ns:
        server = subprocess.Popen(ns.exec_prefix() + ["/usr/bin/python3", "-c", SILENT_DNS_SERVER],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout.readline() == "listening\n"
            started = time.monotonic()
            run = run_update(binary, resolving(ns.exec_prefix(), hosts, resolv_conf), workdir, {
                "KR250_DEVICE_ADDRESS": "kr250-device.example", "KR250_PASSWORD": "Kr250Tst",
                "KR250_HOST_KEY_SHA256": OTHER_DIGEST,
                "KR250_CONNECT_TIMEOUT_SECONDS": "2"}, secrets=["Kr250Tst"], timeout=60)
            elapsed = time.monotonic() - started
        finally:
            server.kill()
            server.wait()
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    assert ('IoError::Wrapped { kind: TimedOut, error: "failed to look up address information: '
            'no answer within the connect time-out" }') in run.diagnostic["text"], run
    assert elapsed < 2 + 2.5, f"took {elapsed:.1f} s"


@pytest.mark.parametrize("entries,with_device,outcome", [
    # ::1 sorts before an IPv4 address, and nothing listens there.
    pytest.param(["::1", "192.0.2.10"], True, "success", id="first-address-refused-next-is-the-device"),
    pytest.param(["::1", "127.0.0.1"], False, "IoError::Os { code: 111, kind: ConnectionRefused",
                 id="every-address-refused"),
])
def test_host_name_with_several_addresses(binary, device_factory, workdir, shelf, tmp_path,
                                          entries, with_device, outcome):
    put_package(workdir, shelf.get("ok"))
    hosts = tmp_path / "hosts"
    hosts.write_text("".join(f"{address} kr250-device\n" for address in entries))
    device = device_factory() if with_device else None
    with netns.NetNs() as ns:
        prefix = resolving(device.exec_prefix() if device else ns.exec_prefix(), hosts)
        order = subprocess.run([*prefix, "/usr/bin/python3", "-c",
                                "import socket; print(socket.getaddrinfo('kr250-device', 22, "
                                "type=socket.SOCK_STREAM)[0][4][0])"],
                               capture_output=True, text=True, timeout=30)
        assert order.stdout.strip() == entries[0], f"the resolver's order is not as planned: {order}"
        env = dict(device.env()) if device else {
            "KR250_PASSWORD": "Kr250Tst",
            "KR250_HOST_KEY_SHA256": OTHER_DIGEST}
        env["KR250_DEVICE_ADDRESS"] = "kr250-device"
        run = run_update(binary, prefix, workdir, env, secrets=[env["KR250_PASSWORD"]])
    if outcome == "success":
        assert (run.rc, run.lines) == (0, LINES), run
    else:
        assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
        assert outcome in run.diagnostic["text"], run
        # The hint names the addresses the name stood for, in the order tried.
        assert run.stderr.splitlines()[1].startswith(
            "hint: kr250-device port 22 (kr250-device is ::1 and 127.0.0.1, tried in that order; the error is the "
            "last one's) refused the connection"), run


@both_servers
def test_refused_password_never_gets_further(binary, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {"KR250_PASSWORD": "Wrong123"}, secrets=["Wrong123"])
    assert (run.rc, run.lines) == (101, lines_up_to("20% done")), run
    assert 'SshError { code: -18, msg: "Authentication failed (username/password)" }' in run.diagnostic["text"]
    assert "hint: the device refused the password" in run.stderr
    assert device.password_checks() == [False], device.server_log()


@both_servers
@pytest.mark.parametrize("offered,configured", [
    pytest.param(("ed25519", "ecdsa"), "ed25519", id="digest-of-the-key-libssh2-does-not-pick"),
    pytest.param(("ecdsa",), "other", id="another-key"),
])
def test_host_key_mismatch_keeps_the_password_home(binary, device_factory, workdir, shelf, offered, configured):
    device = device_factory(host_key_types=offered)
    put_package(workdir, shelf.get("ok"))
    wrong = (device.host_key_sha256_for(configured) if configured != "other"
             else OTHER_DIGEST)
    run = update(binary, device, workdir, {"KR250_HOST_KEY_SHA256": wrong})
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    text = run.diagnostic["text"]
    assert f'expected: "{wrong}"' in text, text
    assert f'presented: "{device.host_key_sha256}"' in text, text
    assert 'key_type: "ecdsa-sha2-nistp256"' in text, text
    assert "dropbearkey -y -f /etc/dropbear/dropbear_ecdsa_host_key" in run.stderr, run
    # What the device presented and the usual cause come before the word of an impostor.
    hint = run.stderr.splitlines()[1]
    assert hint.startswith("hint: the device presented its ecdsa-sha2-nistp256 host key, whose digest is not "
                           "host_key_sha256, so the password was not sent. The usual cause is a digest of another "
                           "of the device's host keys, such as its Ed25519 key"), run
    assert hint.index("Ed25519") < hint.index("another machine is answering"), run
    assert device.password_checks() == [], device.server_log()


@both_servers
@pytest.mark.parametrize("types,key_type", [
    pytest.param(("ecdsa",), "ecdsa-sha2-nistp256", id="ecdsa"),
    pytest.param(("ed25519",), "ssh-ed25519", id="ed25519"),
    # OpenSSH 9.2 signs with SHA-2 only (rsa-sha2-512/256); the digest is the key's, whatever signs.
    pytest.param(("rsa",), "ssh-rsa", id="rsa-only"),
])
def test_host_key_types(binary, device_factory, workdir, shelf, types, key_type):
    device = device_factory(host_key_types=types)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines, run.stderr) == (0, LINES, ""), run
    assert device.shim_log() == [CLOCK_SET, "reboot"]
    # the digest the program compared is that of the key it was given
    wrong = update(binary, device, workdir,
                   {"KR250_HOST_KEY_SHA256": OTHER_DIGEST})
    assert f'presented: "{device.host_key_sha256}", key_type: "{key_type}"' in wrong.diagnostic["text"], wrong


@both_servers
def test_negotiated_algorithms_favour_devices_without_crypto_instructions(binary, device_factory, workdir, shelf):
    # OpenSSH logs at DEBUG3 whether the key exchange was strict.
    knobs = {"sshd_options": ["LogLevel DEBUG3"]} if device_factory.server == "openssh" else {}
    device = device_factory(host_key_types=("rsa",), **knobs)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir, {"KR250_SHOW_SSH_DETAILS": "1"})
    assert (run.rc, run.lines) == (0, LINES), run
    seen = logins(run)
    assert len(seen) == 2, run
    for login in seen:
        assert (login["kex"], login["cipher"], login["mac"]) == (
            "curve25519-sha256", "chacha20-poly1305@openssh.com", "<implicit>"), login
        assert login["host_key"].startswith("rsa-sha2-"), login  # SHA-2 signatures, never ssh-rsa
    if device.server == "openssh":
        assert device.server_log().count("will use strict KEX ordering") == 2, device.server_log()


def test_device_sharing_no_algorithm_is_told_what_the_program_takes(binary, device_factory, workdir, shelf):
    device = device_factory(sshd_options=["KexAlgorithms sntrup761x25519-sha512@openssh.com"])
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    assert 'SshError { code: -5, msg: "Unable to exchange encryption keys" }' in run.diagnostic["text"], run
    assert "hint: the device and this program share no host key, key exchange, cipher or MAC algorithm" in run.stderr, run
    for offered in ("rsa-sha2-512", "curve25519-sha256", "chacha20-poly1305@openssh.com", "hmac-sha2-256-etm@openssh.com"):
        assert offered in run.stderr, (offered, run)
    assert "reachable" not in run.stderr, run
    assert device.password_checks() == [], device.server_log()


@pytest.mark.parametrize("sessions", [1, 2])
def test_device_with_few_sessions_runs_the_whole_update(binary, device_factory, workdir, shelf, sessions):
    # each command's channel is released before the next one is opened; with
    # one session at a time the package's upload ends before the key file's
    # channel is opened
    device = device_factory(max_sessions=sessions)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (0, LINES), run
    assert device.device_path("/home/webserver/installed.marker").read_text() == "installed\n"
    assert device.shim_log() == [CLOCK_SET, "reboot"]


@both_servers
@pytest.mark.parametrize("script,last_line,record", [
    pytest.param("nonutf8", "95% done", 'IoError::Fixed { kind: InvalidData, message: "stream did not contain valid UTF-8" }',
                 id="install-output-not-utf8"),
    pytest.param("fail", "95% done", 'CommandFailed { command: "install command", outcome: "exit status 3"',
                 id="install-script-fails"),
    # the script's failure is the verdict, whatever text it printed
    pytest.param("fail-latin1", "95% done",
                 'CommandFailed { command: "install command", outcome: "exit status 3", '
                 'stderr_tail: "0-Install.sh: cannot install the webserver (disk check failed)" }',
                 id="install-script-fails-printing-latin-1"),
    # Text from the device is shown as it is, except what a terminal would act on.
    pytest.param("fail-text", "95% done",
                 'stderr_tail: "Pr\u00fcfung fehlgeschlagen \\u{202e}exe.txt \\u{9b}"',
                 id="install-script-fails-with-terminal-controls"),
])
def test_failed_install_is_never_reported_as_finished(binary, device_factory, workdir, shelf, script, last_line, record):
    device = device_factory()
    put_package(workdir, shelf.get(script))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, lines_up_to(last_line)), run
    assert record in run.diagnostic["text"], run
    assert_no_reboot(device)


@pytest.mark.parametrize("content", [
    pytest.param(b"", id="empty-package"),
    pytest.param(b"this is not an OpenPGP message\n" * 100, id="undecryptable-package"),
])
def test_failed_unpack_stops_before_the_install(binary, device_factory, workdir, content):
    device = device_factory()
    put_package(workdir, content=content)
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, lines_up_to("80% done")), run
    assert device.device_path("/tmp/WebserverKR250.tar.gz.gpg").read_bytes() == content
    text = run.diagnostic["text"]
    assert 'PackageRefused { reason: "damaged package"' in text, text
    assert "gpg: " in text, "the diagnostic should show the end of the command's standard error"
    assert not device.device_path("/home/webserver/installed.marker").exists()
    assert_no_reboot(device)


@both_servers
def test_loud_install_script_is_read_to_its_end(binary, device_factory, workdir, shelf):
    device = device_factory()
    put_package(workdir, shelf.get("loud"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (0, LINES), run
    assert device.shim_log()[-1] == "reboot"


@both_servers
@pytest.mark.parametrize("tmp,last_line,record", [
    pytest.param("tiny", "40% done", 'ScpSinkError { path: "/tmp/WebserverKR250.tar.gz.gpg", status: 1',
                 id="disk-full"),
    pytest.param("readonly", "20% done", 'ScpSinkError { path: "/tmp/WebserverKR250.tar.gz.gpg", status: 1, message: "scp: /tmp/WebserverKR250.tar.gz.gpg: Read-only file system" }',
                 id="read-only-tmp"),
])
def test_device_that_cannot_store_the_package(binary, device_factory, workdir, shelf, tmp, last_line, record):
    device = device_factory(tmp=tmp)
    put_package(workdir, shelf.get("ok", 4 * MIB))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, lines_up_to(last_line)), run
    assert record in run.diagnostic["text"], run
    assert device.shim_log() == []


@both_servers
def test_device_without_scp_is_told_to_get_one(binary, device_factory, workdir, shelf):
    device = device_factory()
    assert device.run_on_device("rm /usr/bin/scp && ! command -v scp").returncode == 0
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir)
    assert (run.rc, run.lines) == (101, lines_up_to("20% done")), run
    assert ('ScpSinkError { path: "/tmp/WebserverKR250.tar.gz.gpg", status: -1, '
            'message: "the device\'s scp ended without answering the start of the upload" }'
            in run.diagnostic["text"]), run
    assert "hint: the device's scp program gave no answer" in run.stderr, run
    assert "scp program on root's PATH" in run.stderr, run
    assert device.shim_log() == []


def test_expired_password_is_not_an_update(binary, device_factory, workdir, shelf):
    device = device_factory(password_expired=True)
    put_package(workdir, shelf.get("ok"))
    run = update(binary, device, workdir)
    assert run.rc == 101 and "Update finished!" not in run.lines, run
    assert device.shim_log() == []
