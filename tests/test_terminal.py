"""The `palisk` command in a real terminal: a pseudo-terminal that is the command's controlling
terminal, so that Ctrl-C is the terminal's SIGINT to its foreground process group and the live
view (Rich) draws as it would for a person. What is checked is what the screen shows."""

from __future__ import annotations

import fcntl
import os
import pty
import re
import struct
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

import pytest

from agent_scenarios import handshake, new_session, prompt_turn, text_chunk, tool_call, tool_call_update, \
    write_scenario  # fmt: skip
from palisk_sdk import demo_agent_command
from waits import until_blocking

pytest.importorskip("rich")

WAIT = 60.0  # seconds any one thing may take to appear
S = "sess_1"
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\r")
CTRL_C, CTRL_D = b"\x03", b"\x04"


class Terminal:
    """A command running on a pseudo-terminal of 100 x 40: what it wrote (`raw`, `screen`: the
    text without escape sequences), keys to type, bounded waits for what should appear."""

    def __init__(self, argv: list[str], cwd: Path) -> None:
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 0, 0))
        env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "FORCE_COLOR", "COLUMNS", "LINES")}
        env["TERM"] = "xterm-256color"

        def controlling_terminal() -> None:  # runs in the child, after setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=env,
                                     start_new_session=True, preexec_fn=controlling_terminal)  # fmt: skip
        os.close(slave)
        self.master = master
        self._data = bytearray()
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO once the last writer has gone
                chunk = b""
            with self._changed:
                if not chunk:
                    self._data += b"\0EOF"
                    self._changed.notify_all()
                    return
                self._data += chunk
                self._changed.notify_all()

    @property
    def raw(self) -> str:
        with self._changed:
            return self._data.decode(errors="replace").replace("\0EOF", "")

    @property
    def screen(self) -> str:
        return ANSI.sub("", self.raw)

    def wait_for(self, text: str, after: int = 0, timeout: float = WAIT) -> int:
        """Waits until `text` is on the screen past offset `after`; returns the offset past it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                screen = ANSI.sub("", self._data.decode(errors="replace"))
                at = screen.find(text, after)
                if at >= 0:
                    return at + len(text)
                left = deadline - time.monotonic()
                if left <= 0 or "\0EOF" in screen:
                    raise AssertionError(f"{text!r} did not appear; the screen:\n{screen}")
                self._changed.wait(left)

    def type(self, keys: bytes) -> None:
        os.write(self.master, keys)

    def wait_quiet(self, timeout: float = WAIT) -> None:
        """Waits until the program has turned the terminal's echo off (the pair shares one setting)."""
        until_blocking(lambda: not termios.tcgetattr(self.master)[3] & termios.ECHO,
                       "the terminal's echo to be turned off", timeout=timeout)

    def wait_exit(self) -> int:
        status = self.proc.wait(WAIT)
        self._reader.join(WAIT)  # all it wrote has been read
        return status

    def close(self) -> None:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        os.close(self.master)


@pytest.fixture
def terminal(tmp_path):
    opened: list[Terminal] = []

    def start(*args: str) -> Terminal:
        t = Terminal([sys.executable, "-m", "palisk_sdk", *args], tmp_path)
        opened.append(t)
        return t

    yield start
    for t in opened:
        t.close()


def agent_groups(pid: int) -> list[int]:
    """The process groups of the children of `pid` (of any of its threads: the agent is started
    from the runtime's)."""
    children = [c for task in Path(f"/proc/{pid}/task").iterdir() for c in (task / "children").read_text().split()]
    return [int(Path(f"/proc/{c}/stat").read_text().rsplit(")", 1)[1].split()[2]) for c in children]


def test_ctrl_c_cancels_the_turn_and_ends_clean(terminal):
    t = terminal("run", "--allow", "Take your time", "--", *demo_agent_command(0.5))
    t.wait_for("working")  # the live view's spinner: the turn is under way
    groups = agent_groups(t.proc.pid)
    # The agent runs in a process group of its own: the terminal's Ctrl-C reaches palisk only,
    # and the agent hears of it through session/cancel.
    assert groups and os.getpgid(t.proc.pid) not in groups, groups
    t.wait_quiet()  # the turn's input mode is set just after the spinner first shows
    t.type(b"typed ahead\r")  # keys typed during the view: not echoed, not left for the shell
    t.type(CTRL_C)
    assert t.wait_exit() == 130
    screen = t.screen
    assert "typed ahead" not in screen
    assert "Traceback" not in screen and "KeyboardInterrupt" not in screen, screen
    # The last line, on a line of its own: the spinner's line was ended, nothing came after.
    lines = [line for line in screen.split("\n") if line.strip()]
    assert re.fullmatch(r"■ cancelled\s+[0-9.]+s", lines[-1].strip()) and screen.endswith("\n"), screen


