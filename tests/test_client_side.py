"""The client side of the protocol, through the wire: what the handshake advertises, the agent's
requests for files, terminals and questions served (and refused), its cancels of them, logging in,
closing and deleting sessions, permission answers once or always, typed content, and the errors
of calls the agent did not advertise."""

from __future__ import annotations

import asyncio
import json
import os
from pathlib import Path

import pytest

import acp_schema
from agent_scenarios import (
    expect,
    handshake,
    new_session,
    permission_request,
    prompt_turn,
    read_lines,
    reply,
    reply_error,
    send,
    text_chunk,
    update,
    write_scenario,
)
from palisk_sdk import (
    Agent,
    LocalWorkspace,
    OverlayWorkspace,
    PermissionRequest,
    UpdateKind,
    allow,
    deny,
    exceptions,
)
from palisk_sdk.content import ImageContent, ResourceLink, TextContent

S = "sess_1"


def agent_request(method: str, params: dict, request_id) -> dict:
    return {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}


def answer(request_id) -> dict:
    return {"expect_response": {"id": request_id}}


def answers(record: Path) -> dict:
    """The client's responses to the agent's requests, by id."""
    messages, _ = read_lines(record)
    return {m["id"]: m for m in messages if "method" not in m and "id" in m}


def sent(record: Path, method: str) -> list[dict]:
    messages, _ = read_lines(record)
    return [m for m in messages if m.get("method") == method]


def served(*steps) -> list[dict]:
    """A turn in which the agent makes requests of the client (each answered before it goes on)."""
    return [*new_session(S), expect("session/prompt"), *steps, send(text_chunk(S, "done")),
            reply({"stopReason": "end_turn"})]  # fmt: skip


@pytest.mark.parametrize("given,expected", [
    ({}, {"fs": {"readTextFile": False, "writeTextFile": False}, "terminal": False}),
    ({"workspace": True}, {"fs": {"readTextFile": True, "writeTextFile": True}, "terminal": False}),
    ({"workspace": True, "terminals": True, "on_elicitation": lambda p: {"action": "decline"}},
     {"fs": {"readTextFile": True, "writeTextFile": True}, "terminal": True, "elicitation": {"form": {}}}),
])  # fmt: skip
async def test_the_handshake_advertises_what_is_served(tmp_path, given, expected):
    command, record = write_scenario(tmp_path, [handshake()])
    if given.get("workspace"):
        given = {**given, "workspace": LocalWorkspace(tmp_path)}
    async with Agent(command, **given):
        pass
    (init,) = sent(record, "initialize")
    assert init["params"]["clientCapabilities"] == expected
    acp_schema.validate("InitializeRequest", init["params"])


async def test_files_read_and_written_through_the_overlay(tmp_path):
    repo = tmp_path / "repo"
    (repo / "src").mkdir(parents=True)
    (repo / "src" / "a.py").write_text("one\ntwo\nthree\n")
    path = str(repo / "src" / "a.py")
    command, record = write_scenario(tmp_path, [handshake(), *served(
        send(agent_request("fs/read_text_file", {"sessionId": S, "path": path, "line": 2, "limit": 1}, 7)), answer(7),
        send(agent_request("fs/write_text_file", {"sessionId": S, "path": path, "content": "one\n2\nthree\n"}, 8)),
        answer(8),
        send(agent_request("fs/read_text_file", {"sessionId": S, "path": path}, 9)), answer(9),
    )])  # fmt: skip
    overlay = OverlayWorkspace(repo)
    async with Agent(command, workspace=overlay) as agent, agent.session() as session:
        assert await session.ask("edit it") == "done"
    got = answers(record)
    for i, name in ((7, "ReadTextFileResponse"), (8, "WriteTextFileResponse"), (9, "ReadTextFileResponse")):
        acp_schema.validate(name, got[i]["result"])
    assert got[7]["result"] == {"content": "two\n"}
    assert got[8]["result"] == {}
    assert got[9]["result"] == {"content": "one\n2\nthree\n"}  # the agent sees its own write
    assert (repo / "src" / "a.py").read_text() == "one\ntwo\nthree\n"  # nothing on disk changed
    assert "-two\n+2\n" in overlay.diff() and "a/src/a.py" in overlay.diff()
    (new_session_line,) = sent(record, "session/new")
    assert new_session_line["params"]["cwd"] == str(repo.resolve())  # sessions open in the workspace


