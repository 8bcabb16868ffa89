"""The Python face: Agent, Session.stream(), permission policies and the control channel, run
against the scripted fake agent (which records every line it receives) and the demo agent."""

from __future__ import annotations

import asyncio
from dataclasses import replace
import json
import logging
import os
import sys
import textwrap

import pytest

import palisk_sdk
import palisk_sdk._palisk_sdk as native_module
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
    tool_call,
    update,
    wait_for_messages_async,
    write_scenario,
)
from conftest import children
from waits import until
from palisk_sdk import Agent, UpdateKind, exceptions
from palisk_sdk.policy import (
    Decision,
    PermissionRequest,
    allow,
    allow_all,
    allow_if,
    deny,
    deny_if,
    first_of,
    tool_kind_is,
)

S = "sess_1"
WAIT = 10.0  # bound on every wait in this module

# An agent that offers every session operation (a call it does not offer fails before the wire).
ALL_SESSION_OPS = {"protocolVersion": 1, "agentCapabilities": {
    "loadSession": True, "sessionCapabilities": {"list": {}, "resume": {}, "fork": {}}}}


@pytest.fixture
def scenario(tmp_path):
    """make(steps) -> (agent command, record path) of a fake agent playing `steps`."""

    def make(steps):
        return write_scenario(tmp_path, steps)

    return make


def sent(record, method):
    return [m for m in read_lines(record)[0] if isinstance(m, dict) and m.get("method") == method]


async def texts(stream):
    return [u.text async for u in stream if u.kind == UpdateKind.TextDelta]


# ---------------------------------------------------------------- the agent's lifetime


async def raise_in_block(agent):
    raise RuntimeError("boom")


async def leave_normally(agent):
    return None


async def cancel_in_block(agent):
    asyncio.current_task().cancel()
    await asyncio.sleep(WAIT)


@pytest.mark.parametrize("body,raises", [(leave_normally, None), (raise_in_block, RuntimeError),
                                         (cancel_in_block, asyncio.CancelledError)])  # fmt: skip
async def test_the_block_always_ends_the_agent(scenario, body, raises):
    command, _ = scenario([handshake(), {"expect_eof": True}])
    before = set(children())
    agent = Agent(command)
    try:
        async with agent:
            assert agent.connected and len(set(children()) - before) == 1
            await body(agent)
    except BaseException as exc:
        assert raises is not None and isinstance(exc, raises)
    else:
        assert raises is None
    assert not agent.connected
    assert set(children()) - before == set(), "the agent must be reaped when the block ends"


async def test_a_task_cancelled_mid_turn_ends_its_agent(scenario, tmp_path):
    gate = tmp_path / "never"
    command, _ = scenario([handshake(), *new_session(S), expect("session/prompt"), send(text_chunk(S, "one")),
                           {"wait_file": str(gate)}])  # fmt: skip
    before = set(children())
    got = asyncio.Event()

    async def work():
        async with Agent(command) as agent, agent.session() as session:
            async for _ in session.stream("hi"):
                got.set()

    task = asyncio.ensure_future(work())
    await asyncio.wait_for(got.wait(), WAIT)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert set(children()) - before == set()


async def test_failed_start_leaves_nothing(tmp_path):
    before = set(children())
    with pytest.raises(exceptions.ConnectionError, match="failed to spawn agent"):
        async with Agent([str(tmp_path / "no-such-agent")]):
            pass
    assert set(children()) == before


async def test_info_and_capabilities(scenario):
    init = {"protocolVersion": 1, "agentCapabilities": {"loadSession": True},
            "agentInfo": {"name": "fake", "title": "Fake agent", "version": "2.1"}}  # fmt: skip
    command, _ = scenario([handshake(init)])
    agent = Agent(command)
    with pytest.raises(exceptions.ConnectionError, match="not connected"):
        agent.capabilities
    async with agent:
        assert agent.info == palisk_sdk.AgentInfo("fake", "2.1", "Fake agent") and str(agent.info) == "Fake agent 2.1"
        assert agent.capabilities.sessions is True
    assert agent.info is not None  # what the agent said stays readable


