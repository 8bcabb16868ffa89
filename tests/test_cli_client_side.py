"""The `palisk` command serving the agent: its files (`--workspace`, a `--dry-run` overlay and its
diff), its terminals (`--terminals`), logging it in (`--auth`); what the user sees of tool content,
non-text chunks, replayed user messages and updates this SDK does not know; the permission prompt
answering the agent's always options; `info` showing what the agent advertised; the chat's line
history. Each checks what the command printed and what went over the wire (the fake agent's record)."""

from __future__ import annotations

import base64
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from agent_scenarios import expect, handshake, new_session, permission_request, prompt_turn, read_lines, reply, \
    send, text_chunk, tool_call, tool_call_update, update, write_scenario  # fmt: skip
from test_cli import palisk

S = "sess_1"
WAIT = 60.0


def agent_request(method: str, params: dict, request_id) -> dict:
    return {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}


def answered(request_id) -> dict:
    return {"expect_response": {"id": request_id}}


def answers(record: Path) -> dict:
    """The client's answers to the agent's requests, by id."""
    return {m["id"]: m for m in read_lines(record)[0] if "method" not in m and "id" in m}


def turn(*steps, init: dict | None = None) -> list[dict]:
    """A handshake, a session and one turn in which the agent makes requests of the client."""
    return [handshake(init), *new_session(S), expect("session/prompt"), *steps, send(text_chunk(S, "done")),
            reply({"stopReason": "end_turn"})]  # fmt: skip


def run(tmp_path: Path, steps: list[dict], *args: str, **kwargs) -> tuple[subprocess.CompletedProcess[str], Path]:
    command, record = write_scenario(tmp_path, steps)
    return palisk("run", "--plain", *args, "go", "--", *command, **kwargs), record


@pytest.fixture
def repo(tmp_path: Path) -> Path:
    root = tmp_path / "repo"
    root.mkdir()
    (root / "a.py").write_text("x = 1\ny = 2\n")
    return root


def writes(root: Path) -> list[dict]:
    """The agent edits a.py, adds new.txt, reads a.py back, and tries a file outside the root."""
    return [
        send(agent_request("fs/write_text_file", {"sessionId": S, "path": f"{root}/a.py", "content": "x = 1\ny = 3\n"},
                           1)), answered(1),
        send(agent_request("fs/write_text_file", {"sessionId": S, "path": f"{root}/new.txt", "content": "hi\n"}, 2)),
        answered(2),
        send(agent_request("fs/read_text_file", {"sessionId": S, "path": f"{root}/a.py"}, 3)), answered(3),
        send(agent_request("fs/write_text_file", {"sessionId": S, "path": f"{root}/../escape.txt", "content": "x"},
                           4)), answered(4),
    ]  # fmt: skip


DRY_RUN_DIFF = """\
[dry run] nothing was written; the changes to 2 files:
--- a/a.py
+++ b/a.py
@@ -1,2 +1,2 @@
 x = 1
-y = 2
+y = 3
--- /dev/null
+++ b/new.txt
@@ -0,0 +1 @@
+hi
[done]"""


@pytest.mark.parametrize("flags,on_disk,tail", [
    (["--workspace", "{root}"], "x = 1\ny = 3\n", "done\n[done] end_turn\n"),
    (["--workspace", "{root}", "--dry-run"], "x = 1\ny = 2\n", "done\n[done] end_turn\n" + DRY_RUN_DIFF[:-6]),
    (["--cwd", "{root}", "--dry-run"], "x = 1\ny = 2\n", "done\n[done] end_turn\n" + DRY_RUN_DIFF[:-6]),
], ids=["workspace", "dry run", "dry run in --cwd"])  # fmt: skip
def test_the_agent_reads_and_writes_through_the_client(tmp_path, repo, flags, on_disk, tail):
    r, record = run(tmp_path, turn(*writes(repo)), *[f.format(root=repo) for f in flags])
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout.endswith(tail), r.stdout
    assert (repo / "a.py").read_text() == on_disk
    assert (repo / "new.txt").exists() == (on_disk != "x = 1\ny = 2\n")
    assert not (tmp_path / "escape.txt").exists()
    got = answers(record)
    assert got[1]["result"] == got[2]["result"] == {}
    assert got[3]["result"] == {"content": "x = 1\ny = 3\n"}  # the agent sees its own write, dry run or not
    assert got[4]["error"]["code"] == -32602 and "outside the workspace" in got[4]["error"]["message"]
    (init,) = [m for m in read_lines(record)[0] if m.get("method") == "initialize"]
    assert init["params"]["clientCapabilities"]["fs"] == {"readTextFile": True, "writeTextFile": True}
    (new,) = [m for m in read_lines(record)[0] if m.get("method") == "session/new"]
    assert new["params"]["cwd"] == str(repo.resolve())