@pytest.mark.parametrize("path,code,says", [
    ("{root}/../outside.txt", -32602, "outside the workspace"),
    ("{root}/link/secret.txt", -32602, "link"),
    ("relative.txt", -32602, "absolute"),
    ("{root}/missing.txt", -32002, "no such file"),
    ("{root}/big.txt", -32602, "too large"),
    ("{root}/binary.bin", -32602, "not a text file"),
])  # fmt: skip
async def test_the_confined_workspace_refuses_through_the_wire(tmp_path, path, code, says):
    root = tmp_path / "root"
    root.mkdir()
    (tmp_path / "outside.txt").write_text("secret")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "secret.txt").write_text("secret")
    os.symlink(tmp_path / "elsewhere", root / "link")
    (root / "big.txt").write_text("x" * 2048)
    (root / "binary.bin").write_bytes(b"\x00\x01\xff")
    request = agent_request("fs/read_text_file", {"sessionId": S, "path": path.format(root=root)}, 5)
    command, record = write_scenario(tmp_path, [handshake(), *served(send(request), answer(5))])
    async with Agent(command, workspace=LocalWorkspace(root, max_file_bytes=1024)) as agent:
        assert await agent.ask("read") == "done"
    error = answers(record)[5]["error"]
    assert error["code"] == code and says in error["message"], error


async def test_requests_without_the_service_are_method_not_found(tmp_path):
    steps = served(send(agent_request("fs/read_text_file", {"sessionId": S, "path": "/etc/hostname"}, 3)), answer(3),
                   send(agent_request("terminal/create", {"sessionId": S, "command": "true"}, 4)), answer(4))
    command, record = write_scenario(tmp_path, [handshake(), *steps])
    async with Agent(command) as agent:
        assert await agent.ask("try") == "done"
    got = answers(record)
    assert got[3]["error"]["code"] == got[4]["error"]["code"] == -32601


async def test_a_command_run_in_a_terminal(tmp_path):
    create = {"sessionId": S, "command": "sh", "args": ["-c", "echo out; echo err >&2; exit 3"],
              "outputByteLimit": 1000}  # fmt: skip
    # The agent learns the terminal's id from the create answer; the fake agent cannot read it
    # back, so the terminal's id is checked to be the one the built-in terminals made.
    command, record = write_scenario(tmp_path, [handshake(), *served(
        send(agent_request("terminal/create", create, 1)), answer(1),
    )])  # fmt: skip
    async with Agent(command, terminals=True) as agent, agent.session() as session:
        assert await session.ask("run") == "done"
        terminal_id = answers(record)[1]["result"]["terminalId"]
        acp_schema.validate("CreateTerminalResponse", answers(record)[1]["result"])
        term = agent.terminal(terminal_id)  # the session has not released it yet
        await asyncio.wait_for(term.wait(), 10)
        assert term.exit_status == {"exitCode": 3, "signal": None}
        assert sorted(term.output.split()) == ["err", "out"]


async def test_terminals_end_with_their_session_and_with_the_agent(tmp_path):
    sleepers = [send(agent_request("terminal/create", {"sessionId": S, "command": "sleep", "args": ["60"]}, i))
                for i in range(1, 4)]  # fmt: skip
    steps = served(*[x for s in sleepers for x in (s, answer(s["send"]["id"]))])
    command, record = write_scenario(tmp_path, [handshake(), *steps])
    async with Agent(command, terminals=True) as agent:
        async with agent.session() as session:
            assert await session.ask("start") == "done"
            terms = [agent.terminal(answers(record)[i]["result"]["terminalId"]) for i in range(1, 4)]
            assert all(t.exit_status is None for t in terms)
        # Leaving the session block ended and reaped them.
        assert all(t.exit_status is not None and t.exit_status["signal"] in ("SIGTERM", "SIGKILL") for t in terms)


