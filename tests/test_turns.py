"""Prompt turns, the update stream and its mapping, permission requests."""

import asyncio
import json
import os
import sys
from pathlib import Path

import pytest

import palisk_sdk._palisk_sdk as m
from agent_scenarios import (
    PERMISSION_OPTIONS,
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
    tool_call,
    tool_call_update,
    update,
    wait_for_messages,
    wait_for_messages_async,
    write_scenario,
)
from palisk_sdk import exceptions

import acp_schema

DATA = Path(__file__).parent / "data"

FIELDS = ["text", "tool_name", "tool_input", "tool_use_id", "error", "stop_reason", "tool_kind", "tool_status",
          "tool_content", "tool_locations", "mode_id", "plan_json", "config_json", "commands_json", "usage_json",
          "session_info_json", "rate_limit_json", "content_json", "tool_output", "update_type", "update_json"]  # fmt: skip
END = {"jsonrpc": "2.0", "method": "_end", "params": {}}


def fields(u):
    out = {"kind": repr(u.kind).split(".")[1]}
    out.update({f: getattr(u, f) for f in FIELDS if getattr(u, f) is not None})
    return out


async def until_end(client):
    """The updates before the _end marker."""
    out = []
    while True:
        u = await asyncio.wait_for(client.recv_update(), 5)
        assert u is not None, f"the stream closed; got {out}"
        if u.kind == m.UpdateKind.RateLimit and json.loads(u.rate_limit_json)["method"] == "end":
            return out
        out.append(fields(u))


# Lines an agent writes, one of each update kind (tests/data; each checked against the schema below).
EXAMPLES = [json.loads(line) for line in (DATA / "session_updates.jsonl").read_text().splitlines()]


def example(kind):
    (found,) = [x["params"]["update"] for x in EXAMPLES if x["params"]["update"]["sessionUpdate"] == kind]
    return found


def test_example_lines_match_the_schema():
    assert not acp_schema.is_valid("SessionNotification", {"sessionId": S, "update": {"sessionUpdate": "usage_update", "used": 1}})
    kinds = []
    for line in EXAMPLES:
        assert line["jsonrpc"] == "2.0" and line["method"] == "session/update"
        acp_schema.validate("SessionNotification", line["params"])
        kinds.append(line["params"]["update"]["sessionUpdate"])
    assert len(kinds) == len(set(kinds)) == 11


S = "sess_1"
OTHER = object()  # expected: the update whole, as an Other update


def as_other(u):
    return [{"kind": "Other", "update_type": u["sessionUpdate"],
             "update_json": json.dumps(u, sort_keys=True, separators=(",", ":"), ensure_ascii=False)}]  # fmt: skip