def test_a_dry_run_without_changes_says_so(tmp_path, repo):
    read = agent_request("fs/read_text_file", {"sessionId": S, "path": f"{repo}/a.py"}, 1)
    r, _ = run(tmp_path, turn(send(read), answered(1)), "--dry-run", "--workspace", str(repo))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "done\n[done] end_turn\n[dry run] no changes; nothing was written\n"


def test_a_dry_run_in_json_lines(tmp_path, repo):
    r, _ = run(tmp_path, turn(*writes(repo)), "--dry-run", "--workspace", str(repo), "--json")
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in r.stdout.splitlines()]
    assert [e["kind"] for e in events[-2:]] == ["Done", "Changes"]
    assert events[-1]["diff"].startswith("--- a/a.py\n+++ b/a.py\n") and "+++ b/new.txt\n" in events[-1]["diff"]


def test_without_a_workspace_files_are_not_served(tmp_path, repo):
    r, record = run(tmp_path, turn(send(agent_request("fs/read_text_file", {"sessionId": S, "path": f"{repo}/a.py"},
                                                      1)), answered(1)))  # fmt: skip
    assert r.returncode == 0, r.stderr
    assert answers(record)[1]["error"]["code"] == -32601


def test_commands_run_in_terminals_of_the_client(tmp_path, repo):
    create = {"sessionId": S, "command": "sh", "args": ["-c", "echo made > made-here"]}
    steps = turn(send(agent_request("terminal/create", create, 1)), answered(1),
                 {"wait_file": str(repo / "made-here")},  # it ran, in the workspace's root
                 send(tool_call(S, "c1", "Run it", content=[{"type": "terminal", "terminalId": "term-1"}])))  # fmt: skip
    r, record = run(tmp_path, steps, "--terminals", "--workspace", str(repo))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert answers(record)[1]["result"] == {"terminalId": "term-1"}
    assert (repo / "made-here").read_text() == "made\n"
    assert "[tool] Run it (execute): pending\n    [terminal term-1]\n" in r.stdout


@pytest.mark.parametrize("flags,status,message", [
    (["--dry-run", "--terminals"], 2,
     "palisk: error: --dry-run does not go with --terminals: commands run in terminals write to the disk"),
    (["--workspace", "/no/such/dir"], 1, "palisk: error: workspace root does not exist: /no/such/dir"),
])  # fmt: skip
def test_client_options_refused(tmp_path, flags, status, message):
    r, record = run(tmp_path, [handshake()], *flags)
    assert (r.returncode, r.stderr.splitlines()[-1]) == (status, message), r.stderr
    assert read_lines(record)[0] == []  # refused before the agent was started


METHODS = [{"id": "token", "name": "API token"}, {"id": "browser", "name": "browser"}]


@pytest.mark.parametrize("methods,given,status,message", [
    (METHODS, "token", 0, None),
    (METHODS, "nope", 1, "palisk: error: the agent has no auth method 'nope'; its methods: token (API token), browser"),
    ([], "token", 1, "palisk: error: the agent has no auth method 'token'; it advertises none"),
], ids=["known", "unknown", "none offered"])  # fmt: skip
def test_auth_logs_the_agent_in(tmp_path, methods, given, status, message):
    init = {"protocolVersion": 1, "agentCapabilities": {}, "authMethods": methods}
    steps = [handshake(init), expect("authenticate", {"methodId": given}), reply({}), *new_session(S),
             *prompt_turn(S, text_chunk(S, "in"))] if status == 0 else [handshake(init)]  # fmt: skip
    r, record = run(tmp_path, steps, "--auth", given)
    assert r.returncode == status, r.stderr
    sent = [m.get("method") for m in read_lines(record)[0]]
    if message is None:
        assert r.stdout == "in\n[done] end_turn\n"
        assert sent[:3] == ["initialize", "authenticate", "session/new"]
    else:
        assert r.stderr.splitlines() == [message]
        assert "authenticate" not in sent and "session/new" not in sent