async def test_the_agent_cancels_a_request_it_made(tmp_path):
    create = {"sessionId": S, "command": "sleep", "args": ["60"]}
    command, record = write_scenario(tmp_path, [handshake(), *new_session(S), expect("session/prompt"),
        send(agent_request("terminal/create", create, 1)), answer(1),
        {"sleep": 0.2},  # lets the create's answer be read back below
        {"raw": '{"jsonrpc":"2.0","id":2,"method":"terminal/wait_for_exit","params":{"sessionId":"sess_1",'
                '"terminalId":"TERMINAL"}}'},
        send({"jsonrpc": "2.0", "method": "$/cancel_request", "params": {"requestId": 2}}), answer(2),
        reply({"stopReason": "end_turn"})])  # fmt: skip
    # The fake agent cannot use the id the create answered, so the wait names the first terminal
    # the built-in terminals make: its ids are predictable only through a subclass.
    from palisk_sdk.terminals import LocalTerminals

    class Named(LocalTerminals):
        async def create(self, *args, **kwargs):
            terminal_id = await super().create(*args, **kwargs)
            self._terminals["TERMINAL"] = self._terminals.pop(terminal_id)
            self._terminals["TERMINAL"].id = "TERMINAL"
            return "TERMINAL"

    async with Agent(command, terminals=Named(kill_grace=0.5)) as agent:
        await asyncio.wait_for(agent.ask("wait"), 20)
    got = answers(record)
    assert got[1]["result"] == {"terminalId": "TERMINAL"}, got
    assert got[2]["error"]["code"] == -32800, got  # cancelled, not left waiting for a minute


@pytest.mark.parametrize("callback,expected", [
    (None, {"action": "decline"}),
    (lambda params: {"action": "accept", "content": {"name": params["message"][-3:]}},
     {"action": "accept", "content": {"name": "Bob"}}),
])  # fmt: skip
async def test_questions_to_the_user(tmp_path, callback, expected):
    question = {"sessionId": S, "mode": "form", "message": "Your name? Bob",
                "requestedSchema": {"type": "object", "properties": {"name": {"type": "string"}}}}
    command, record = write_scenario(tmp_path, [handshake(), *served(
        send(agent_request("elicitation/create", question, 11)), answer(11))])  # fmt: skip
    async with Agent(command, on_elicitation=callback) as agent:
        assert await asyncio.wait_for(agent.ask("who"), 10) == "done"
    assert answers(record)[11]["result"] == expected
    acp_schema.validate({"decline": "DeclineElicitationResponse", "accept": "AcceptElicitationResponse"}[expected["action"]],
                        expected)  # fmt: skip


AUTH_INIT = {"protocolVersion": 1, "agentCapabilities": {}, "authMethods": [
    {"id": "token", "name": "Token", "description": "an API token"}, {"id": "browser", "name": "Browser"}]}


async def test_log_in_before_the_first_session_and_again_when_refused(tmp_path):
    command, record = write_scenario(tmp_path, [
        {"handshake": AUTH_INIT}, expect("authenticate", {"methodId": "token"}), reply({}),
        expect("session/new"), reply_error(-32000, "Authentication required"),
        expect("authenticate", {"methodId": "token"}), reply({}),
        *new_session(S)])  # fmt: skip
    chosen = []

    def choose(methods):
        chosen.append([m.id for m in methods])
        return methods[0]

    async with Agent(command, auth=choose) as agent:
        assert [m.name for m in agent.auth_methods] == ["Token", "Browser"]
        assert agent.auth_methods[0].description == "an API token"
        async with agent.session() as session:
            assert session.id == S
    assert chosen == [["token", "browser"]] * 2
    assert [m["method"] for m in read_lines(record)[0] if "method" in m] == [
        "initialize", "authenticate", "session/new", "authenticate", "session/new"]
    for request in sent(record, "authenticate"):
        acp_schema.validate("AuthenticateRequest", request["params"])


