"""Hostile agents: a fault matrix run against NativeClient.

Each row is an agent that misbehaves once (the first run of its scenario) and the calls that
are waiting when it does. For every row: each pending call ends with its documented outcome
within a deadline, the client can reconnect (the second run of the scenario is a sane agent),
and once disconnected no channel, child process or descriptor is left.
"""

import asyncio
import json
import os

import pytest

import palisk_sdk._palisk_sdk as m
from agent_scenarios import expect, handshake, new_session, reply, send, text_chunk, write_scenario
from palisk_sdk import exceptions

from conftest import ASAN_SKIPS_MEMORY, MEMORY_MARGIN, MIB, children
from waits import until

WAIT = 20.0  # bound on every wait (the sanitizer builds are slow)
S = "s"
DROPPED = ("connection error: session reply dropped",)
PROMPT_DROPPED = ("connection error: prompt reply dropped",)


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


async def file_appears(path, timeout: float = WAIT):
    await until(path.exists, f"{path.name} to appear", timeout)


@pytest.fixture
async def baseline():
    """Descriptors and channels before the test (the runtime's own are made first: each of its
    workers makes its reactor's descriptors at its first timer, and work from here goes to the
    workers in turn)."""
    for _ in range(2 * (os.cpu_count() or 1)):
        await m._testing.sleep(0.001)
    return open_fds(), m._testing.live_channels()


async def run_row(tmp_path, baseline, fault, act, **config):
    """Runs `act(client, tmp_path)` against an agent whose first run is `fault`, then checks that
    the client reconnects to a sane agent and that nothing is left behind."""
    steps = [{"first_run": {"marker": str(tmp_path / "faulted"), "steps": fault}}, handshake(), *new_session("again")]
    command, _ = write_scenario(tmp_path, steps)
    client = m.NativeClient(m.ClientConfig(command, **config))
    try:
        await asyncio.wait_for(act(client, tmp_path), WAIT)
    finally:
        await asyncio.wait_for(client.disconnect(), WAIT)
    await asyncio.wait_for(client.connect(), WAIT)
    assert await asyncio.wait_for(client.new_session(), WAIT) == "again"
    await asyncio.wait_for(client.disconnect(), WAIT)
    del client
    fds, channels = baseline
    await until(lambda: m._testing.live_channels() == channels, "every channel to end")
    await until(lambda: open_fds() <= fds, f"descriptors back to {fds} (now {open_fds()})")


def kill_self():
    return {"kill_self": True}


# ---------------------------------------------------------------- the agent dies


async def connect_fails(client, _):
    with pytest.raises(exceptions.ConnectionError) as info:
        await client.connect()
    assert info.value.args[0].startswith("connection error: the agent exited before the handshake: ")


async def stream_ends_then_commands_fail(client, _):
    await client.connect()
    assert await client.recv_update() is None  # the stream closes when the agent is gone
    with pytest.raises(exceptions.ConnectionError) as info:
        await client.new_session()
    assert info.value.args == ("connection error: background task closed",)


async def session_call_fails(client, _):
    await client.connect()
    with pytest.raises(exceptions.ConnectionError) as info:
        await client.new_session()
    assert info.value.args == DROPPED


async def prompt_fails(client, _):
    await client.connect()
    with pytest.raises(exceptions.ConnectionError) as info:
        await client.prompt("go", session_id=S)
    assert info.value.args == PROMPT_DROPPED


async def prompt_fails_while_permission_waits(client, tmp_path):
    entered, release = tmp_path / "entered", asyncio.Event()
    calls = []

    async def callback(tool_name, tool_input, context):
        calls.append(tool_name)
        entered.touch()
        await release.wait()

    client.set_permission_callback(callback)
    try:
        await prompt_fails(client, tmp_path)
    finally:
        release.set()
    assert calls == ["Run"]


PERMISSION = {"jsonrpc": "2.0", "id": 9, "method": "session/request_permission",
              "params": {"sessionId": S, "toolCall": {"toolCallId": "c", "title": "Run"},
                         "options": [{"optionId": "a", "name": "Allow", "kind": "allow_once"}]}}  # fmt: skip

DEATHS = {
    "before initialize": ([kill_self()], connect_fails),
    "during initialize": ([expect("initialize"), kill_self()], connect_fails),
    "after initialize": ([handshake(), kill_self()], stream_ends_then_commands_fail),
    "while a session call waits": ([handshake(), expect("session/new"), kill_self()], session_call_fails),
    "mid-prompt with updates in flight": (
        [handshake(), expect("session/prompt"), {"flood": {"message": text_chunk(S, "x"), "count": 2000}},
         kill_self()], prompt_fails),
    "while a permission request waits": (
        [handshake(), expect("session/prompt"), send(PERMISSION), {"wait_file": "{entered}"}, kill_self()],
        prompt_fails_while_permission_waits),
}  # fmt: skip