MAPPING = [
    ("user chunk", lambda: example("user_message_chunk"),
     [{"kind": "UserMessage", "text": example("user_message_chunk")["content"]["text"]}]),
    ("agent chunk", lambda: example("agent_message_chunk"),
     [{"kind": "TextDelta", "text": "The reader stops because `next_line` returns"}]),
    ("thought chunk", lambda: example("agent_thought_chunk"),
     [{"kind": "ThoughtDelta", "text": "Read the reader first, then its test."}]),
    ("empty text", lambda: {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ""}},
     [{"kind": "TextDelta", "text": ""}]),
    ("text beyond ASCII", lambda: {"sessionUpdate": "agent_message_chunk",
                                   "content": {"type": "text", "text": "caf\u00e9 \u20ac \U0001f600"}},
     [{"kind": "TextDelta", "text": "caf\u00e9 \u20ac \U0001f600"}]),
    ("text with escapes", lambda: {"sessionUpdate": "agent_thought_chunk", "messageId": "m1",
                                   "content": {"type": "text", "text": 'say "hi"\n\tbye\\'}},
     [{"kind": "ThoughtDelta", "text": 'say "hi"\n\tbye\\'}]),
    ("image chunk", lambda: {"sessionUpdate": "agent_message_chunk",
                             "content": {"type": "image", "data": "AA==", "mimeType": "image/png"}},
     [{"kind": "TextDelta", "text": "", "content_json": '{"type":"image","data":"AA==","mimeType":"image/png"}'}]),
    ("annotated text chunk", lambda: {"sessionUpdate": "agent_message_chunk", "content": {
        "type": "text", "text": "x", "annotations": {"priority": 0.5}}},
     [{"kind": "TextDelta", "text": "x", "content_json": '{"type":"text","annotations":{"priority":0.5},"text":"x"}'}]),
    ("tool call", lambda: example("tool_call"),
     [{"kind": "ToolUseStart", "tool_name": "Read src/reader.py", "tool_input": '{"path":"/home/me/app/src/reader.py"}',
       "tool_use_id": "tc_1", "tool_kind": "Read", "tool_status": "Pending",
       "tool_locations": '[{"path":"/home/me/app/src/reader.py","line":1}]'}]),
    ("tool call sorted input", lambda: {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "Run",
                                        "kind": "execute", "status": "pending",
                                        "rawInput": {"path": "/p", "command": "ls"}},
     [{"kind": "ToolUseStart", "tool_name": "Run", "tool_input": '{"command":"ls","path":"/p"}', "tool_use_id": "c",
       "tool_kind": "Execute", "tool_status": "Pending"}]),
    ("tool call defaults", lambda: {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "T"},
     [{"kind": "ToolUseStart", "tool_name": "T", "tool_input": "", "tool_use_id": "c", "tool_kind": "Other",
       "tool_status": "Pending"}]),
    ("tool call switch_mode in_progress", lambda: {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "T",
                                                   "kind": "switch_mode", "status": "in_progress", "rawInput": None},
     [{"kind": "ToolUseStart", "tool_name": "T", "tool_input": "", "tool_use_id": "c", "tool_kind": "SwitchMode",
       "tool_status": "InProgress"}]),
    ("update completed", lambda: example("tool_call_update"),
     [{"kind": "ToolUseUpdate", "tool_use_id": "tc_2", "tool_status": "Completed",
       "tool_content": '[{"type":"diff","path":"/home/me/app/src/reader.py","oldText":"return line.strip() or None",'
                       '"newText":"return line.rstrip(\\"\\\\n\\")"}]', "tool_output": '{"ok":true}'},
      {"kind": "ToolUseEnd", "tool_use_id": "tc_2"}]),
    ("update failed", lambda: {"sessionUpdate": "tool_call_update", "toolCallId": "c", "status": "failed"},
     [{"kind": "ToolUseUpdate", "tool_use_id": "c", "tool_status": "Failed"}, {"kind": "ToolUseEnd", "tool_use_id": "c"}]),
    ("update in progress, empty content", lambda: {"sessionUpdate": "tool_call_update", "toolCallId": "c",
                                                   "status": "in_progress", "content": []},
     [{"kind": "ToolUseUpdate", "tool_use_id": "c", "tool_status": "InProgress", "tool_content": "[]"}]),
    ("update without status", lambda: {"sessionUpdate": "tool_call_update", "toolCallId": "c", "title": "x",
                                       "locations": [{"line": 3, "path": "/a"}, {"path": "/b", "_meta": {"z": 1}}]},
     [{"kind": "ToolUseUpdate", "tool_use_id": "c", "tool_name": "x",
       "tool_locations": '[{"path":"/a","line":3},{"path":"/b","_meta":{"z":1}}]'}]),
    ("update with every member", lambda: {"sessionUpdate": "tool_call_update", "toolCallId": "c", "title": "Edit",
                                          "kind": "edit", "status": "in_progress", "rawInput": {"b": 1, "a": 2},
                                          "rawOutput": {"ok": True}},
     [{"kind": "ToolUseUpdate", "tool_use_id": "c", "tool_status": "InProgress", "tool_name": "Edit",
       "tool_input": '{"a":2,"b":1}', "tool_output": '{"ok":true}', "tool_kind": "Edit"}]),
    ("update content forms", lambda: {"sessionUpdate": "tool_call_update", "toolCallId": "c", "content": [
        {"content": {"text": "hi", "type": "text", "annotations": {"priority": 1}}, "type": "content"},
        {"type": "diff", "newText": "n", "path": "/f"},
        {"terminalId": "t1", "type": "terminal", "_meta": {"b": 2, "a": 1}}]},
     [{"kind": "ToolUseUpdate", "tool_use_id": "c",
       "tool_content": '[{"type":"content","content":{"type":"text","annotations":{"priority":1},"text":"hi"}},'
                       '{"type":"diff","path":"/f","oldText":null,"newText":"n"},'
                       '{"type":"terminal","terminalId":"t1","_meta":{"a":1,"b":2}}]'}]),
    ("plan", lambda: example("plan"),
     [{"kind": "Plan", "plan_json": '[{"content":"Read the reader","priority":"high","status":"completed"},'
                                    '{"content":"Patch next_line","priority":"high","status":"in_progress"},'
                                    '{"content":"Run the test suite","priority":"medium","status":"pending"}]'}]),
    ("commands", lambda: example("available_commands_update"),
     [{"kind": "CommandsUpdate", "commands_json": '[{"name":"review","description":"Review the staged changes","input":null},'
                                                  '{"name":"search","description":"Search the project",'
                                                  '"input":{"hint":"what to search for"}}]'}]),
    ("mode", lambda: example("current_mode_update"), [{"kind": "ModeChange", "mode_id": "code"}]),
    ("config", lambda: example("config_option_update"),
     [{"kind": "ConfigUpdate", "config_json":
       '[{"id":"model","name":"Model","category":"model","type":"select","currentValue":"fast","options":'
       '[{"value":"fast","name":"Fast"},{"value":"deep","name":"Deep","description":"Slower, more careful"}]},'
       '{"id":"effort","name":"Reasoning","category":"thought_level","type":"select","currentValue":"medium",'
       '"options":[{"group":"standard","name":"Standard","options":[{"value":"low","name":"Low"},'
       '{"value":"medium","name":"Medium"}]},{"group":"extended","name":"Extended","options":'
       '[{"value":"high","name":"High"}]}]}]'}]),
    ("session info", lambda: example("session_info_update"),
     [{"kind": "SessionInfo", "session_info_json": '{"title":"Blank lines in the reader","updated_at":"2026-11-02T09:15:00Z"}'}]),
    ("session info title only", lambda: {"sessionUpdate": "session_info_update", "title": "T"},
     [{"kind": "SessionInfo", "session_info_json": '{"title":"T","updated_at":null}'}]),
    ("usage", lambda: example("usage_update"),
     [{"kind": "Usage", "usage_json": '{"cost":{"amount":0.0375,"currency":"USD"},"size":200000,"used":48211}'}]),
    ("usage without cost", lambda: {"sessionUpdate": "usage_update", "used": 1250, "size": 200000},
     [{"kind": "Usage", "usage_json": '{"cost":null,"size":200000,"used":1250}'}]),
    ("unknown kind", lambda: {"sessionUpdate": "future_update", "whatever": 1}, OTHER),
    # Values of a newer protocol: a tool kind reads as Other; an update holding any other unknown value
    # arrives whole, as an Other update.
    ("unknown tool kind", lambda: {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "T", "kind": "teleport"},
     [{"kind": "ToolUseStart", "tool_name": "T", "tool_input": "", "tool_use_id": "c", "tool_kind": "Other",
       "tool_status": "Pending"}]),
    ("unknown tool status", lambda: {"sessionUpdate": "tool_call_update", "toolCallId": "c", "status": "paused"}, OTHER),
    ("unknown content type", lambda: {"sessionUpdate": "agent_message_chunk",
                                      "content": {"type": "hologram", "data": "x"}}, OTHER),
    # A content item of a newer type stays in the tool call's content, as it came.
    ("unknown tool content", lambda: {"sessionUpdate": "tool_call_update", "toolCallId": "c",
                                      "content": [{"type": "video", "url": "u"}]},
     [{"kind": "ToolUseUpdate", "tool_use_id": "c", "tool_content": '[{"type":"video","url":"u"}]'}]),
    ("unknown plan status", lambda: {"sessionUpdate": "plan", "entries": [
        {"content": "c", "priority": "high", "status": "blocked"}]}, OTHER),
    ("unknown audience", lambda: {"sessionUpdate": "agent_message_chunk", "content": {
        "type": "text", "text": "x", "annotations": {"audience": ["robot"]}}}, OTHER),
]  # fmt: skip