def test_argument_errors_raise_at_once():
    with pytest.raises(ValueError, match="empty"):
        Agent([])
    with pytest.raises(ValueError, match="timeout"):
        Agent(["x"], timeout=0)
    with pytest.raises(TypeError, match="permission policy"):
        Agent(["x"], permissions="sometimes")  # type: ignore[arg-type]
    assert Agent("my-agent --acp 'two words'").command == ["my-agent", "--acp", "two words"]


# ---------------------------------------------------------------- stream()


@pytest.mark.parametrize("collect_text", [False, True])
async def test_stream_yields_the_turn_and_keeps_its_result(scenario, collect_text):
    usage = {"sessionUpdate": "usage_update", "used": 100, "size": 1000, "cost": {"amount": 0.5, "currency": "USD"}}
    mode = {"sessionUpdate": "current_mode_update", "currentModeId": "code"}
    command, record = scenario([handshake(), *new_session(S), *prompt_turn(
        S, text_chunk(S, "thinking", kind="agent_thought_chunk"), text_chunk(S, "Hel"), tool_call(S, "c1", "Run x"),
        text_chunk(S, "lo"), update(S, mode), update(S, usage), stop_reason="max_tokens")])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        assert session.result is None and session.turns == 0
        got = [(repr(u.kind).split(".")[1], u.text) async for u in session.stream("hi", collect_text=collect_text)]
        assert got == [("ThoughtDelta", "thinking"), ("TextDelta", "Hel"), ("ToolUseStart", None), ("TextDelta", "lo"),
                       ("ModeChange", None), ("Usage", None)]  # fmt: skip
        result = session.result
        assert (result.subtype, result.is_error, result.num_turns, result.session_id, result.result,
                result.total_cost_usd) == ("max_tokens", False, 1, S, "Hello" if collect_text else None, 0.5)  # fmt: skip
        assert session.stop_reason == "max_tokens" and session.error is None and session.mode == "code"
        assert session.usage == palisk_sdk.Usage(100, 1000, 0.5, "USD")
    (prompt,) = sent(record, "session/prompt")
    assert prompt["params"] == {"prompt": [{"text": "hi", "type": "text"}], "sessionId": S}


async def test_prompt_with_content_blocks(scenario):
    command, record = scenario([handshake(), *new_session(S), *prompt_turn(S)])
    link = {"type": "resource_link", "uri": "file:///a.py", "name": "a.py"}
    async with Agent(command) as agent, agent.session() as session:
        assert [u async for u in session.stream(["look at", link])] == []
        with pytest.raises(ValueError, match="empty"):
            [u async for u in session.stream([])]
    (prompt,) = sent(record, "session/prompt")
    assert prompt["params"]["prompt"] == [{"text": "look at", "type": "text"}, link]


async def test_breaking_out_cancels_and_the_next_turn_starts_clean(scenario):
    command, record = scenario([handshake(), *new_session(S),
                                *prompt_turn(S, *(text_chunk(S, f"a{i}") for i in range(40)), stop_reason="cancelled"),
                                expect("session/cancel", {"sessionId": S}),
                                *prompt_turn(S, text_chunk(S, "b1"))])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        async for update in session.stream("first"):
            assert update.text == "a0"
            break
        assert await texts(session.stream("second")) == ["b1"]
        assert session.turns == 2 and session.stop_reason == "end_turn" and session.result.num_turns == 2
        await wait_for_messages_async(record, lambda msgs: any(m.get("method") == "session/cancel" for m in msgs))


async def test_a_stream_kept_but_left_does_not_block_the_next_turn(scenario):
    # The same task holds the first stream, suspended after one item, and starts another turn:
    # waiting for the first reader would wait forever, so the first turn is cancelled and drained.
    command, _ = scenario([handshake(), *new_session(S), *prompt_turn(S, text_chunk(S, "a0"), text_chunk(S, "a1")),
                           expect("session/cancel"), *prompt_turn(S, text_chunk(S, "b0"))])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        first = session.stream("first")
        assert (await asyncio.wait_for(first.__anext__(), WAIT)).text == "a0"
        assert await asyncio.wait_for(texts(session.stream("second")), WAIT) == ["b0"]
        with pytest.raises(exceptions.CancelledError, match="while its stream was left"):
            await first.__anext__()  # the first stream has been ended for good
        with pytest.raises(StopAsyncIteration):
            await first.__anext__()
        assert session.turns == 2 and session.stop_reason == "end_turn"


