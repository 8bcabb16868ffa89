"""The `palisk` command: its plain transcript (exactly, on a recorded turn), JSON Lines, the Rich
view rendered to a string, exit statuses, permissions on and off a terminal, `info` and errors."""

from __future__ import annotations

import io
import json
import os
import pty
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from agent_scenarios import expect, handshake, new_session, permission_request, prompt_turn, read_lines, reply, \
    reply_error, send, text_chunk, tool_call, tool_call_update, update, write_scenario  # fmt: skip
from palisk_sdk import SessionUpdate, UpdateKind
from palisk_sdk.policy import PermissionRequest, allow, deny
from palisk_sdk.render import PlainRenderer, RichRenderer, update_to_json
from palisk_sdk.testing import replay_agent  # noqa: F401 - the fixture

TRACES = Path(__file__).resolve().with_name("traces")
DEMO_TRACE = TRACES / "demo_turn.jsonl"
DEMO_PROMPT = "Read the README and summarise it."
WAIT = 60.0
S = "sess_1"

PLAIN_DEMO = """\
(thinking) The user asks: 'Read the README and summarise it.'. Let me look around before answering.\
A quick look at the workspace should be enough; that needs one tool call.
[plan]
  [>] Look at the workspace
  [ ] Answer the question
  [ ] Report usage
[tool] Run ls -la (execute): pending
[permission] Run ls -la: allowed
[tool] Run ls -la: in progress
[tool] Run ls -la: completed
    README.md
    pyproject.toml
    src/
    tests/
[plan]
  [x] Look at the workspace
  [>] Answer the question
  [ ] Report usage
You asked: “Read the README and summarise it.”. I wanted to run ls -la, and you allowed it once, so I went ahead. \
This is the demo agent, so that is all the answer there is.
[plan]
  [x] Look at the workspace
  [x] Answer the question
  [x] Report usage
[usage] 2,182 / 200,000 tokens, cost 0.0021 USD
[done] end_turn
"""


def palisk(*args: str, **kwargs) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "palisk_sdk", *args], capture_output=True, text=True,
                          timeout=WAIT, **kwargs)  # fmt: skip


def no_traceback(stderr: str) -> None:
    assert "Traceback" not in stderr and len(stderr.splitlines()) <= 2, stderr


def test_plain_transcript_of_a_recorded_turn(replay_agent):
    r = palisk("run", "--allow", "--plain", DEMO_PROMPT, "--", *replay_agent(DEMO_TRACE).command)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == PLAIN_DEMO


def test_json_lines_of_a_recorded_turn(replay_agent):
    r = palisk("run", "--allow", "--json", DEMO_PROMPT, "--agent", " ".join(replay_agent(DEMO_TRACE).command))
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in r.stdout.splitlines()]
    kinds = [e["kind"] for e in events]
    assert kinds == ["ThoughtDelta", "ThoughtDelta", "Plan", "ToolUseStart", "Permission", "ToolUseUpdate",
                     "ToolUseUpdate", "ToolUseEnd", "Plan", "TextDelta", "TextDelta", "TextDelta", "Usage", "Plan",
                     "Done"]  # fmt: skip
    start = events[3]
    assert (start["tool_name"], start["tool_kind"], start["tool_status"]) == ("Run ls -la", "execute", "pending")
    assert json.loads(start["tool_input"])["command"] == "ls -la"
    assert events[4] == {"kind": "Permission", "tool_name": "Run ls -la", "tool_use_id": start["tool_use_id"],
                         "session_id": events[4]["session_id"], "allowed": True, "reason": None}  # fmt: skip
    assert events[2]["plan"][0] == {"content": "Look at the workspace", "priority": "high", "status": "in_progress"}
    assert events[6]["tool_content"][0]["content"]["text"].startswith("README.md")
    assert events[12]["usage"] == {"cost": {"amount": 0.0021, "currency": "USD"}, "size": 200000, "used": 2182}
    assert events[-1] == {"kind": "Done", "stop_reason": "end_turn",
                          "text": "".join(e["text"] for e in events if e["kind"] == "TextDelta")}  # fmt: skip


def test_a_traced_run_replays_to_the_same_transcript(tmp_path, replay_agent):
    trace = tmp_path / "demo.jsonl"
    live = palisk("demo", "--delay", "0", "--plain", "--trace", str(trace), "What is here?")
    assert (live.returncode, live.stderr) == (0, "")
    replayed = palisk("run", "--allow", "--plain", "What is here?", "--", *replay_agent(trace).command)
    assert (replayed.returncode, replayed.stderr) == (0, "")
    assert replayed.stdout == live.stdout and live.stdout.endswith("[done] end_turn\n")


