"""What becomes of the agents a client lets go of, the runtime across fork(), and time limits
too large for the clock.

The agents here are the scripted fake agent, told to linger after its stdin closes (an agent
that exits on EOF would hide a leak) and to record the SIGTERM it gets.
"""

import asyncio
import gc
import multiprocessing
import os
import select
import signal
import sys
import time
from pathlib import Path

import pytest

import palisk_sdk._palisk_sdk as m
from agent_scenarios import expect, handshake, new_session, reply, reply_error, wait_for_messages_async
from palisk_sdk import exceptions

from conftest import children, under_address_sanitizer
from waits import until

WAIT = 10.0


async def gone(pid: int, what: str) -> None:
    """Waits (bounded) until the child has exited and been reaped."""
    await until(lambda: pid not in children(), what, WAIT)


def new_children(before: set[int]) -> list[int]:
    return sorted(set(children()) - before)


# How the agent behaves once its stdin closes: (steps put first, whether it is sent SIGTERM).
BEHAVIOURS = {
    "exits on EOF": (lambda rec: [{"on_sigterm": {"record": rec, "exit": True}}], False),
    "ignores EOF": (lambda rec: [{"linger": True}, {"on_sigterm": {"record": rec, "exit": True}}], True),
    "ignores EOF and SIGTERM": (lambda rec: [{"linger": True}, {"on_sigterm": {"record": rec, "exit": False}}], True),
}


async def let_go_by_failed_handshake(agent, first, tmp_path):
    client, record = agent(first + [expect("initialize"), {"wait_file": str(tmp_path / "gate")}, reply_error(-32000, "refused")])
    before = set(children())
    task = asyncio.ensure_future(client.connect())
    await wait_for_messages_async(record, lambda msgs: any(x.get("method") == "initialize" for x in msgs))
    pids = new_children(before)
    (tmp_path / "gate").touch()
    with pytest.raises(exceptions.ProtocolError):
        await task
    return pids, client


async def let_go_by_cancelled_handshake(agent, first, tmp_path):
    client, record = agent(first + [expect("initialize")])
    before = set(children())
    task = asyncio.ensure_future(client.connect())
    await wait_for_messages_async(record, lambda msgs: any(x.get("method") == "initialize" for x in msgs))
    pids = new_children(before)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    return pids, client


async def let_go_by_reconnect(agent, first, tmp_path):
    client, _ = agent(first + [handshake()])
    before = set(children())
    await client.connect()
    pids = new_children(before)
    await client.connect()  # a second agent from the same scenario replaces the first
    return pids, client


async def let_go_by_dropping_the_client(agent, first, tmp_path):
    client, _ = agent(first + [handshake(), *new_session("s")])
    before = set(children())
    await client.connect()
    assert await client.new_session() == "s"
    pids = new_children(before)
    del client
    gc.collect()
    return pids, None


LET_GO = {
    "failed handshake": let_go_by_failed_handshake,
    "cancelled handshake": let_go_by_cancelled_handshake,
    "reconnect": let_go_by_reconnect,
    "client dropped": let_go_by_dropping_the_client,
}


@pytest.mark.parametrize("behaviour", list(BEHAVIOURS))
@pytest.mark.parametrize("how", list(LET_GO))
async def test_agents_let_go_of_are_ended(agent, tmp_path, how, behaviour):
    steps, signalled = BEHAVIOURS[behaviour]
    signals = tmp_path / "signals"
    # An agent that exits on EOF must never be signalled: give it the real grace period, so that
    # a slow exit on a loaded machine cannot be mistaken for a signal it should not have had.
    previous = m._testing.set_agent_grace(*((0.2, 0.3) if signalled else (3.0, 2.0)))
    try:
        pids, client = await LET_GO[how](agent, steps(str(signals)), tmp_path)
        assert len(pids) == 1
        await gone(pids[0], f"the agent {pids[0]} to end after the client let go of it")
        assert (signals.read_text() if signals.exists() else "") == ("TERM\n" if signalled else "")
        if client is not None:
            await client.disconnect()
    finally:
        m._testing.set_agent_grace(*previous)