async def test_a_timeout_mid_turn_leaves_the_agent_usable(scenario, tmp_path):
    gate = tmp_path / "go"
    command, _ = scenario([handshake(), *new_session(S), expect("session/prompt"), send(text_chunk(S, "a0")),
                           {"wait_file": str(gate)}, send(text_chunk(S, "a1")), reply({"stopReason": "end_turn"}),
                           expect("session/cancel"), *prompt_turn(S, text_chunk(S, "b0"))])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        seen = []

        async def consume():
            async for update in session.stream("first"):
                seen.append(update.text)

        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(consume(), 0.5)
        assert seen == ["a0"]
        gate.touch()
        assert await asyncio.wait_for(texts(session.stream("second")), WAIT) == ["b0"]


async def test_turns_of_one_agent_take_turns(scenario, tmp_path):
    gate = tmp_path / "go"
    command, _ = scenario([handshake(), *new_session("s1"), *new_session("s2"),
                           expect("session/prompt", {"sessionId": "s1"}), send(text_chunk("s1", "one")),
                           {"wait_file": str(gate)}, reply({"stopReason": "end_turn"}),
                           *prompt_turn("s2", text_chunk("s2", "two"))])  # fmt: skip
    async with Agent(command) as agent:
        first, second = await agent.session(), await agent.session()
        order = []
        started = asyncio.Event()

        async def run(session, prompt):
            async for update in session.stream(prompt, collect_text=True):
                order.append(update.text)
                started.set()

        one = asyncio.ensure_future(run(first, "a"))
        await asyncio.wait_for(started.wait(), WAIT)
        two = asyncio.ensure_future(run(second, "b"))
        gate.touch()
        await asyncio.wait_for(asyncio.gather(one, two), WAIT)
        assert order == ["one", "two"]
        assert (first.result.result, second.result.result) == ("one", "two")


@pytest.mark.parametrize(
    "steps,error,text",
    [
        ([expect("session/prompt"), send(text_chunk(S, "part")), reply_error(-32603, "boom")],
         exceptions.ProtocolError, "protocol error: boom"),
        ([expect("session/prompt"), send(text_chunk(S, "part")), {"exit": 0}],
         exceptions.ConnectionError, "the agent closed the connection during the turn"),
    ],
    ids=["the agent fails the turn", "the agent exits mid-turn"],
)  # fmt: skip
async def test_a_failed_turn_raises_and_is_recorded(scenario, steps, error, text):
    command, _ = scenario([handshake(), *new_session(S), *steps])
    async with Agent(command) as agent, agent.session() as session:
        got = []
        with pytest.raises(error, match=text):
            async for update in session.stream("hi"):
                got.append(update.text)
        assert got == ["part"]
        assert session.result.is_error and session.result.subtype == "error" and session.stop_reason is None
        assert isinstance(session.error, error) and session.turns == 1


async def test_closing_the_agent_ends_a_stream_in_another_task(scenario):
    command, _ = scenario([handshake(), *new_session(S), expect("session/prompt"), send(text_chunk(S, "a0")),
                           {"expect_eof": True}])  # fmt: skip
    agent = await Agent(command).connect()
    session = await agent.session()
    got = asyncio.Event()

    async def consume():
        async for _ in session.stream("hi"):
            got.set()

    task = asyncio.ensure_future(consume())
    await asyncio.wait_for(got.wait(), WAIT)
    await agent.close()
    with pytest.raises(exceptions.ConnectionError, match="closed the connection during the turn"):
        await asyncio.wait_for(task, WAIT)


