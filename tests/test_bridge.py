"""The asyncio bridge: runtime threads never wait for the GIL, completions reach the loop of
their own call through its job queue (one wake for many), Python callbacks run on the loop's
thread, the lazy awaitable, and loops that close or go away."""

import asyncio
import collections.abc
import gc
import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

import palisk_sdk._palisk_sdk as m
from palisk_sdk import exceptions
from agent_scenarios import (
    PERMISSION_OPTIONS,
    handshake,
    new_session,
    permission_request,
    send,
    wait_for_messages_async,
    write_scenario,
)

S = "sess_1"


async def wait_for_file(path: Path, timeout: float = 10.0, what: str = "the file") -> str:
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{what} did not appear within {timeout:g} s"
        await asyncio.sleep(0.01)
    return path.read_text()


# ---------------------------------------------------------------- the GIL


HOLD = 2.0
UNKNOWN = {"jsonrpc": "2.0", "id": "probe", "method": "palisk/no_such_method", "params": {}}


async def test_native_replies_go_out_while_the_loop_thread_holds_the_gil(agent, tmp_path):
    # Each agent waits until the loop's thread is inside one long C call that holds the GIL, then
    # sends a request nobody handles; the method-not-found reply is purely native work. Many
    # completions (more than there are cores) fall due at the same moment: if finishing them
    # took the GIL, every runtime thread would sit waiting for it and the replies would only go
    # out after the call returned.
    marker = tmp_path / "gil-held"
    probes = []
    for i in range(2):
        stamp = tmp_path / f"replied-{i}"
        client, _ = agent([
            handshake(), {"wait_file": str(marker)}, send(UNKNOWN),
            {"expect_response": {"id": "probe", "error": {"code": -32601}}}, {"stamp": str(stamp)},
        ])  # fmt: skip
        await client.connect()
        probes.append((client, stamp))
    due = 4 * (os.cpu_count() or 2)
    pending = [m._testing.sleep(0.001) for _ in range(due)] + [m._testing.echo(i) for i in range(due)]
    start, end = m._testing.hold_gil(HOLD, str(marker))
    assert await asyncio.wait_for(asyncio.gather(*pending), 10) == [None] * due + list(range(due))
    replies = [float(await wait_for_file(stamp, what="the agent's record of the reply")) for _, stamp in probes]
    for client, _ in probes:
        await client.disconnect()
    assert all(start < t < end for t in replies), (
        f"replies came {[round(t - start, 3) for t in replies]} s after the loop thread took the GIL "
        f"for {end - start:.3f} s"
    )


# ---------------------------------------------------------------- the permission callback


class Allow:
    reason = None


@pytest.mark.parametrize("returns", ["coroutine", "future"])
async def test_permission_callback_is_called_on_the_loop_connect_was_awaited_on(agent, returns):
    calls = []

    def callback(tool_name, tool_input, context):  # plain function returning an awaitable
        loop = asyncio.get_running_loop()  # raises on any thread that runs no loop
        calls.append((threading.get_ident(), loop, tool_name))
        if returns == "future":
            fut = loop.create_future()
            fut.set_result(Allow())
            return fut

        async def answer():
            return Allow()

        return answer()

    request = permission_request(S, {"toolCallId": "c1", "title": "Run ls"})
    client, record = agent([handshake(), send(request), {"expect_response": {"id": 101}}])
    client.set_permission_callback(callback)
    await client.connect()
    msgs = await wait_for_messages_async(record, lambda msgs: any(x.get("id") == 101 for x in msgs))
    await client.disconnect()
    assert calls == [(threading.get_ident(), asyncio.get_running_loop(), "Run ls")]
    assert [x["result"]["outcome"] for x in msgs if x.get("id") == 101] == [
        {"optionId": PERMISSION_OPTIONS[0]["optionId"], "outcome": "selected"}
    ]


# ---------------------------------------------------------------- the job queue


async def test_one_wake_for_a_burst_of_completions():
    n = 500
    before = m._testing.loop_stats()
    futures = [m._testing.echo(i) for i in range(n)]
    # The loop's thread stays busy here until every completion is queued, so none is drained yet.
    assert m._testing.wait_pending(n, 10), f"only {m._testing.loop_stats()['pending']} of {n} completions arrived"
    burst = m._testing.loop_stats()
    assert await asyncio.gather(*futures) == list(range(n))
    after = m._testing.loop_stats()
    assert burst["posted"] - before["posted"] == n
    assert burst["wakes"] - before["wakes"] == 1, "only the first job of a batch wakes the loop"
    assert after["run"] - before["run"] == n and after["pending"] == 0
    # Completions that arrive while the loop runs share wakes too: far fewer than one each.
    n = 2000
    before = m._testing.loop_stats()
    assert await asyncio.gather(*(m._testing.echo(i) for i in range(n))) == list(range(n))
    after = m._testing.loop_stats()
    assert after["run"] - before["run"] == n
    assert after["wakes"] - before["wakes"] < n // 2