# The agent's spelling of the line: compact (as the fake agent writes; streamed text then reads
# without the client's parser) or with spaces and ASCII escapes (parsed).
@pytest.mark.parametrize("spelling", ["compact", "spaced"])
@pytest.mark.parametrize("update_fn,expected", [(u, e) for _, u, e in MAPPING], ids=[n for n, _, _ in MAPPING])
async def test_update_mapping(agent, update_fn, expected, spelling):
    message = update(S, update_fn())
    if expected is OTHER:
        expected = as_other(message["params"]["update"])
    line = send(message) if spelling == "compact" else {"raw": json.dumps(message)}
    client, _ = agent([handshake(), line, send(END)])
    await client.connect()
    assert await until_end(client) == expected
    await client.disconnect()


@pytest.mark.parametrize(
    "params,expected",
    [([5], '{"method":"x","params":[5]}'), ({"z": 1, "a": [2]}, '{"method":"x","params":{"a":[2],"z":1}}'),
     (None, '{"method":"x","params":null}')],
)  # fmt: skip
async def test_extension_notifications(agent, params, expected):
    note = {"jsonrpc": "2.0", "method": "_x"}
    if params is not None:
        note["params"] = params
    client, _ = agent([handshake(), send(note), send(END)])
    await client.connect()
    assert await until_end(client) == [{"kind": "RateLimit", "rate_limit_json": expected}]
    await client.disconnect()


@pytest.mark.parametrize("sent", [
    {"sessionUpdate": "tool_call", "toolCallId": "c"},  # no title
    {"sessionUpdate": "subagent_update", "sessionId": 7},
    {"sessionUpdate": "plan_update", "plan": {"type": "items", "planId": "p", "entries": {"content": "c"}}},
], ids=["tool call", "subagent", "plan update"])  # fmt: skip
async def test_undecodable_update_stops_the_connection(agent, capfd, sent):
    bad = update(S, sent)
    client, _ = agent([handshake(), send(text_chunk(S, "before")), send(bad), send(text_chunk(S, "after")),
                       {"expect_eof": True}])  # fmt: skip
    await client.connect()
    assert (await asyncio.wait_for(client.recv_update(), 5)).text == "before"
    assert await asyncio.wait_for(client.recv_update(), 5) is None
    await client.disconnect()
    assert "palisk-sdk: ACP background task error: Parse error" in capfd.readouterr().err


async def test_updates_of_all_sessions_share_the_stream(agent):
    client, _ = agent([handshake(), send(text_chunk("a", "1")), send(text_chunk("b", "2")), send(END)])
    await client.connect()
    got = []
    while (u := await asyncio.wait_for(client.recv_update(), 5)).kind != m.UpdateKind.RateLimit:
        got.append((u.text, u.session_id))
    assert got == [("1", "a"), ("2", "b")]
    assert u.session_id is None  # an extension notification belongs to no session
    assert repr(u) == "SessionUpdate(kind=RateLimit)"
    await client.disconnect()


async def test_done_carries_its_session(agent):
    client, _ = agent([handshake(), *prompt_turn("sess_9", text_chunk("sess_9", "x"))])
    await client.connect()
    await client.send_prompt("go", "sess_9")
    assert [(u.kind, u.session_id) for u in [await client.recv_update(), await client.recv_update()]] == [
        (m.UpdateKind.TextDelta, "sess_9"), (m.UpdateKind.Done, "sess_9")]
    await client.disconnect()


# ---------------------------------------------------------------- prompt()


