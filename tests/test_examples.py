"""Every script in examples/ runs against the demo agent (or its own small peer) and says what it
should; none leaves a process behind."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
ANSWER_END = "This is the demo agent, so that is all the answer there is."

CASES = {
    "stream_turn.py": [
        "connected to Palisk demo agent 0.1.0",
        "[tool] Run ls -la",
        "[tool] InProgress",
        "[tool] Completed",
        f"You asked: “What is in this directory?”. I wanted to run ls -la, and you allowed it once, so I went "
        f"ahead. {ANSWER_END}",
    ],
    "permission_policy.py": [
        "permission: Read /etc/hostname -> allowed",
        f"You asked: “What is in this file?”. I wanted to read /etc/hostname, and you allowed it once, so I went "
        f"ahead. {ANSWER_END}",
        "permission: Run ls -la -> denied (the reviewer does not allow 'ls -la')",
    ],
    "many_agents.py": [f"agent {i}: You asked: “Question number {i}”." for i in range(4)],
    "tools_and_hooks.py": [
        "tool palisk/word_count completed: 4",
        "The tool word_count said: 4",
        "tool palisk/word_count failed: ",
        "I did not call word_count: you rejected it.",
    ],
    "control_protocol.py": [
        "initialize -> {'ok': True, 'you_sent': {'hooks': ['PreToolUse']}}",
        "conversation: {'type': 'assistant', 'text': 'handled initialize'}",
        "conversation: {'type': 'result', 'text': 'got response agent-req-1'}",
    ],
}


def test_every_example_is_covered():
    scripts = {p.name for p in EXAMPLES.glob("*.py")} - {"control_peer.py"}
    assert scripts == set(CASES)


@pytest.mark.parametrize("script", sorted(CASES))
def test_example(script):
    r = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    lines = r.stdout.splitlines()
    for expected in CASES[script]:
        assert expected in lines, f"{expected!r} missing from {script}'s output:\n{r.stdout}"
    if script == "stream_turn.py":
        assert lines[-1].startswith("stop reason: end_turn, ") and lines[-1].endswith(" ms, cost: 0.0021 USD")