async def test_without_auth_the_refusal_names_the_methods(tmp_path):
    command, _ = write_scenario(tmp_path, [{"handshake": AUTH_INIT}, expect("session/new"),
                                           reply_error(-32000, "Authentication required")])  # fmt: skip
    async with Agent(command) as agent:
        with pytest.raises(exceptions.ProtocolError, match="Authentication required.*auth=.*token, browser"):
            await agent.session()
        with pytest.raises(ValueError, match="no auth method 'password'"):
            await agent.authenticate("password")


SESSION_OPS = {"protocolVersion": 1, "agentCapabilities": {
    "sessionCapabilities": {"close": {}, "delete": {}}, "auth": {"logout": {}}}}


async def test_close_delete_and_logout_when_offered(tmp_path):
    command, record = write_scenario(tmp_path, [
        {"handshake": SESSION_OPS}, *new_session(S), expect("session/close", {"sessionId": S}), reply({}),
        expect("session/delete", {"sessionId": "old"}), reply({}), expect("logout"), reply({})])  # fmt: skip
    async with Agent(command) as agent:
        caps = agent.agent_capabilities
        assert (caps.session.close, caps.session.delete, caps.session.list, caps.logout) == (True, True, False, True)
        async with agent.session():
            pass
        await agent.delete_session("old")
        await agent.logout()
    for method, name in (("session/close", "CloseSessionRequest"), ("session/delete", "DeleteSessionRequest"),
                         ("logout", "LogoutRequest")):  # fmt: skip
        (request,) = sent(record, method)
        acp_schema.validate(name, request.get("params", {}))


async def test_calls_the_agent_did_not_advertise_say_so(tmp_path):
    command, record = write_scenario(tmp_path, [handshake(), *new_session(S)])
    async with Agent(command) as agent:
        async with agent.session():
            pass  # closed without session/close: the agent does not offer it
        with pytest.raises(exceptions.SessionError, match="does not offer session/delete"):
            await agent.delete_session(S)
        with pytest.raises(exceptions.ProtocolError, match="does not offer logout"):
            await agent.logout()
        for call, op in ((agent.list_sessions(), "list"), (agent.resume_session(S), "resume"),
                         (agent.fork_session(S), "fork")):  # fmt: skip
            with pytest.raises(exceptions.SessionError, match=f"does not offer session/{op} \\(sessionCapabilities"):
                await call
    assert not sent(record, "session/close") and not sent(record, "session/resume")


@pytest.mark.parametrize("servers,says", [
    ([{"command": "x"}], r"mcp_servers\[0\]: 'name'"),
    ([{"name": "fs", "command": "x", "args": "not-a-list"}], r"mcp_servers\[0\] \('fs'\): 'args'"),
    ([{"name": "ok", "command": "x"}, {"name": "web", "type": "http"}], r"mcp_servers\[1\] \('web'\): .*'url'"),
    ([{"name": "w", "type": "ftp", "url": "u"}], "unknown server type 'ftp'"),
    ([{"name": "e", "command": "x", "env": [{"name": "A"}]}], "'env' must be a list"),
    (["fs"], r"mcp_servers\[0\] must be a mapping"),
])  # fmt: skip
def test_malformed_mcp_servers_name_the_entry(servers, says):
    with pytest.raises(ValueError, match=says):
        Agent(["unused"]).session(mcp_servers=servers)


PERMISSION_OPTIONS = [
    {"optionId": "yes", "name": "Allow once", "kind": "allow_once"},
    {"optionId": "yes-always", "name": "Always allow", "kind": "allow_always"},
    {"optionId": "no", "name": "Reject", "kind": "reject_once"},
    {"optionId": "no-always", "name": "Always reject", "kind": "reject_always"},
]
DIFF = {"type": "diff", "path": "/repo/a.py", "oldText": "a", "newText": "b"}


