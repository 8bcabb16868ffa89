"""The viewer: traces as static HTML timelines, results databases as an index, checked in a
real headless browser (Debian's chromium)."""

from __future__ import annotations

import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import palisk_sdk
from palisk_sdk.batch import run_batch
from palisk_sdk.replay import TraceEntry, read_trace
from palisk_sdk.view import build_timeline, render_trace, write_database_pages

HERE = Path(__file__).parent
REPO = HERE.parent
DEMO_TRACE = HERE / "traces" / "demo_turn.jsonl"
SHOTS = REPO / "build" / "view-screenshots"
HOSTILE = '<script>alert("x")</script><img src=x onerror="alert(1)">&amp;"\''


class Trace:
    """Builds a trace line by line (the client's lines "send", the agent's "recv")."""

    def __init__(self) -> None:
        self.entries: list[TraceEntry] = []
        self.t = 100.0

    def line(self, direction: str, message: dict, dt: float = 0.001) -> None:
        self.t += dt
        self.entries.append(TraceEntry(self.t, direction, json.dumps(message)))

    def update(self, update: dict) -> None:
        self.line("recv", {"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s1", "update": update}})

    def start(self) -> None:
        self.line("send", {"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": 1}})
        self.line("recv", {"jsonrpc": "2.0", "id": 0, "result": {"agentInfo": {"name": "evil", "version": HOSTILE}}})

    def prompt(self, n: int, text: str) -> None:
        self.line("send", {"jsonrpc": "2.0", "id": 100 + n, "method": "session/prompt",
                           "params": {"sessionId": "s1", "prompt": [{"type": "text", "text": text}]}})  # fmt: skip

    def end(self, n: int, stop: str = "end_turn") -> None:
        self.line("recv", {"jsonrpc": "2.0", "id": 100 + n, "result": {"stopReason": stop}})

    def write(self, path: Path) -> Path:
        path.write_text("".join(json.dumps({"t": e.t, "dir": e.dir, "line": e.line}) + "\n" for e in self.entries))
        return path