def test_loops_in_two_threads_each_get_their_own_completions():
    results = {}
    both_running = threading.Barrier(2)

    def run(name):
        async def main():
            loop = asyncio.get_running_loop()
            both_running.wait(10)  # the two loops run at the same time
            futures = [m._testing.echo((name, i)) for i in range(300)]
            assert all(f.get_loop() is loop for f in futures)
            got = await asyncio.gather(*futures, *(m._testing.sleep(0.001) for _ in range(20)))
            stats = m._testing.loop_stats()
            return threading.get_ident(), got[:300], stats["run"]

        results[name] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(name,)) for name in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
        assert not t.is_alive()
    assert set(results) == {"a", "b"}
    for name, (ident, got, run_count) in results.items():
        assert got == [(name, i) for i in range(300)]
        assert run_count == 320, "each loop ran exactly the completions of its own calls"
    assert results["a"][0] != results["b"][0]


def test_closed_and_collected_loops_release_their_queue():
    def fds():
        return len(os.listdir("/proc/self/fd"))

    async def use():
        return await m._testing.echo(1)

    def once(close):
        loop = asyncio.new_event_loop()
        try:
            assert loop.run_until_complete(use()) == 1
        finally:
            if close:
                loop.close()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # the loops left open on purpose
        once(True)  # the first use starts the runtime, which keeps descriptors of its own
        gc.collect()
        before = fds()
        for i in range(20):
            once(close=i % 2 == 0)
        gc.collect()  # a loop left open is closed when it is collected
    assert fds() == before


TWO_RUNS = textwrap.dedent(
    """
    import asyncio, gc, json, sys, time
    import palisk_sdk._palisk_sdk as m
    from agent_scenarios import read_lines

    record = sys.argv[2]
    client = m.NativeClient(m.ClientConfig(json.loads(sys.argv[1])))
    probe = object()
    base = sys.getrefcount(probe)
    left, calls = [], []

    async def allow(*args):
        calls.append(args)

    client.set_permission_callback(allow)

    async def first():
        await client.connect()
        sid = await client.new_session()
        # Native work that finishes after this loop has closed; its futures stay referenced.
        left.append(m._testing.echo_after(probe, 0.2))
        left.append(m._testing.sleep(0.2))
        return sid

    dropped = m._testing.dropped_jobs()
    first_id = asyncio.run(first())
    deadline = time.monotonic() + 10
    while m._testing.dropped_jobs() < dropped + 2:
        assert time.monotonic() < deadline, "the completions never came"
        time.sleep(0.01)
    assert not any(f.done() for f in left)

    def answer():
        return [x["result"] for x in read_lines(record)[0] if x.get("id") == 101 and "method" not in x]

    async def second():
        sid = await client.new_session()  # the same client, under a new loop
        assert await m._testing.echo(7) == 7
        # The agent now asks for permission: the loop connect() was awaited on has closed, so
        # nothing can call the callback, and the request is denied.
        deadline = time.monotonic() + 10
        while not answer():
            assert time.monotonic() < deadline, "no answer to the permission request"
            await asyncio.sleep(0.01)
        await client.disconnect()
        return sid

    second_id = asyncio.run(second())
    gc.collect()
    print(json.dumps([first_id, second_id, sys.getrefcount(probe) - base, len(calls), answer()]))
    """
)


def test_client_used_under_a_second_asyncio_run(tmp_path):
    command, record = write_scenario(tmp_path, [
        handshake(), *new_session("s1"), *new_session("s2"),
        send(permission_request("s2", "c1")), {"expect_response": {"id": 101}}, {"expect_eof": True},
    ])  # fmt: skip
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run([sys.executable, "-c", TWO_RUNS, json.dumps(command), str(record)], capture_output=True,
                       text=True, timeout=60, env=env)  # fmt: skip
    assert r.returncode == 0, r.stderr
    # Both runs worked, what the dropped completions held was released, and the permission
    # request that found its loop closed was denied without a call.
    assert json.loads(r.stdout) == ["s1", "s2", 0, 0, [{"outcome": {"outcome": "cancelled"}}]]


# ---------------------------------------------------------------- the lazy awaitable


async def take_all():
    """Reads what is left in the store (each read is ready at once)."""
    got = []
    while m._testing.store_size():
        got.append(await asyncio.wait_for(m._testing.store_take(), 5))
    return got


@pytest.fixture
async def store():
    """The process-wide item store of `_testing`, empty before and after the test."""
    assert m._testing.store_size() == 0, "an earlier test left items in the store"
    yield
    left = await take_all()
    assert not left, f"the test left {len(left)} items in the store"


def soon_after_a_step(f, *args):
    """Calls f(*args) two loop iterations from now: after the first step of a task made now."""
    loop = asyncio.get_running_loop()
    loop.call_soon(loop.call_soon, f, *args)