@pytest.mark.parametrize(
    "chunks,text",
    [
        ([("agent_message_chunk", "Hel"), ("agent_message_chunk", "lo")], "Hello"),
        ([("agent_thought_chunk", "think "), ("agent_thought_chunk", "more")], "think more"),
        ([("agent_thought_chunk", "a"), ("agent_message_chunk", "B"), ("agent_thought_chunk", "c"),
          ("agent_message_chunk", "D")], "aBD"),
        ([], None),
    ],
)  # fmt: skip
async def test_prompt_collects_text(agent, chunks, text):
    msgs = [text_chunk(S, t, kind=k) for k, t in chunks] + [tool_call(S, "c", "T")]
    client, _ = agent([handshake(), *new_session(S), *prompt_turn(S, *msgs)])
    await client.connect()
    result = await client.prompt("hi")
    if text is None:
        assert result == []
    else:
        (msg,) = result
        assert msg.role == m.MessageRole.Assistant and msg.session_id == S and msg.stop_reason == "EndTurn"
        (block,) = msg.content
        assert block.content_type == m.ContentType.Text and block.text == text and msg.text() == text
        assert block.tool_name is None and block.tool_input is None and block.tool_use_id is None
    await client.disconnect()


async def test_prompt_answer_leaves_out_what_came_outside_the_turn(agent):
    # A banner after session/new, history replayed by session/load, another session's chunk during
    # the turn: none of them is part of the turn's answer.
    client, _ = agent([
        handshake(), *new_session(S), send(text_chunk(S, "Welcome! ")),
        expect("session/load"), send(text_chunk(S, "old question", kind="user_message_chunk")),
        send(text_chunk(S, "old answer ")), reply(None),
        *prompt_turn(S, text_chunk(S, "new "), text_chunk("other", "elsewhere "), text_chunk(S, "answer")),
        *prompt_turn(S, text_chunk(S, "second")),
    ])  # fmt: skip
    await client.connect()
    await client.new_session(cwd="/")
    await client.load_session(S, "/")
    (msg,) = await asyncio.wait_for(client.prompt("now"), 5)
    assert msg.content[0].text == "new answer"
    # recv_update() still sees everything, in order.
    await client.send_prompt("again")
    assert (await asyncio.wait_for(client.recv_update(), 5)).text == "second"
    await client.disconnect()


async def test_recv_update_delivers_history_and_banners_in_order(agent):
    client, _ = agent([
        handshake(), *new_session(S), send(text_chunk(S, "Welcome")),
        expect("session/load"), send(text_chunk(S, "old")), reply(None),
        *prompt_turn(S, text_chunk(S, "new")),
    ])  # fmt: skip
    await client.connect()
    await client.new_session(cwd="/")
    await client.load_session(S, "/")
    await client.send_prompt("now")
    got = [(await asyncio.wait_for(client.recv_update(), 5)) for _ in range(4)]
    assert [(u.kind, u.text) for u in got] == [
        (m.UpdateKind.TextDelta, "Welcome"), (m.UpdateKind.TextDelta, "old"), (m.UpdateKind.TextDelta, "new"),
        (m.UpdateKind.Done, None)]
    await client.disconnect()


async def test_cancelled_prompt_leaves_the_next_prompt_its_own_turn(agent, tmp_path):
    gate = tmp_path / "gate"
    steps = [handshake(), expect("session/prompt"), send(text_chunk(S, "one")), {"wait_file": str(gate)},
             reply({"stopReason": "end_turn"}), *prompt_turn(S, text_chunk(S, "two"))]  # fmt: skip
    client, record = agent(steps)
    await client.connect()
    first = asyncio.ensure_future(client.prompt("a", session_id=S))
    await wait_for_messages_async(record, lambda msgs: any(x.get("method") == "session/prompt" for x in msgs))
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    gate.touch()
    (msg,) = await asyncio.wait_for(client.prompt("b", session_id=S), 5)
    assert msg.text() == "two" and msg.stop_reason == "EndTurn"
    await client.disconnect()


async def test_prompt_wire_and_implicit_session(agent, tmp_path):
    blocks = [{"type": "text", "text": "one"}, {"text": "two", "type": "text", "extra": 1}]
    client, record = agent([handshake(), *new_session(S), *prompt_turn(S, stop_reason="max_tokens"),
                            *prompt_turn(S), *prompt_turn(S), *prompt_turn("other", text_chunk("other", "x"))])  # fmt: skip
    await client.connect()
    assert await client.prompt("plain") == []
    assert await client.prompt("ignored", content_json=json.dumps(blocks)) == []
    assert await client.prompt("fallback", content_json='[{"type": "nope"}]') == []
    (msg,) = await client.prompt("explicit", session_id="other")
    assert msg.session_id == "other"
    sent = [x for x in read_lines(record)[0] if x.get("method") in ("session/new", "session/prompt")]
    assert [x["method"] for x in sent] == ["session/new"] + ["session/prompt"] * 4
    assert sent[0]["params"] == {"cwd": os.getcwd(), "mcpServers": []}
    prompts = [x["params"] for x in sent[1:]]
    assert prompts[0] == {"prompt": [{"text": "plain", "type": "text"}], "sessionId": S}
    assert prompts[1]["prompt"] == [{"text": "one", "type": "text"}, {"text": "two", "type": "text"}]
    assert prompts[2]["prompt"] == [{"text": "fallback", "type": "text"}]
    raw = [line for line in read_lines(record)[1] if b"session/prompt" in line][0]
    assert raw.startswith(b'{"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"plain","type":"text"}],"sessionId":"sess_1"},"id":"')
    await client.disconnect()


async def test_prompt_request_validates_against_schema(agent):
    blocks = [{"type": "text", "text": "t"}, {"type": "resource_link", "uri": "file:///a", "name": "a"},
              {"type": "resource", "resource": {"uri": "file:///b", "text": "body", "mimeType": "text/plain"}}]  # fmt: skip
    client, record = agent([handshake(), *prompt_turn(S)])
    await client.connect()
    await client.prompt("x", session_id=S, content_json=json.dumps(blocks))
    (p,) = [x["params"] for x in read_lines(record)[0] if x.get("method") == "session/prompt"]
    acp_schema.validate("PromptRequest", p)
    assert [b["type"] for b in p["prompt"]] == ["text", "resource_link", "resource"]
    await client.disconnect()