async def test_updates_of_other_sessions_go_to_their_history(scenario):
    # Sent while another session's turn ran: not a turn of theirs, so never in their next stream.
    command, _ = scenario([handshake(), *new_session("s1"), *new_session("s2"),
                           *prompt_turn("s1", text_chunk("s1", "mine"), text_chunk("s2", "theirs")),
                           *prompt_turn("s2", text_chunk("s2", "later"))])  # fmt: skip
    async with Agent(command) as agent:
        first, second = await agent.session(), await agent.session()
        watched = []
        second.watch(watched.append)
        assert await texts(first.stream("a")) == ["mine"]
        assert [u.text for u in second.history] == ["theirs"] == [u.text for u in watched]
        assert not second.history[0].in_turn or second.history[0].session_id == "s2"
        assert await texts(second.stream("b")) == ["later"]
        assert list(first.history) == []


# While its generator waits between two items, a stream hands out the text and thought chunks
# already queued itself. These tests read with the rest of the turn queued, so that those chunks
# are taken that way.


async def all_queued(agent, count):
    native = agent._require_native()
    await until(lambda: native_module._testing.queued_updates(native) == count, f"{count} updates to be queued")


def seen(update):
    return (repr(update.kind).split(".")[1], update.session_id, update.text)


@pytest.mark.parametrize("collect_text", [False, True])
async def test_queued_chunks_keep_the_turn_and_route_other_sessions(scenario, collect_text):
    mode = {"sessionUpdate": "current_mode_update", "currentModeId": "code"}
    rest = [text_chunk("s1", "a1"), text_chunk("s2", "x1"), text_chunk("s1", "t1", kind="agent_thought_chunk"),
            text_chunk("s2", "x2", kind="agent_thought_chunk"), update("s2", mode), text_chunk("s1", "a2"),
            update("s1", mode), text_chunk("s2", "x3"), text_chunk("s1", "a3")]  # fmt: skip
    command, _ = scenario([handshake(), *new_session("s1"), *new_session("s2"),
                           *prompt_turn("s1", text_chunk("s1", "a0"), *rest),
                           *prompt_turn("s2", text_chunk("s2", "later"))])  # fmt: skip
    async with Agent(command) as agent:
        first, second = await agent.session(), await agent.session()
        stream = first.stream("a", collect_text=collect_text)
        got = [seen(await asyncio.wait_for(stream.__anext__(), WAIT))]
        await all_queued(agent, len(rest) + 1)  # and the turn's end
        got += [seen(u) async for u in stream]
        assert got == [("TextDelta", "s1", "a0"), ("TextDelta", "s1", "a1"), ("ThoughtDelta", "s1", "t1"),
                       ("TextDelta", "s1", "a2"), ("ModeChange", "s1", None), ("TextDelta", "s1", "a3")]  # fmt: skip
        assert first.result.result == ("a0a1a2a3" if collect_text else None) and first.mode == "code"
        assert first.stop_reason == "end_turn" and second.mode == "code"
        assert [seen(u) for u in second.history] == [("TextDelta", "s2", "x1"), ("ThoughtDelta", "s2", "x2"),
                                                     ("ModeChange", "s2", None), ("TextDelta", "s2", "x3")]
        theirs = [seen(u) async for u in second.stream("b")]
        assert theirs == [("TextDelta", "s2", "later")]


@pytest.mark.parametrize(
    "ending,queued,error,text",
    [
        ([reply_error(-32603, "boom")], 4, exceptions.ProtocolError, "protocol error: boom"),
        ([{"exit": 0}], 3, exceptions.ConnectionError, "the agent closed the connection during the turn"),
    ],
    ids=["the agent fails the turn", "the agent exits mid-turn"],
)  # fmt: skip
async def test_queued_chunks_come_before_the_end_of_a_failed_turn(scenario, ending, queued, error, text):
    command, _ = scenario([handshake(), *new_session(S), expect("session/prompt"),
                           *(send(text_chunk(S, f"p{i}")) for i in range(4)), *ending])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        stream = session.stream("hi", collect_text=True)
        got = [(await asyncio.wait_for(stream.__anext__(), WAIT)).text]
        await all_queued(agent, queued)
        with pytest.raises(error, match=text):
            async for update in stream:
                got.append(update.text)
        assert got == ["p0", "p1", "p2", "p3"]
        assert isinstance(session.error, error) and session.result.is_error and session.result.result == "p0p1p2p3"
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()