@pytest.mark.parametrize("step", list(DEATHS))
async def test_agent_killed(tmp_path, baseline, step):
    fault, act = DEATHS[step]
    fault = json.loads(json.dumps(fault).replace("{entered}", str(tmp_path / "entered")))
    await run_row(tmp_path, baseline, fault, act)


# ---------------------------------------------------------------- the agent hangs on


async def test_agent_closes_stdout_but_keeps_running(tmp_path, baseline):
    before = set(children())

    async def act(client, _):
        await client.connect()
        (pid,) = set(children()) - before
        with pytest.raises(exceptions.ConnectionError) as info:
            await client.new_session()
        assert info.value.args == DROPPED
        assert await client.recv_update() is None
        assert pid in children(), "the agent still runs: the client has not let go of it"

    fault = [{"linger": True}, handshake(), expect("session/new"), {"close_stdout": True}]
    await run_row(tmp_path, baseline, fault, act)


async def blocked_writer(client, tmp_path):
    await client.connect()
    await file_appears(tmp_path / "deaf")
    prompt = asyncio.ensure_future(client.prompt("x" * (8 << 20), session_id=S))
    # The prompt is queued before anything else happens: its collection then holds the update
    # slot (which reads as -1). Started only by the task's first step, it could otherwise come
    # after disconnect() and find the task closed.
    await until(lambda: m._testing.queued_updates(client) == -1, "the prompt to be queued")
    # Commands still queue at once, and disconnect() ends the agent however full its pipe is.
    assert await asyncio.wait_for(client.cancel_session(S), WAIT) is None
    assert not prompt.done()
    await asyncio.wait_for(client.disconnect(), WAIT)
    with pytest.raises(exceptions.ConnectionError) as info:
        await asyncio.wait_for(prompt, WAIT)
    assert info.value.args == PROMPT_DROPPED


async def test_agent_stops_reading_during_a_large_prompt(tmp_path, baseline):
    fault = [{"linger": True}, handshake(), {"stop_reading": True}, {"touch": str(tmp_path / "deaf")}]
    await run_row(tmp_path, baseline, fault, blocked_writer)


# ---------------------------------------------------------------- the agent writes garbage


def session_answered(*updates):
    """act: new_session() is answered after the lines, which arrive as `updates` (fields)."""

    async def act(client, _):
        await client.connect()
        assert await client.new_session() == S
        for want in updates:
            u = await client.recv_update()
            got = {"kind": repr(u.kind).split(".")[1]}
            got.update({k: getattr(u, k) for k in ("text", "rate_limit_json") if getattr(u, k) is not None})
            assert got == want

    return act


def line(text):
    return {"raw": text}


def flood(message, count):
    return {"flood": {"message": message, "count": count}}


DEEP = '{"jsonrpc":"2.0","method":"_deep","params":' + "[" * 100_000 + "]" * 100_000 + "}"
BIG_INT = "123456789012345678901234567890"
USAGE_BEYOND_U64 = json.dumps(
    {"jsonrpc": "2.0", "method": "session/update",
     "params": {"sessionId": S, "update": {"sessionUpdate": "usage_update", "used": 2**64, "size": 1}}})  # fmt: skip

GARBAGE = {
    "invalid UTF-8": ([{"raw_bytes_hex": "7b22ff227d0a"}], session_call_fails),
    "deep nesting": ([line(DEEP)], session_answered()),
    "a number beyond double range": ([line('{"jsonrpc":"2.0","method":"_n","params":{"v":1e400}}')],
                                     session_answered()),
    # Generic JSON holds integers of up to 64 bits; a longer one is read as the nearest double.
    "a huge integer": ([line('{"jsonrpc":"2.0","method":"_n","params":{"v":' + BIG_INT + "}}")],
                       session_answered({"kind": "RateLimit",
                                         "rate_limit_json": '{"method":"n","params":{"v":1.2345678901234568e+29}}'})),
    "usage counts beyond 64 bits": ([line(USAGE_BEYOND_U64)], session_call_fails),
    "duplicate keys": ([line('{"jsonrpc":"2.0","method":"_d","params":{"a":1},"params":{"b":2}}'),
                        line('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":'
                             '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"first",'
                             '"text":"second"}}}}')],
                       session_answered({"kind": "RateLimit", "rate_limit_json": '{"method":"d","params":{"b":2}}'},
                                        {"kind": "TextDelta", "text": "second"})),
    "escaped keys": ([line('{"jsonrpc":"2.0","\\u006dethod":"_e","p\\u0061rams":{"k":"\\u00e9"}}')],
                     session_answered({"kind": "RateLimit", "rate_limit_json": '{"method":"e","params":{"k":"é"}}'})),
    "responses with unknown ids": ([flood({"jsonrpc": "2.0", "id": "nobody", "result": {}}, 5000),
                                    flood({"jsonrpc": "2.0", "id": 7, "error": {"code": 1, "message": "x"}}, 5000),
                                    flood({"jsonrpc": "2.0", "id": None, "result": 1}, 5000)],
                                   session_answered()),
}  # fmt: skip


