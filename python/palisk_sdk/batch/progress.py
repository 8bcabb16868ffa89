"""Progress of a batch: a live Rich display on a terminal, plain lines otherwise, and a summary.

The live display shows a bar with the count of each status, the running tasks with their
elapsed time, the rate and an estimate of the end. Rich is the optional extra `cli`.
"""

from __future__ import annotations

import sys
import time
from typing import IO, Any

from .runner import BatchSummary
from .store import TaskResult
from .tasks import Task

__all__ = ["PlainProgress", "RichProgress", "make_progress", "summary_text"]

SHOWN_RUNNING = 8


def _rich() -> Any:
    try:
        import rich  # noqa: F401
    except ImportError:
        return None
    return rich


class _Counts:
    def __init__(self) -> None:
        self.total = 0
        self.skipped = 0
        self.counts: dict[str, int] = {}
        self.running: dict[str, float] = {}
        self.began = time.monotonic()

    def begin(self, total: int, skipped: int) -> None:
        """The batch starts: `total` tasks, of which `skipped` finished in an earlier run."""
        self.total, self.skipped, self.began = total, skipped, time.monotonic()

    def started(self, task: Task) -> None:
        """A task starts."""
        self.running[task.id] = time.monotonic()

    def finished(self, result: TaskResult) -> None:
        """A task ended."""
        self.running.pop(result.id, None)
        self.counts[result.status] = self.counts.get(result.status, 0) + 1

    @property
    def done(self) -> int:
        """How many tasks ended in this run."""
        return sum(self.counts.values())

    def rate(self) -> float:
        """Tasks ended per second so far."""
        elapsed = time.monotonic() - self.began
        return self.done / elapsed if elapsed > 0 else 0.0

    def eta(self) -> float | None:
        """Seconds until the last task ends at the rate so far (None before the first one)."""
        rate = self.rate()
        left = self.total - self.skipped - self.done
        return left / rate if rate > 0 else None


def _duration(seconds: float | None) -> str:
    if seconds is None:
        return "?"
    seconds = max(0.0, seconds)
    if seconds < 60:
        return f"{seconds:.1f}s"
    minutes, s = divmod(int(seconds), 60)
    hours, m = divmod(minutes, 60)
    return f"{hours}h{m:02d}m" if hours else f"{m}m{s:02d}s"


class PlainProgress(_Counts):
    """One line per task that ends (for logs and pipes)."""

    def __init__(self, out: IO[str] | None = None) -> None:
        super().__init__()
        self.out = out or sys.stderr

    def begin(self, total: int, skipped: int) -> None:
        super().begin(total, skipped)
        extra = f" ({skipped} finished before, skipped)" if skipped else ""
        self.out.write(f"batch: {total - skipped} of {total} tasks to run{extra}\n")
        self.out.flush()

    def finished(self, result: TaskResult) -> None:
        super().finished(result)
        todo = self.total - self.skipped
        error = f": {result.error}" if result.error and result.status != "passed" else ""
        self.out.write(f"[{self.done}/{todo}] {result.id} {result.status} in {_duration(result.duration)}{error}\n")
        self.out.flush()

    def end(self, summary: BatchSummary) -> None:
        """The batch ended: the summary."""
        self.out.write(summary_text(summary))
        self.out.flush()


class RichProgress(_Counts):
    """The live display (needs Rich)."""

    def __init__(self, console: Any = None) -> None:
        super().__init__()
        from rich.console import Console
        from rich.live import Live

        self.console = console or Console(stderr=True)
        self._live = Live(console=self.console, refresh_per_second=4, transient=True, get_renderable=self._render)

    def _render(self) -> Any:
        from rich.console import Group
        from rich.progress_bar import ProgressBar
        from rich.table import Table
        from rich.text import Text

        todo = max(self.total - self.skipped, 1)
        line = Text()
        line.append(f"{self.done}/{self.total - self.skipped} ")
        for status, style in (("passed", "green"), ("failed", "red"), ("timeout", "yellow")):
            line.append(f"{status} {self.counts.get(status, 0)}  ", style=style)
        line.append(f"running {len(self.running)}  {self.rate():.2f}/s  eta {_duration(self.eta())}")
        table = Table(show_header=False, box=None, padding=(0, 1))
        now = time.monotonic()
        for task_id, since in sorted(self.running.items(), key=lambda kv: kv[1])[:SHOWN_RUNNING]:
            table.add_row(Text(task_id, style="cyan"), _duration(now - since))
        if len(self.running) > SHOWN_RUNNING:
            table.add_row(f"… and {len(self.running) - SHOWN_RUNNING} more", "")
        return Group(ProgressBar(total=todo, completed=self.done), line, table)

    def begin(self, total: int, skipped: int) -> None:
        super().begin(total, skipped)
        if skipped:
            self.console.print(f"{skipped} of {total} tasks finished before: skipped")
        self._live.start()

    def finished(self, result: TaskResult) -> None:
        super().finished(result)
        if result.status != "passed":
            self._live.console.print(f"[red]{result.status}[/] {result.id}: {result.error or ''}", markup=True,
                                     highlight=False)  # fmt: skip

    def end(self, summary: BatchSummary) -> None:
        """The batch ended: the live display goes, the summary table stays."""
        self._live.stop()
        from rich.table import Table

        table = Table(title="batch summary")
        table.add_column("")
        table.add_column("", justify="right")
        for name, value in _summary_rows(summary):
            table.add_row(name, value)
        self.console.print(table)


def _summary_rows(summary: BatchSummary) -> list[tuple[str, str]]:
    rows = [("passed", str(summary.count("passed"))), ("failed", str(summary.count("failed"))),
            ("timed out", str(summary.count("timeout")))]  # fmt: skip
    if summary.skipped:
        rows.append(("skipped (finished before)", str(summary.skipped)))
    if summary.cancelled:
        rows.append(("cancelled", f"{summary.total - summary.skipped - len(summary.statuses)} not run to the end"))
    rows += [("tokens", f"{summary.tokens:,}"), ("cost", f"{summary.cost:.4f} {summary.currency or ''}".strip()),
             ("wall time", _duration(summary.wall))]  # fmt: skip
    for duration, task_id in summary.slowest:
        rows.append((f"slow: {task_id}", _duration(duration)))
    return rows


def summary_text(summary: BatchSummary) -> str:
    """The end-of-batch summary as plain text lines."""
    rows = _summary_rows(summary)
    width = max(len(name) for name, _ in rows)
    return "".join(f"{name:<{width}}  {value}\n" for name, value in rows)


def make_progress(out: IO[str] | None = None, *, plain: bool = False) -> PlainProgress | RichProgress:
    """The live display when `out` (stderr) is a terminal and Rich is installed, else plain lines."""
    out = out or sys.stderr
    if not plain and out.isatty() and _rich() is not None:
        from rich.console import Console

        return RichProgress(Console(file=out))
    return PlainProgress(out)
