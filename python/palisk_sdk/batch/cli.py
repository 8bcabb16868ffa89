"""`palisk batch TASKS.jsonl [--agent CMD] [--concurrency N] [--results FILE.db] [--retry-failed] [--ray [ADDRESS]]`."""

from __future__ import annotations

import argparse
import asyncio
import os
import shlex
import signal
import sys
import time
from typing import IO, Any

__all__ = ["add_parser", "handle", "EXIT_FAILED"]

EXIT_FAILED = 1  # some task did not pass
EXIT_CANCELLED = 130


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "batch", help="run many tasks, each in its own agent, into a results database",
        description="Run the tasks of TASKS.jsonl (one JSON object per line), each in its own agent process, "
                    "a few at a time. Results go to an SQLite file as each task ends; running the same batch "
                    "again skips the tasks that finished.",
        epilog="exit status: 0 every task passed; 1 some task failed or timed out (or the batch could not "
               "run); 2 wrong arguments; 130 interrupted.")  # fmt: skip
    p.add_argument("tasks", metavar="TASKS.jsonl", help="the tasks, one JSON object per line")
    p.add_argument("--agent", metavar="CMD", help="the agent's command line for tasks that name none "
                                                  "(default: $PALISK_AGENT)")  # fmt: skip
    p.add_argument("--concurrency", "-j", type=int, default=4, metavar="N", help="tasks run at once (4)")
    p.add_argument("--results", metavar="FILE.db", default="results.db", help="the results database (results.db)")
    p.add_argument("--retry-failed", action="store_true", help="run the tasks that failed or timed out again")
    p.add_argument("--ray", nargs="?", const=True, default=None, metavar="ADDRESS",
                   help="run the tasks on Ray: a local instance, or the cluster at ADDRESS (auto, ray://HOST:10001); "
                        "give it after TASKS.jsonl")
    p.add_argument("--plain", action="store_true", help="plain progress lines even on a terminal")
    p.add_argument("--export", metavar="FILE", action="append", default=[],
                   help="write the results to FILE afterwards (.jsonl or .csv; may be repeated)")  # fmt: skip
    p.set_defaults(run_alone=handle)  # runs its own event loop (see palisk_sdk.cli.main)
    return p


CHILD_GRACE = 10.0  # seconds an interrupted runner waits for its agents to be ended


def _children() -> list[int]:
    me, found = os.getpid(), []
    try:
        entries = os.listdir("/proc")
    except OSError:
        return []
    for entry in entries:
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == me and fields[0] != "Z":
                found.append(int(entry))
    return found


def _wait_for_children(timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while _children() and time.monotonic() < deadline:
        time.sleep(0.02)


def handle(args: argparse.Namespace, out: IO[str] | None = None, err: IO[str] | None = None) -> int:
    from .progress import make_progress
    from .runner import run_batch
    from .store import Store
    from .tasks import TaskError

    err = err or sys.stderr
    if args.concurrency < 1:
        print("palisk: error: --concurrency must be at least 1", file=err)
        return 2
    for target in args.export:
        if not target.endswith((".jsonl", ".csv")):
            print(f"palisk: error: --export {target}: the file name ends in .jsonl or .csv", file=err)
            return 2
    agent = shlex.split(args.agent) if args.agent else shlex.split(os.environ.get("PALISK_AGENT", "")) or None
    progress = make_progress(err, plain=args.plain)

    async def batch() -> None:
        # SIGTERM ends the batch as Ctrl-C does: the running tasks cancelled, their agents ended.
        main = asyncio.current_task()
        loop = asyncio.get_running_loop()
        assert main is not None
        loop.add_signal_handler(signal.SIGTERM, main.cancel)
        try:
            await run_batch(args.tasks, args.results, agent=agent, concurrency=args.concurrency,
                            retry_failed=args.retry_failed, ray=args.ray, progress=progress)  # fmt: skip
        finally:
            loop.remove_signal_handler(signal.SIGTERM)

    try:
        asyncio.run(batch())
    except (KeyboardInterrupt, asyncio.CancelledError):
        # The client ends agents of cancelled tasks a moment after their close() returns: this
        # process stays until it has, so that none is left behind once it exits.
        _wait_for_children(CHILD_GRACE)
        print("palisk: interrupted; the tasks that finished are in the results", file=err)
        return EXIT_CANCELLED
    except (TaskError, OSError, RuntimeError) as exc:
        print(f"palisk: error: {exc}", file=err)
        return EXIT_FAILED
    with Store(args.results) as store:
        for target in args.export:
            n = store.export_csv(target) if target.endswith(".csv") else store.export_jsonl(target)
            print(f"{n} results written to {target}", file=err)
        failed = sum(1 for r in store.results() if r.status != "passed")
    return EXIT_FAILED if failed else 0
