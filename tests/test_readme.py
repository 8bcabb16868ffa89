"""Every code block of the README's user guide runs as written, against the demo agent.

The blocks of one section run in order in a fresh directory, as a reader would run them: a
`python` block as a script, a block marked `file=PATH` is written to PATH, an `sh` block through
bash, with `palisk` and `python` on the PATH meaning this interpreter and this package. A `text`
block is the command's synopsis: each of its subcommands and options must exist. Each section
also says what its blocks must print.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
WAIT = 120  # seconds one block may take
END = "This is the demo agent, so that is all the answer there is."


@dataclass
class Block:
    section: str
    lang: str
    file: str | None
    code: str
    line: int  # where it starts in README.md


def guide_blocks() -> list[Block]:
    text = README.read_text(encoding="utf-8")
    lines = text.splitlines()
    start = lines.index("## User guide")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))
    blocks, section, i = [], "", start
    while i < end:
        line = lines[i]
        if line.startswith("### "):
            section = line[4:].strip()
        fence = re.fullmatch(r"```(\w+)(?:\s+file=(\S+))?\s*", line)
        if fence:
            j = lines.index("```", i + 1)
            blocks.append(Block(section, fence[1], fence[2], "\n".join(lines[i + 1:j]) + "\n", i + 1))
            i = j
        else:
            assert not line.startswith("```"), f"README.md:{i + 1}: a fence this test does not understand: {line!r}"
        i += 1
    return blocks


# What each section's blocks print, in order (substrings of their output, all of them).
EXPECT = {
    "Quick start": ["Palisk demo agent 0.1.0 Capabilities(", "end_turn ResultMessage(", "You asked: “Fix the failing test”.",
                    f"You asked: “One-shot question”. I wanted to run ls -la, and you allowed it once, so I went ahead. {END}"],
    "Sessions": ["code {'model': 'deep', 'effort': 'low'}", "Remember the word 'teal'", "You asked: “Which word?”.",
                 "True", "leaving at Run ls -la", "You asked: “Just the answer, please”."],
    "Permissions": ["Read /etc/hostname (read): allowed", "I wanted to read /etc/hostname, and you allowed it once",
                    "Run ls -la (execute): denied (the reviewer said no)", "so I left it alone"],
    "Files, terminals and logging in": ["I wrote ", "echo exited with 0 and said:", "hello from a terminal",
                                        "+second line", "True"],
    "Tools and hooks": ["palisk/word_count completed", "The tool word_count said: 4",
                        "I did not call word_count: you rejected it."],
    "The `palisk` command": ["[done] end_turn", "agent: Palisk demo agent (palisk-demo-agent) 0.1.0",
                             "You asked: “Explain the layout”.", "You asked: “First question”.",
                             "You asked: “Second question”."],
    "Fleets: many agents over many tasks": ["3 passed", "task-0 passed"],
    "Traces and replay": ["['send', 'recv', 'send', 'recv']", "1 passed"],
    "The control protocol": ["initialize -> {'agent': 'palisk-demo-agent', 'ok': True, 'you_sent': {'hooks': []}}",
                             "'subtype': 'can_use_tool'", "allowed, so I listed them"],
}  # fmt: skip
BLOCKS = guide_blocks()
SECTIONS = list(dict.fromkeys(b.section for b in BLOCKS))


def test_every_block_is_known():
    assert {b.lang for b in BLOCKS} <= {"python", "sh", "toml", "text"}, [(b.line, b.lang) for b in BLOCKS]
    assert set(SECTIONS) == set(EXPECT), "a section with blocks and no expectations here, or the other way round"
    assert len([b for b in BLOCKS if b.lang in ("python", "sh")]) >= 10


@pytest.fixture
def shell_env(tmp_path):
    """The environment a reader has once the package is installed: `palisk` and `python` on the PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, target in (("python", f'exec {sys.executable} "$@"'), ("palisk", f'exec {sys.executable} -m palisk_sdk "$@"')):
        script = bin_dir / name
        script.write_text(f"#!/bin/sh\n{target}\n")
        script.chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"}
    env.pop("PALISK_AGENT", None)
    env.pop("PYTEST_ADDOPTS", None)
    env.pop("PYTHONASYNCIODEBUG", None)  # the reader's default, and a nested pytest's
    return env


def check_synopsis(block: Block, env: dict[str, str], cwd: Path) -> str:
    for line in block.code.splitlines():
        words = line.split()
        assert words[0] == "palisk", line
        shown = subprocess.run(["palisk", words[1], "--help"], env=env, cwd=cwd, capture_output=True, text=True,
                               timeout=WAIT)  # fmt: skip
        assert shown.returncode == 0, shown.stderr
        for option in re.findall(r"--[a-z-]+", line):
            assert option in shown.stdout, f"palisk {words[1]} has no {option}"
    return ""


@pytest.mark.parametrize("section", SECTIONS)
def test_section_runs(section, tmp_path, shell_env):
    work = tmp_path / "work"
    work.mkdir()
    output = []
    for block in [b for b in BLOCKS if b.section == section]:
        where = f"README.md:{block.line} ({block.lang} block of {section!r})"
        if block.lang == "text":
            check_synopsis(block, shell_env, work)
            continue
        if block.file is not None:
            path = work / block.file
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(block.code)
            continue
        assert block.lang in ("python", "sh"), where
        if block.lang == "python":
            script = tmp_path / f"block_{block.line}.py"
            script.write_text(block.code)
            argv = [sys.executable, str(script)]
        else:
            argv = ["bash", "-euo", "pipefail", "-c", block.code]
        r = subprocess.run(argv, cwd=work, env=shell_env, capture_output=True, text=True, timeout=WAIT,
                           stdin=subprocess.DEVNULL)  # fmt: skip
        assert r.returncode == 0, f"{where} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}"
        assert "Traceback" not in r.stderr, f"{where}:\n{r.stderr}"
        output.append(r.stdout)
    text = "\n".join(output)
    missing = [e for e in EXPECT[section] if e not in text]
    assert not missing, f"{section}: {missing} not in the output:\n{text}"
