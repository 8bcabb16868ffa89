"""Fleets: many agents over many tasks, locally or on Ray, with their results in SQLite.

    palisk batch tasks.jsonl --agent "my-agent --acp" --concurrency 8 --results results.db

See `palisk_sdk.batch.tasks` for the task format, `palisk_sdk.batch.store` for the results.
"""

from .runner import BatchSummary, run_batch, run_batch_sync, run_task
from .store import FINISHED, STATUSES, Store, TaskResult
from .tasks import Task, TaskError, load_tasks, parse_task

__all__ = ["Task", "TaskError", "load_tasks", "parse_task", "Store", "TaskResult", "STATUSES", "FINISHED",
           "run_task", "run_batch", "run_batch_sync", "BatchSummary"]  # fmt: skip