async def test_error_turns(agent):
    steps = [handshake(), expect("session/prompt"), send(text_chunk(S, "partial")), reply_error(-32603, "boom"),
             expect("session/prompt"), send(text_chunk(S, "partial")), reply_error(-32603, "boom", {"why": "x"}),
             expect("session/prompt"), reply({"stopReason": "sideways"})]  # fmt: skip
    client, _ = agent(steps)
    await client.connect()
    with pytest.raises(exceptions.ProtocolError) as info:
        await client.prompt("a", session_id=S)
    assert info.value.args == ("protocol error: boom",)
    await client.send_prompt("b", session_id=S)
    assert (await client.recv_update()).text == "partial"
    with pytest.raises(exceptions.ProtocolError) as info:
        await client.recv_update()
    assert info.value.args == ('protocol error: boom: {\n  "why": "x"\n}',)
    with pytest.raises(exceptions.ProtocolError, match="^protocol error: Parse error$"):
        await client.prompt("c", session_id=S)
    await client.disconnect()


# ---------------------------------------------------------------- send_prompt() / recv_update()


@pytest.mark.parametrize("paced", [False, True], ids=["ready", "waited-for"])
async def test_a_turn_reader_gives_only_its_turn_and_hands_the_rest_away(agent, paced):
    # The rule of what is a turn's lives in the reader: updates of another session, and one sent
    # before the turn, go to `away` in order; the turn's own come out of recv(), its text is
    # collected. Paced, the agent pauses between lines, so each recv() waits for its update.
    other = "sess_2"
    turn = [text_chunk(other, "b1"), text_chunk(S, "a1"), tool_call(S, "c", "T"), text_chunk(other, "b2"),
            text_chunk(S, "t", kind="agent_thought_chunk"), text_chunk(S, "a2")]  # fmt: skip
    steps = [send(m) for m in turn]
    if paced:
        steps = [x for step in steps for x in ({"sleep": 0.05}, step)]
    client, _ = agent([handshake(), *new_session(S), send(text_chunk(S, "banner")), *new_session(other),
                       expect("session/prompt"), *steps, reply({"stopReason": "end_turn"})])  # fmt: skip
    await client.connect()
    await client.new_session()
    await client.new_session()
    away, texts = [], []
    reader = m._TurnReader()
    reader.open(client, S, away.append, texts)
    await client.send_prompt("go", session_id=S)
    got = []
    while not got or got[-1]["kind"] != "Done":
        got.append(fields(await asyncio.wait_for(reader.recv(), 10)))
    assert [(g["kind"], g.get("text")) for g in got] == [
        ("TextDelta", "a1"), ("ToolUseStart", None), ("ThoughtDelta", "t"), ("TextDelta", "a2"), ("Done", None)]
    assert [(u.session_id, u.text, u.in_turn) for u in away] == [
        (S, "banner", False), (other, "b1", True), (other, "b2", True)]  # fmt: skip
    assert [u.text for u in texts] == ["a1", "a2"]
    reader.close()
    with pytest.raises(RuntimeError, match="^the turn's reader is closed$"):
        reader.recv()
    await client.disconnect()



async def test_streamed_turn_ends_with_done(agent, tmp_path):
    gate = tmp_path / "gate"
    client, _ = agent([handshake(), *new_session(S),
                       *prompt_turn(S, text_chunk(S, "Hel"), text_chunk(S, "lo"), stop_reason="cancelled"),
                       {"wait_file": str(gate)}, send(text_chunk(S, "later"))])  # fmt: skip
    await client.connect()
    assert await client.send_prompt("hi") is None
    got = [fields(await client.recv_update()) for _ in range(3)]
    assert got == [{"kind": "TextDelta", "text": "Hel"}, {"kind": "TextDelta", "text": "lo"},
                   {"kind": "Done", "stop_reason": "Cancelled"}]  # fmt: skip
    # The stream goes on after a turn: a read started now waits for what comes next.
    pending = asyncio.ensure_future(client.recv_update())
    gate.touch()
    assert fields(await asyncio.wait_for(pending, 5)) == {"kind": "TextDelta", "text": "later"}
    await client.disconnect()
    assert await asyncio.wait_for(client.recv_update(), 5) is None


async def test_each_done_pairs_with_its_own_turn(agent):
    steps = [handshake(), expect("session/prompt"), send(text_chunk(S, "one")), reply_error(1, "first failed"),
             *prompt_turn(S, text_chunk(S, "two"))]  # fmt: skip
    client, _ = agent(steps)
    await client.connect()
    await client.send_prompt("a", session_id=S)
    await client.send_prompt("b", session_id=S)
    assert (await client.recv_update()).text == "one"
    with pytest.raises(exceptions.ProtocolError, match="first failed"):
        await client.recv_update()
    assert (await client.recv_update()).text == "two"
    assert fields(await client.recv_update()) == {"kind": "Done", "stop_reason": "EndTurn"}
    await client.disconnect()