def hostile_trace() -> Trace:
    tr = Trace()
    tr.start()
    tr.prompt(1, "prompt " + HOSTILE)
    tr.update({"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "think " + HOSTILE}})
    tr.update({"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "edit " + HOSTILE, "kind": "edit",
               "status": "pending", "rawInput": {"path": HOSTILE}})  # fmt: skip
    tr.line("recv", {"jsonrpc": "2.0", "id": "p1", "method": "session/request_permission",
                     "params": {"sessionId": "s1", "toolCall": {"toolCallId": "c1", "title": "edit " + HOSTILE},
                                "options": [{"optionId": "no", "name": HOSTILE, "kind": "reject_once"}]}})  # fmt: skip
    tr.line("send", {"jsonrpc": "2.0", "id": "p1", "result": {"outcome": {"outcome": "selected", "optionId": "no"}}},
            dt=0.250)  # fmt: skip
    tr.update({"sessionUpdate": "tool_call_update", "toolCallId": "c1", "status": "failed",
               "content": [{"type": "diff", "path": "a.py", "oldText": "old line\nsame\n",
                            "newText": "new " + HOSTILE + "\nsame\n"}]})  # fmt: skip
    tr.update({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "part one, "}, "messageId": "m"})
    tr.update({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": HOSTILE}, "messageId": "m"})
    tr.update({"sessionUpdate": HOSTILE, "x": HOSTILE})
    tr.end(1)
    tr.prompt(2, "second")
    tr.update({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "bye"}})
    tr.end(2, "refusal")
    tr.entries.append(TraceEntry(tr.t + 1, "recv", "not json " + HOSTILE))
    return tr


def big_trace(updates: int) -> Trace:
    """A session of `updates` updates over 50 turns: text and thoughts in chunks, tool calls."""
    tr = Trace()
    tr.start()
    per_turn = updates // 50
    for turn in range(1, 51):
        tr.prompt(turn, f"turn {turn}")
        for i in range(per_turn):
            k = i % 10
            if k < 5:
                tr.update({"sessionUpdate": "agent_message_chunk", "messageId": f"m{turn}-{i // 10}",
                           "content": {"type": "text", "text": f"word {i} "}})  # fmt: skip
            elif k < 7:
                tr.update({"sessionUpdate": "agent_thought_chunk", "messageId": f"t{turn}-{i // 10}",
                           "content": {"type": "text", "text": f"hmm {i} "}})  # fmt: skip
            elif k == 7:
                tr.update({"sessionUpdate": "tool_call", "toolCallId": f"c{turn}-{i}", "title": f"Read f{i}.py",
                           "kind": "read", "status": "pending", "rawInput": {"path": f"f{i}.py"}})  # fmt: skip
            elif k == 8:
                tr.update({"sessionUpdate": "tool_call_update", "toolCallId": f"c{turn}-{i - 1}", "status": "in_progress"})
            else:
                tr.update({"sessionUpdate": "tool_call_update", "toolCallId": f"c{turn}-{i - 2}", "status": "completed",
                           "content": [{"type": "content", "content": {"type": "text", "text": "x = 1\n" * 5}}]})  # fmt: skip
        tr.end(turn)
    return tr


# -- the timeline -----------------------------------------------------------------------------------


def test_demo_trace_timeline_has_its_turn_tool_permission_and_text():
    timeline = build_timeline(read_trace(DEMO_TRACE))
    (turn,) = timeline.turns
    assert (turn.prompt, turn.stop_reason) == ("Read the README and summarise it.", "end_turn")
    kinds = [s.kind for s in turn.steps]
    assert kinds == ["thought", "plan", "tool", "permission", "plan", "text", "usage", "plan"]
    tool = turn.steps[2]
    assert (tool.data["title"], tool.data["status"]) == ("Run ls -la", "completed")
    assert [s for s, _ in tool.data["history"]] == ["pending", "in_progress", "completed"]
    assert turn.steps[3].data["outcome"] == {"optionId": "allow-once", "outcome": "selected"}
    assert "".join(turn.steps[5].pieces).startswith("You asked: “Read the README")
    assert timeline.agent == "Palisk demo agent 0.1.0" and timeline.updates == 12


def test_everything_from_the_trace_is_escaped():
    page = render_trace(hostile_trace().entries, title="t " + HOSTILE)
    assert page.count("<script") == 1  # the page's own
    assert "<img" not in page and 'onerror="' not in page
    assert page.count("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;") >= 9
    timeline = build_timeline(hostile_trace().entries)
    first, second = timeline.turns
    assert [s.kind for s in first.steps] == ["thought", "tool", "permission", "text", "other"]
    assert first.steps[2].end - first.steps[2].t == pytest.approx(0.250)
    assert "".join(first.steps[3].pieces) == "part one, " + HOSTILE
    assert second.stop_reason == "refusal"
    assert '<span class="del">-old line</span>' in page and "reject_once" in page and "250 ms" in page


# -- in the browser ---------------------------------------------------------------------------------


def chromium(url: str, profile: Path, *args: str) -> tuple[str, list[str]]:
    """Loads `url` in headless chromium: (what it printed, the page's console messages)."""
    from conftest import under_address_sanitizer

    if under_address_sanitizer():
        pytest.skip("under AddressSanitizer: Chromium runs in the plain passes only")
    exe = shutil.which("chromium")
    if exe is None:
        pytest.skip("chromium is not installed (scripts/setup_fleets.sh installs Debian's)")
    cmd = [exe, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
           f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0", *args, url]  # fmt: skip
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    console = [line for line in done.stderr.splitlines() if ":CONSOLE" in line]
    return done.stdout, console


def load(page: Path, tmp_path: Path, shot: str) -> str:
    """The page's DOM after its script ran; checks there was nothing on the console and takes a
    screenshot into build/view-screenshots/."""
    SHOTS.mkdir(parents=True, exist_ok=True)
    dom, console = chromium(page.as_uri(), tmp_path / "profile", "--dump-dom")
    assert console == []
    _, console = chromium(page.as_uri(), tmp_path / "profile", f"--screenshot={SHOTS / shot}", "--window-size=1200,1600")
    assert console == [] and (SHOTS / shot).stat().st_size > 10_000
    return dom


def test_demo_trace_page_renders_in_chromium(tmp_path):
    out = tmp_path / "demo.html"
    done = subprocess.run([sys.executable, "-m", "palisk_sdk", "view", str(DEMO_TRACE), "--out", str(out)],
                          capture_output=True, text=True, timeout=60)  # fmt: skip
    assert done.returncode == 0, done.stderr
    dom = load(out, tmp_path, "demo_turn.png")
    assert 'data-turns="1"' in dom and 'data-tools="1"' in dom
    assert len(re.findall(r'<section class="turn" id="turn-\d+"', dom)) == 1
    assert 'data-tool-id="call_b0c9f1"' in dom and "permission-request" in dom


def test_hostile_trace_page_runs_no_injected_script(tmp_path):
    page = hostile_trace().write(tmp_path / "hostile.jsonl")
    out = tmp_path / "hostile.html"
    palisk_sdk.view.write_trace_page(page, out)
    dom = load(out, tmp_path, "hostile.png")  # an injected script or image would show on the console
    assert "<img" not in dom and dom.count("<script") == 1 and 'data-turns="2"' in dom


def test_ten_thousand_updates_render_in_seconds_and_stay_small(tmp_path):
    trace = big_trace(10_000).write(tmp_path / "big.jsonl")
    out = tmp_path / "big.html"
    palisk_sdk.view.write_trace_page(trace, out)
    size = out.stat().st_size
    assert size < 5 * 2**20, f"{size:,} bytes"
    dom = load(out, tmp_path, "big.png")
    assert 'data-turns="50"' in dom and 'data-tools="1000"' in dom
    rendered_ms = int(re.search(r'data-rendered-ms="(\d+)"', dom).group(1))
    print(f"10 000 updates: {size / 2**20:.2f} MiB, script ran {rendered_ms} ms after navigation began")
    assert rendered_ms < 10_000  # generous: it is well under a second on this machine


def test_results_database_index_links_every_task_timeline(tmp_path):
    tasks = tmp_path / "t.jsonl"
    tasks.write_text("".join(json.dumps({"id": i, "prompt": f"p {i}"}) + "\n"
                             for i in ["a/../b", HOSTILE, "plain"]))  # fmt: skip
    tasks.write_text(tasks.read_text() + json.dumps({"id": "ov", "prompt": "x", "workspace": "overlay"}) + "\n")
    db = tmp_path / "r.db"
    asyncio.run(run_batch(tasks, db, agent=palisk_sdk.demo_agent_command(0)))
    out = tmp_path / "pages"
    done = subprocess.run([sys.executable, "-m", "palisk_sdk", "view", str(db), "--out", str(out)],
                          capture_output=True, text=True, timeout=60)  # fmt: skip
    assert done.returncode == 0, done.stderr
    index = out / "index.html"
    assert done.stdout.strip() == str(index)
    dom = load(index, tmp_path, "index.png")
    links = re.findall(r'<a href="([^"]+)">', dom)
    assert len(links) == 3 and dom.count('class="task"') == 4  # the overlay task never ran: no trace
    assert sorted(os.listdir(out)) == sorted(["index.html", *links])
    assert "<img" not in dom
    task_dom = load(out / links[0], tmp_path, "task.png")
    assert 'href="index.html"' in task_dom and 'data-turns="1"' in task_dom


def test_palisk_view_names_what_it_cannot_read(tmp_path, capsys):
    from palisk_sdk.cli import main

    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"t": 1, "dir": "sideways", "line": "{}"}\n')
    assert main(["view", str(bad), "--out", str(tmp_path / "x.html")]) == 1
    assert main(["view", str(tmp_path / "missing.jsonl"), "--out", str(tmp_path / "x.html")]) == 1
    err = capsys.readouterr().err
    assert "bad.jsonl:1: not a trace entry" in err and "missing.jsonl" in err
    assert not (tmp_path / "x.html").exists()