async def test_a_read_of_the_stream_cancelled_before_it_runs_takes_nothing(scenario):
    command, _ = scenario([handshake(), *new_session(S), *prompt_turn(S, *(text_chunk(S, f"c{i}") for i in range(4)))])
    async with Agent(command) as agent, agent.session() as session:
        stream = session.stream("hi")
        assert (await asyncio.wait_for(stream.__anext__(), WAIT)).text == "c0"
        await all_queued(agent, 4)
        read = asyncio.ensure_future(stream.__anext__())
        read.cancel()
        with pytest.raises(asyncio.CancelledError):
            await read
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0)  # times out before its first step
        assert await all_queued(agent, 4) is None
        assert [u.text async for u in stream] == ["c1", "c2", "c3"]
        assert session.stop_reason == "end_turn"


async def test_a_second_read_while_the_generator_runs_does_not_overtake_it(scenario):
    # The first read is in the generator, held by a PostToolUse hook, with chunks queued behind
    # the tool call: a second read must not hand them out ahead of it.
    command, _ = scenario([handshake(), *new_session(S), *prompt_turn(
        S, tool_call(S, "c1", "Run x", status="completed"), text_chunk(S, "after1"), text_chunk(S, "after2"))])  # fmt: skip
    entered, release = asyncio.Event(), asyncio.Event()

    async def post(context):
        entered.set()
        await release.wait()

    async with Agent(command, hooks={"PostToolUse": post}) as agent, agent.session() as session:
        stream = session.stream("hi")
        first = asyncio.ensure_future(stream.__anext__())
        await asyncio.wait_for(entered.wait(), WAIT)
        await all_queued(agent, 3)
        with pytest.raises(RuntimeError, match="already running"):
            await asyncio.wait_for(stream.__anext__(), WAIT)
        release.set()
        assert (await asyncio.wait_for(first, WAIT)).kind == UpdateKind.ToolUseStart
        assert [u.text async for u in stream] == ["after1", "after2"]


async def test_ask_and_many_agents_at_once():
    agents = [Agent(palisk_sdk.demo_agent_command(0.01), permissions="allow") for _ in range(3)]
    async with agents[0], agents[1], agents[2]:
        answers = await asyncio.wait_for(asyncio.gather(*(a.ask(f"question {i}") for i, a in enumerate(agents))), 30)
    for i, answer in enumerate(answers):
        assert answer.startswith(f"You asked: “question {i}”.") and "you allowed it once" in answer


# ---------------------------------------------------------------- sessions


async def test_session_operations_on_the_wire(scenario, tmp_path):
    server = {"name": "files", "command": "/bin/mcp", "args": [], "env": []}
    command, record = scenario([
        handshake(ALL_SESSION_OPS), *new_session("s1"),
        expect("session/load"), reply({}),
        expect("session/resume"), reply({}),
        expect("session/fork"), reply({"session_id": "s3"}),
        expect("session/list"), reply({"sessions": [{"sessionId": "s1", "cwd": "/w", "title": "T"}, {"bad": 1}]}),
        expect("session/set_mode"), reply({}),
        expect("session/set_config_option"), reply({"configOptions": [{"id": "model", "currentValue": "deep"}]}),
        expect("session/cancel"),
    ])  # fmt: skip
    async with Agent(command, cwd=tmp_path) as agent:
        async with agent.session(mcp_servers=[server], meta={"k": 1}) as session:
            assert session.id == "s1"
            assert (await agent.load_session("old")).id == "old"
            assert (await agent.resume_session("old", cwd="/elsewhere")).id == "old"
            assert (await agent.fork_session("old")).id == "s3"
            listing = await agent.list_sessions(cwd="/w")
            assert [(x.session_id, x.cwd, x.title) for x in listing] == [("s1", "/w", "T")]
            await session.set_mode("code")
            assert session.mode == "code"
            assert await session.set_config_option("model", "deep") == [{"id": "model", "currentValue": "deep"}]
            await session.cancel()
        with pytest.raises(exceptions.SessionError, match="closed"):
            await session.set_mode("ask")
        msgs = await wait_for_messages_async(record, lambda m: any(x.get("method") == "session/cancel" for x in m))
    params = {m["method"]: m.get("params") for m in msgs if m.get("method")}
    assert params["session/new"] == {"cwd": str(tmp_path), "mcpServers": [server], "_meta": {"k": 1}}
    assert params["session/load"] == {"sessionId": "old", "cwd": str(tmp_path), "mcpServers": []}
    assert params["session/resume"]["cwd"] == "/elsewhere"
    assert params["session/set_mode"] == {"sessionId": "s1", "modeId": "code"}
    assert params["session/cancel"] == {"sessionId": "s1"}