@pytest.mark.parametrize("when", ["right after send_prompt", "once the agent has the prompt"])
async def test_cancel_interrupts_the_running_prompt(agent, when):
    # The agent ends its turn only when the cancel arrives: a cancel held back until the turn's
    # answer would never come. A cancel written before the prompt would fail the agent's
    # expectations (it ends then, and the stream closes).
    steps = [handshake(), {"idle_timeout": 10}, expect("session/prompt"), send(text_chunk(S, "working")),
             expect("session/cancel", {"sessionId": S}), reply({"stopReason": "cancelled"})]  # fmt: skip
    client, record = agent(steps)
    await client.connect()
    await client.send_prompt("long", session_id=S)
    if when == "once the agent has the prompt":
        await wait_for_messages_async(record, lambda msgs: any(x.get("method") == "session/prompt" for x in msgs))
    assert await client.cancel_session(S) is None
    got = [fields(await asyncio.wait_for(client.recv_update(), 5)) for _ in range(2)]
    assert got == [{"kind": "TextDelta", "text": "working"}, {"kind": "Done", "stop_reason": "Cancelled"}]
    await client.disconnect()


async def test_cancel_stays_behind_commands_queued_before_it(agent, tmp_path):
    # Only a cancel at the head of the queue goes out while a turn runs: one queued behind a
    # second prompt follows that prompt (written out of order, the agent's expectations fail).
    gate = tmp_path / "gate"
    steps = [handshake(), {"idle_timeout": 10}, expect("session/prompt"), {"wait_file": str(gate)},
             reply({"stopReason": "end_turn"}), expect("session/prompt"), expect("session/cancel"),
             reply({"stopReason": "cancelled"})]  # fmt: skip
    client, _ = agent(steps)
    await client.connect()
    await client.send_prompt("first", session_id=S)
    await client.send_prompt("second", session_id=S)
    await client.cancel_session(S)
    gate.touch()
    got = [fields(await asyncio.wait_for(client.recv_update(), 5)) for _ in range(2)]
    assert got == [{"kind": "Done", "stop_reason": "EndTurn"}, {"kind": "Done", "stop_reason": "Cancelled"}]
    await client.disconnect()


async def test_backpressure_holds_the_dispatcher(agent):
    flood = [send(text_chunk(S, str(i))) for i in range(512)]
    first = {"jsonrpc": "2.0", "id": "first", "method": "x/ping"}
    ping = {"jsonrpc": "2.0", "id": "ping", "method": "x/ping"}
    client, record = agent([handshake(), *flood, send(first), send(text_chunk(S, "512")), send(ping),
                            {"expect_response": {"id": "first"}}, {"expect_response": {"id": "ping"}}])  # fmt: skip
    await client.connect()

    def answered(request_id):
        return lambda msgs: any(x.get("id") == request_id for x in msgs)

    # The first ping comes after exactly 512 updates: its answer shows that the dispatcher has
    # queued them all and reached the 513th, which waits for room, and the second ping with it.
    await wait_for_messages_async(record, answered("first"), what="the answer to the first ping")
    assert not answered("ping")(read_lines(record)[0]), "the 513th update must hold the dispatcher"
    assert (await client.recv_update()).text == "0"
    await wait_for_messages_async(record, answered("ping"), what="the answer released by one read")
    for i in range(1, 513):
        assert (await client.recv_update()).text == str(i)
    await client.disconnect()


async def test_prompt_and_recv_after_disconnect(agent):
    # The ping is answered after the update before it has been queued: by then "left over" waits.
    ping = {"jsonrpc": "2.0", "id": "ping", "method": "x/ping"}
    client, record = agent([handshake(), send(text_chunk(S, "left over")), send(ping), {"expect_response": {"id": "ping"}}])
    await client.connect()
    await wait_for_messages_async(record, lambda msgs: any(x.get("id") == "ping" for x in msgs))
    await client.disconnect()
    # Items already queued are still handed out, then the closed queue gives None.
    assert (await asyncio.wait_for(client.recv_update(), 5)).text == "left over"
    assert await asyncio.wait_for(client.recv_update(), 5) is None
    with pytest.raises(exceptions.ConnectionError, match="background task closed"):
        await client.prompt("x", session_id=S)


JITTER = [0, 0.001, 0.003, 0.006, 0.01, 0.015, 0.02]


async def test_cancelling_recv_update_keeps_the_client_usable(agent, tmp_path):
    # Each read is cancelled just as its update is released (the agent writes it the moment the
    # gate file appears): whichever wins, the update is there for the next read.
    steps = [handshake()]
    for i in range(20):
        steps += [{"wait_file": str(tmp_path / f"go-{i}")}, send(text_chunk(S, str(i)))]
    client, _ = agent(steps)
    await client.connect()
    for i in range(20):
        read = asyncio.ensure_future(client.recv_update())
        (tmp_path / f"go-{i}").touch()
        await asyncio.sleep(JITTER[i % len(JITTER)])  # spreads the cancels over the arrival
        read.cancel()
        try:
            u = await read
        except asyncio.CancelledError:
            u = await asyncio.wait_for(client.recv_update(), 5)
        assert u.text == str(i)
    await client.disconnect()


async def test_a_read_cancelled_as_its_update_arrives_leaves_it_queued(agent, tmp_path, cancel_on_wakeup):
    # The cancel lands after the native wait has finished but before the reading task resumes:
    # the update must still be there for the next read.
    client, _ = agent([handshake(), {"wait_file": str(tmp_path / "go")}, send(text_chunk(S, "kept"))])
    await client.connect()
    read = asyncio.ensure_future(client.recv_update())
    waited_on = cancel_on_wakeup(read)
    inner = await asyncio.wait_for(waited_on, 5)  # the read has started waiting
    (tmp_path / "go").touch()
    done, _ = await asyncio.wait([read], timeout=5)
    assert done and read.cancelled()
    assert inner.done() and not inner.cancelled(), "the native wait had finished before the cancel"
    assert (await asyncio.wait_for(client.recv_update(), 5)).text == "kept"
    await client.disconnect()


