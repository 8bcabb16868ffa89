"""Run a batch of tasks: each in its own agent process, a bounded number at a time.

    from palisk_sdk.batch import run_batch_sync
    summary = run_batch_sync("tasks.jsonl", results="results.db", agent="my-agent --acp", concurrency=8)

Every agent is ended and reaped whatever happens (its task's end, its time limit, an error, the
batch being cancelled). Each result is committed to the store as its task ends.
"""

from __future__ import annotations

import asyncio
import difflib
import heapq
import os
import shlex
import shutil
import socket
import tempfile
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

from ..agent import Agent
from ..policy import Policy, allow_if, deny_all, first_of, tool_kind_is
from .store import FINISHED, Store, TaskResult
from .tasks import Task, TaskError, load_tasks

__all__ = ["run_task", "run_batch", "run_batch_sync", "BatchSummary", "Progress", "OVERLAY_UNAVAILABLE",
           "read_only_policy", "policy_for"]  # fmt: skip

OVERLAY_UNAVAILABLE = ("the \"overlay\" workspace is not available yet: the client has no overlay workspace; "
                       "use \"repo\" or \"copy\"")  # fmt: skip
SLOWEST = 5  # tasks a summary names as the slowest
DIFF_LIMIT = 1 << 20  # characters of a copy's diff kept in the store
READ_KINDS = ("read", "search", "think", "fetch")


def read_only_policy() -> Policy:
    """Allows the tools that only look (read, search, think, fetch); denies the rest."""
    return first_of(allow_if(tool_kind_is(*READ_KINDS)), deny_all)


def policy_for(name: str) -> Any:
    """The permissions policy of a task's `permissions` name."""
    if name == "read-only":
        return read_only_policy()
    if name in ("allow", "deny"):
        return name
    raise TaskError(f"unknown permissions policy {name!r}")


class Progress(Protocol):
    """What the runner tells a progress display."""

    def begin(self, total: int, skipped: int) -> None:
        """The batch starts: `total` tasks, of which `skipped` finished in an earlier run."""

    def started(self, task: Task) -> None:
        """A task starts."""

    def finished(self, result: TaskResult) -> None:
        """A task ended (its result is committed already)."""

    def end(self, summary: BatchSummary) -> None:
        """The batch ended (or was cancelled)."""


@dataclass
class BatchSummary:
    """What a run of a batch did: the status of each task it ran, in the order they ended (the
    results themselves are in the store), their tokens and cost, the slowest, what it skipped,
    its wall time. Nothing but the statuses grows with the number of tasks."""

    statuses: dict[str, str] = field(default_factory=dict)
    skipped: int = 0
    total: int = 0
    wall: float = 0.0
    cancelled: bool = False
    tokens: int = 0
    cost: float = 0.0
    currency: str | None = None
    slowest: list[tuple[float, str]] = field(default_factory=list)  # (duration, id), the slowest first

    def add(self, result: TaskResult) -> None:
        """Count a task's result in."""
        self.statuses[result.id] = result.status
        self.tokens += result.tokens or 0
        if result.cost is not None:
            self.cost += result.cost
            self.currency = self.currency or result.currency
        self.slowest = heapq.nlargest(SLOWEST, [*self.slowest, (result.duration or 0.0, result.id)])

    def count(self, status: str) -> int:
        """How many of this run's tasks ended with `status`."""
        return sum(1 for s in self.statuses.values() if s == status)

    @property
    def ok(self) -> bool:
        """Whether the run was not cancelled and every task it ran passed."""
        return not self.cancelled and all(s == "passed" for s in self.statuses.values())


# -- one task ------------------------------------------------------------------------------------


def _error_text(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _tree_files(root: str) -> dict[str, str]:
    files = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != ".git")
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files[os.path.relpath(path, root)] = path
    return files


def _read_text(path: str | None) -> list[str] | None:
    if path is None:
        return []
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines(keepends=True)
    except (UnicodeDecodeError, OSError):
        return None


