"""Test your application offline: replay a recorded agent.

Record a real agent once (`palisk run --trace session.jsonl ...`, or `Agent(..., trace=...)`),
commit the trace, and run your tests against a replay of it:

    # conftest.py: pytest_plugins = ["palisk_sdk.testing"]   (or import replay_agent in the module)
    from palisk_sdk import Agent

    async def test_summary(replay_agent):
        replay = replay_agent("tests/traces/summary.jsonl")
        async with Agent(replay.command, permissions="allow") as agent:
            assert "README" in await agent.ask("Summarise the README")

The replay answers your client's requests in the recorded order and fails loudly when the client
does something else; the fixture then fails the test with what differed.
"""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any

from .replay import DEFAULT_IGNORE, TraceEntry, TraceError, read_trace

__all__ = ["Replay", "replay_command", "replay_agent", "read_trace", "TraceEntry", "TraceError", "DEFAULT_IGNORE"]

_REPLAY_SCRIPT = Path(__file__).with_name("replay.py")


def replay_command(
    trace: str | os.PathLike[str],
    *,
    report: str | os.PathLike[str] | None = None,
    speed: float = 0.0,
    ignore: Iterable[str] | None = None,
    quiet: bool = False,
) -> list[str]:
    """The command line of a replay agent for `trace` (see `palisk_sdk.replay`).

    Args:
        trace: The recorded trace (JSON Lines).
        report: Where the replay writes how far it got (JSON).
        quiet: Say why the replay failed only in the report, not on stderr.
        speed: Replay at this multiple of the recorded pace; 0 does not wait at all.
        ignore: Dotted paths of members of client lines not to compare (default: the working
            directory and the client's version, which differ between machines and releases).
    """
    command = [sys.executable, str(_REPLAY_SCRIPT), os.fspath(trace)]
    if report is not None:
        command += ["--report", os.fspath(report)]
    if quiet:
        command.append("--quiet")
    if speed:
        command += ["--speed", repr(float(speed))]
    for path in DEFAULT_IGNORE if ignore is None else ignore:
        command += ["--ignore", path]
    return command


class Replay:
    """One replay agent for a trace: its `command`, and the verdict once it has run."""

    def __init__(
        self,
        trace: str | os.PathLike[str],
        report: str | os.PathLike[str],
        *,
        complete: bool = True,
        speed: float = 0.0,
        ignore: Iterable[str] | None = None,
    ) -> None:
        self.trace = Path(trace)
        self.report_path = Path(report)
        self.complete = complete
        read_trace(self.trace)  # a bad trace fails here, in the test, not inside the agent
        # The verdict is the fixture's to give, once: the replay agent keeps it to its report.
        self.command = replay_command(self.trace, report=self.report_path, speed=speed, ignore=ignore, quiet=True)

    def report(self) -> dict[str, Any] | None:
        """What the replay agent last reported, or None if it never started."""
        try:
            value = json.loads(self.report_path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            return None
        return value if isinstance(value, dict) else None

    def problem(self) -> str | None:
        """Why the replay failed, or None if the client did what the recording says."""
        report = self.report()
        if report is None:
            return f"the replay agent for {self.trace} never started"
        status = report.get("status")
        if status == "diverged":
            return str(report.get("message", f"the client diverged from {self.trace}"))
        if status in ("waiting", "closed") and report.get("notifications_left_only"):
            return None  # a notification sent just before the end cannot be confirmed either way
        if status != "complete" and self.complete:
            return (f"the client stopped before the end of the recording {self.trace}: its line "
                    f"{report.get('entry')} is still expected: {report.get('expected')}")  # fmt: skip
        return None

    def check(self) -> None:
        """Raise AssertionError if the replay failed."""
        problem = self.problem()
        if problem is not None:
            raise AssertionError(problem)


ReplayFactory = Callable[..., Replay]

try:
    import pytest
except ImportError:  # pragma: no cover - the fixture needs pytest; the rest does not
    pass
else:

    _REPLAYS = pytest.StashKey[list[Replay]]()
    _JUDGED = pytest.StashKey[bool]()

    @pytest.fixture
    def replay_agent(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[ReplayFactory]:
        """make(trace, *, complete=True, speed=0.0, ignore=None) -> Replay.

        Each Replay's `command` runs a replay agent for the trace. The test fails if a replay
        diverged, never ran, or (with complete=True) stopped before the client had sent every
        line of the recording: one failure, which for a divergence shows the line the client sent
        against the recorded one (with the plugin loaded, `pytest_plugins =
        ["palisk_sdk.testing"]`, it replaces the test's own failure, which a divergence causes;
        without it the fixture fails the test at its teardown).
        """
        replays: list[Replay] = []
        request.node.stash[_REPLAYS] = replays

        def make(
            trace: str | os.PathLike[str],
            *,
            complete: bool = True,
            speed: float = 0.0,
            ignore: Iterable[str] | None = None,
        ) -> Replay:
            replay = Replay(trace, tmp_path / f"replay-{len(replays) + 1}.json", complete=complete, speed=speed,
                            ignore=ignore)  # fmt: skip
            replays.append(replay)
            return replay

        yield make
        if request.node.stash.get(_JUDGED, False):
            return
        problems = [p for p in (r.problem() for r in replays) if p is not None]
        if problems:
            pytest.fail("\n".join(problems), pytrace=False)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Iterator[None]:
        """The replays' verdict as the test's own outcome: a divergence replaces the failure it
        caused (the client's error from a replay agent that stopped answering); a replay that
        stopped early, or never ran, fails a test that passed."""
        outcome = yield
        replays = item.stash.get(_REPLAYS, None)
        if call.when != "call" or not replays:
            return
        report = outcome.get_result()  # type: ignore[attr-defined]
        item.stash[_JUDGED] = True
        diverged = [r.problem() for r in replays if (r.report() or {}).get("status") == "diverged"]
        problems = [p for p in diverged if p is not None]
        if not problems and report.passed:
            problems = [p for p in (r.problem() for r in replays) if p is not None]
        if problems:
            report.outcome = "failed"
            report.longrepr = "\n".join(problems)
