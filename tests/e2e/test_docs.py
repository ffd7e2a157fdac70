"""The documents an operator reads against the program: every version number
that names the program is the program's own (CMakeLists.txt's project
version), and every setting the program knows is in each settings table."""
import re

import pytest

from conftest import REPO

PROJECT_VERSION = re.search(r"^project\(kr250_update VERSION (\S+) ", (REPO / "CMakeLists.txt").read_text(), re.M)[1]
# The program's name with a version: "kr250-update 1.2.2", "kr250-update/1.2.2",
# "kr250-update_1.2.2_amd64.deb", "kr250-update-1.2.2-windows-x64.zip".
NAMED_VERSION = re.compile(r"kr250-update[ /_-](\d+\.\d+\.\d+)")
# The settings, as src/settings/known_settings.h lists them.
SETTINGS = re.findall(r'^\s*\{"(\w+)", "(KR250_\w+)"', (REPO / "src/settings/known_settings.h").read_text(), re.M)


def history_lines(text):
    """The lines of the release history (under "Versions and releases"), which
    name the versions before this one."""
    section = text.split("## Versions and releases", 1)[1].split("\n## ", 1)[0]
    lines, entry = set(), False
    for line in section.splitlines():
        entry = line.startswith("- **") or (entry and line.startswith("  "))
        if entry:
            lines.add(line)
    return lines


@pytest.mark.parametrize("document", ["README.md", "packaging/kr250-update.1.in"])
def test_every_version_that_names_the_program_is_its_own(document):
    text = (REPO / document).read_text()
    skipped = history_lines(text) if document == "README.md" else set()
    wrong = [(number, line) for number, line in enumerate(text.splitlines(), 1) if line not in skipped
             for version in NAMED_VERSION.findall(line) if version != PROJECT_VERSION]
    assert wrong == [], f"{document} names versions other than {PROJECT_VERSION}: {wrong}"


@pytest.mark.parametrize("document,row", [
    pytest.param("README.md", "| `{key}` | `{env}` |", id="readme"),
    pytest.param("packaging/kr250-update.1.in", '.BR {key} ", " {env}\n', id="manual-page"),
    pytest.param("windows/README.md", "| {key} | `{env}` |", id="windows-readme"),
])
def test_every_setting_is_in_each_settings_table(document, row):
    assert len(SETTINGS) >= 8, SETTINGS
    text = (REPO / document).read_text()
    missing = [key for key, env in SETTINGS if row.format(key=key, env=env) not in text]
    assert missing == [], f"{document}'s settings table lacks {missing}"