def tree_diff(before: str, after: str) -> str:
    """A unified diff of the text files of `after` against `before` (binary files named only)."""
    old, new = _tree_files(before), _tree_files(after)
    out: list[str] = []
    for rel in sorted(set(old) | set(new)):
        a, b = old.get(rel), new.get(rel)
        if a is not None and b is not None:
            with open(a, "rb") as fa, open(b, "rb") as fb:
                if fa.read() == fb.read():
                    continue
        la, lb = _read_text(a), _read_text(b)
        if la is None or lb is None:
            out.append(f"Binary files {'a/' + rel if a else '/dev/null'} and {'b/' + rel if b else '/dev/null'} differ\n")
            continue
        out.extend(difflib.unified_diff(la, lb, "a/" + rel if a else "/dev/null", "b/" + rel if b else "/dev/null"))
        if out and not out[-1].endswith("\n"):
            out[-1] += "\n\\ No newline at end of file\n"
    return "".join(out)


async def run_task(task: Task, *, agent: Sequence[str] | str | None = None, trace_dir: str | None = None,
                   handshake_timeout: float = 30) -> TaskResult:  # fmt: skip
    """Run one task in its own agent process and say how it ended (never raises for the task's
    own failures; a cancellation is re-raised once the agent is reaped)."""
    started_wall, started = time.time(), time.monotonic()
    result = TaskResult(task.id, "failed", started=started_wall, host=socket.gethostname(), task=task.to_json())
    command = task.agent if task.agent is not None else agent
    if isinstance(command, str):
        command = shlex.split(command)
    scratch = tempfile.mkdtemp(prefix="palisk-task-", dir=trace_dir)
    trace_path = os.path.join(scratch, "trace.jsonl")
    workdir = task.cwd
    try:
        if not command:
            raise TaskError(f"task {task.id!r} names no agent and the batch has none")
        if task.workspace == "overlay":
            raise TaskError(OVERLAY_UNAVAILABLE)
        if task.workspace == "copy":
            source = task.cwd or os.getcwd()
            workdir = os.path.join(scratch, "workspace")
            await asyncio.to_thread(shutil.copytree, source, workdir, symlinks=True)
        prompts = task.prompts()

        async def turns() -> None:
            async with Agent(command, cwd=workdir, permissions=policy_for(task.permissions), trace=trace_path,
                             timeout=handshake_timeout) as client:  # fmt: skip
                async with client.session() as session:
                    for prompt in prompts:
                        result.answer = await session.ask(prompt)
                        result.turns += 1
                        result.stop_reason = session.stop_reason
                        if session.usage is not None:
                            result.tokens, result.context_size = session.usage.used, session.usage.size
                            result.cost, result.currency = session.usage.cost, session.usage.currency
                        if session.stop_reason != "end_turn":
                            break

        try:
            await asyncio.wait_for(turns(), task.timeout)
        except asyncio.TimeoutError:
            result.status = "timeout"
            result.error = f"the task did not end within its time limit of {task.timeout:g} s"
        else:
            result.status = "passed" if result.stop_reason == "end_turn" else "failed"
            if result.status == "failed":
                result.error = f"turn {result.turns} ended with stop reason {result.stop_reason}"
        if task.workspace == "copy":
            diff = await asyncio.to_thread(tree_diff, task.cwd or os.getcwd(), workdir)  # type: ignore[arg-type]
            result.diff = diff[:DIFF_LIMIT] if diff else None
    except Exception as exc:  # noqa: BLE001 - the task failed, not the batch (a cancellation goes through)
        result.status = "failed"
        result.error = _error_text(exc)
    finally:
        result.duration = time.monotonic() - started
        result.finished = time.time()
        try:
            with open(trace_path, encoding="utf-8", errors="replace") as f:
                result.trace = f.read() or None
        except OSError:
            pass
        shutil.rmtree(scratch, ignore_errors=True)  # not awaited: this also runs on the way out of a cancellation
    return result


# -- a batch -------------------------------------------------------------------------------------


