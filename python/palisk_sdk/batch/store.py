"""The results of a batch, in one SQLite file (standard library `sqlite3`, no server).

Each task's result is committed the moment it ends, so a runner that crashes or is interrupted
loses nothing that finished; running the batch again skips those tasks.
"""

from __future__ import annotations

import csv
import json
import os
import socket
import sqlite3
import time
import zlib
from collections.abc import Iterable, Iterator
from dataclasses import asdict, dataclass, fields
from types import TracebackType
from typing import IO, Any

__all__ = ["TaskResult", "Store", "STATUSES", "FINISHED", "RETRIED"]

#: How a task can end: every turn ended "end_turn"; an error or another stop reason; its time
#: limit; the batch was cancelled before it ended (such a task runs again next time).
STATUSES = ("passed", "failed", "timeout", "cancelled")
FINISHED = ("passed", "failed", "timeout")  # skipped when the batch runs again
RETRIED = ("failed", "timeout")  # run again with retry_failed
CACHE_KIB = 256  # SQLite's page cache for the store

_SCHEMA = """
CREATE TABLE IF NOT EXISTS results (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    stop_reason TEXT,
    answer TEXT,
    turns INTEGER NOT NULL DEFAULT 0,
    tokens INTEGER,
    context_size INTEGER,
    cost REAL,
    currency TEXT,
    duration REAL,
    error TEXT,
    diff TEXT,
    trace BLOB,
    started REAL,
    finished REAL,
    attempts INTEGER NOT NULL DEFAULT 1,
    run_id INTEGER,
    host TEXT,
    task TEXT
);
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pid INTEGER NOT NULL,
    host TEXT NOT NULL,
    backend TEXT NOT NULL,
    started REAL NOT NULL,
    finished REAL
);
CREATE TABLE IF NOT EXISTS starts (
    task_id TEXT NOT NULL,
    run_id INTEGER NOT NULL,
    started REAL NOT NULL
);
"""


@dataclass
class TaskResult:
    """How one task ended. `duration` is the task's wall time in seconds; `tokens` the agent's
    last report of tokens in context; `trace` the wire trace (JSON Lines text)."""

    id: str
    status: str
    stop_reason: str | None = None
    answer: str | None = None
    turns: int = 0
    tokens: int | None = None
    context_size: int | None = None
    cost: float | None = None
    currency: str | None = None
    duration: float | None = None
    error: str | None = None
    diff: str | None = None
    trace: str | None = None
    started: float | None = None
    finished: float | None = None
    attempts: int = 1
    run_id: int | None = None
    host: str | None = None
    task: dict[str, Any] | None = None

    def to_json(self, *, trace: bool = False) -> dict[str, Any]:
        """The result as a JSON object (without its trace unless `trace`)."""
        data = asdict(self)
        if not trace:
            data.pop("trace")
        return data

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> TaskResult:
        """A result from `to_json`'s object (members it does not know are left out)."""
        names = {f.name for f in fields(cls)}
        return cls(**{k: v for k, v in data.items() if k in names})


_COLUMNS = [f.name for f in fields(TaskResult)]
_EXPORTED = [c for c in _COLUMNS if c != "trace"]


def _pack(trace: str | None) -> bytes | None:
    return None if trace is None else zlib.compress(trace.encode("utf-8"), 6)


def _unpack(blob: bytes | None) -> str | None:
    return None if blob is None else zlib.decompress(blob).decode("utf-8")


