"""kr250-update with KR250_CHECK_ONLY=1 against the lab's real SSH devices: it
logs in and opens a session channel, and leaves the device as it was. The
working directory holds no release package: a check does not need one."""
import pytest

from tests.e2e.conftest import OTHER_DIGEST, assert_untouched, update

pytestmark = pytest.mark.timeout(120)

CHECK_LINES = ["Starting Check...", "Check passed!"]


def check(binary, device, workdir, env=None):
    return update(binary, device, workdir, {"KR250_CHECK_ONLY": "1", **(env or {})})


# Dropbear 2020.81 never answers the close of a session channel that ran no command.
@pytest.mark.parametrize("server", ["openssh", "dropbear", "dropbear-2020.81"])
def test_check_logs_in_opens_a_channel_and_changes_nothing(binary, device_factory, workdir, server):
    device = device_factory(server=server)
    run = check(binary, device, workdir)
    assert (run.rc, run.lines, run.stderr) == (0, CHECK_LINES, ""), run
    assert device.password_checks() == [True], device.server_log()
    assert len(device.connections()) == 1, device.server_log()
    if device.kind == "openssh":
        assert device.server_log().count("server_input_channel_open: ctype session") == 1, device.server_log()
    assert_untouched(device, server)


@pytest.mark.parametrize("knobs,env,record,hint,password_checks", [
    pytest.param({}, {"KR250_HOST_KEY_SHA256": OTHER_DIGEST}, f'HostKeyMismatch {{ expected: "{OTHER_DIGEST}"',
                 "hint: the device presented its ecdsa-sha2-nistp256 host key, whose digest is not host_key_sha256", [],
                 id="wrong-digest"),
    pytest.param({}, {"KR250_PASSWORD": "Wrong123"}, "SshError { code: -18,",
                 "hint: the device refused the password", [False], id="wrong-password"),
    pytest.param({"max_sessions": 0}, {}, "SshError { code: -21,",
                 "hint: the device refused a session channel", [True], id="channel-refused"),
])
def test_failed_check_is_reported_like_a_failed_update(binary, device_factory, workdir, knobs, env, record, hint,
                                                       password_checks):
    device = device_factory(**knobs)
    run = check(binary, device, workdir, env)
    assert (run.rc, run.lines) == (101, CHECK_LINES[:1]), run
    assert record in run.diagnostic["text"], run
    assert run.stderr.splitlines()[1].startswith(hint), run
    assert device.password_checks() == password_checks, device.server_log()
    assert_untouched(device, record)


def test_bad_check_only_value_is_a_setting_error(binary, device_factory, workdir):
    device = device_factory()
    run = check(binary, device, workdir, {"KR250_CHECK_ONLY": "yes"})
    assert (run.rc, run.lines) == (101, ["Starting Update..."]), run
    assert 'SettingError { setting: "check_only"' in run.diagnostic["text"], run
    assert device.connections() == [], device.server_log()
