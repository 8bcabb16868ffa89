"""Per-call cost of the asyncio bridge: an already-available result through the lazy awaitable,
through a completed future, and the baseline of a plain asyncio future; a round trip through the
runtime; and how many loop wakes a burst of completions costs.

    PYTHONPATH=build/<dir>/pkg python bench/bench_bridge.py [--n N] [--repeat R]

Prints the figures (median of R runs) beside their baselines; nothing is asserted (timings on a
shared 2-core machine vary).
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import time

import palisk_sdk._palisk_sdk as m

T = m._testing


async def future_baseline(n: int) -> None:
    loop = asyncio.get_running_loop()
    x = object()
    for _ in range(n):
        fut = loop.create_future()
        fut.set_result(x)
        await fut


async def python_coroutine(n: int) -> None:
    x = object()

    async def ready():
        return x

    for _ in range(n):
        await ready()


async def running_loop_lookup(n: int) -> None:
    get = asyncio.get_running_loop
    for _ in range(n):
        get()


async def lazy_ready(n: int) -> None:
    x = object()
    for _ in range(n):
        await T.lazy_ready(x)


async def lazy_take(n: int) -> None:
    x = object()
    for _ in range(n):
        T.store_put(x)
    for _ in range(n):
        await T.store_take()


async def completed_future(n: int) -> None:
    x = object()
    for _ in range(n):
        await T.ready(x)


async def runtime_round_trip(n: int) -> None:
    for _ in range(n):
        await T.echo(None)


async def runtime_burst(n: int) -> None:
    await asyncio.gather(*(T.echo(i) for i in range(n)))


async def timed(fn, n: int) -> float:
    start = time.perf_counter_ns()
    await fn(n)
    return (time.perf_counter_ns() - start) / n


async def measure(fn, n: int, repeat: int) -> float:
    await fn(min(n, 1000))  # warm-up
    return statistics.median([await timed(fn, n) for _ in range(repeat)])


async def main(n: int, repeat: int) -> None:
    base = await measure(future_baseline, n, repeat)
    rows = [("loop.create_future() + set_result() + await (baseline)", base)]
    rows.append(("await a ready Python coroutine", await measure(python_coroutine, n, repeat)))
    rows.append(("await _testing.lazy_ready(x)  (lazy, no loop lookup)", await measure(lazy_ready, n, repeat)))
    rows.append(("store_put + await store_take()  (lazy, loop looked up, item taken)",
                 await measure(lazy_take, n, repeat)))
    rows.append(("asyncio.get_running_loop() alone", await measure(running_loop_lookup, n, repeat)))
    rows.append(("await _testing.ready(x)  (completed future made natively)",
                 await measure(completed_future, n, repeat)))
    print(f"{'case':66} {'ns/op':>9} {'vs baseline':>12}")
    for name, ns in rows:
        print(f"{name:66} {ns:9.0f} {ns / base:11.2f}x")
    trip = await measure(runtime_round_trip, min(n, 20000), repeat)
    print(f"{'await _testing.echo(None)  (one runtime round trip)':66} {trip:9.0f} {trip / base:11.2f}x")
    burst_n = min(n, 20000)
    before = T.loop_stats()
    burst = await measure(runtime_burst, burst_n, repeat)
    after = T.loop_stats()
    jobs = after["run"] - before["run"]
    wakes = after["wakes"] - before["wakes"]
    print(f"{'gather of echoes, per item':66} {burst:9.0f} {burst / base:11.2f}x")
    per_wake = jobs / max(wakes, 1)
    print(f"loop wakes for {jobs} completions in bursts of {burst_n}: {wakes} ({per_wake:.0f} jobs per wake)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    asyncio.run(main(args.n, args.repeat))