# ---------------------------------------------------------------- permission requests


def options(*kinds):
    return [{"optionId": f"{k}-id", "name": k, "kind": k} for k in kinds]


async def answer_to(agent, request, callback=None, set_after_connect=False):
    client, record = agent([handshake(), send(request), {"expect_response": {"id": request["id"]}}])
    if callback is not None and not set_after_connect:
        client.set_permission_callback(callback)
    await client.connect()
    if set_after_connect:
        client.set_permission_callback(callback)
        # the request may already be waiting: that is fine, the slot is read when it is handled
    msgs = await wait_for_messages_async(
        record, lambda msgs: any(x.get("id") == request["id"] and "method" not in x for x in msgs)
    )
    await client.disconnect()
    (answer,) = [x for x in msgs if x.get("id") == request["id"] and "method" not in x]
    return answer


@pytest.mark.parametrize(
    "kinds,outcome",
    [
        (["reject_once", "allow_once", "allow_always"], {"optionId": "allow_once-id", "outcome": "selected"}),
        (["reject_once", "allow_always"], {"optionId": "allow_always-id", "outcome": "selected"}),
        (["reject_once", "reject_always"], {"optionId": "reject_once-id", "outcome": "selected"}),
        ([], {"outcome": "cancelled"}),
    ],
)
async def test_option_choice_without_callback(agent, kinds, outcome):
    answer = await answer_to(agent, permission_request(S, "call_1", options(*kinds)))
    assert answer == {"jsonrpc": "2.0", "result": {"outcome": outcome}, "id": 101}


class Result:
    def __init__(self, reason):
        self.reason = reason


class NoReason:
    pass


class BadReason:
    @property
    def reason(self):
        raise ValueError("cannot tell")


async def allow(*_):
    return Result(None)


async def deny(*_):
    return Result("")


async def no_reason(*_):
    return NoReason()


async def bad_reason(*_):
    return BadReason()


async def coroutine_raises(*_):
    raise RuntimeError("callback failed")


async def coroutine_cancelled(*_):
    raise asyncio.CancelledError


def raises(*_):
    raise RuntimeError("call failed")


def not_awaitable(*_):
    return Result(None)


ALLOW = {"optionId": "allow_once-id", "outcome": "selected"}
CANCELLED = {"outcome": "cancelled"}


@pytest.mark.parametrize(
    "callback,outcome",
    [(allow, ALLOW), (no_reason, ALLOW), (None, ALLOW), (deny, CANCELLED), (bad_reason, CANCELLED),
     (coroutine_raises, CANCELLED), (coroutine_cancelled, CANCELLED), (raises, CANCELLED),
     (not_awaitable, CANCELLED), ("not callable", CANCELLED)],
    ids=lambda x: getattr(x, "__name__", repr(x)),
)  # fmt: skip
async def test_permission_callback_outcomes(agent, callback, outcome):
    request = permission_request(S, "call_1", options("reject_once", "allow_once"))
    client, record = agent([handshake(), send(request), {"expect_response": {"id": 101}}])
    client.set_permission_callback(allow)
    client.set_permission_callback(callback)  # replaces; None clears the slot
    await client.connect()
    msgs = await wait_for_messages_async(record, lambda msgs: any(x.get("id") == 101 for x in msgs))
    await client.disconnect()
    assert [x["result"]["outcome"] for x in msgs if x.get("id") == 101] == [outcome]


REJECT_ONCE = {"optionId": "reject_once-id", "outcome": "selected"}
REJECT_ALWAYS = {"optionId": "reject_always-id", "outcome": "selected"}


@pytest.mark.parametrize(
    "style,callback,kinds,outcome",
    [("reject", deny, ["allow_once", "reject_always", "reject_once"], REJECT_ONCE),
     ("reject", deny, ["reject_always", "allow_always"], REJECT_ALWAYS),
     ("reject", deny, ["allow_once", "allow_always"], CANCELLED),
     ("reject", deny, [], CANCELLED),
     ("reject", raises, ["reject_once", "allow_once"], REJECT_ONCE),  # failing closed is a denial too
     ("reject", allow, ["reject_once", "allow_once"], ALLOW),
     ("cancel", deny, ["reject_once", "allow_once"], CANCELLED),
     (None, deny, ["reject_once", "allow_once"], CANCELLED)],
    ids=lambda x: x.__name__ if callable(x) else None,
)  # fmt: skip
async def test_denial_style(agent, style, callback, kinds, outcome):
    request = permission_request(S, "call_1", options(*kinds))
    client, record = agent([handshake(), send(request), {"expect_response": {"id": 101}}])
    if style is not None:
        client.set_permission_denial("cancel" if style == "reject" else "reject")
        client.set_permission_denial(style)  # the last choice holds
    client.set_permission_callback(callback)
    await client.connect()
    msgs = await wait_for_messages_async(record, lambda msgs: any(x.get("id") == 101 for x in msgs))
    await client.disconnect()
    assert [x["result"]["outcome"] for x in msgs if x.get("id") == 101] == [outcome]


