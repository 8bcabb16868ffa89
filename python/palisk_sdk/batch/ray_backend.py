"""Run batch tasks as Ray tasks: each worker runs its task's agent locally with palisk.

    summary = await run_batch("tasks.jsonl", "results.db", agent="my-agent --acp", ray="auto")

The driver (the process that calls `run_batch`) keeps the store: results come back to it as
their tasks end and are committed there. A task whose worker or node dies is run again by Ray
(`max_retries`, 3 by default); cancelling the batch cancels the Ray tasks, and each worker ends
its agent before it stops. Every node needs palisk-sdk (and the agents the tasks name) installed,
and the tasks' working directories at the same paths.
"""

from __future__ import annotations

import asyncio
import os
from collections.abc import Callable, Sequence
from typing import Any

from .store import TaskResult
from .tasks import Task, parse_task

__all__ = ["run_on_ray", "ray_available", "MAX_RETRIES", "CANCEL_GRACE"]

MAX_RETRIES = 3  # a task whose worker died runs again at most this many times
CANCEL_GRACE = 30.0  # seconds a cancelled batch waits for its workers to end their agents


def ray_available() -> bool:
    """Whether Ray can be imported here."""
    try:
        import ray  # noqa: F401
    except ImportError:
        return False
    return True


def _run_in_worker(task_json: dict[str, Any], agent: Sequence[str] | str | None) -> dict[str, Any]:
    """The body of the Ray task: the task run to its end here, its agent reaped before returning."""
    from .runner import run_task

    task = parse_task(task_json)
    loop = asyncio.new_event_loop()
    main = loop.create_task(run_task(task, agent=agent))
    try:
        try:
            result = loop.run_until_complete(main)
        except KeyboardInterrupt:  # how Ray cancels a running task: end the agent, then stop
            main.cancel()
            try:
                loop.run_until_complete(main)
            except (asyncio.CancelledError, Exception):
                pass
            raise
        return result.to_json(trace=True)
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


_remote: Any = None


def _remote_function(ray: Any) -> Any:
    global _remote
    if _remote is None:
        _remote = ray.remote(_run_in_worker)
    return _remote


def _task_json(task: Task) -> dict[str, Any]:
    return task.to_json()  # cwd is already absolute: the workers find it at the same path


async def run_on_ray(
    pending: list[Task],
    *,
    concurrency: int,
    agent: Sequence[str] | str | None,
    on_start: Callable[[Task], None],
    on_result: Callable[[TaskResult], None],
    address: str | None = None,
    options: dict[str, Any] | None = None,
) -> None:
    """Submit `pending` to Ray, at most `concurrency` at a time, and hand each result to
    `on_result` as it arrives. Connects to `address` ("auto", "ray://HOST:10001") or, when
    none is given and Ray is not yet initialised, starts a local instance."""
    try:
        import ray
    except ImportError:
        raise RuntimeError("--ray needs Ray: pip install 'palisk-sdk[ray]'") from None
    if not ray.is_initialized():
        ray.init(address=address, ignore_reinit_error=True, log_to_driver=False,
                 runtime_env={"env_vars": {"PYTHONPATH": os.environ.get("PYTHONPATH", "")}}
                 if address is None and os.environ.get("PYTHONPATH") else None)  # fmt: skip
    remote = _remote_function(ray).options(max_retries=MAX_RETRIES, retry_exceptions=False, **(options or {}))
    queue = list(reversed(pending))
    running: dict[asyncio.Future[Any], tuple[Task, Any]] = {}

    def submit() -> None:
        while queue and len(running) < concurrency:
            task = queue.pop()
            on_start(task)
            ref = remote.remote(_task_json(task), agent)
            running[asyncio.wrap_future(ref.future())] = (task, ref)

    try:
        submit()
        while running:
            done, _ = await asyncio.wait(list(running), return_when=asyncio.FIRST_COMPLETED)
            for future in done:
                task, _ref = running.pop(future)
                try:
                    data = future.result()
                except Exception as exc:  # noqa: BLE001 - the retries are spent: the task failed
                    result = TaskResult(task.id, "failed", error=f"the Ray task failed: {type(exc).__name__}: {exc}",
                                        task=task.to_json())  # fmt: skip
                else:
                    result = TaskResult.from_json(data)
                on_result(result)
            submit()
    finally:
        if running:  # cancelled (or failed): the Ray tasks are cancelled and their agents ended
            for _task, ref in running.values():
                ray.cancel(ref, force=False)
            await asyncio.wait(list(running), timeout=CANCEL_GRACE)
            for future in running:
                if future.done() and not future.cancelled():
                    future.exception()  # retrieved, so nobody is told it was never awaited