async def test_modes_and_options_from_the_session_answer(scenario):
    modes = {"currentModeId": "ask", "availableModes": [{"id": "ask", "name": "Ask"},
                                                        {"id": "code", "name": "Code", "description": "Edits"}]}
    options = [{"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "fast",
                "options": [{"value": "fast", "name": "Fast"}]}]  # fmt: skip
    command, _ = scenario([handshake(), *new_session(S, modes=modes, configOptions=options)])
    async with Agent(command) as agent, agent.session() as session:
        assert session.modes == [palisk_sdk.Mode("ask", "Ask"), palisk_sdk.Mode("code", "Code", "Edits")]
        assert session.mode == "ask" and session.config_options == options


async def test_a_fork_that_names_no_session_fails(scenario):
    command, _ = scenario([handshake(ALL_SESSION_OPS), expect("session/fork"), reply({"unexpected": True})])
    async with Agent(command) as agent:
        with pytest.raises(exceptions.SessionError, match="named no session"):
            await agent.fork_session("old")


# ---------------------------------------------------------------- permissions


OPTIONS = [{"optionId": "yes", "name": "Allow", "kind": "allow_once"},
           {"optionId": "no", "name": "Reject", "kind": "reject_once"}]  # fmt: skip
ALLOWED = {"outcome": "selected", "optionId": "yes"}


async def deny_async(request):
    await asyncio.sleep(0)
    return deny("not today")


async def raise_async(request):
    raise RuntimeError("policy bug")


def is_run(request):
    return request.tool_name.startswith("Run")


POLICIES = [
    ("allow", "allow", True, None),
    ("deny", "deny", False, "denied by policy"),
    ("default", None, False, "denied by policy"),
    ("predicate true", allow_if(is_run), True, None),
    ("predicate false: no opinion", allow_if(lambda r: False), False, "no permission rule allowed it"),
    ("first opinion wins", first_of(allow_if(lambda r: False), deny_if(is_run, "no runs"), "allow"), False, "no runs"),
    ("nested, falls through", first_of(first_of(allow_if(lambda r: False)), allow_all), True, None),
    ("by kind", first_of(allow_if(tool_kind_is("read")), deny_if(tool_kind_is("execute"), "no commands")), False,
     "no commands"),
    # A predicate where a policy goes allows when true and otherwise leaves the request to the next one.
    ("predicate as the policy, false", tool_kind_is("read"), False, "no permission rule allowed it"),
    ("predicate as the policy, true", tool_kind_is("execute"), True, None),
    ("predicate in first_of falls through", first_of(tool_kind_is("read"), "allow"), True, None),
    ("predicates combined", deny_if(~tool_kind_is("read") & is_run, "only reads"), False, "only reads"),
    ("predicates either", first_of(tool_kind_is("read") | tool_kind_is("execute"), "deny"), True, None),
    ("async deny", deny_async, False, "not today"),
    ("bool", lambda r: True, True, None),
    ("raises: fails closed", raise_async, False, "the permission policy failed: RuntimeError: policy bug"),
    ("wrong answer: fails closed", lambda r: "yes", False,
     "the permission policy failed: TypeError: a permission policy answered 'yes'; expected a Decision, a bool or None"),
]  # fmt: skip