async def test_denial_style_changes_on_a_live_connection(agent):
    requests = [permission_request(S, f"call_{i}", options("reject_once", "allow_once"), request_id=i)
                for i in range(3)]  # fmt: skip
    steps = [handshake()]
    for r in requests:
        steps += [expect("session/list"), reply([]), send(r), {"expect_response": {"id": r["id"]}}]
    client, record = agent(steps)
    client.set_permission_callback(deny)
    await client.connect()
    answers = []
    for i, style in enumerate(["reject", "cancel", "reject"]):
        client.set_permission_denial(style)
        await client.list_sessions(None)
        msgs = await wait_for_messages_async(record, lambda msgs: any(x.get("id") == i for x in msgs))
        answers += [x["result"]["outcome"] for x in msgs if x.get("id") == i and "method" not in x]
    await client.disconnect()
    assert answers == [REJECT_ONCE, CANCELLED, REJECT_ONCE]


def test_set_permission_denial_arguments():
    client = m.NativeClient(m.ClientConfig(["true"]))
    assert client.set_permission_denial("reject") is None
    assert client.set_permission_denial(style="cancel") is None
    with pytest.raises(ValueError, match="style"):
        client.set_permission_denial("Reject")
    for bad in [(), (None,), (1,), ("cancel", "reject")]:
        with pytest.raises(TypeError):
            client.set_permission_denial(*bad)


OPTIONS = [("allow-once", "allow_once", "Allow once"), ("allow-always", "allow_always", "Always allow"),
           ("reject-once", "reject_once", "Reject"), ("reject-always", "reject_always", "Always reject")]


async def test_permission_callback_arguments(agent):
    calls = []

    async def record_call(tool_name, tool_input, context):
        calls.append((tool_name, tool_input, list(context.items()), asyncio.get_running_loop()))
        return Result(None)

    full = permission_request(S, {"toolCallId": "call_9", "title": "Run ls", "kind": "execute",
                                  "rawInput": {"z": [1, {"b": 2, "a": 1}], "a": "é"}})  # fmt: skip
    bare = permission_request(S, "call_10", request_id="r2")
    client, record = agent([handshake(), *new_session(S), send(full), {"expect_response": {"id": 101}}, send(bare),
                            {"expect_response": {"id": "r2"}}])  # fmt: skip
    await client.connect()
    client.set_permission_callback(record_call)  # set after connect: used for later requests
    await client.new_session()  # lets the agent send its requests
    await wait_for_messages_async(record, lambda msgs: any(x.get("id") == "r2" for x in msgs))
    await client.disconnect()
    loop = asyncio.get_running_loop()
    assert [c[:3] for c in calls] == [
        ("Run ls", '{"a":"é","z":[1,{"a":1,"b":2}]}',
         [("tool_name", "Run ls"), ("tool_input", '{"a":"é","z":[1,{"a":1,"b":2}]}'), ("tool_use_id", "call_9"),
          ("session_id", S), ("tool_kind", "Execute"),
          ("tool_call", '{"kind":"execute","rawInput":{"a":"é","z":[1,{"a":1,"b":2}]},"title":"Run ls","toolCallId":"call_9"}'),
          ("options", OPTIONS)]),
        ("", "{}", [("tool_name", ""), ("tool_input", "{}"), ("tool_use_id", "call_10"), ("session_id", S),
                    ("tool_call", '{"toolCallId":"call_10"}'), ("options", OPTIONS)]),
    ]  # fmt: skip
    assert all(c[3] is loop for c in calls)


async def test_permission_answer_validates_against_schema(agent):
    for callback in (allow, deny):
        answer = await answer_to(agent, permission_request(S, "c"), callback)
        acp_schema.validate("RequestPermissionResponse", answer["result"])


async def test_undecodable_permission_request_stops_the_connection(agent):
    bad = {"jsonrpc": "2.0", "id": 5, "method": "session/request_permission", "params": {"sessionId": S}}
    client, record = agent([handshake(), send(bad), {"expect_eof": True}])
    await client.connect()
    assert await asyncio.wait_for(client.recv_update(), 5) is None
    assert not any(x.get("id") == 5 for x in read_lines(record)[0])
    await client.disconnect()


def test_set_permission_callback_arguments():
    client = m.NativeClient(m.ClientConfig(["true"]))
    with pytest.raises(TypeError):
        client.set_permission_callback()
    assert client.set_permission_callback(42) is None
    assert client.set_permission_callback(None) is None


def test_callback_reference_released():
    client = m.NativeClient(m.ClientConfig(["true"]))

    async def cb(*_):
        return None

    base = sys.getrefcount(cb)
    client.set_permission_callback(cb)
    assert sys.getrefcount(cb) == base + 1
    client.set_permission_callback(None)
    assert sys.getrefcount(cb) == base
    client.set_permission_callback(cb)
    del client
    import gc

    gc.collect()
    assert sys.getrefcount(cb) == base


async def test_timed_out_reads_lose_no_update(agent):
    # wait_for() cancels recv_update() over and over while updates trickle in: an update that
    # arrives just as a read is cancelled must stay queued for the next read.
    steps = [handshake()]
    for i in range(150):
        steps += [send(text_chunk(S, str(i))), {"sleep": 0.004}]
    client, _ = agent(steps + [send(END)])
    await client.connect()
    got, timeouts = [], 0
    while True:
        try:
            u = await asyncio.wait_for(client.recv_update(), 0.001 * (1 + len(got) % 4))
        except asyncio.TimeoutError:
            timeouts += 1
            continue
        if u.kind == m.UpdateKind.RateLimit:
            break
        got.append(u.text)
    await client.disconnect()
    assert got == [str(i) for i in range(150)]
    assert timeouts > 20