async def test_the_grace_period_is_a_few_seconds(agent, tmp_path):
    signals = tmp_path / "signals"
    client, _ = agent([{"linger": True}, {"on_sigterm": {"record": str(signals), "exit": True}}, handshake()])
    before = set(children())
    await client.connect()
    (pid,) = new_children(before)
    let_go = time.monotonic()
    del client
    gc.collect()
    await gone(pid, f"the agent {pid} to end")
    waited = time.monotonic() - let_go
    assert signals.read_text() == "TERM\n"
    assert 2.0 <= waited < 8.0, f"SIGTERM came {waited:.2f} s after the agent was let go of"


async def test_disconnect_still_kills_at_once(agent, tmp_path, short_grace):
    signals = tmp_path / "signals"
    client, _ = agent([{"linger": True}, {"on_sigterm": {"record": str(signals), "exit": False}}, handshake()])
    before = set(children())
    await client.connect()
    (pid,) = new_children(before)
    await asyncio.wait_for(client.disconnect(), WAIT)
    assert pid not in children(), "disconnect() returns once the agent is killed and reaped"
    assert not signals.exists(), "disconnect() kills outright, without SIGTERM first"


# ---------------------------------------------------------------- huge time limits

HUGE = [9_223_372_037, 10**10, 2**63, 2**64 - 1]


@pytest.mark.parametrize("timeout_secs", HUGE)
async def test_huge_handshake_timeout_means_no_bound(agent, timeout_secs):
    client, _ = agent([expect("initialize"), {"sleep": 0.2}, reply({"protocolVersion": 1})], timeout_secs=timeout_secs)
    caps = await asyncio.wait_for(client.connect(), WAIT)
    assert caps.tools is True
    await client.disconnect()


@pytest.mark.parametrize("seconds", [9.3e9, 1e12, 1e300, float("inf")])
async def test_huge_control_request_timeout_means_no_bound(seconds):
    proto = m.NativeControlProtocol()
    agent_in, sdk_in = os.pipe()
    sdk_out, agent_out = os.pipe()
    previous = m._testing.set_control_request_timeout(seconds)
    try:
        await proto.start(sdk_in, sdk_out)
        task = asyncio.ensure_future(proto.send_control_request("x", "{}"))
        line = await asyncio.wait_for(asyncio.to_thread(os.read, agent_in, 65536), WAIT)
        assert b'"request_id":"sdk_1"' in line
        assert not task.done()
        os.write(agent_out, b'{"type":"control","request_id":"sdk_1","subtype":"x","data":7}\n')
        assert await asyncio.wait_for(task, WAIT) == "7"
    finally:
        m._testing.set_control_request_timeout(previous)
        await proto.stop()
        os.close(agent_in)
        os.close(agent_out)


# ---------------------------------------------------------------- fork()


async def use_the_module(command: list[str], inherited) -> None:
    """Every kind of native work, from a process that may have been forked."""
    assert await asyncio.wait_for(m._testing.echo("x"), WAIT) == "x"
    await asyncio.wait_for(m._testing.sleep(0.01), WAIT)
    client = m.NativeClient(m.ClientConfig(command))
    await asyncio.wait_for(client.connect(), WAIT)
    assert await asyncio.wait_for(client.new_session(), WAIT) == "s"
    await asyncio.wait_for(client.disconnect(), WAIT)
    for proto in (m.NativeControlProtocol(), inherited):
        agent_in, sdk_in = os.pipe()
        sdk_out, agent_out = os.pipe()
        await asyncio.wait_for(proto.start(sdk_in, sdk_out), WAIT)
        os.write(agent_out, b"hello\n")
        assert await asyncio.wait_for(proto.recv_message(), WAIT) == "hello"
        await asyncio.wait_for(proto.stop(), WAIT)
        os.close(agent_in)
        os.close(agent_out)


def child_main(command: list[str], inherited, inherited_loops=()) -> None:
    try:
        for loop in inherited_loops:
            loop.close()  # never run here: they are the parent's
        asyncio.run(use_the_module(command, inherited))
    except BaseException as exc:  # noqa: BLE001 - reported through the exit code and stderr
        sys.stderr.write(f"child failed: {exc!r}\n")
        sys.stderr.flush()
        os._exit(1)
    os._exit(0)


