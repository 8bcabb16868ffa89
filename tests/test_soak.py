"""A few seconds of bench/soak.py: churn without growth, random cancellations that lose nothing,
many clients at once, exits with work in flight, and reference and allocation leak checks.
The margins are generous and deterministic: one descriptor, child or channel left per cycle
fails, and so does a client, a turn's messages or its updates left behind per cycle."""

import asyncio
import gc
import importlib.util
import sys
import tracemalloc
from pathlib import Path

import pytest

import palisk_sdk._palisk_sdk as m

_spec = importlib.util.spec_from_file_location("palisk_soak", Path(__file__).resolve().parents[1] / "bench" / "soak.py")
soak = sys.modules["palisk_soak"] = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(soak)

CYCLES = 30
WARM = 10


async def test_churn_does_not_grow():
    samples = await soak.churn(CYCLES, WARM)
    g = soak.growth(samples, WARM)
    assert g["fds"] == 0 and g["children"] == 0 and g["channels"] == 0, g
    assert g["threads"] <= 2, g  # blocking-pool threads come and go
    assert g["rss_kib"] < 16 * 1024, g  # a leak of one turn's updates per cycle would pass this by far


async def test_random_cancellations_lose_nothing():
    counts = await soak.cancellations(400, seed=7)  # each kind checks its own items as it goes
    assert sorted(counts) == ["prompt", "recv_update", "send_control_request", "tool invoke"]
    assert min(counts.values()) >= 100, counts


async def test_many_clients_stream_at_once():
    await soak.many_clients(16, 300)
    await soak.settle()


def test_exit_with_work_in_flight():
    results = soak.exit_in_flight(2)
    assert [code for _, code, _ in results] == [0, 0]


async def test_references_return_to_baseline():
    # The permission callback, the result it returns and the tool callback are each held only
    # while in use: after many turns and invocations their counts are back where they started.
    result = soak.Allow()

    async def decide(*_):
        return result

    async def tool(**kwargs):
        return kwargs

    bases = (sys.getrefcount(decide), sys.getrefcount(result), sys.getrefcount(tool))
    await soak.churn(10, 10, callback=decide)
    registry = m.NativeToolRegistry()
    await registry.register(m.ToolDefinition("t", "d", "{}"), tool)
    for n in range(200):
        assert await registry.invoke("t", f'{{"n":{n}}}') == f'{{"n": {n}}}'  # the dict, by json.dumps
    del registry
    for _ in range(100):
        gc.collect()
        if (sys.getrefcount(decide), sys.getrefcount(result), sys.getrefcount(tool)) == bases:
            break
        await asyncio.sleep(0.01)
    assert (sys.getrefcount(decide), sys.getrefcount(result), sys.getrefcount(tool)) == bases


@pytest.fixture
def traced():
    tracemalloc.start(5)
    yield
    tracemalloc.stop()


async def test_no_python_allocation_growth_per_cycle(traced):
    await soak.churn(WARM, WARM)
    gc.collect()
    before = tracemalloc.take_snapshot()
    await soak.churn(CYCLES, CYCLES)
    gc.collect()
    after = tracemalloc.take_snapshot()
    # What the measuring itself allocates (tracemalloc, the harness's /proc scans) is left out.
    filters = [tracemalloc.Filter(False, tracemalloc.__file__), tracemalloc.Filter(False, soak.__file__)]
    diff = after.filter_traces(filters).compare_to(before.filter_traces(filters), "lineno")
    grown = sum(d.size_diff for d in diff)
    # Less per cycle than a client, a turn's messages or its updates would take.
    assert grown < CYCLES * 512, "\n".join(str(d) for d in diff[:10])