async def test_lazy_awaitable_is_a_coroutine():
    aw = m._testing.lazy_ready(1)
    try:
        assert isinstance(aw, collections.abc.Coroutine)
        assert inspect.isawaitable(aw) and asyncio.iscoroutine(aw)
        assert aw.__await__() is aw
        with pytest.raises(TypeError, match="No constructor defined"):
            type(aw)()
        assert type(aw).__name__ not in vars(m), "a hidden type"
    finally:
        aw.close()


async def run_await(aw):
    return await aw


async def run_wait_for(aw):
    return await asyncio.wait_for(aw, 5)


async def run_gather(aw):
    (value,) = await asyncio.gather(aw)
    return value


async def run_task(aw):
    return await asyncio.create_task(aw)


async def run_timeout(aw):
    if not hasattr(asyncio, "timeout"):
        pytest.skip("asyncio.timeout needs Python 3.11")
    async with asyncio.timeout(5):
        return await aw


WAYS = [run_await, run_wait_for, run_gather, run_task, run_timeout]


@pytest.mark.parametrize("way", WAYS, ids=lambda f: f.__name__[4:])
@pytest.mark.parametrize("when", ["ready", "later"])
async def test_lazy_value_and_error(store, way, when):
    def put(f, *args):
        f(*args) if when == "ready" else soon_after_a_step(f, *args)

    obj = object()
    put(m._testing.store_put, obj)
    before = m._testing.loop_stats()["posted"]
    assert await way(m._testing.store_take()) is obj
    hops = m._testing.loop_stats()["posted"] - before
    # A ready item is handed over in the first step, with no trip through the runtime; one that
    # comes later is waited for on the runtime.
    assert hops == 0 if when == "ready" else hops >= 1
    # An error the native side delivers is raised, whether it was ready or came later.
    put(m._testing.store_fail, 3, "bad line")
    with pytest.raises(exceptions.ProtocolError, match="^protocol error: bad line$"):
        await way(m._testing.store_take())
    assert m._testing.store_size() == 0


async def test_lazy_ready_values_in_bulk():
    values = list(range(300))
    assert await asyncio.gather(*(m._testing.lazy_ready(v) for v in values)) == values
    assert [await m._testing.lazy_ready(v) for v in values] == values


async def test_lazy_cancelled_or_closed_before_its_first_step_takes_nothing(store):
    first, second = object(), object()
    m._testing.store_put(first)
    m._testing.store_put(second)
    task = asyncio.ensure_future(m._testing.store_take())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    aw = m._testing.store_take()
    aw.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        await aw
    aw = m._testing.store_take()
    with pytest.raises(ValueError, match="thrown"):
        aw.throw(ValueError("thrown"))
    del aw
    m._testing.store_take()  # dropped unstarted
    gc.collect()
    assert m._testing.store_size() == 2
    # asyncio.wait_for with no time left cancels the task before its first step.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(m._testing.store_take(), 0)
    assert await take_all() == [first, second]


async def test_lazy_cancelled_while_waiting_takes_nothing(store):
    task = asyncio.ensure_future(m._testing.store_take())
    await asyncio.sleep(0)  # the task's first step: nothing there, so it waits
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    item = object()
    m._testing.store_put(item)
    assert await asyncio.wait_for(m._testing.store_take(), 5) is item
    # Closing one that waits, or dropping it, stops its native wait as well.
    for drop in (False, True):
        aw = m._testing.store_take()
        fut = aw.send(None)  # the first step yields the future it waits on
        assert isinstance(fut, asyncio.Future) and not fut.done()
        if drop:
            del aw
        else:
            aw.close()
        assert fut.cancelled()  # which cancels the native wait
    m._testing.store_put(item)
    assert await asyncio.wait_for(m._testing.store_take(), 5) is item


async def test_lazy_protocol_errors(store):
    aw = m._testing.lazy_ready(1)
    with pytest.raises(TypeError, match="non-None value to a just-started coroutine"):
        aw.send(5)
    with pytest.raises(StopIteration) as stop:
        aw.send(None)
    assert stop.value.value == 1
    with pytest.raises(RuntimeError, match="cannot reuse"):
        next(aw)
    # A tuple value comes back whole, not unpacked into arguments.
    with pytest.raises(StopIteration) as stop:
        next(m._testing.lazy_ready((1, 2)))
    assert stop.value.value == (1, 2)
    with pytest.raises(TypeError, match="exceptions must be classes or instances"):
        m._testing.lazy_ready(1).throw(42)


async def test_lazy_references_released():
    class Probe:
        pass

    probe = Probe()
    base = sys.getrefcount(probe)
    for _ in range(50):
        assert await m._testing.lazy_ready(probe) is probe
        aw = m._testing.lazy_ready(probe)
        aw.close()
        m._testing.lazy_ready(probe)  # dropped unstarted
        loop = asyncio.get_running_loop()
        loop.call_soon(m._testing.store_put, probe)
        assert await m._testing.store_take() is probe
    # The done callbacks of the last future (which holds the result) run on the next iterations.
    for _ in range(20):
        gc.collect()
        if sys.getrefcount(probe) == base:
            break
        await asyncio.sleep(0.01)
    assert sys.getrefcount(probe) == base
