"""Only what the vendor signed is installed: the device's own gpg judges the
package before anything is unpacked, and the program tells each refusal
apart. Against OpenSSH and Dropbear devices (dash as root's shell), and a
BusyBox-ash device for the unpack command's shell line."""
import io
import re
import tarfile

import pytest

from tests.e2e.conftest import (REPO, assert_complete_run, assert_package_refused, both_servers,
                                install_previous_release, put_package, update)

from tests.lab import device_contract, packages

pytestmark = pytest.mark.timeout(180)

LAB_SIGNER, NEW_SIGNER = device_contract.SIGNING_KEYS
OTHER_SIGNER_FPR = "280F55F158A183726278EB01D667B5BD63A2D343"
TRUSTED = " ".join(device_contract.SIGNING_KEYS)

# (id, package form, signer, KR250_ALLOW_UNSIGNED_PACKAGE, refusal's reason
# or None where the package is installed, the key the refusal names)
ROWS = [
    ("control", "signed", None, None, None, None),
    ("signed-by-another-key", "signed", packages.OTHER_SIGNER, None, "signed by another key", OTHER_SIGNER_FPR),
    ("bad-signature", "bad-signature", None, None, "bad signature", LAB_SIGNER[24:]),
    ("bad-signature-signed-only", "bad-signature-signed-only", None, None, "bad signature", LAB_SIGNER[24:]),
    ("unsigned", "unsigned", None, None, "no signature", ""),
    # the key file's second key was made after the date the device's clock
    # is set to: the device's gpg takes it and its signatures all the same
    ("key-made-after-the-device-date", "signed", packages.NEW_SIGNER, None, None, None),
    ("not-encrypted-for-this-device", "other-device", None, None, "not encrypted for this device",
     "8E40101D17028180"),
    ("unsigned-allowed", "unsigned", None, "1", None, None),
    ("bad-signature-unsigned-allowed", "bad-signature", None, "1", "bad signature", LAB_SIGNER[24:]),
    ("another-key-unsigned-allowed", "signed", packages.OTHER_SIGNER, "1", "signed by another key",
     OTHER_SIGNER_FPR),
]


def tampered_archive_left_by_gpg(device):
    """The install script of the archive gpg wrote into /tmp: the package's
    tampered one, which would have run as root had the unpack gone on."""
    archive = device.device_path(device_contract.ARCHIVE_PATH).read_bytes()
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        return tar.extractfile("webserver/scripts/0-Install.sh").read().decode()


@both_servers
@pytest.mark.parametrize("name,form,signer,allow_unsigned,reason,key", ROWS, ids=[row[0] for row in ROWS])
def test_only_a_package_the_device_found_signed_is_installed(binary, device_factory, workdir, shelf,
                                                             name, form, signer, allow_unsigned, reason, key):
    device = device_factory()
    home_before = install_previous_release(device)
    package = put_package(workdir, shelf.get(form=form, signer=signer))
    run = update(binary, device, workdir, {"KR250_ALLOW_UNSIGNED_PACKAGE": allow_unsigned})
    if reason is None:
        assert_complete_run(run, device, package, name)
        return
    assert_package_refused(run, device, home_before, reason, name)
    assert f'key: "{key}", trusted: "{TRUSTED}"' in run.diagnostic["text"], (name, run.diagnostic["text"])
    if form.startswith("bad-signature"):
        assert tampered_archive_left_by_gpg(device) == packages.TAMPERED_SCRIPT, name


@both_servers
@pytest.mark.parametrize("form,reason", [("signed", None), ("bad-signature", "bad signature")])
def test_unpack_command_judges_alike_in_busybox_ash(binary, device_factory, workdir, shelf, form, reason):
    device = device_factory(shell="busybox")
    home_before = install_previous_release(device)
    package = put_package(workdir, shelf.get(form=form))
    run = update(binary, device, workdir)
    if reason is None:
        assert_complete_run(run, device, package, form)
    else:
        assert_package_refused(run, device, home_before, reason, form)


def test_damaged_package_is_refused(binary, device_factory, workdir, shelf):
    device = device_factory()
    home_before = install_previous_release(device)
    put_package(workdir, shelf.get(form="damaged"))
    run = update(binary, device, workdir)
    assert_package_refused(run, device, home_before, "damaged package", "damaged")
    assert "gpg: no valid OpenPGP data found." in run.diagnostic["text"], run


def test_readme_and_manual_page_show_the_program_s_unpack_and_install_commands():
    # Both show the program's unpack command for a key file of one key FPR
    # (no lab key may reach a release's documents) and the default time-outs,
    # broken at its steps, a backslash joining each line to the next; the
    # manual page in groff's escapes. The install command stands on a line
    # of its own.
    program = device_contract.unpack_command(trust=("FPR:FPR",))
    readme = (REPO / "README.md").read_text()
    shown = re.search(r"```sh\n(k=; if .*?)\n```", readme, re.S)
    assert shown and shown[1].replace("\\\n", "") == program, "README.md shows another unpack command"
    manual = (REPO / "packaging" / "kr250-update.1.in").read_text()
    shown = re.search(r"\.EX\n(k=; if .*?)\n\.EE", manual, re.S)
    assert shown, "the manual page shows no unpack command"
    unescaped = shown[1].replace(r"\-", "-").replace(r"\(aq", "'").replace(r"\e", "\\").replace(r"\&", "")
    assert unescaped.replace("\\\n", "") == program, "the manual page shows another unpack command"
    install = device_contract.INSTALL_COMMAND
    assert f"\n  {install}\n" in readme, "README.md shows another install command"
    escaped = install.replace("\\", r"\e").replace("-", r"\-").replace("'", r"\(aq")
    assert f"\n{escaped}\n" in manual, "the manual page shows another install command"