@pytest.mark.parametrize("policy,allowed,reason", [p[1:] for p in POLICIES], ids=[p[0] for p in POLICIES])
async def test_policies_decide_on_the_wire(scenario, caplog, policy, allowed, reason):
    request = permission_request(S, {"toolCallId": "c1", "title": "Run ls", "kind": "execute",
                                     "rawInput": {"command": "ls", "n": 1}}, OPTIONS)  # fmt: skip
    command, record = scenario([handshake(), send(request), {"expect_response": {"id": 101}}])
    seen = []
    caplog.set_level(logging.ERROR, logger="palisk_sdk")
    async with Agent(command, permissions=policy, on_permission=lambda r, d: seen.append((r, d))) as agent:
        msgs = await wait_for_messages_async(record, lambda m: any(x.get("id") == 101 for x in m))
        reject_style = agent.reject_denial
    (answer,) = [m["result"]["outcome"] for m in msgs if m.get("id") == 101]
    ((req, decision),) = seen
    assert replace(req, options=(), tool_call={}) == PermissionRequest("Run ls", {"command": "ls", "n": 1},
                                                                       '{"command":"ls","n":1}', "c1", S, "execute")
    assert [(o.option_id, o.kind) for o in req.options] == [("yes", "allow_once"), ("no", "reject_once")]
    assert req.tool_call["toolCallId"] == "c1"
    assert (decision.allowed, decision.reason) == (allowed, reason)
    if allowed:
        assert answer == ALLOWED
    elif reject_style:
        assert answer == {"outcome": "selected", "optionId": "no"}
    else:
        assert answer == {"outcome": "cancelled"}
    failed = reason is not None and reason.startswith("the permission policy failed")
    assert ("permission policy failed for 'Run ls'" in caplog.text) is failed


def test_decisions_and_requests():
    assert allow().reason is None and str(allow()) == "allowed"
    assert deny("x").reason == "x" and str(deny("x")) == "denied (x)"
    assert Decision(False).reason == "denied"
    request = PermissionRequest.from_native("T", "not json", {"tool_kind": "SwitchMode"})
    assert (request.input, request.kind, request.tool_use_id) == ("not json", "switch_mode", None)
    assert PermissionRequest.from_native("T", "", {}).input is None
    reads = tool_kind_is("read", "search")
    assert [reads(PermissionRequest("T", None, "", kind=k)) for k in ("read", "search", "edit", None)] == [
        True, True, False, False]  # fmt: skip


# ---------------------------------------------------------------- the control channel


PEER = """
import json, sys
for line in sys.stdin:
    msg = json.loads(line)
    if msg.get("type") == "control":
        print(json.dumps({"type": "control", "request_id": msg["request_id"], "subtype": msg["subtype"],
                          "data": {"echo": msg["data"]}}), flush=True)
        print("plain text line", flush=True)
        print(json.dumps({"type": "assistant", "n": 1}), flush=True)
    elif msg.get("type") == "control_response":
        print(json.dumps({"type": "got", "data": msg["data"]}), flush=True)
"""


async def test_control_channel_spawned(tmp_path):
    peer = tmp_path / "peer.py"
    peer.write_text(textwrap.dedent(PEER))
    before = set(children())
    async with palisk_sdk.ControlChannel.spawn([sys.executable, str(peer)]) as channel:
        assert await asyncio.wait_for(channel.request("initialize", {"hooks": ["a"]}), WAIT) == {"echo": {"hooks": ["a"]}}
        await channel.respond("r-1", "can_use_tool", {"allow": True})
        messages = channel.messages()
        got = [await asyncio.wait_for(messages.__anext__(), WAIT) for _ in range(3)]
        assert got == ["plain text line", {"type": "assistant", "n": 1}, {"type": "got", "data": {"allow": True}}]
        process = channel.process
        assert process is not None and process.returncode is None
    assert process.returncode == 0 and set(children()) == before


async def test_control_channel_over_given_descriptors():
    agent_in, sdk_out = os.pipe()
    sdk_in, agent_out = os.pipe()
    try:
        async with palisk_sdk.ControlChannel(sdk_out, sdk_in) as channel:
            os.write(agent_out, b'{"type":"note","n":1}\nsecond\n')
            os.close(agent_out)
            agent_out = -1
            assert await asyncio.wait_for(_collect(channel), WAIT) == ['{"type":"note","n":1}', "second"]
            await channel.respond("r-9", "x", [1, 2])
            assert os.read(agent_in, 4096) == b'{"data":[1,2],"request_id":"r-9","subtype":"x","type":"control_response"}\n'
    finally:
        for fd in (agent_in, agent_out):
            if fd >= 0:
                os.close(fd)


async def _collect(channel):
    return [line async for line in channel]