@pytest.mark.parametrize("decision,option", [
    (allow(), "yes"), (allow(always=True), "yes-always"), (deny("no"), "no"), (deny("never", always=True), "no-always"),
    (allow(option_id="no-always"), "no-always"),
])  # fmt: skip
async def test_permission_answers_once_or_always(tmp_path, decision, option):
    call = {"toolCallId": "c1", "title": "Edit a.py", "kind": "edit", "content": [DIFF],
            "locations": [{"path": "/repo/a.py", "line": 1}]}  # fmt: skip
    command, record = write_scenario(tmp_path, [handshake(), *served(
        send(permission_request(S, call, PERMISSION_OPTIONS, request_id=21)), answer(21))])  # fmt: skip
    seen: list[PermissionRequest] = []

    def policy(request):
        seen.append(request)
        return decision

    async with Agent(command, permissions=policy) as agent:
        assert await agent.ask("edit") == "done"
    assert answers(record)[21]["result"] == {"outcome": {"outcome": "selected", "optionId": option}}
    (request,) = seen
    assert request.diffs == [DIFF] and request.locations == [{"path": "/repo/a.py", "line": 1}]
    assert [(o.option_id, o.kind) for o in request.options] == [(o["optionId"], o["kind"]) for o in PERMISSION_OPTIONS]
    assert request.offers("allow_always") and request.tool_call["title"] == "Edit a.py"


async def test_content_of_every_kind_reaches_the_stream(tmp_path):
    image = {"type": "image", "mimeType": "image/png", "data": "iVBORw0KGgo="}
    link = {"type": "resource_link", "uri": "file:///doc.pdf", "name": "doc.pdf", "size": 10}
    chunks = [update(S, {"sessionUpdate": "agent_message_chunk", "content": c}) for c in (image, link)]
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *prompt_turn(
        S, text_chunk(S, "see: "), *chunks,
        update(S, {"sessionUpdate": "user_message_chunk", "content": {"type": "text", "text": "me"}}),
        update(S, {"sessionUpdate": "future_kind", "x": [1]}))])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        updates = [u async for u in session.stream("show me")]
    contents = [u.content for u in updates if u.kind in (UpdateKind.TextDelta, UpdateKind.UserMessage)]
    assert contents[0] == TextContent("see: ")
    assert isinstance(contents[1], ImageContent) and contents[1].bytes().startswith(b"\x89PNG")
    assert contents[2] == ResourceLink("file:///doc.pdf", "doc.pdf", size=10)
    assert contents[3] == TextContent("me")
    other = next(u for u in updates if u.kind == UpdateKind.Other)
    assert other.update_type == "future_kind" and json.loads(other.update_json) == {"sessionUpdate": "future_kind",
                                                                                    "x": [1]}  # fmt: skip
    assert "".join(u.text for u in updates if u.kind == UpdateKind.TextDelta) == "see: "


async def test_a_request_given_up_on_is_cancelled_and_the_agent_served_on(tmp_path):
    # The agent never answers authenticate: the caller's time limit ends the wait, the agent is
    # told ($/cancel_request naming that request), and the next call goes out at once.
    command, record = write_scenario(tmp_path, [
        {"handshake": AUTH_INIT}, expect("authenticate"), expect("$/cancel_request"), *new_session(S)])  # fmt: skip
    async with Agent(command) as agent:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(agent.authenticate("token"), 0.5)
        session = await asyncio.wait_for(agent.session(), 10)
        assert session.id == S
    (auth,) = sent(record, "authenticate")
    (cancel,) = sent(record, "$/cancel_request")
    assert cancel["params"] == {"requestId": auth["id"]} and "id" not in cancel
    acp_schema.validate("CancelRequestNotification", cancel["params"])


SESSION_OPS_INIT = {"protocolVersion": 1, "agentCapabilities": {
    "loadSession": True, "sessionCapabilities": {"list": {}, "resume": {}, "fork": {}}}}


async def _set_mode(agent):
    session = await asyncio.wait_for(agent.session(), 10)
    await session.set_mode("plan")


