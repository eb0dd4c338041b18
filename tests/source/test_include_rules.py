"""The one-way include rule of the README, checked on every source.

The rule itself is the README's table ("| folder | may include from |"): this
file reads it from there, so that the README and the check cannot drift
apart. Every quoted #include of every C, C++ and assembly source is resolved
(from the repository root, else beside the including file) and must land in
the including file's own folder or in one its row names.
"""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent.parent

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp", ".S", ".inc"}
# A directive only where a line begins with it: "@ #include ..." in an
# assembly comment or "(#include ...)" in a block comment is no include.
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TABLE_HEADER = re.compile(r"^\|\s*folder\s*\|\s*may include from\s*\|\s*$")
BACKTICKED = re.compile(r"`([^`]+)`")


def read_rule(readme_text):
    """{folder: [folders it may include from]} from the README's table."""
    lines = readme_text.splitlines()
    starts = [i for i, line in enumerate(lines) if TABLE_HEADER.match(line)]
    if len(starts) != 1:
        raise ValueError(f"the README holds {len(starts)} include tables, not one")
    rule = {}
    for line in lines[starts[0] + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 2:
            raise ValueError(f"include table row of {len(cells)} cells: {line}")
        folders = BACKTICKED.findall(cells[0])
        if not folders:
            raise ValueError(f"include table row names no folder: {line}")
        for folder in folders:
            if not folder.endswith("/") or folder in rule:
                raise ValueError(f"include table row: bad or repeated folder {folder}")
            rule[folder] = BACKTICKED.findall(cells[1])
    return rule


def sources(root):
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root)
        if relative.parts[0] == "build" or any(p.startswith(".") for p in relative.parts):
            continue
        if path.suffix in SOURCE_SUFFIXES and path.is_file():
            yield relative


def row_of(relative, rule):
    """The longest folder of the rule that holds the file, or None."""
    text = relative.as_posix()
    holding = [folder for folder in rule if text.startswith(folder)]
    return max(holding, key=len) if holding else None


def violations(root, rule):
    """One line per include the rule forbids: "file:line: what and why"."""
    found = []
    for relative in sources(root):
        folder = row_of(relative, rule)
        lines = (root / relative).read_text(errors="replace").splitlines()
        if folder is None:
            found.append(f"{relative}: lies in no folder of the README's include table")
            continue
        allowed = [folder] + rule[folder]
        for number, line in enumerate(lines, start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            if (root / name).is_file():
                target = Path(name)
            elif (root / relative.parent / name).is_file():
                target = relative.parent / name
            else:
                found.append(f"{relative}:{number}: includes {name}, which names no file")
                continue
            target_text = target.as_posix()
            if not any(target_text.startswith(a) for a in allowed):
                listed = ", ".join(rule[folder]) or "nothing else"
                found.append(f"{relative}:{number}: includes {target_text}, but {folder} "
                             f"may include only from its own folder and {listed}")
    return found


def test_the_tree_keeps_the_readme_rule():
    rule = read_rule((ROOT / "README.md").read_text())
    found = violations(ROOT, rule)
    assert not found, "includes the README's table forbids:\n" + "\n".join(found)


def test_every_folder_of_the_rule_exists():
    rule = read_rule((ROOT / "README.md").read_text())
    named = set(rule) | {f for allowed in rule.values() for f in allowed}
    assert sorted(f for f in named if not (ROOT / f).is_dir()) == []


# A small tree for the rule's own cases: the README's table in miniature.
FIXTURE_README = """\
| folder | may include from |
|---|---|
| `low/` | nothing else |
| `top/` | `low/` |
| `top/inner/` | `low/` |
| `tests/` | `low/` |
| `tests/top/` (tests of top) | `low/`, `top/`, `tests/` |

Text after the table.
"""


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.mark.parametrize(
    "label, files, expected",
    [
        ("allowed edges pass",
         {"low/a.hpp": "", "top/b.cpp": '#include "low/a.hpp"\n#include "top/b.hpp"\n',
          "top/b.hpp": ""},
         []),
        ("an edge upwards is named by file and line",
         {"low/a.hpp": "", "top/b.hpp": "", "low/c.cpp": '// x\n#include "low/a.hpp"\n#include "top/b.hpp"\n'},
         ["low/c.cpp:3: includes top/b.hpp, but low/ may include only from its own folder "
          "and nothing else"]),
        ("the longest folder decides: a subfolder does not see its parent",
         {"low/a.hpp": "", "top/b.hpp": "", "top/inner/c.cpp": '#include "top/b.hpp"\n'},
         ["top/inner/c.cpp:1: includes top/b.hpp, but top/inner/ may include only from its "
          "own folder and low/"]),
        ("tests of top may include it, other tests not",
         {"top/b.hpp": "", "tests/top/t.cpp": '#include "top/b.hpp"\n',
          "tests/low/t.cpp": '#include "tests/top/t.cpp"\n  #  include "top/b.hpp"\n'},
         ["tests/low/t.cpp:2: includes top/b.hpp, but tests/ may include only from its own "
          "folder and low/"]),
        ("a test including a folder it is not given",
         {"other/x.hpp": "", "tests/low/t.cpp": '#include "other/x.hpp"\n'},
         ["other/x.hpp: lies in no folder of the README's include table",
          "tests/low/t.cpp:1: includes other/x.hpp, but tests/ may include only from its own "
          "folder and low/"]),
        ("comments and angle brackets are no edges",
         {"top/b.hpp": "", "low/a.S": '@   #include "top/b.hpp"\n * (#include "top/b.hpp")\n'
          '#include <top/b.hpp>\n'},
         []),
        ("an include beside the file counts as that folder",
         {"top/b.hpp": "", "low/d.h": "", "low/c.c": '#include "d.h"\n#include "b.hpp"\n'},
         ['low/c.c:2: includes b.hpp, which names no file']),
    ],
)
def test_rule_cases(tmp_path, label, files, expected):
    write_tree(tmp_path, files)
    assert violations(tmp_path, read_rule(FIXTURE_README)) == expected, label


@pytest.mark.parametrize(
    "label, readme",
    [
        ("no table", "| folder | holds |\n|---|---|\n| `a/` | x |\n"),
        ("two tables", FIXTURE_README + "\n" + FIXTURE_README),
        ("a folder without its slash", "| folder | may include from |\n|---|---|\n| `a` | `b/` |\n"),
        ("a folder twice",
         "| folder | may include from |\n|---|---|\n| `a/` | `b/` |\n| `a/` | `c/` |\n"),
    ],
)
def test_a_table_that_cannot_be_read_is_refused(label, readme):
    with pytest.raises(ValueError):
        read_rule(readme)
