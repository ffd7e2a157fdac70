"""The documents an operator reads against the program: every version number
that names the program is the program's own (CMakeLists.txt's project
version), every setting the program knows is in each settings table, every
bench file they cite is in the tree or in its history, and every example
diagnostic names a check the source holds."""
import re
import subprocess

import pytest

from tests.e2e.conftest import REPO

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


# A bench file a document names in backticks: `bench/FILE`, or in bench/README.md `FILE` of bench/;
# " at COMMIT" after it cites the file as that commit holds it.
BENCH_CITATION = re.compile(r"`((?:bench/)?(?:results[\w.-]*|experiments/[\w.-]+|[\w-]+\.(?:py|sh|yml)))`"
                            r"(?:\s+at\s+([0-9a-f]{7,40})\b)?")
# A name spelled with a placeholder (RATE, SERVER, "...") stands for the files of many runs.
PLACEHOLDER = re.compile(r"\.\.\.|[A-Z]{2,}")
# Where a run of a bench goes by default: the documents name these as what a run writes, not as
# tables to read, and only "at COMMIT" cites one of them.
BENCH_OUTPUTS = {"bench/results.md", "bench/results.json", "bench/results-quick.md", "bench/results-cpu-embedded.md"}


def git(*args):
    return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True)


@pytest.mark.parametrize("document", ["README.md", "bench/README.md", "windows/README.md"])
def test_every_cited_bench_file_is_in_the_tree_or_in_its_history(document):
    shallow = git("rev-parse", "--is-shallow-repository")
    if shallow.returncode != 0 or shallow.stdout.strip() != "false":
        pytest.skip(f"{REPO} is not a git checkout with its whole history")
    text = (REPO / document).read_text()
    wrong = []
    for m in BENCH_CITATION.finditer(text):
        name, commit = m[1], m[2]
        path = name if name.startswith("bench/") else f"bench/{name}"
        if PLACEHOLDER.search(name) or (not name.startswith("bench/") and document != "bench/README.md"):
            continue
        line = text.count("\n", 0, m.start()) + 1
        if commit is None:
            if not (REPO / path).exists() and path not in BENCH_OUTPUTS:
                wrong.append(f"line {line}: {name} is not in the tree and names no commit")
        elif git("cat-file", "-e", f"{commit}:{path}").returncode != 0:
            wrong.append(f"line {line}: {name} at {commit}: git show {commit}:{path} fails")
        elif git("merge-base", "--is-ancestor", commit, "HEAD").returncode != 0:
            wrong.append(f"line {line}: {name} at {commit}: {commit} is not in HEAD's history")
    assert wrong == [], f"{document} cites bench files it cannot be read from: {wrong}"


# A diagnostic's place in the source, as the examples show it: "} at src/run/update.cc:74:15".
CHECK_POSITION = re.compile(r"\} at (src/[\w/]+\.cc):(\d+):(\d+)")


@pytest.mark.parametrize("document", ["README.md", "windows/README.md", "packaging/kr250-update.1.in"])
def test_every_example_diagnostic_names_a_real_check(document):
    # The program names the failed check by the opening parenthesis of its
    # check_step call, so an example's position must be one of those.
    wrong = []
    for path, line, column in CHECK_POSITION.findall((REPO / document).read_text()):
        source = (REPO / path).read_text().splitlines()
        text = source[int(line) - 1] if int(line) <= len(source) else ""
        if not text[:int(column)].endswith("check_step("):
            wrong.append(f"{path}:{line}:{column}: {text.strip()!r}")
    assert wrong == [], f"{document}'s examples name no check_step call: {wrong}"