# ------------------------------------------------------------------------- what the user sees

PNG = base64.b64encode(b"\x89PNG" + bytes(12 * 1024 - 4)).decode()
WAV = base64.b64encode(bytes(300)).decode()
EDIT = {"type": "diff", "path": "/r/a.py", "oldText": "x = 1\ny = 2\n", "newText": "x = 1\ny = 3\n"}
EDIT_LINES = "    diff /r/a.py\n    --- /r/a.py\n    +++ /r/a.py\n    @@ -1,2 +1,2 @@\n     x = 1\n    -y = 2\n    +y = 3\n"


def chunk(content: dict, kind: str = "agent_message_chunk") -> dict:
    return update(S, {"sessionUpdate": kind, "content": content})


@pytest.mark.parametrize("messages,shown", [
    ([chunk({"type": "image", "data": PNG, "mimeType": "image/png"})], "[image image/png, 12 KB]\n"),
    ([chunk({"type": "audio", "data": WAV, "mimeType": "audio/wav"})], "[audio audio/wav, 300 bytes]\n"),
    ([chunk({"type": "resource", "resource": {"uri": "file:///r/notes.md", "text": "# Notes"}})],
     "[resource file:///r/notes.md]\n"),
    ([chunk({"type": "resource_link", "uri": "file:///r/doc.pdf", "name": "doc.pdf"})], "[link doc.pdf]\n"),
    ([text_chunk(S, "see "), chunk({"type": "image", "data": PNG, "mimeType": "image/png"}), text_chunk(S, "this")],
     "see \n[image image/png, 12 KB]\nthis\n"),
    ([chunk({"type": "image", "data": WAV, "mimeType": "image/gif"}, "agent_thought_chunk")],
     "(thinking) [image image/gif, 300 bytes]\n"),
    ([text_chunk(S, "Fix ", "user_message_chunk"), text_chunk(S, "it", "user_message_chunk"), text_chunk(S, "On it")],
     "[user] Fix it\nOn it\n"),
    ([update(S, {"sessionUpdate": "brand_new_thing", "whatever": [1, 2]})], "[brand_new_thing]\n"),
    ([tool_call(S, "c1", "Edit a.py", kind="edit", content=[EDIT]),
      tool_call_update(S, "c1", status="completed", content=[EDIT])],
     "[tool] Edit a.py (edit): pending\n" + EDIT_LINES + "[tool] Edit a.py: completed\n"),
    ([tool_call(S, "c1", "Look", kind="read", content=[
        {"type": "content", "content": {"type": "image", "data": PNG, "mimeType": "image/png"}},
        {"type": "content", "content": {"type": "resource_link", "uri": "file:///r/b.txt", "name": "b.txt"}},
        {"type": "content", "content": {"type": "resource", "resource": {"uri": "file:///r/c.txt", "text": "c"}}}])],
     "[tool] Look (read): pending\n    [image image/png, 12 KB]\n    [link b.txt]\n    [resource file:///r/c.txt]\n"),
], ids=["image", "audio", "resource", "link", "text around an image", "thought image", "user message",
        "unknown update", "edit shown once", "tool content blocks"])  # fmt: skip
def test_plain_transcript_of_content(tmp_path, messages, shown):
    r, _ = run(tmp_path, [handshake(), *new_session(S), *prompt_turn(S, *messages)])
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout == shown + "[done] end_turn\n"