def wait_exits(pids: list[int], timeout: float = 30.0) -> list[int | None]:
    """Each child's exit code, None for one that did not end in time; those are killed, so
    that no child outlives the test. Waits on each child's pidfd, which becomes readable as the
    child ends."""
    deadline = time.monotonic() + timeout
    fds = {os.pidfd_open(pid): pid for pid in pids}
    try:
        pending = set(fds)
        while pending and (left := deadline - time.monotonic()) > 0:
            ended, _, _ = select.select(list(pending), [], [], left)
            pending.difference_update(ended)
    finally:
        for fd in fds:
            os.close(fd)
    codes: list[int | None] = []
    for pid in pids:
        done, status = os.waitpid(pid, os.WNOHANG)
        if not done:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            codes.append(None)
        else:
            codes.append(os.waitstatus_to_exitcode(status))
    return codes


def wait_exit(pid: int, timeout: float = 30.0) -> int:
    """The child's exit code; kills it and fails when it does not end in time."""
    [code] = wait_exits([pid], timeout)
    if code is None:
        pytest.fail("the forked child hung: it did not exit in time")
    return code


def fork_scenario(tmp_path: Path):
    from agent_scenarios import write_scenario

    command, _ = write_scenario(tmp_path, [handshake(), *new_session("s")])
    return command


def busy_parent(command):
    """Uses the module in this process first, so that its runtime threads exist at the fork."""
    inherited = m.NativeControlProtocol()

    async def warm():
        await use_the_module(command, m.NativeControlProtocol())
        assert await inherited.is_running() is False

    asyncio.run(warm())
    return inherited


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_os_fork_child_gets_a_working_runtime(tmp_path):
    command = fork_scenario(tmp_path)
    inherited = busy_parent(command)
    pid = os.fork()
    if pid == 0:
        child_main(command, inherited)
    assert wait_exit(pid) == 0
    asyncio.run(use_the_module(command, inherited))  # the parent is unaffected


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_multiprocessing_fork_child_gets_a_working_runtime(tmp_path):
    command = fork_scenario(tmp_path)
    inherited = busy_parent(command)
    ctx = multiprocessing.get_context("fork")
    proc = ctx.Process(target=child_main, args=(command, inherited))
    proc.start()
    proc.join(30)
    if proc.is_alive():
        proc.kill()
        proc.join()
        pytest.fail("the forked child hung: its first awaitable never completed")
    assert proc.exitcode == 0


# A runtime thread takes a loop queue's lock for every completion it posts. A child forked while
# one held it has no such thread: it must never wait for that lock, neither when it lets go of the
# loops it inherited nor when it uses the module on loops of its own.


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_fork_while_a_loop_queue_is_locked(tmp_path):
    command = fork_scenario(tmp_path)
    loop = asyncio.new_event_loop()

    async def echo(value):
        return await asyncio.wait_for(m._testing.echo(value), WAIT)

    try:

        async def lock_the_queue():
            assert await echo(1) == 1  # the loop's queue exists
            m._testing.hold_queue_lock()
            await until(m._testing.queue_lock_held, "a pool thread to hold the loop queue's lock")

        loop.run_until_complete(lock_the_queue())
        pid = os.fork()
        if pid == 0:
            child_main(command, m.NativeControlProtocol(), [loop])
        try:
            code = wait_exit(pid)
        finally:
            m._testing.release_queue_lock()
        assert code == 0
        assert loop.run_until_complete(echo(2)) == 2  # the parent's queue is unaffected
    finally:
        m._testing.release_queue_lock()
        loop.close()


# The runtime's threads allocate while the process forks. glibc's malloc is ready for that; the
# allocator of GCC 12's AddressSanitizer is not: a child can block for ever on a lock that a
# thread of the parent held at the fork.
@pytest.mark.skipif(under_address_sanitizer(), reason="the sanitizer's allocator is not fork-safe")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_fork_while_completions_are_posted(tmp_path):
    command = fork_scenario(tmp_path)
    loops = [asyncio.new_event_loop() for _ in range(4)]
    n = 2000
    try:

        async def flood():
            # Native timers due over the next half second, completed by the runtime's threads
            # while the loop does not run: each completion is posted to the loop's queue.
            return [asyncio.ensure_future(m._testing.echo_after(i, 0.5 * i / n)) for i in range(n)]

        pending = [loop.run_until_complete(flood()) for loop in loops]
        pids = []
        for _ in range(8):
            pid = os.fork()
            if pid == 0:
                child_main(command, m.NativeControlProtocol(), loops)
            pids.append(pid)
        assert wait_exits(pids) == [0] * len(pids), "each child's exit code (None: it hung)"
        for loop, futures in zip(loops, pending):
            done = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), WAIT))
            assert done == list(range(n))
    finally:
        for loop in loops:
            loop.close()