async def _run_local(pending: list[Task], concurrency: int, agent: Any, on_start: Callable[[Task], None],
                     on_result: Callable[[TaskResult], None], trace_dir: str | None) -> None:  # fmt: skip
    queue = iter(pending)

    async def worker() -> None:
        for task in queue:  # the workers share one iterator: each task is taken once
            on_start(task)
            on_result(await run_task(task, agent=agent, trace_dir=trace_dir))

    workers = [asyncio.ensure_future(worker()) for _ in range(min(concurrency, len(pending)))]
    if not workers:
        return
    try:
        done, _ = await asyncio.wait(workers, return_when=asyncio.FIRST_EXCEPTION)
        for w in done:
            w.result()
    finally:
        await _end_all(workers)


async def _end_all(workers: Sequence[asyncio.Future[None]]) -> None:
    """Cancel the workers still running, once each, and wait until every one has ended (and
    reaped its agent), even if we are cancelled again meanwhile (which is re-raised after)."""
    for w in workers:
        if not w.done():
            w.cancel()
    cancelled = False
    while not all(w.done() for w in workers):
        try:
            await asyncio.wait(workers)
        except asyncio.CancelledError:
            cancelled = True
    for w in workers:
        if not w.cancelled():
            w.exception()  # retrieved: the first one was raised already, if any
    if cancelled:
        raise asyncio.CancelledError


async def run_batch(
    tasks: str | os.PathLike[str] | Iterable[Any],
    store: Store | str | os.PathLike[str] = "results.db",
    *,
    agent: Sequence[str] | str | None = None,
    concurrency: int = 4,
    retry_failed: bool = False,
    ray: bool | str | None = None,
    ray_options: dict[str, Any] | None = None,
    progress: Progress | None = None,
    trace_dir: str | None = None,
) -> BatchSummary:
    """Run the tasks not yet finished in `store` (a `Store` or the path of its file).

    `agent` is the command of tasks that name none. With `retry_failed`, tasks that failed or
    timed out run again (those that passed never do). With `ray` (True, or a cluster address
    such as "ray://head:10001" or "auto") the tasks run as Ray tasks; see `palisk_sdk.batch.ray_backend`.
    Cancelling the call cancels the running tasks, ends their agents and returns nothing for them.
    """
    if concurrency < 1:
        raise ValueError("concurrency must be at least 1")
    task_list = load_tasks(tasks)
    own = not isinstance(store, Store)
    db = Store(store) if not isinstance(store, Store) else store
    summary = BatchSummary(total=len(task_list))
    began = time.monotonic()
    run_id = db.begin_run("ray" if ray else "local")
    try:
        done = db.done_ids(retry_failed=retry_failed)
        pending = [t for t in task_list if t.id not in done]
        summary.skipped = len(task_list) - len(pending)
        if progress is not None:
            progress.begin(len(task_list), summary.skipped)

        def on_start(task: Task) -> None:
            db.record_start(task.id, run_id)
            if progress is not None:
                progress.started(task)

        def on_result(result: TaskResult) -> None:
            result.run_id = run_id
            db.put(result)  # committed before anything else looks at it
            if progress is not None:
                progress.finished(result)
            summary.add(result)

        try:
            if ray:
                from .ray_backend import run_on_ray

                await run_on_ray(pending, concurrency=concurrency, agent=agent, on_start=on_start,
                                 on_result=on_result, address=None if ray is True else str(ray),
                                 options=ray_options)  # fmt: skip
            else:
                await _run_local(pending, concurrency, agent, on_start, on_result, trace_dir)
        except asyncio.CancelledError:
            summary.cancelled = True
            raise
        finally:
            summary.wall = time.monotonic() - began
            if progress is not None:
                progress.end(summary)
        db.end_run(run_id)
        return summary
    finally:
        if own:
            db.close()


def run_batch_sync(*args: Any, **kwargs: Any) -> BatchSummary:
    """`run_batch` from code without an event loop (Ctrl-C cancels the batch cleanly)."""
    return asyncio.run(run_batch(*args, **kwargs))


__all__ += ["tree_diff", "FINISHED"]
