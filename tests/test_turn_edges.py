"""The edges of a turn, against agents that do not behave: a cancel the agent ignores, updates sent
between turns, the usage of a prompt's result, a handshake given up on.

Each test plays the scripted fake agent (tests/fake_agent.py). Every wait is bounded; the time
bounds are the product's (the cancel grace) plus a generous margin, far below what the agent would
take if the client waited on it.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import sys
import time
from pathlib import Path

import pytest

import palisk_sdk._palisk_sdk as native_module
from agent_scenarios import expect, handshake, new_session, prompt_turn, reply, send, text_chunk, update
from agent_scenarios import methods, wait_for_messages_async, write_scenario
from palisk_sdk import Agent, UpdateKind, exceptions
from waits import until

S = "sess_1"
GRACE = 0.5  # the cancel grace these tests run with (the product's is a second or two)
MARGIN = 4.0  # what the machine may add to a bounded wait, however loaded
STREAM = 30  # chunks the stubborn agent streams after a cancel, one every 0.3 s: 9 s in all
LONG_GRACE = 30.0  # far beyond any limit below: what waited for an ignored cancel's end fails


def test_the_cancel_grace_is_a_second_or_two():
    previous = native_module._testing.set_cancel_grace(1.5)
    try:
        assert 1.0 <= previous <= 2.0
    finally:
        native_module._testing.set_cancel_grace(previous)


@contextlib.contextmanager
def cancel_grace(seconds: float):
    previous = native_module._testing.set_cancel_grace(seconds)
    try:
        yield
    finally:
        native_module._testing.set_cancel_grace(previous)


@pytest.fixture
def short_grace():
    with cancel_grace(GRACE):
        yield


@pytest.fixture
def long_grace():
    with cancel_grace(LONG_GRACE):
        yield


def stubborn_turn(session_id: str) -> list[dict]:
    """A turn that ignores session/cancel: it streams on for 9 s, then ends it as if nothing had happened."""
    steps: list[dict] = [expect("session/prompt", {"sessionId": session_id}), send(text_chunk(session_id, "first"))]
    for i in range(STREAM):
        steps += [{"sleep": 0.3}, send(text_chunk(session_id, f"late{i} "))]
    return [*steps, reply({"stopReason": "end_turn"}), expect("session/cancel")]


async def leave_by_break(session) -> None:
    async for _ in session.stream("go"):
        break
    # At once: not the last turn's end_turn (None while the turn is still ending).
    assert session.stop_reason in (None, "cancelled")
    await until(lambda: session.stop_reason == "cancelled", "the turn to end as cancelled", timeout=GRACE + MARGIN)


async def leave_by_wait_for(session) -> None:
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(session.ask("go"), 1.0)


async def leave_by_timeout(session) -> None:
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(1.0):  # type: ignore[attr-defined]
            async for _ in session.stream("go"):
                pass


LEAVE = {"break": (leave_by_break, 0.0), "wait_for": (leave_by_wait_for, 1.0), "asyncio.timeout": (leave_by_timeout, 1.0)}
if sys.version_info < (3, 11):
    del LEAVE["asyncio.timeout"]


@pytest.mark.parametrize("how", list(LEAVE))
async def test_a_cancel_the_agent_ignores_is_not_waited_for(tmp_path, short_grace, how, caplog):
    leave, limit = LEAVE[how]
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *prompt_turn(S, text_chunk(S, "warm")),
                                           *stubborn_turn(S), *prompt_turn(S, text_chunk(S, "fresh"))])  # fmt: skip
    async with Agent(command) as agent:
        start = time.monotonic()
        async with agent.session() as session:
            assert await session.ask("warm") == "warm" and session.stop_reason == "end_turn"
            await leave(session)
            left = time.monotonic() - start
            # The time limit, then the grace: never the 9 s the agent streams on.
            assert left < limit + GRACE + MARGIN, f"leaving the turn took {left:.1f} s"
            # The next turn works, and shows nothing of the one the agent went on with.
            answer = await asyncio.wait_for(session.ask("again"), STREAM * 0.3 + 10)
            assert answer == "fresh" and session.stop_reason == "end_turn"
            assert list(session.history) == []
            # The dropped updates are counted, and said (each once) by the time the next turn ends.
            late = agent.late_updates
            assert late == native_module._testing.late_updates_dropped(agent.native) > 0
            said = [r.getMessage() for r in caplog.records if "for a turn that had already ended" in r.getMessage()]
            assert said and sum(int(m.split()[3]) for m in said) == late


async def test_closing_the_agent_in_a_stubborn_turn_is_bounded(tmp_path, short_grace):
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *stubborn_turn(S)])
    agent = await Agent(command).connect()
    session = await agent.session()
    stream = session.stream("go")
    await asyncio.wait_for(stream.__anext__(), 10)
    await stream.aclose()  # the turn is cancelled; its end is read in the background
    start = time.monotonic()
    await asyncio.wait_for(agent.close(), GRACE + MARGIN + 5)  # the agent's termination as ever
    assert time.monotonic() - start < GRACE + MARGIN + 5


@pytest.mark.parametrize("how", ["break", "left suspended"])
async def test_closing_a_session_does_not_wait_for_the_end_of_its_left_turn(tmp_path, long_grace, how):
    # The agent ignores the cancel and streams on for 9 s: close() goes on once the cancel is queued.
    command, record = write_scenario(tmp_path, [handshake(), *new_session(S), *stubborn_turn(S)])
    destroyed = []
    async with Agent(command, hooks={"SessionDestroyed": lambda c: destroyed.append(c["session_id"])}) as agent:
        session = await agent.session()
        if how == "break":
            async for _ in session.stream("go"):
                break
        else:
            stream = session.stream("go")
            await stream.__anext__()  # kept, never read again: close() in this task cancels it
        start = time.monotonic()
        await session.close()  # (in this task: a stream it left suspended is its own)
        took = time.monotonic() - start
        assert took < MARGIN, f"close() took {took:.1f} s: it waited for the turn the agent streams on with"
        assert session.closed and destroyed == [S] and session.stop_reason == "cancelled"
        received = await wait_for_messages_async(record, lambda m: "session/cancel" in methods(m), MARGIN,
                                                 "the left turn's session/cancel")  # fmt: skip
        assert methods(received)[-2:] == ["session/prompt", "session/cancel"]
        if how == "left suspended":
            with pytest.raises(exceptions.CancelledError):
                await stream.__anext__()
        start = time.monotonic()
    # The turn's end was still being read in the background; leaving the block ends that too.
    assert time.monotonic() - start < MARGIN + 5


EVERY_OPERATION = {"protocolVersion": 1, "agentCapabilities": {
    "loadSession": True, "auth": {"logout": {}}, "sessionCapabilities": {"list": {}, "close": {}}}}
AFTER_A_LEFT_TURN = {  # an operation: (what calls it, its request, the agent's answer)
    "set_mode": (lambda agent, session: session.set_mode("code"), "session/set_mode", {}),
    "session/new": (lambda agent, session: agent.session(), "session/new", {"sessionId": "sess_2"}),
    "list_sessions": (lambda agent, session: agent.list_sessions(), "session/list", {"sessions": []}),
    "logout": (lambda agent, session: agent.logout(), "logout", {}),
    "close": (lambda agent, session: session.close(), "session/close", {}),
}


@pytest.mark.parametrize("operation", list(AFTER_A_LEFT_TURN))
async def test_an_operation_after_a_left_turn_reaches_the_agent_after_its_cancel(tmp_path, long_grace, operation):
    # The agent ends the turn only once it has the cancel. A request of ours queued ahead of the
    # cancel would keep it from being written (the grace starts only then): each side would wait
    # for the other.
    call, method, answer = AFTER_A_LEFT_TURN[operation]
    command, record = write_scenario(tmp_path, [
        handshake(EVERY_OPERATION), *new_session(S),
        expect("session/prompt"), send(text_chunk(S, "first")), expect("session/cancel"),
        reply({"stopReason": "cancelled"}), expect(method), reply(answer)])  # fmt: skip
    async with Agent(command) as agent:
        session = await agent.session()
        async for _ in session.stream("go"):
            break
        await asyncio.wait_for(call(agent, session), MARGIN)
        received = await wait_for_messages_async(record, lambda m: method in methods(m), MARGIN)
        assert methods(received)[2:] == ["session/prompt", "session/cancel", method]


def history_texts(session) -> list[str | None]:
    return [u.text for u in session.history]


async def test_a_banner_between_turns_is_history_not_the_answer(tmp_path):
    # Updates an agent sends outside any turn: a banner with its answer to session/new, and more
    # between two turns. (The protocol gives updates no turn: what the agent writes after its
    # answer can only be told from the next turn's if it arrives before the next prompt is sent;
    # so the test lets it arrive first.)
    usage = {"sessionUpdate": "usage_update", "used": 10, "size": 100}
    command, _ = write_scenario(tmp_path, [
        handshake(), expect("session/new"), send(text_chunk(S, "Welcome! ")), send(update(S, usage)),
        reply({"sessionId": S}),
        *prompt_turn(S, text_chunk(S, "answer")),
        send(text_chunk(S, "(idle)")),
        *prompt_turn(S, text_chunk(S, "second")),
    ])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        assert history_texts(session) == ["Welcome! ", None]  # there as soon as it is open
        assert session.usage is not None and session.usage.used == 10
        watched = []
        session.watch(watched.append)
        assert await session.ask("q") == "answer"
        # Queued, or taken already by the end of the first turn's reading when it came that soon.
        await until(lambda: native_module._testing.queued_updates(agent.native) == 1
                    or "(idle)" in history_texts(session), "the update between turns")  # fmt: skip
        streamed = [u.text async for u in session.stream("q2") if u.kind == UpdateKind.TextDelta]
        assert streamed == ["second"] and session.result is not None
        assert history_texts(session) == ["Welcome! ", None, "(idle)"]
        assert [u.text for u in watched] == ["(idle)"] and all(not u.in_turn for u in session.history)


@pytest.mark.parametrize("how", ["load", "resume"])
async def test_replayed_history_stays_out_of_the_next_answer(tmp_path, how):
    replay = [send(text_chunk(S, "Echo: hello world!")) for _ in range(3)]
    command, _ = write_scenario(tmp_path, [
        handshake({"protocolVersion": 1, "agentCapabilities": {"loadSession": True,
                                                               "sessionCapabilities": {"resume": {}}}}),
        expect(f"session/{how}"), *replay, reply(None if how == "load" else {}),
        *prompt_turn(S, text_chunk(S, "Echo: hello")),
    ])  # fmt: skip
    async with Agent(command) as agent:
        opener = agent.load_session(S) if how == "load" else agent.resume_session(S)
        async with opener as session:
            assert history_texts(session) == ["Echo: hello world!"] * 3  # there as soon as it is open
            assert await session.ask("hello") == "Echo: hello"
            assert history_texts(session) == ["Echo: hello world!"] * 3


async def test_usage_is_known_as_soon_as_it_is_sent(tmp_path):
    usage = {"sessionUpdate": "usage_update", "used": 56, "size": 1000, "cost": {"amount": 0.25, "currency": "USD"}}
    command, _ = write_scenario(tmp_path, [
        handshake(), *new_session(S),
        expect("session/prompt"), send(text_chunk(S, "hi")), send(update(S, usage)),
        reply({"stopReason": "end_turn", "usage": {"totalTokens": 56, "inputTokens": 40, "outputTokens": 16}}),
        expect("session/prompt"), reply({"stopReason": "end_turn", "usage": {"totalTokens": 9}}),
    ])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        seen = []
        async for u in session.stream("q"):
            if u.kind == UpdateKind.Usage:
                seen.append(session.usage)  # already this update's
        assert [(x.used, x.size, x.cost) for x in seen] == [(56, 1000, 0.25)]
        usage = session.usage
        assert (usage.used, usage.total_tokens, usage.input_tokens, usage.output_tokens) == (56, 56, 40, 16)
        assert session.result.total_cost_usd == 0.25
        await session.ask("again")
        assert (session.usage.used, session.usage.total_tokens, session.usage.input_tokens) == (56, 9, None)


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


async def test_a_handshake_given_up_on_ends_the_agent_and_what_it_started(tmp_path):
    # The agent starts a helper (as agents start their MCP servers), then never answers initialize.
    pids = tmp_path / "pids"
    script = f"sleep 300 & echo $$ $! > {pids}.tmp && mv {pids}.tmp {pids}; wait"
    connecting = asyncio.ensure_future(Agent(["sh", "-c", script], timeout=60).connect())
    await until(pids.exists, "the agent to start its helper")
    agent_pid, helper_pid = map(int, pids.read_text().split())
    connecting.cancel()
    start = time.monotonic()
    with pytest.raises(asyncio.CancelledError):
        await connecting
    assert time.monotonic() - start < MARGIN + 2
    assert not alive(agent_pid), "the agent outlived the cancelled connect()"
    assert not Path(f"/proc/{agent_pid}").exists() or not alive(agent_pid)
    await until(lambda: not alive(helper_pid), "the agent's helper to end", timeout=MARGIN)
    assert os.getpgid(os.getpid()) != agent_pid


async def test_a_turn_ended_by_output_that_is_not_utf8_says_so(tmp_path):
    from palisk_sdk import exceptions

    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), expect("session/prompt"),
                                           send(text_chunk(S, "fine")), {"raw_bytes_hex": "7b22ff227d0a"},
                                           {"expect_eof": True}])  # fmt: skip
    async with Agent(command) as agent, agent.session() as session:
        with pytest.raises(exceptions.ConnectionError) as info:
            async for _ in session.stream("q"):
                pass
        said = info.value.args[0]
        assert said.startswith("connection error: the agent closed the connection during the turn (")
        assert "not valid UTF-8 (byte 0xff at offset 2 of a line of 5 bytes)" in said, said


async def test_lines_that_cannot_be_read_are_counted_and_logged(tmp_path, caplog):
    # Each is answered with a parse error and dropped; none takes a valid neighbour with it.
    def chunk_line(text, extra=""):
        return ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":'
                '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"' + text + '"}' + extra + '}}}')

    hostile = [chunk_line("a", ',"_meta":{"x":1e400}'), chunk_line("b", ',"_meta":' + "[" * 300 + "]" * 300),
               chunk_line("c\\ud800")]
    command, _ = write_scenario(tmp_path, [
        handshake(), *new_session(S), expect("session/prompt"), send(text_chunk(S, "kept ")),
        *({"raw": line} for line in hostile), send(text_chunk(S, "too")), reply({"stopReason": "end_turn"}),
    ])  # fmt: skip
    with caplog.at_level("WARNING", logger="palisk_sdk"):
        async with Agent(command) as agent, agent.session() as session:
            assert await session.ask("q") == "kept too"
            assert agent.dropped_lines == 3
    (record,) = [r for r in caplog.records if "could not be read" in r.getMessage()]
    assert "3 line(s)" in record.getMessage() and "not JSON" in record.getMessage()


@pytest.mark.asyncio
async def test_an_agent_that_answers_and_exits_at_once_loses_no_answer(tmp_path: Path):
    # The agent's answer and the end of its output arrive together: the end stops the channel
    # while the turn's answer may not have been taken yet. The answer, read before the end, must
    # still end the turn ("done", end_turn), never "closed the connection during the turn". The
    # race is narrow, so it is run many times; before the answer was kept, a loaded machine lost
    # about one in fifty.
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *prompt_turn(S, text_chunk(S, "done")),
                                           {"exit": 0}])  # fmt: skip
    for _ in range(60):
        async with Agent(command) as agent:
            session = await agent.session()
            assert await session.ask("q") == "done"
            assert session.stop_reason == "end_turn"
