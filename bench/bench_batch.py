"""What the batch runner costs per task: `run_batch` beside a bare loop of agents, same tasks.

    PYTHONPATH=build/<dir>/pkg python bench/bench_batch.py [--tasks N] [--concurrency C] [--repeat R] [--delay S]

Both run N one-turn tasks against the demo agent, C at a time, each in its own agent process.
The baseline is the least a caller can do: a semaphore over `Agent(...)` + `session.ask()`, no
store, no trace, no progress. The batch does everything a real run does: the SQLite store (one
commit per task), the wire trace of every task (kept in the store), the progress lines (to a
null sink). Prints wall and the driver's CPU time per task for both, the difference (the runner's
own overhead per task), and the driver's resident size and open descriptors as the batch goes
(they stay flat in the number of tasks), of the last round. Checks that every result is in the store, none twice.
"""

from __future__ import annotations

import argparse
import asyncio
import io
import json
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

from palisk_sdk import Agent, demo_agent_command
from palisk_sdk.batch import Store, run_batch
from palisk_sdk.batch.progress import PlainProgress


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmRSS:"):
                return int(row.split()[1]) / 1024
    return 0.0


def fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def baseline(n: int, concurrency: int, command: list[str]) -> None:
    limit = asyncio.Semaphore(concurrency)

    async def one(i: int) -> None:
        async with limit:
            async with Agent(command, permissions="allow") as agent:
                async with agent.session() as session:
                    await session.ask(f"task {i}")

    await asyncio.gather(*(one(i) for i in range(n)))


class Sampler(PlainProgress):
    """Progress lines to a null sink, and the driver's RSS and descriptors every `every` tasks."""

    def __init__(self, every: int) -> None:
        super().__init__(io.StringIO())
        self.every = every
        self.samples: list[tuple[int, float, int]] = []

    def finished(self, result):  # type: ignore[no-untyped-def]
        super().finished(result)
        self.out.seek(0)
        self.out.truncate()
        if self.done % self.every == 0:
            self.samples.append((self.done, rss_mib(), fds()))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=2, help="rounds of the two, side by side (2)")
    parser.add_argument("--delay", type=float, default=0.0, help="the demo agent's delay between updates (0)")
    args = parser.parse_args()
    n, c = args.tasks, args.concurrency
    command = demo_agent_command(args.delay)
    print(f"{n} tasks, concurrency {c}, demo agent delay {args.delay:g} s, {os.cpu_count()} CPUs")

    base_runs, batch_runs = [], []
    for round_ in range(args.repeat):  # side by side: baseline, batch, baseline, batch, ...
        began, cpu0 = time.monotonic(), cpu()
        asyncio.run(baseline(n, c, command))
        base_runs.append((time.monotonic() - began, cpu() - cpu0))
        with tempfile.TemporaryDirectory() as tmp:
            tasks = Path(tmp) / "tasks.jsonl"
            tasks.write_text("".join(json.dumps({"id": f"t{i:05d}", "prompt": f"task {i}"}) + "\n" for i in range(n)))
            db = Path(tmp) / "results.db"
            sampler = Sampler(max(n // 10, 1))
            start_rss, start_fds = rss_mib(), fds()
            began, cpu0 = time.monotonic(), cpu()
            summary = asyncio.run(run_batch(tasks, db, agent=command, concurrency=c, progress=sampler))
            batch_runs.append((time.monotonic() - began, cpu() - cpu0))
            with Store(db) as store:
                stored = list(store.results())
                starts = store.starts()
                traced = sum(1 for r in store.results(trace=True) if r.trace)
            db_mib = db.stat().st_size / 2**20
        print(f"round {round_ + 1}: baseline {base_runs[-1][0]:.1f} s, run_batch {batch_runs[-1][0]:.1f} s")
        last_wall = batch_runs[-1][0]
    base_wall, base_cpu = min(w for w, _ in base_runs), min(u for _, u in base_runs)
    batch_wall, batch_cpu = min(w for w, _ in batch_runs), min(u for _, u in batch_runs)
    print(f"best of {args.repeat} rounds each:")
    ok = (len(stored) == n and len({r.id for r in stored}) == n and set(starts.values()) == {1}
          and summary.count("passed") == n and traced == n)  # fmt: skip
    durations = sorted(r.duration or 0.0 for r in stored)
    print(f"{'':28}{'wall/task':>12}{'driver CPU/task':>18}{'total wall':>12}")
    print(f"{'baseline (bare agents)':28}{base_wall / n * 1e3:>10.2f}ms{base_cpu / n * 1e3:>16.2f}ms{base_wall:>11.1f}s")
    print(f"{'run_batch (store+trace)':28}{batch_wall / n * 1e3:>10.2f}ms{batch_cpu / n * 1e3:>16.2f}ms"
          f"{batch_wall:>11.1f}s")  # fmt: skip
    print(f"{'runner overhead per task':28}{(batch_wall - base_wall) / n * 1e3:>10.2f}ms"
          f"{(batch_cpu - base_cpu) / n * 1e3:>16.2f}ms")  # fmt: skip
    print(f"task duration (inside the runner): median {durations[n // 2] * 1e3:.0f} ms, "
          f"p99 {durations[min(n - 1, n * 99 // 100)] * 1e3:.0f} ms; idle slot time per task "
          f"{(last_wall * c - sum(durations)) / n * 1e3:.2f} ms (last round)")  # fmt: skip
    print(f"driver before the batch: RSS {start_rss:.1f} MiB, {start_fds} descriptors; "
          f"peak RSS of the process {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB")
    print("tasks done   RSS MiB   descriptors")
    for done, rss, fd in sampler.samples:
        print(f"{done:>10}{rss:>10.1f}{fd:>14}")
    print(f"store: {len(stored)} results, {len({r.id for r in stored})} distinct, every task started once: "
          f"{set(starts.values()) == {1}}, traces kept: {traced}, {db_mib:.1f} MiB")
    print("check:", "ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