def test_markdown_and_diffs_are_rendered(terminal, tmp_path):
    edit = {"type": "diff", "path": "src/a.py", "oldText": "x = 1\ny = 2\n", "newText": "x = 1\ny = 3\n"}
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *prompt_turn(
        S,
        tool_call(S, "c1", "Edit src/a.py", kind="edit"),
        tool_call_update(S, "c1", status="completed", content=[edit]),
        text_chunk(S, "# Summary\n\nThe fix is **small**:\n\n- one line in `a.py`\n- no test changed\n"),
    )])  # fmt: skip
    t = terminal("run", "--allow", "Fix it", "--", *command)
    assert t.wait_exit() == 0
    screen, raw = t.screen, t.raw
    assert "Summary" in screen and "# Summary" not in screen, screen
    assert "The fix is small:" in screen and "**" not in screen, screen
    assert re.search(r"• one line in a\.py", screen), screen
    for line in ("diff src/a.py", "@@ -1,2 +1,2 @@", "-y = 2", "+y = 3"):
        assert line in screen, screen
    # Coloured: the removed line red, the added one green (SGR 31 and 32).
    assert re.search(r"\x1b\[[0-9;]*31m\s*-y = 2", raw) and re.search(r"\x1b\[[0-9;]*32m\s*\+y = 3", raw), raw


def test_ask_asks_again_on_an_unknown_answer(terminal):
    t = terminal("demo", "--delay", "0", "--ask")
    question = "Allow Run ls -la (execute)? [y]es, [n]o, [a]lways, [r]eject always: "
    at = t.wait_for(question)
    t.type(b"maybe\r")
    at = t.wait_for("Please answer y, n, a or r (not 'maybe')", at)
    at = t.wait_for(question, at)  # the same question again, not a denial
    t.type(b"y\r")
    assert t.wait_exit() == 0
    assert "denied" not in t.screen and "end_turn" in t.screen[at:], t.screen


def test_chat_runs_turns_and_a_cancel_keeps_the_session(terminal):
    t = terminal("chat", "--ask", "--", *demo_agent_command(0.2))
    at = t.wait_for("Ctrl-D ends")
    t.type(b"First question\r")
    question = "Allow Run ls -la (execute)? [y]es, [n]o, [a]lways, [r]eject always: "
    at = t.wait_for(question, at)
    t.type(b"a\r")  # always, for the rest of the run
    at = t.wait_for("You asked: “First question”.", at)
    at = t.wait_for("end_turn", at)
    t.type(b"Second question\r")
    at = t.wait_for("working", at)
    t.type(CTRL_C)
    at = t.wait_for("cancelled", at)
    t.type(b"Third question\r")
    at = t.wait_for("You asked: “Third question”.", at)  # the same session goes on
    third = t.wait_for("end_turn", at)
    t.type(CTRL_D)
    assert t.wait_exit() == 0
    screen = t.screen
    assert screen.count(question) == 1, screen  # "always" held for the later turns
    assert "You asked: “Second question”." not in screen
    assert re.search(r"session: sess_[0-9a-f]+", screen[third:]), screen


UP = b"\x1b[A"


def test_chat_recalls_earlier_prompts_with_the_arrow_keys(terminal):
    pytest.importorskip("readline")
    t = terminal("chat", "--allow", "--", *demo_agent_command(0))
    at = t.wait_for("Ctrl-D ends")
    t.type(b"First question\r")
    at = t.wait_for("You asked: “First question”.", at)
    at = t.wait_for("end_turn", at)
    t.type(b"Second question\r")
    at = t.wait_for("You asked: “Second question”.", at)
    at = t.wait_for("end_turn", at)
    t.type(UP + UP + b" again\r")  # two back: the first question, edited
    at = t.wait_for("You asked: “First question again”.", at)
    at = t.wait_for("end_turn", at)
    t.type(CTRL_D)
    assert t.wait_exit() == 0
    assert "Traceback" not in t.screen, t.screen