class Store:
    """A results database. Use as a context manager, or call `close()`.

    Only the thread that opened it uses it (the runner commits from its event loop's thread).
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        self._db = sqlite3.connect(self.path, timeout=30, isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        # WAL with NORMAL: a commit survives the process being killed (only a power cut may lose
        # the last ones), at a fraction of FULL's cost.
        self._db.execute("PRAGMA synchronous=NORMAL")
        # The runner only appends: a small page cache is enough, and keeps its memory flat however
        # large the file grows (the default would grow it by up to 2 MiB).
        self._db.execute(f"PRAGMA cache_size=-{CACHE_KIB}")
        self._db.executescript(_SCHEMA)

    def close(self) -> None:
        """Close the database (every result is committed already)."""
        self._db.close()

    def __enter__(self) -> Store:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:  # fmt: skip
        self.close()

    # -- runs ----------------------------------------------------------------------------------

    def begin_run(self, backend: str = "local") -> int:
        """Record that a runner starts on this batch (its pid and host); returns the run's id."""
        cur = self._db.execute("INSERT INTO runs (pid, host, backend, started) VALUES (?, ?, ?, ?)",
                               (os.getpid(), socket.gethostname(), backend, time.time()))  # fmt: skip
        return int(cur.lastrowid or 0)

    def end_run(self, run_id: int) -> None:
        """Record that the run `run_id` ended (a run killed half-way has no end)."""
        self._db.execute("UPDATE runs SET finished = ? WHERE id = ?", (time.time(), run_id))

    def runs(self) -> list[dict[str, Any]]:
        """Every run of the batch so far: id, pid and host of its runner, backend, start and end."""
        cur = self._db.execute("SELECT id, pid, host, backend, started, finished FROM runs ORDER BY id")
        return [dict(zip(("id", "pid", "host", "backend", "started", "finished"), row)) for row in cur]

    def record_start(self, task_id: str, run_id: int) -> None:
        """Note that a task starts (kept even when it never ends: `starts()` counts them)."""
        self._db.execute("INSERT INTO starts (task_id, run_id, started) VALUES (?, ?, ?)",
                         (task_id, run_id, time.time()))  # fmt: skip

    def starts(self) -> dict[str, int]:
        """How many times each task was started, over every run."""
        return dict(self._db.execute("SELECT task_id, COUNT(*) FROM starts GROUP BY task_id").fetchall())

    # -- results -------------------------------------------------------------------------------

    def done_ids(self, *, retry_failed: bool = False) -> set[str]:
        """The tasks a new run skips: every finished one, or only those that passed."""
        statuses = ("passed",) if retry_failed else FINISHED
        marks = ",".join("?" * len(statuses))
        return {row[0] for row in self._db.execute(f"SELECT id FROM results WHERE status IN ({marks})", statuses)}

    def put(self, result: TaskResult) -> None:
        """Store `result` (replacing an earlier one of the task) and commit it."""
        row = self._db.execute("SELECT attempts FROM results WHERE id = ?", (result.id,)).fetchone()
        result.attempts = (row[0] + 1) if row else 1
        values = []
        for name in _COLUMNS:
            value = getattr(result, name)
            if name == "trace":
                value = _pack(value)
            elif name == "task" and value is not None:
                value = json.dumps(value, ensure_ascii=False)
            values.append(value)
        marks = ",".join("?" * len(_COLUMNS))
        self._db.execute(f"INSERT OR REPLACE INTO results ({','.join(_COLUMNS)}) VALUES ({marks})", values)

    def _row(self, row: tuple[Any, ...], columns: list[str]) -> TaskResult:
        data = dict(zip(columns, row))
        if "trace" in data:
            data["trace"] = _unpack(data["trace"])
        if data.get("task") is not None:
            data["task"] = json.loads(data["task"])
        return TaskResult.from_json(data)

    def get(self, task_id: str, *, trace: bool = True) -> TaskResult | None:
        """The result of the task `task_id` (with its trace unless told otherwise), None if it has none."""
        columns = _COLUMNS if trace else _EXPORTED
        row = self._db.execute(f"SELECT {','.join(columns)} FROM results WHERE id = ?", (task_id,)).fetchone()
        return None if row is None else self._row(row, columns)

    def results(self, *, trace: bool = False) -> Iterator[TaskResult]:
        """Every stored result, in the order they finished."""
        columns = _COLUMNS if trace else _EXPORTED
        for row in self._db.execute(f"SELECT {','.join(columns)} FROM results ORDER BY finished, id").fetchall():
            yield self._row(row, columns)

    def counts(self) -> dict[str, int]:
        """How many results there are of each status."""
        return dict(self._db.execute("SELECT status, COUNT(*) FROM results GROUP BY status").fetchall())

    def __len__(self) -> int:
        return int(self._db.execute("SELECT COUNT(*) FROM results").fetchone()[0])

    # -- export --------------------------------------------------------------------------------

    def export_jsonl(self, out: str | os.PathLike[str] | IO[str], *, trace: bool = False) -> int:
        """Write every result as one JSON object per line; returns how many."""
        return _write(out, lambda f: _jsonl(f, self.results(trace=trace), trace))

    def export_csv(self, out: str | os.PathLike[str] | IO[str]) -> int:
        """Write every result (without its trace) as CSV with a header row; returns how many."""
        return _write(out, lambda f: _csv(f, self.results()))


def _write(out: str | os.PathLike[str] | IO[str], write: Any) -> int:
    if isinstance(out, (str, os.PathLike)):
        with open(out, "w", encoding="utf-8", newline="") as f:
            return int(write(f))
    return int(write(out))


def _jsonl(f: IO[str], results: Iterable[TaskResult], trace: bool) -> int:
    n = 0
    for result in results:
        f.write(json.dumps(result.to_json(trace=trace), ensure_ascii=False) + "\n")
        n += 1
    return n


def _csv(f: IO[str], results: Iterable[TaskResult]) -> int:
    writer = csv.writer(f)
    writer.writerow(_EXPORTED)
    n = 0
    for result in results:
        data = result.to_json()
        writer.writerow(["" if data[c] is None else json.dumps(data[c], ensure_ascii=False) if c == "task" else data[c]
                         for c in _EXPORTED])  # fmt: skip
        n += 1
    return n