def test_the_demo_runs_the_demo_agent():
    r = palisk("demo", "--delay", "0", "--plain", "What is here?")
    assert r.returncode == 0 and r.stderr == ""
    lines = r.stdout.splitlines()
    assert lines[0].startswith("(thinking) The user asks: 'What is here?'.")
    assert "[permission] Run ls -la: allowed" in lines and lines[-1] == "[done] end_turn"
    assert lines.index("[tool] Run ls -la (execute): pending") < lines.index("[permission] Run ls -la: allowed") \
        < lines.index("[tool] Run ls -la: completed")  # fmt: skip


@pytest.mark.parametrize("flag,line", [("--deny", "[permission] Run ls -la: denied (--deny was given)"),
                                       ("--ask", "[permission] Run ls -la: denied (no terminal to ask on)")])  # fmt: skip
def test_denials_without_a_terminal(flag, line):
    r = palisk("demo", "--delay", "0", flag, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert line in r.stdout.splitlines() and "[tool] Run ls -la: failed" in r.stdout


def scenario_command(tmp_path: Path, steps) -> tuple[str, Path]:
    command, record = write_scenario(tmp_path, steps)
    return " ".join(command), record


@pytest.mark.parametrize("stop_reason,status", [("end_turn", 0), ("refusal", 3), ("max_tokens", 4),
                                                ("max_turn_requests", 4), ("cancelled", 130)])  # fmt: skip
def test_exit_status_says_how_the_turn_ended(tmp_path, stop_reason, status):
    agent, _ = scenario_command(tmp_path, [handshake(), *new_session(S), *prompt_turn(
        S, text_chunk(S, "hello"), stop_reason=stop_reason)])  # fmt: skip
    r = palisk("run", "--agent", agent, "--plain", "hi")
    assert (r.returncode, r.stderr) == (status, "")
    assert r.stdout == f"hello\n[done] {stop_reason}\n"


@pytest.mark.parametrize(
    "args,steps,status,message",
    [
        (["run", "hi"], None, 2, "palisk: error: no agent given: use --agent CMD"),
        (["run", "--agent", "/no/such/agent", "hi"], None, 1,
         "palisk: connection error: failed to spawn agent: /no/such/agent: No such file or directory"),
        (["run", "--agent", "x", "hi", "--", "y"], None, 2, "palisk: error: give the agent either with --agent"),
        (["demo", "--", "y"], None, 2, "palisk: error: palisk demo runs the demo agent"),
        (["run", "hi"], [handshake(), *new_session(S), expect("session/prompt"), send(text_chunk(S, "par")),
                         reply_error(-32603, "the model is down")], 1, "palisk: protocol error: the model is down"),
        (["run", "--mode", "fast", "hi"], [handshake(), *new_session(S), expect("session/set_mode"),
                                           reply_error(-32602, "unknown mode")], 1, "palisk: protocol error: unknown mode"),
        (["run", "--trace", "/no/such/dir/t.jsonl", "hi"], [handshake(), *new_session(S), *prompt_turn(S)], 1,
         "palisk: error: [Errno 2] No such file or directory: '/no/such/dir/t.jsonl'"),
    ],
    ids=["no agent", "missing agent", "agent twice", "demo with agent", "failed turn", "bad mode", "trace"],
)  # fmt: skip
def test_errors_are_one_line(tmp_path, args, steps, status, message):
    env = dict(os.environ)
    env.pop("PALISK_AGENT", None)
    if steps is not None:
        env["PALISK_AGENT"] = scenario_command(tmp_path, steps)[0]
    r = palisk(*args, env=env)
    assert r.returncode == status
    assert r.stderr.splitlines()[-1].startswith(message), r.stderr
    no_traceback(r.stderr)


def test_mode_is_set_before_the_turn(tmp_path):
    agent, record = scenario_command(tmp_path, [handshake(), *new_session(S), expect("session/set_mode"), reply({}),
                                                *prompt_turn(S, update(S, {"sessionUpdate": "current_mode_update",
                                                                           "currentModeId": "code"}))])  # fmt: skip
    r = palisk("run", "--agent", agent, "--mode", "code", "hi")
    assert r.returncode == 0 and r.stdout == "[mode] code\n[done] end_turn\n"
    methods = [m.get("method") for m in read_lines(record)[0]]
    assert methods.index("session/set_mode") < methods.index("session/prompt")


def test_info(tmp_path):
    init = {"protocolVersion": 1, "agentCapabilities": {"loadSession": True},
            "agentInfo": {"name": "fake", "title": "Fake agent", "version": "2.1"}}  # fmt: skip
    modes = {"currentModeId": "ask", "availableModes": [{"id": "ask", "name": "Ask"}, {"id": "code", "name": "Code"}]}
    agent, _ = scenario_command(tmp_path, [handshake(init), *new_session(S, modes=modes)])
    r = palisk("info", "--agent", agent)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:2] == ["agent: Fake agent (fake) 2.1", "capabilities: load sessions: yes, tools: yes, proxy: no"]
    assert lines[2:6] == ["prompt content: text", "mcp servers: stdio", "session operations: load",
                          "auth methods: none; logout: no"]  # fmt: skip
    assert lines[6:] == ["modes: ask (current), code", "models: none reported"]
    agent, _ = scenario_command(tmp_path, [handshake(init), *new_session(S, modes=modes)])
    data = json.loads(palisk("info", "--json", "--agent", agent).stdout)
    assert data["agent"] == {"name": "fake", "title": "Fake agent", "version": "2.1"}
    assert data["capabilities"] == {"sessions": True, "tools": True, "proxy": False}
    assert [m["id"] for m in data["modes"]] == ["ask", "code"]