@pytest.mark.parametrize(("method", "call", "before"), [
    ("session/new", lambda agent: agent.session(), []),
    ("session/load", lambda agent: agent.load_session("old"), []),
    ("session/resume", lambda agent: agent.resume_session("old"), []),
    ("session/fork", lambda agent: agent.fork_session("old"), []),
    ("session/list", lambda agent: agent.list_sessions(), []),
    ("session/set_mode", _set_mode, new_session("sess_0")),
])  # fmt: skip
async def test_a_session_call_given_up_on_is_cancelled_and_the_agent_served_on(tmp_path, method, call, before):
    # The agent never answers: the caller's time limit ends the wait, the agent is told which
    # request was given up on, and the next session opens at once instead of queueing behind it.
    command, record = write_scenario(tmp_path, [
        {"handshake": SESSION_OPS_INIT}, *before, expect(method), expect("$/cancel_request"), *new_session(S)])  # fmt: skip
    async with Agent(command) as agent:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(call(agent), 1.0)
        session = await asyncio.wait_for(agent.session(), 10)
        assert session.id == S
    asked = sent(record, method)[0]  # the one given up on (session/new goes out again after it)
    (cancel,) = sent(record, "$/cancel_request")
    assert cancel["params"] == {"requestId": asked["id"]}


async def test_terminals_serve_again_after_a_reconnect(tmp_path):
    # The same scenario plays for each connection: each asks for a terminal.
    create = {"sessionId": S, "command": "true"}
    command, record = write_scenario(tmp_path, [handshake(), *served(send(agent_request("terminal/create", create, 1)),
                                                                     answer(1))])  # fmt: skip
    agent = Agent(command, terminals=True)
    for turn in ("one", "two"):
        async with agent:
            assert await agent.ask(turn) == "done"
    messages, _ = read_lines(record)
    created = [m for m in messages if m.get("id") == 1 and "method" not in m]
    assert len(created) == 2 and all("terminalId" in m.get("result", {}) for m in created), created


SUMMARY = [{"type": "text", "text": "Earlier context summarized."},
           {"type": "resource_link", "uri": "file:///notes.md", "name": "notes.md"}]  # fmt: skip
ENTRIES = [{"content": "Read the reader", "priority": "high", "status": "completed"},
           {"content": "Patch it", "priority": "low", "status": "pending", "_meta": {"k": 1}}]  # fmt: skip