def test_rich_view_names_content_and_colours_a_start_diff():
    pytest.importorskip("rich")
    import io

    from rich.console import Console

    from palisk_sdk import SessionUpdate, UpdateKind
    from palisk_sdk.render import RichRenderer

    out = io.StringIO()
    renderer = RichRenderer(Console(file=out, width=60, force_terminal=True, color_system="standard"), live=False,
                            spinner=False, markdown=False)  # fmt: skip
    image = json.dumps({"type": "image", "data": PNG, "mimeType": "image/png"})
    for item in [
        SessionUpdate(UpdateKind.UserMessage, text="Fix it"),
        SessionUpdate(UpdateKind.TextDelta, text="", content_json=image),
        SessionUpdate(UpdateKind.Other, update_type="brand_new_thing", update_json="{}"),
        SessionUpdate(UpdateKind.ToolUseStart, tool_name="Edit a.py", tool_use_id="c1", tool_kind="Edit",
                      tool_status="Pending", tool_content=json.dumps([EDIT])),
        SessionUpdate(UpdateKind.ToolUseUpdate, tool_use_id="c1", tool_status="Completed"),
    ]:  # fmt: skip
        renderer.update(item)
    renderer.finish("end_turn")
    renderer.show_changes("--- a/a.py\n+++ b/a.py\n@@ -2 +2 @@\n-y = 2\n+y = 4\n")  # a dry run's diff
    raw = out.getvalue()
    import re

    screen = re.sub(r"\x1b\[[0-9;]*m", "", raw)
    for line in ("you Fix it", "[image image/png, 12 KB]", "[brand_new_thing]", "✓ Edit a.py  edit  completed",
                 "    -y = 2", "    +y = 3"):  # fmt: skip
        assert line in screen, screen
    # The diff sent with the call's start is shown, coloured, when the call completes.
    assert re.search(r"\x1b\[31m\s*-y = 2", raw) and re.search(r"\x1b\[32m\s*\+y = 3", raw), raw
    assert "[dry run] nothing was written; the changes to 1 file:" in screen
    assert re.search(r"\x1b\[32m\+y = 4\x1b\[0m", raw), raw


# ------------------------------------------------------------------------ permissions

OPTIONS = [
    {"optionId": "yes-once", "name": "Allow", "kind": "allow_once"},
    {"optionId": "yes-always", "name": "Always allow", "kind": "allow_always"},
    {"optionId": "no-once", "name": "Reject", "kind": "reject_once"},
    {"optionId": "no-always", "name": "Always reject", "kind": "reject_always"},
]
EDIT_CALL = {"toolCallId": "c1", "title": "Edit a.py", "kind": "edit", "content": [EDIT]}
QUESTION = "Allow Edit a.py (edit)? [y]es, [n]o, [a]lways, [r]eject always: "


def asked_twice(options: list[dict]) -> list[dict]:
    """Two edits of the agent's, each asked for; their answers recorded."""
    second = {**EDIT_CALL, "toolCallId": "c2", "title": "Edit b.py"}
    return [handshake(), *new_session(S), expect("session/prompt"),
            send(tool_call(S, "c1", "Edit a.py", kind="edit", content=[EDIT])),
            send(permission_request(S, EDIT_CALL, options, request_id=101)), answered(101),
            send(tool_call(S, "c2", "Edit b.py", kind="edit")),
            send(permission_request(S, second, options, request_id=102)), answered(102),
            reply({"stopReason": "end_turn"})]  # fmt: skip


def on_a_terminal(argv: list[str], answers_typed: list[bytes], prompt_end: str) -> tuple[str, str, int]:
    """Runs palisk with a pseudo-terminal as its standard input; each time its stderr ends with
    `prompt_end`, types the next answer. Returns (stdout, stderr, status)."""
    import pty
    import queue
    import threading
    import time

    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "palisk_sdk", *argv], stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)  # fmt: skip
    os.close(slave)
    try:
        chars: queue.Queue[str] = queue.Queue()  # stderr, a character at a time; "" at its end
        threading.Thread(target=lambda: [chars.put(c) for c in iter(lambda: proc.stderr.read(1), "")] + [chars.put("")],
                         daemon=True).start()  # fmt: skip
        out: list[str] = []
        reading_out = threading.Thread(target=lambda: out.append(proc.stdout.read()), daemon=True)
        reading_out.start()
        err, deadline = "", time.monotonic() + WAIT

        def next_char() -> str:
            return chars.get(timeout=max(0.0, deadline - time.monotonic()))

        for typed in answers_typed:
            while not err.endswith(prompt_end):
                c = next_char()
                assert c, f"palisk ended before asking; its stderr: {err!r}"
                err += c
            os.write(master, typed)
            err += "<" + typed.decode().strip() + ">"
        while c := next_char():  # what it wrote after the last question, to its end
            err += c
        proc.wait(WAIT)
        reading_out.join(WAIT)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return "".join(out), err, proc.returncode


def outcome(record: Path, request_id: int) -> str:
    return answers(record)[request_id]["result"]["outcome"]["optionId"]


