"""What every stand-in for the KR250 device is asked to do: the files it
receives and the command lines it runs, byte for byte as the updater sends
them.

The command lines are the program's own: the build's kr250_device_commands
prints them (src/channel/device_commands_tool.cc), since the unpack command names the
fingerprints of the key file the program was built with. It is looked for
as $KR250_DEVICE_COMMANDS, else beside $KR250_UPDATE_BIN, else in the
repository's build/.
"""
import functools
import json
import os
import pathlib
import re
import subprocess

USERNAME = "root"
PORT = 22

PACKAGE_NAME = "WebserverKR250.tar.gz.gpg"
KEY_FILE_NAME = "pk.txt"
PACKAGE_PATH = "/tmp/" + PACKAGE_NAME
KEY_PATH = "/tmp/" + KEY_FILE_NAME
# What the unpack command leaves in /tmp: the archive gpg wrote.
ARCHIVE_PATH = "/tmp/WebserverKR250.tar.gz"

_REPO = pathlib.Path(__file__).resolve().parents[2]
_TOOL = "kr250_device_commands"


def _tool():
    if os.environ.get("KR250_DEVICE_COMMANDS"):
        return pathlib.Path(os.environ["KR250_DEVICE_COMMANDS"])
    if os.environ.get("KR250_UPDATE_BIN"):
        beside = pathlib.Path(os.environ["KR250_UPDATE_BIN"]).parent / _TOOL
        if beside.exists():
            return beside
    return _REPO / "build" / _TOOL


@functools.lru_cache(maxsize=None)
def program_commands(allow_unsigned=False, trust=(), time_outs=None):
    """The program's three command lines and its signing keys: {"unpack",
    "install", "reboot", "signing_keys": [{"primary", "signer", "expires"}],
    and of the device's guard: "guard_path", "guard_hold" (seconds),
    "device_busy_exit_status", "unpack_around_hold" (the unpack command's
    text before and after its hold)}. With allow_unsigned, the unpack command
    of allow_unsigned_package = 1; `trust` ("SIGNER:PRIMARY", ...) replaces
    the build's keys in it; `time_outs` ((install, response) in seconds) are
    the run's, which set the guard's hold (default: the settings' defaults)."""
    tool = _tool()
    if not os.access(tool, os.X_OK):
        raise RuntimeError(f"{tool} is missing: build the program (scripts/build.sh), or set KR250_DEVICE_COMMANDS")
    argv = [str(tool), *(["--allow-unsigned"] if allow_unsigned else [])]
    for pair in trust:
        argv += ["--trust", pair]
    if time_outs:
        argv += ["--install-timeout", str(time_outs[0]), "--response-timeout", str(time_outs[1])]
    done = subprocess.run(argv, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def unpack_command(allow_unsigned=False, trust=(), time_outs=None):
    return program_commands(allow_unsigned, tuple(trust), time_outs)["unpack"]


_commands = program_commands()
# One exec request each, on three session channels of one connection.
UNPACK_COMMAND = _commands["unpack"]
INSTALL_COMMAND = _commands["install"]
REBOOT_COMMAND = _commands["reboot"]
DEVICE_COMMANDS = (UNPACK_COMMAND, INSTALL_COMMAND, REBOOT_COMMAND)
COMMANDS = {"unpack": UNPACK_COMMAND, "install": INSTALL_COMMAND, "reboot": REBOOT_COMMAND}
# The unpack command's step setting the clock, as the device's date shim logs it.
CLOCK_SET = re.search(r"date --set=\S+", UNPACK_COMMAND).group(0)
# The unpack command's text before and after its guard's hold, which the
# run's time-outs set.
UNPACK_AROUND_HOLD = tuple(_commands["unpack_around_hold"])
# The device's guard against two runs at once, which the unpack command takes
# and a failed install or the reboot frees; the unpack command's exit status
# when another run's guard holds the device.
GUARD_PATH = _commands["guard_path"]
DEVICE_BUSY_EXIT_STATUS = _commands["device_busy_exit_status"]
# The primary keys' fingerprints the program trusts, in the key file's order.
SIGNING_KEYS = tuple(dict.fromkeys(k["primary"] for k in _commands["signing_keys"]))


def good_unpack_output(fingerprint=None):
    """What the unpack command prints for a package that the device's gpg
    (2.2.40) decrypted and found signed by `fingerprint` (default: the
    program's first signing key): the clock's line, then gpg's status lines."""
    fpr = fingerprint or SIGNING_KEYS[0]
    return (
        "Tue Dec  5 00:00:00 UTC 2023\n"
        "[GNUPG:] ENC_TO 62A745FF6C0CF620 18 0\n"
        "[GNUPG:] BEGIN_DECRYPTION\n"
        "[GNUPG:] PLAINTEXT 62 1701734400 \n"
        "[GNUPG:] NEWSIG\n"
        f"[GNUPG:] GOODSIG {fpr[24:]} KR250 test package signer <signer@kr250.invalid>\n"
        f"[GNUPG:] VALIDSIG {fpr} 2023-12-05 1701734400 0 4 0 22 10 00 {fpr}\n"
        "[GNUPG:] DECRYPTION_OKAY\n"
        "[GNUPG:] END_DECRYPTION\n").encode()