@pytest.mark.parametrize("sent,kind,fields", [
    ({"sessionUpdate": "compaction_summary_chunk", "compactionId": "c1",
      "content": {"type": "text", "text": "Earlier context summarized."}},
     UpdateKind.CompactionChunk, {"compaction_id": "c1", "text": "Earlier context summarized.", "content_json": None}),
    ({"sessionUpdate": "compaction_summary_chunk", "compactionId": "c1", "content": SUMMARY[1]},
     UpdateKind.CompactionChunk, {"compaction_id": "c1", "text": "", "content": ResourceLink("file:///notes.md",
                                                                                         "notes.md")}),
    ({"sessionUpdate": "compaction_update", "compactionId": "c1", "status": "completed", "summary": SUMMARY},
     UpdateKind.Compaction, {"compaction_id": "c1", "compaction_status": "completed", "summary_json": SUMMARY,
                             "error": None}),
    ({"sessionUpdate": "compaction_update", "compactionId": "c2", "status": "failed", "error": "too long",
      "summary": None},
     UpdateKind.Compaction, {"compaction_id": "c2", "compaction_status": "failed", "summary_json": None,
                             "error": "too long"}),
    ({"sessionUpdate": "compaction_update", "compactionId": "c3", "status": "paused"},
     UpdateKind.Compaction, {"compaction_status": "paused"}),
    ({"sessionUpdate": "notice", "severity": "warning", "title": "Low disk", "description": "1 GB left"},
     UpdateKind.Notice, {"notice_severity": "warning", "notice_title": "Low disk", "notice_description": "1 GB left"}),
    ({"sessionUpdate": "notice", "severity": "critical", "title": "Stop", "_meta": {"a": 1}},
     UpdateKind.Notice, {"notice_severity": "critical", "notice_title": "Stop", "notice_description": None}),
    ({"sessionUpdate": "plan_removed", "planId": "p1"}, UpdateKind.PlanRemoved, {"plan_id": "p1"}),
    # A position, and an anchor's type, of a newer protocol are kept as they came; null capabilities clear them.
    ({"sessionUpdate": "cursor_update", "cursorId": "k1", "capabilities": {"fork": {}},
      "anchor": {"type": "tool_call", "toolCallId": "t1", "position": "inside"}},
     UpdateKind.Cursor, {"cursor_id": "k1", "cursor_anchor_json": {"type": "tool_call", "toolCallId": "t1",
                                                                   "position": "inside"},
                         "capabilities_json": {"fork": {}}, "cleared_json": None}),
    ({"sessionUpdate": "cursor_update", "cursorId": "k2", "anchor": {"type": "_bookmark", "at": [3]},
      "capabilities": None},
     UpdateKind.Cursor, {"cursor_anchor_json": {"type": "_bookmark", "at": [3]}, "capabilities_json": None,
                         "cleared_json": ["capabilities_json"]}),
    ({"sessionUpdate": "cursor_update", "cursorId": "k3", "anchor": None},
     UpdateKind.Cursor, {"cursor_id": "k3", "cursor_anchor_json": None, "cleared_json": None}),
    ({"sessionUpdate": "plan_update", "plan": {"type": "items", "planId": "p2", "entries": ENTRIES}},
     UpdateKind.PlanUpdate, {"plan_id": "p2", "plan_json": ENTRIES, "plan_markdown": None}),
    ({"sessionUpdate": "plan_update", "plan": {"type": "markdown", "planId": "p3", "content": "# Fix\n- read",
                                               "path": "/repo/PLAN.md"}},
     UpdateKind.PlanUpdate, {"plan_id": "p3", "plan_markdown": "# Fix\n- read", "plan_path": "/repo/PLAN.md",
                             "plan_json": None}),
    ({"sessionUpdate": "prompt_suggestions_update", "suggestions": [
        {"prompt": [SUMMARY[0]]}, {"prompt": SUMMARY, "_meta": {"rank": 2}}]},
     UpdateKind.PromptSuggestions, {"suggestions_json": [{"prompt": [SUMMARY[0]]},
                                                         {"prompt": SUMMARY, "_meta": {"rank": 2}}]}),
    ({"sessionUpdate": "prompt_suggestions_update", "suggestions": []},
     UpdateKind.PromptSuggestions, {"suggestions_json": []}),
    ({"sessionUpdate": "subagent_update", "sessionId": "child_1", "title": "Tests", "description": "Runs the suite",
      "capabilities": {"cancel": {}}, "state": {"state": "idle", "stopReason": "end_turn"}, "cwd": "/repo",
      "additionalDirectories": ["/data", "/srv/x"]},
     UpdateKind.Subagent, {"subagent_session_id": "child_1", "subagent_title": "Tests",
                           "subagent_description": "Runs the suite", "capabilities_json": {"cancel": {}},
                           "subagent_state_json": {"state": "idle", "stopReason": "end_turn"}, "subagent_cwd": "/repo",
                           "subagent_directories_json": ["/data", "/srv/x"], "cleared_json": None}),
    ({"sessionUpdate": "subagent_update", "sessionId": "child_1", "title": None, "cwd": None,
      "additionalDirectories": [], "state": {"state": "paused", "since": 3}},
     UpdateKind.Subagent, {"subagent_title": None, "subagent_cwd": None, "subagent_directories_json": [],
                           "subagent_state_json": {"state": "paused", "since": 3}, "subagent_description": None,
                           "cleared_json": ["subagent_title", "subagent_cwd"]}),
    ({"sessionUpdate": "session_message", "messageId": "m9", "senderSessionId": "child_1", "recipientSessionId": S,
      "senderMessageId": "m2", "content": SUMMARY},
     UpdateKind.SessionMessage, {"message_id": "m9", "sender_session_id": "child_1", "recipient_session_id": S,
                                 "sender_message_id": "m2", "recipient_message_id": None,
                                 "message_content_json": SUMMARY, "cleared_json": None}),
    ({"sessionUpdate": "session_message", "messageId": "m9", "senderMessageId": None, "recipientMessageId": "m4",
      "content": None},
     UpdateKind.SessionMessage, {"recipient_message_id": "m4", "sender_message_id": None, "message_content_json": None,
                                 "cleared_json": ["sender_message_id", "message_content_json"]}),
    ({"sessionUpdate": "session_message_chunk", "messageId": "m9", "content": {"type": "text", "text": "All green."}},
     UpdateKind.SessionMessageChunk, {"message_id": "m9", "text": "All green.", "content_json": None}),
    ({"sessionUpdate": "session_message_chunk", "messageId": "m9", "content": SUMMARY[1]},
     UpdateKind.SessionMessageChunk, {"text": "", "content": ResourceLink("file:///notes.md", "notes.md")}),
    # Still read whole: a kind this client does not type, and a summary block of a type it does not know.
    ({"sessionUpdate": "future_kind", "x": [1]}, UpdateKind.Other, {"update_type": "future_kind"}),
    ({"sessionUpdate": "compaction_update", "compactionId": "c4", "status": "completed",
      "summary": [{"type": "hologram", "z": 1}]},
     UpdateKind.Other, {"update_type": "compaction_update"}),
    ({"sessionUpdate": "plan_update", "plan": {"type": "kanban", "planId": "p4", "columns": []}},
     UpdateKind.Other, {"update_type": "plan_update"}),
    ({"sessionUpdate": "session_message", "messageId": "m9", "content": [{"type": "hologram"}]},
     UpdateKind.Other, {"update_type": "session_message"}),
    ({"sessionUpdate": "prompt_suggestions_update", "suggestions": [{"prompt": [{"type": "smell", "notes": "pine"}]}]},
     UpdateKind.Other, {"update_type": "prompt_suggestions_update"}),
])  # fmt: skip
async def test_newer_update_kinds_arrive_typed(tmp_path, sent, kind, fields):
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *prompt_turn(S, update(S, sent))])
    async with Agent(command) as agent, agent.session() as session:
        updates = [u async for u in session.stream("go")]
    (got,) = [u for u in updates if u.kind not in (UpdateKind.Done, UpdateKind.TextDelta)]
    assert got.kind == kind and got.session_id == S
    for name, value in fields.items():
        if name.endswith("_json") and value is not None:
            assert json.loads(getattr(got, name)) == value, name
        else:
            assert getattr(got, name) == value, name
    if kind == UpdateKind.Other:
        assert json.loads(got.update_json) == sent


async def test_a_tool_call_keeps_content_of_a_type_it_does_not_know(tmp_path):
    hologram = {"type": "hologram", "frames": [1, 2], "_meta": {"k": "v"}}
    unknown_block = {"type": "content", "content": {"type": "smell", "notes": "pine"}}
    text = {"type": "content", "content": {"type": "text", "text": "ok"}}
    start = {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Scan", "kind": "read",
             "status": "in_progress", "content": [text, hologram]}
    progress = {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "completed",
                "content": [unknown_block, text]}
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *prompt_turn(
        S, update(S, start), update(S, progress))])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        updates = [u async for u in session.stream("scan")]
    kinds = [u.kind for u in updates]
    assert UpdateKind.Other not in kinds
    first = next(u for u in updates if u.kind == UpdateKind.ToolUseStart)
    assert (first.tool_name, first.tool_kind, first.tool_status) == ("Scan", "Read", "InProgress")
    assert json.loads(first.tool_content) == [text, hologram]
    then = next(u for u in updates if u.kind == UpdateKind.ToolUseUpdate)
    assert then.tool_status == "Completed" and json.loads(then.tool_content) == [unknown_block, text]
    assert UpdateKind.ToolUseEnd in kinds