@pytest.mark.parametrize("typed,first,second,asked", [
    (b"a\n", "yes-always", "yes-always", 1),  # the agent's always option, and palisk's own memory of it
    (b"r\n", "no-always", "no-always", 1),
    (b"y\n", "yes-once", "yes-once", 2),
    (b"n\n", "no-once", "no-once", 2),
], ids=["always", "reject always", "yes", "no"])  # fmt: skip
def test_the_prompt_answers_with_the_agents_options(tmp_path, typed, first, second, asked):
    command, record = write_scenario(tmp_path, asked_twice(OPTIONS))
    out, err, status = on_a_terminal(["run", "--ask", "--plain", "edit", "--", *command], [typed] * asked,
                                     "always: ")  # fmt: skip
    assert status == 0, err
    assert (outcome(record, 101), outcome(record, 102)) == (first, second)
    assert err.count("? [y]es") == asked, err
    # The edit's diff comes before its question.
    assert err.startswith(EDIT_LINES + QUESTION), err
    assert out.endswith("[done] end_turn\n")


def test_reject_always_is_offered_only_when_the_agent_has_it(tmp_path):
    options = [o for o in OPTIONS if o["kind"] != "reject_always"]
    command, record = write_scenario(tmp_path, asked_twice(options))
    out, err, status = on_a_terminal(["run", "--ask", "--plain", "edit", "--", *command], [b"r\n", b"a\n"],
                                     "[a]lways: ")  # fmt: skip
    assert status == 0, err
    assert "Allow Edit a.py (edit)? [y]es, [n]o, [a]lways: <r>Please answer y, n or a (not 'r')." in err, err
    assert "reject always" not in err
    assert (outcome(record, 101), outcome(record, 102)) == ("yes-always", "yes-always")


# ------------------------------------------------------------------------ info and chat


def test_info_shows_the_advertised_capabilities(tmp_path):
    init = {"protocolVersion": 1, "authMethods": METHODS, "agentCapabilities": {
        "loadSession": True, "promptCapabilities": {"image": True, "embeddedContext": True},
        "mcpCapabilities": {"http": True}, "sessionCapabilities": {"resume": {}, "close": {}, "list": None},
        "auth": {"logout": {}}}}  # fmt: skip
    steps = [handshake(init), *new_session(S)]
    command, _ = write_scenario(tmp_path, steps)
    r = palisk("info", "--", *command)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[2:6] == [
        "prompt content: text, image, embedded context",
        "mcp servers: stdio, http",
        "session operations: load, resume, close",
        "auth methods: token (API token), browser; logout: yes",
    ]  # fmt: skip
    command, _ = write_scenario(tmp_path, steps)
    data = json.loads(palisk("info", "--json", "--", *command).stdout)
    assert data["agent_capabilities"] == {
        "prompt": {"image": True, "audio": False, "embedded_context": True},
        "mcp": {"http": True, "sse": False},
        "session": {"load": True, "list": False, "resume": True, "fork": False, "close": True, "delete": False},
        "logout": True,
        "auth_methods": [{"id": "token", "name": "API token", "description": None},
                         {"id": "browser", "name": "browser", "description": None}],
    }  # fmt: skip


def test_chat_shows_the_dry_runs_diff_at_the_end(tmp_path, repo):
    write = agent_request("fs/write_text_file", {"sessionId": S, "path": f"{repo}/a.py", "content": "x = 1\ny = 3\n"},
                          1)  # fmt: skip
    steps = [handshake(), *new_session(S), expect("session/prompt"), send(write), answered(1),
             reply({"stopReason": "end_turn"}), *prompt_turn(S, text_chunk(S, "second"))]  # fmt: skip
    command, _ = write_scenario(tmp_path, steps)
    r = palisk("chat", "--plain", "--dry-run", "--workspace", str(repo), "--", *command, input="edit it\nand then\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("› edit it\n[done] end_turn\n› and then\nsecond\n[done] end_turn\n"
                        "[dry run] nothing was written; the changes to 1 file:\n"
                        "--- a/a.py\n+++ b/a.py\n@@ -1,2 +1,2 @@\n x = 1\n-y = 2\n+y = 3\n")  # fmt: skip
    assert (repo / "a.py").read_text() == "x = 1\ny = 2\n"


def test_the_chat_history_is_bounded():
    pytest.importorskip("readline")
    from palisk_sdk.cli.terminal import LineHistory

    history = LineHistory(limit=3)
    for line in ["one", "two", "two", "   ", "three", "four", "five"]:
        history.add(line)
    assert history.lines() == ["three", "four", "five"]  # blank lines and repeats not kept, the oldest dropped
    assert LineHistory(limit=3).lines() == []  # a new chat starts afresh