@pytest.mark.parametrize("what", list(GARBAGE))
async def test_agent_writes(tmp_path, baseline, what):
    lines, act = GARBAGE[what]
    fault = [handshake(), expect("session/new"), *lines, reply({"sessionId": S}), {"expect_eof": True}]
    await run_row(tmp_path, baseline, fault, act)


async def flood_read(client, _):
    await client.connect()
    pending = asyncio.ensure_future(client.new_session())
    for i in range(20_000):
        u = await client.recv_update()
        assert u.text == "x", f"update {i}"
    assert await pending == S


async def test_agent_floods_notifications(tmp_path, baseline):
    fault = [handshake(), expect("session/new"), {"flood": {"message": text_chunk(S, "x"), "count": 20_000}},
             reply({"sessionId": S})]  # fmt: skip
    await run_row(tmp_path, baseline, fault, flood_read)


# ---------------------------------------------------------------- memory

async def test_the_channel_goes_on_after_a_100_mib_line(tmp_path, baseline):
    big = {"big_line": {"prefix": '{"jsonrpc":"2.0","method":"_big","params":{"v":"', "fill": "x", "count": 100 * MIB,
                        "suffix": '"}}'}}  # fmt: skip
    fault = [handshake(), expect("session/new"), big, reply({"sessionId": S}), {"expect_eof": True}]

    async def act(client, _):
        await client.connect()
        assert await client.new_session() == S
        # Refused as a line that does not parse, and counted as dropped like one.
        count, why = client._dropped_lines()
        assert (count, why) == (1, "longer than 33550336 bytes")

    await run_row(tmp_path, baseline, fault, act)


@ASAN_SKIPS_MEMORY
async def test_a_100_mib_line_keeps_memory_bounded(tmp_path, baseline, peak_memory):
    big = {"big_line": {"prefix": '{"jsonrpc":"2.0","method":"_big","params":{"v":"', "fill": "x", "count": 100 * MIB,
                        "suffix": '"}}'}}  # fmt: skip
    fault = [handshake(), expect("session/new"), big, reply({"sessionId": S}), {"expect_eof": True}]

    async def act(client, _):
        await client.connect()
        assert await client.new_session() == S  # the line is refused (a parse error), the channel goes on
        assert peak_memory() < MEMORY_MARGIN, f"peak grew by {peak_memory() / MIB:.0f} MiB"

    await run_row(tmp_path, baseline, fault, act)


def blocked_in_write(pid: int) -> bool:
    """Whether the process sleeps in the kernel in write() (on x86-64, system call 1): its pipe is full."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/syscall") as f:
            syscall = f.read().split()[0]
    except OSError:
        return False
    return state == "S" and syscall == "1"


@ASAN_SKIPS_MEMORY
async def test_a_flood_nobody_reads_keeps_memory_bounded(tmp_path, baseline, peak_memory):
    # 200 000 updates of ~300 bytes that nobody reads: the agent either finishes writing them or
    # blocks on a full pipe, and either way the client must not have buffered them all.
    fault = [handshake(), {"flood": {"message": text_chunk(S, "x" * 200), "count": 200_000}},
             {"touch": str(tmp_path / "flooded")}]  # fmt: skip
    before = set(children())

    async def act(client, tmp_path):
        await client.connect()
        (pid,) = set(children()) - before
        await until(lambda: (tmp_path / "flooded").exists() or blocked_in_write(pid), "the flood to end or stall", 60)
        assert peak_memory() < MEMORY_MARGIN, f"peak grew by {peak_memory() / MIB:.0f} MiB"

    await run_row(tmp_path, baseline, fault, act)