def test_broken_pipe_is_quiet():
    proc = subprocess.Popen([sys.executable, "-m", "palisk_sdk", "demo", "--delay", "0.05", "--plain"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)  # fmt: skip
    proc.stdout.readline()
    proc.stdout.close()
    assert proc.wait(WAIT) == 1
    assert proc.stderr.read() == b""


def test_interrupt_ends_the_run(tmp_path):
    proc = subprocess.Popen([sys.executable, "-m", "palisk_sdk", "demo", "--delay", "2", "--plain"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    assert proc.stdout.readline().startswith("(thinking)")  # the turn is under way
    proc.send_signal(signal.SIGINT)  # to palisk only: the agent hears of it through session/cancel
    assert proc.wait(WAIT) == 130
    assert proc.stderr.read() == ""
    assert proc.stdout.read().splitlines()[-1] == "[done] cancelled"


def test_ask_on_a_terminal():
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "palisk_sdk", "demo", "--delay", "0", "--ask", "--plain"],
                            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    os.close(slave)
    try:
        errors: queue.Queue[str] = queue.Queue()
        threading.Thread(target=lambda: [errors.put(c) for c in iter(lambda: proc.stderr.read(1), "")],
                         daemon=True).start()  # fmt: skip
        asked, deadline = "", time.monotonic() + WAIT
        while not asked.endswith("always: "):
            asked += errors.get(timeout=max(0.0, deadline - time.monotonic()))
        assert asked == "Allow Run ls -la (execute)? [y]es, [n]o, [a]lways, [r]eject always: "
        assert proc.poll() is None  # it waits for the answer
        os.write(master, b"y\n")
        out, _ = proc.communicate(timeout=WAIT)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    assert "[permission] Run ls -la: allowed" in out.splitlines() and "[tool] Run ls -la: completed" in out


# ---------------------------------------------------------------- the renderers, driven directly


def u(kind, **fields) -> SessionUpdate:
    return SessionUpdate(getattr(UpdateKind, kind), **fields)


PLAN = json.dumps([{"content": "Read", "priority": "high", "status": "completed"},
                   {"content": "Patch", "priority": "high", "status": "in_progress"},
                   {"content": "Test", "priority": "low", "status": "pending"}])  # fmt: skip
CONTENT = json.dumps([{"type": "content", "content": {"type": "text", "text": "\n".join(f"l{i}" for i in range(10))}},
                      {"type": "diff", "path": "/a.py", "oldText": "x = 1\ny = 2\n", "newText": "x = 1\ny = 3\n"}])  # fmt: skip
TURN = [
    u("ThoughtDelta", text="Look "), u("ThoughtDelta", text="first."),
    u("Plan", plan_json=PLAN),
    u("ToolUseStart", tool_name="Edit a.py", tool_use_id="c1", tool_kind="Edit", tool_status="Pending"),
    u("ToolUseUpdate", tool_use_id="c1", tool_status="InProgress"),
    u("ToolUseUpdate", tool_use_id="c1", tool_status="Completed", tool_content=CONTENT),
    u("ToolUseEnd", tool_use_id="c1"),
    u("TextDelta", text="Done "), u("TextDelta", text="now."),
    u("ModeChange", mode_id="code"),
    u("Usage", usage_json='{"cost":{"amount":0.5,"currency":"USD"},"size":1000,"used":250}'),
]
EDIT = PermissionRequest("Edit a.py", {}, "{}", "c1", S)


def drive(renderer, permission_after: int = 3) -> None:
    for i, item in enumerate(TURN):
        if i == permission_after:  # decided before its tool call's start was shown
            renderer.permission(EDIT, allow())
        renderer.update(item)
    renderer.permission(PermissionRequest("Run rm", None, "", "c9", S), deny("no"))  # a tool never shown
    renderer.finish("end_turn")


def test_plain_renderer_keeps_decisions_after_their_tool():
    out = io.StringIO()
    drive(PlainRenderer(out))
    assert out.getvalue() == """\
(thinking) Look first.
[plan]
  [x] Read
  [>] Patch
  [ ] Test
[tool] Edit a.py (edit): pending
[permission] Edit a.py: allowed
[tool] Edit a.py: in progress
[tool] Edit a.py: completed
    l0
    l1
    l2
    l3
    l4
    l5
    l6
    l7
    ... 2 more lines
    diff /a.py
    --- /a.py
    +++ /a.py
    @@ -1,2 +1,2 @@
     x = 1
    -y = 2
    +y = 3
Done now.
[mode] code
[permission] Run rm: denied (no)
[usage] 250 / 1,000 tokens, cost 0.5 USD
[done] end_turn
"""


def test_rich_renderer_to_a_string():
    pytest.importorskip("rich")
    from rich.console import Console

    out = io.StringIO()
    renderer = RichRenderer(Console(file=out, width=50, color_system=None), live=False, spinner=False)
    for item in TURN[:5]:
        renderer.update(item)
    renderer.permission(EDIT, allow())
    snapshot = io.StringIO()
    Console(file=snapshot, width=50, color_system=None).print(renderer.view())
    assert snapshot.getvalue() == """\
▸ Edit a.py  edit  in progress  (allowed)
Plan
☑ Read
▸ Patch
☐ Test
"""
    for item in TURN[5:]:
        renderer.update(item)
    renderer.finish("end_turn")
    # Markdown is laid out to the console's width: its lines end in spaces.
    assert "".join(line.rstrip() + "\n" for line in out.getvalue().splitlines()) == """\
thinking Look first.
✓ Edit a.py  edit  completed  (allowed)
    l0
    l1
    l2
    l3
    l4
    l5
    l6
    l7
    … 2 more lines
    diff /a.py
    --- /a.py
    +++ /a.py
    @@ -1,2 +1,2 @@
     x = 1
    -y = 2
    +y = 3
Done now.
mode: code
Plan
☑ Read
▸ Patch
☐ Test
✓ end_turn  250 / 1,000 tokens, cost 0.5 USD
"""


def test_update_to_json_decodes_every_field():
    item = u("ToolUseStart", tool_name="T", tool_input='{"a":1}', tool_kind="SwitchMode", tool_status="InProgress",
             tool_locations='[{"path":"/a"}]')  # fmt: skip
    assert update_to_json(item) == {"kind": "ToolUseStart", "tool_name": "T", "tool_input": '{"a":1}',
                                    "tool_kind": "switch_mode", "tool_status": "in_progress",
                                    "tool_locations": [{"path": "/a"}]}  # fmt: skip
    assert update_to_json(u("Done", stop_reason="MaxTurnRequests")) == {"kind": "Done",
                                                                        "stop_reason": "max_turn_requests"}


def test_rich_live_view_keeps_what_was_written_while_paused():
    # A question asked while the live view is paused must stay on screen: the view that comes
    # back draws below it instead of moving up over it.
    pytest.importorskip("rich")
    from rich.console import Console

    out = io.StringIO()
    renderer = RichRenderer(Console(file=out, width=50, force_terminal=True, color_system=None), spinner=False)
    renderer.update(TURN[2])  # the plan: a live view several lines high
    renderer.tick()
    with renderer.paused():
        out.write("Allow Edit a.py? [y]es, [n]o, [a]lways: y\n")
    renderer.tick()
    resumed = out.getvalue().split("[a]lways: y\n")[1]
    assert "☐ Test" in resumed and "\x1b[1A" not in resumed  # drawn below the question
    renderer.tick()
    redrawn = out.getvalue().split("[a]lways: y\n")[1][len(resumed):]
    assert "\x1b[1A" in redrawn and "☐ Test" in redrawn  # (later redraws move up over the view only)
    renderer.close()


def test_rich_spinner_turns():
    # The view is rebuilt for every redraw; the spinner in it must keep its age to move on.
    pytest.importorskip("rich")
    from rich.console import Console

    now = [100.0]
    renderer = RichRenderer(Console(file=io.StringIO(), width=40, color_system=None, get_time=lambda: now[0]),
                            live=False)  # fmt: skip
    frames = []
    for step in range(4):
        now[0] = 100.0 + step * 0.09
        out = io.StringIO()
        Console(file=out, width=40, color_system=None, get_time=lambda: now[0]).print(renderer.view())
        frames.append(out.getvalue().split(" ")[0])
    assert len(set(frames)) == 4, frames


NEWER_KINDS = [
    (u("CompactionChunk", compaction_id="k1", text="Earlier context summarized."),
     "[compaction k1] Earlier context summarized."),
    (u("CompactionChunk", compaction_id="k1", text="",
       content_json='{"type":"resource_link","name":"notes.md","uri":"file:///notes.md"}'),
     "[compaction k1] [link notes.md]"),
    (u("Compaction", compaction_id="k1", compaction_status="failed", error="too long"),
     "[compaction k1] failed: too long"),
    (u("Notice", notice_severity="warning", notice_title="Low disk", notice_description="1 GB left"),
     "[warning] Low disk: 1 GB left"),
    (u("Notice", notice_severity="info", notice_title="Indexed"), "[info] Indexed"),
    (u("PlanRemoved", plan_id="p1"), "[plan removed] p1"),
    (u("Cursor", cursor_id="c1", cursor_anchor_json='{"messageId":"m1","position":"after","type":"agent_message"}'),
     "[cursor c1] after agent message m1"),
    (u("Cursor", cursor_id="c2", cleared_json='["capabilities_json"]'), "[cursor c2]"),
    (u("PlanUpdate", plan_id="p1", plan_json=PLAN), "[plan p1] 1 of 3 done"),
    (u("PlanUpdate", plan_id="p2", plan_markdown="\n# Fix the reader\n- read it", plan_path="/repo/PLAN.md"),
     "[plan p2] # Fix the reader (/repo/PLAN.md)"),
    (u("PromptSuggestions", suggestions_json=json.dumps([
        {"prompt": [{"type": "text", "text": "Run the tests"}]},
        {"prompt": [{"type": "text", "text": "Read"}, {"type": "resource_link", "name": "a.md", "uri": "file:///a.md"}]}])),
     "[suggestions] Run the tests | Read [link a.md]"),
    (u("PromptSuggestions", suggestions_json="[]"), "[suggestions] none"),
    (u("Subagent", subagent_session_id="s2", subagent_title="Tests", subagent_state_json='{"state":"running"}'),
     "[subagent s2] Tests: running"),
    (u("Subagent", subagent_session_id="s3", cleared_json='["subagent_title"]'), "[subagent s3]"),
    (u("SessionMessage", message_id="m1", sender_session_id="s2", recipient_session_id="s1",
       message_content_json='[{"type":"text","text":"All green."}]'), "[message m1] from s2 to s1 All green."),
    (u("SessionMessageChunk", message_id="m1", text="All "), "[message m1] All "),
    (u("SessionMessageChunk", message_id="m1", text="",
       content_json='{"type":"image","data":"AAAA","mimeType":"image/png"}'), "[message m1] [image image/png, 3 bytes]"),
]  # fmt: skip


NEWER_FIELDS = ["text", "error", "content_json", "plan_json", "compaction_id", "compaction_status", "notice_severity",
                "notice_title", "notice_description", "plan_id", "cursor_id", "cursor_anchor_json", "plan_markdown",
                "plan_path", "suggestions_json", "subagent_session_id", "subagent_title", "subagent_state_json",
                "message_id", "sender_session_id", "recipient_session_id", "message_content_json",
                "cleared_json"]  # fmt: skip


@pytest.mark.parametrize("item,line", NEWER_KINDS)
def test_renderers_name_the_newer_kinds(item, line):
    plain = io.StringIO()
    PlainRenderer(plain).update(item)
    assert plain.getvalue() == line + "\n"
    as_json = update_to_json(item)
    assert getattr(UpdateKind, as_json["kind"]) == item.kind
    for name in NEWER_FIELDS:  # each field set, JSON ones decoded
        if (value := getattr(item, name)) is not None:
            assert as_json[name.removesuffix("_json")] == (json.loads(value) if name.endswith("_json") else value)
    pytest.importorskip("rich")
    from rich.console import Console

    out = io.StringIO()
    renderer = RichRenderer(Console(file=out, width=80, color_system=None), live=False, spinner=False)
    renderer.update(item)
    renderer.finish("end_turn")
    assert line in out.getvalue()
