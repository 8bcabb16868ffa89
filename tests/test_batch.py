"""The batch runner: tasks from JSON Lines, each in its own agent, results in SQLite that survive
the runner being killed, progress and export."""

from __future__ import annotations

import asyncio
import csv
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest
from waits import until, until_blocking

import palisk_sdk
from palisk_sdk.batch import Store, TaskError, load_tasks, parse_task, run_batch
from palisk_sdk.batch.progress import PlainProgress, summary_text
from palisk_sdk.batch.runner import OVERLAY_UNAVAILABLE

FLEET_AGENT = str(Path(__file__).with_name("fleet_agent.py"))
DEMO = palisk_sdk.demo_agent_command(0)
REPO = Path(__file__).resolve().parents[1]
COMPARED = ("id", "status", "stop_reason", "answer", "turns", "tokens", "cost", "error")


def write_tasks(path: Path, rows: list[dict]) -> Path:
    path.write_text("".join(json.dumps(r) + "\n" for r in rows), encoding="utf-8")
    return path


def comparable(db: Path) -> dict[str, tuple]:
    with Store(db) as store:
        return {r.id: tuple(getattr(r, c) for c in COMPARED) for r in store.results()}


def agents_in(folder: Path) -> list[int]:
    """Processes whose working directory is `folder` (the agents of tasks that run there)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd") == str(folder):
                    found.append(int(entry))
            except OSError:
                continue
    return found


# -- tasks ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("data, message", [
    ({"prompt": "x"}, 'has no "id"'),
    ({"id": "a"}, 'has no "prompt"'),
    ({"id": "a", "prompt": "  "}, "the prompt is empty"),
    ({"id": "a", "prompt": [{"text": "no type"}]}, 'needs a "type"'),
    ({"id": "a", "prompt": "x", "permissions": "sometimes"}, '"permissions" is one of allow, deny, read-only'),
    ({"id": "a", "prompt": "x", "timeout": 0}, '"timeout" is a positive number'),
    ({"id": "a", "prompt": "x", "turns": 0}, '"turns" is a positive whole number'),
    ({"id": "a", "prompt": "x", "workspace": "tmp"}, '"workspace" is one of'),
    ({"id": "a", "prompt": "x", "agent": []}, '"agent" is a command line'),
    ({"id": "a", "prompt": "x", "prompts": []}, "unknown member(s) prompts"),
    ({"id": "a", "prompt": "x", "followups": ["ok", ""]}, "follow-up 2: the prompt is empty"),
])  # fmt: skip
def test_bad_tasks_are_named_with_what_is_wrong(data, message):
    with pytest.raises(TaskError, match="task") as info:
        parse_task(data)
    assert message in str(info.value)


def test_tasks_file_is_read_with_line_numbers_relative_dirs_and_unique_ids(tmp_path):
    path = write_tasks(tmp_path / "t.jsonl", [{"id": "a", "prompt": "x", "cwd": "sub", "agent": "my-agent --acp"},
                                             {"id": 7, "prompt": [{"type": "text", "text": "y"}]}])  # fmt: skip
    a, b = load_tasks(path)
    assert (a.cwd, a.agent, b.id) == (str(tmp_path / "sub"), ["my-agent", "--acp"], "7")
    path.write_text(path.read_text() + "not json\n")
    with pytest.raises(TaskError, match=r"t\.jsonl:3: not JSON"):
        load_tasks(path)
    with pytest.raises(TaskError, match="'a' is given twice"):
        load_tasks([{"id": "a", "prompt": "x"}, {"id": "a", "prompt": "y"}])


@pytest.mark.parametrize("extra, prompts", [
    ({}, ["first"]),
    ({"followups": ["second", "third"]}, ["first", "second", "third"]),
    ({"turns": 3}, ["first", "Continue.", "Continue."]),
    ({"turns": 2, "followups": ["second", "third"]}, ["first", "second"]),
])  # fmt: skip
def test_turns_and_followups(extra, prompts):
    task = parse_task({"id": "a", "prompt": "first", **extra})
    assert task.prompts() == prompts
    assert parse_task(task.to_json()) == task


# -- running --------------------------------------------------------------------------------------


async def test_batch_stores_every_result_once_and_a_second_run_skips_them(tmp_path):
    rows = [{"id": f"t{i}", "prompt": f"prompt <{i}>"} for i in range(10)]
    rows.append({"id": "two-turns", "prompt": "one", "followups": ["two"]})
    tasks, db = write_tasks(tmp_path / "t.jsonl", rows), tmp_path / "r.db"
    out = io.StringIO()
    summary = await run_batch(tasks, db, agent=DEMO, concurrency=4, progress=PlainProgress(out))
    assert summary.count("passed") == 11 and summary.ok
    with Store(db) as store:
        results = {r.id: r for r in store.results(trace=True)}
        assert set(results) == {r["id"] for r in rows}
        assert store.starts() == dict.fromkeys(results, 1)
        r = results["t3"]
        assert (r.status, r.stop_reason, r.turns, r.error) == ("passed", "end_turn", 1, None)
        assert "You asked: “prompt <3>”" in r.answer and "you allowed it once" in r.answer
        assert r.tokens > 0 and r.cost and r.currency == "USD" and r.duration > 0
        assert [json.loads(line)["dir"] for line in r.trace.splitlines()][:2] == ["send", "recv"]
        two = results["two-turns"]
        assert two.turns == 2 and "“two”" in two.answer
    assert out.getvalue().count(" passed in ") == 11 and "passed     11" in out.getvalue()

    again = await run_batch(tasks, db, agent=DEMO, concurrency=4)
    assert (again.skipped, again.statuses) == (11, {})
    with Store(db) as store:
        assert set(store.starts().values()) == {1}


async def test_retry_failed_runs_only_failed_and_timed_out_tasks(tmp_path):
    rows = [{"id": "ok", "prompt": "fine"},
            {"id": "no-agent", "prompt": "x", "agent": [str(tmp_path / "missing-agent")]},
            {"id": "slow", "prompt": "x", "timeout": 0.5, "agent": palisk_sdk.demo_agent_command(0.3)}]  # fmt: skip
    tasks, db = write_tasks(tmp_path / "t.jsonl", rows), tmp_path / "r.db"
    summary = await run_batch(tasks, db, agent=DEMO, concurrency=3)
    assert summary.statuses == {"ok": "passed", "no-agent": "failed", "slow": "timeout"}
    assert not summary.ok
    with Store(db) as store:
        assert "within its time limit of 0.5 s" in store.get("slow").error
        assert store.get("no-agent").error  # the spawn failure, by name

    assert (await run_batch(tasks, db, agent=DEMO)).statuses == {}  # finished, even if not passed
    again = await run_batch(tasks, db, agent=DEMO, retry_failed=True)
    assert sorted(again.statuses) == ["no-agent", "slow"]
    with Store(db) as store:
        assert store.starts() == {"ok": 1, "no-agent": 2, "slow": 2}
        assert store.get("slow").attempts == 2 and len(store) == 3


@pytest.mark.parametrize("permissions, said", [
    ("allow", "you allowed it once"),
    ("deny", "you rejected it"),
    ("read-only", "you rejected it"),  # the demo's tool runs a command: not a read
])  # fmt: skip
async def test_permissions_by_name(tmp_path, permissions, said):
    tasks = write_tasks(tmp_path / "t.jsonl", [{"id": "a", "prompt": "x", "permissions": permissions}])
    await run_batch(tasks, tmp_path / "r.db", agent=DEMO)
    with Store(tmp_path / "r.db") as store:
        assert said in store.get("a").answer


async def test_copy_workspace_keeps_the_directory_and_records_the_diff(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "notes.txt").write_text("first\n")
    append = [sys.executable, FLEET_AGENT, "--append", "notes.txt", "changed <by agent>", "--", *DEMO]
    tasks = write_tasks(tmp_path / "t.jsonl", [
        {"id": "copy", "prompt": "x", "cwd": "work", "workspace": "copy", "agent": append},
        {"id": "overlay", "prompt": "x", "cwd": "work", "workspace": "overlay"},
    ])  # fmt: skip
    await run_batch(tasks, tmp_path / "r.db", agent=DEMO)
    with Store(tmp_path / "r.db") as store:
        results = {r.id: r for r in store.results()}
    assert results["copy"].status == "passed"
    assert (work / "notes.txt").read_text() == "first\n"
    diff = results["copy"].diff
    assert "--- a/notes.txt\n+++ b/notes.txt\n" in diff and "\n+changed <by agent>\n" in diff
    assert (results["overlay"].status, results["overlay"].error) == ("failed", f"TaskError: {OVERLAY_UNAVAILABLE}")
    assert "not available yet" in OVERLAY_UNAVAILABLE

    repo = write_tasks(tmp_path / "r.jsonl", [{"id": "repo", "prompt": "x", "cwd": "work", "agent": append}])
    await run_batch(repo, tmp_path / "r2.db")
    with Store(tmp_path / "r2.db") as store:
        assert store.get("repo").diff is None
    assert (work / "notes.txt").read_text() == "first\nchanged <by agent>\n"


async def test_cancelling_the_batch_ends_every_agent_and_stores_only_what_finished(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    rows = [{"id": f"t{i}", "prompt": "x", "cwd": "work"} for i in range(8)]
    tasks, db = write_tasks(tmp_path / "t.jsonl", rows), tmp_path / "r.db"
    slow = palisk_sdk.demo_agent_command(0.1)
    run = asyncio.ensure_future(run_batch(tasks, db, agent=slow, concurrency=4))
    await until(lambda: len(agents_in(work)) == 4, "four agents running")
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    # An agent cancelled in its handshake is ended by the client a moment after close() returns.
    await until(lambda: not agents_in(work), "the agents to be ended", timeout=5)
    with Store(db) as store:
        assert len(store) == 0 and len(store.starts()) == 4
    summary = await run_batch(tasks, db, agent=DEMO, concurrency=4)
    assert len(summary.statuses) == 8


def test_export_jsonl_and_csv(tmp_path):
    db = tmp_path / "r.db"
    asyncio.run(run_batch(write_tasks(tmp_path / "t.jsonl", [{"id": "a", "prompt": "x, \"quoted\"\nline"},
                                                             {"id": "b", "prompt": "y"}]), db, agent=DEMO))  # fmt: skip
    with Store(db) as store:
        assert store.export_jsonl(tmp_path / "r.jsonl") == 2 and store.export_csv(tmp_path / "r.csv") == 2
        stored = {r.id: r for r in store.results()}
    lines = [json.loads(line) for line in (tmp_path / "r.jsonl").read_text().splitlines()]
    assert {d["id"]: d["answer"] for d in lines} == {k: r.answer for k, r in stored.items()}
    assert "trace" not in lines[0]
    with open(tmp_path / "r.csv", newline="", encoding="utf-8") as f:
        table = list(csv.DictReader(f))
    assert {row["id"]: row["answer"] for row in table} == {k: r.answer for k, r in stored.items()}
    assert {row["status"] for row in table} == {"passed"} and float(table[0]["cost"]) > 0


def test_summary_names_counts_tokens_cost_and_the_slowest(tmp_path):
    from palisk_sdk.batch import BatchSummary, TaskResult

    summary = BatchSummary(total=3)
    for result in [TaskResult("a", "passed", tokens=100, cost=0.5, currency="USD", duration=1.0),
                   TaskResult("b", "failed", tokens=50, duration=9.0), TaskResult("c", "timeout", duration=3.0)]:
        summary.add(result)
    text = summary_text(summary)
    assert [line.split()[-1] for line in text.splitlines()[:3]] == ["1", "1", "1"]
    assert "tokens     150" in text and "0.5000 USD" in text
    slow = [line.split()[1].rstrip(":") for line in text.splitlines() if line.startswith("slow:")]
    assert slow == ["b", "c", "a"]


def test_rich_progress_draws_counts_and_running_tasks():
    pytest.importorskip("rich", reason="rich is the optional extra cli")
    from rich.console import Console

    from palisk_sdk.batch import BatchSummary, TaskResult
    from palisk_sdk.batch.progress import RichProgress

    console = Console(file=io.StringIO(), width=100, force_terminal=False)
    progress = RichProgress(console)
    progress.begin(3, 0)
    progress.started(parse_task({"id": "running-one", "prompt": "x"}))
    progress.finished(TaskResult("done-one", "passed", duration=1))
    console.print(progress._render())
    progress.end(BatchSummary(total=3))
    shown = console.file.getvalue()
    assert "1/3" in shown and "passed 1" in shown and "running-one" in shown and "eta" in shown
    assert "batch summary" in shown


# -- the runner killed half-way ------------------------------------------------------------------


def _kill_half_way(tmp_path: Path, n: int = 24, agent: str | None = None,
                   finished_first: int | None = None) -> tuple[Path, Path, Path, set[str], int]:  # fmt: skip
    """Runs `palisk batch` in a child process, SIGKILLs it once `finished_first` tasks (a third)
    have ended and agents are running; returns (tasks, db, work dir, ids finished by then, the
    killed runner's pid)."""
    work = tmp_path / "work"
    work.mkdir()
    tasks = write_tasks(tmp_path / "t.jsonl", [{"id": f"t{i:02d}", "prompt": f"p{i}", "cwd": "work"} for i in range(n)])
    db = tmp_path / "r.db"
    agent = agent or " ".join(palisk_sdk.demo_agent_command(0.05))
    first = n // 3 if finished_first is None else finished_first
    env = dict(os.environ)
    runner = subprocess.Popen([sys.executable, "-m", "palisk_sdk", "batch", str(tasks), "--results", str(db),
                               "--agent", agent, "--concurrency", "4", "--plain"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # fmt: skip

    def finished() -> int:
        if not db.exists():
            return 0
        try:
            with sqlite3.connect(db, timeout=5) as c:
                return c.execute("SELECT COUNT(*) FROM results").fetchone()[0]
        except sqlite3.OperationalError:  # the runner has not made the table yet
            return 0

    try:
        until_blocking(lambda: finished() >= first, f"{first} tasks to finish", timeout=60)
        until_blocking(lambda: agents_in(work), "agents running")
    finally:
        runner.send_signal(signal.SIGKILL)
        runner.wait(10)
    assert finished() < n, "the runner finished before it was killed"
    with Store(db) as store:
        done = {r.id for r in store.results()}
        (run,) = store.runs()
    assert run["pid"] == runner.pid and run["finished"] is None
    return tasks, db, work, done, runner.pid


def _reap_strays(work: Path) -> None:
    for pid in agents_in(work):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_runner_killed_half_way_resumes_without_running_finished_tasks_again(tmp_path):
    tasks, db, work, done, _pid = _kill_half_way(tmp_path)
    try:
        until_blocking(lambda: not agents_in(work), "the killed run's agents to go", timeout=15)
    except AssertionError:
        _reap_strays(work)  # judged by the next test; here only the store matters
    summary = asyncio.run(run_batch(tasks, db, agent=palisk_sdk.demo_agent_command(0.05), concurrency=4))
    assert summary.skipped == len(done) and set(summary.statuses).isdisjoint(done)
    with Store(db) as store:
        starts = store.starts()
        assert all(starts[i] == 1 for i in done)  # no finished task ran again
        assert len(store) == 24 and all(r.attempts == 1 for r in store.results())
    uninterrupted = tmp_path / "whole.db"
    asyncio.run(run_batch(tasks, uninterrupted, agent=DEMO, concurrency=4))
    assert comparable(db) == comparable(uninterrupted)


@pytest.mark.parametrize("agent", ["ends-with-its-input", "outlives-its-input"])
def test_runner_killed_half_way_leaves_no_agent_after_the_grace_period(tmp_path, request, agent):
    command = palisk_sdk.demo_agent_command(0.05)
    if agent == "outlives-its-input":  # only the client's end of the agent stops it
        command = [sys.executable, FLEET_AGENT, "--linger", "60", "--", *command]
    _tasks, _db, work, _done, pid = _kill_half_way(tmp_path, agent=" ".join(command), finished_first=0)
    grace = 10.0
    deadline = time.monotonic() + grace
    while agents_in(work) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = agents_in(work)
    _reap_strays(work)
    assert left == [], f"agents of the killed runner {pid} still running after {grace:g} s: {left}"


@pytest.mark.parametrize("module_name", ["palisk_sdk.batch", "palisk_sdk.batch.tasks", "palisk_sdk.batch.store",
                                         "palisk_sdk.batch.runner", "palisk_sdk.batch.progress",
                                         "palisk_sdk.batch.ray_backend", "palisk_sdk.view",
                                         "palisk_sdk.view.render"])  # fmt: skip
def test_every_public_name_of_the_fleet_modules_has_a_docstring(module_name):
    from test_face_types import undocumented

    assert undocumented(module_name) == []


def test_palisk_batch_command_exit_status_and_exports(tmp_path, capsys):
    from palisk_sdk.cli import main

    agent = " ".join(DEMO)
    tasks = write_tasks(tmp_path / "t.jsonl", [{"id": "a", "prompt": "x"}, {"id": "b", "prompt": "y"}])
    db = tmp_path / "r.db"
    args = ["batch", str(tasks), "--agent", agent, "--results", str(db), "-j", "2", "--plain"]
    assert main([*args, "--export", str(tmp_path / "r.csv"), "--export", str(tmp_path / "r.jsonl")]) == 0
    err = capsys.readouterr().err
    assert "batch: 2 of 2 tasks to run" in err and "2 results written to" in err
    assert len((tmp_path / "r.jsonl").read_text().splitlines()) == 2
    assert (tmp_path / "r.csv").read_text().startswith("id,status,")
    write_tasks(tasks, [{"id": "a", "prompt": "x"}, {"id": "b", "prompt": "y"}, {"id": "c", "prompt": "z", "timeout": 0.2,
                                                                              "agent": palisk_sdk.demo_agent_command(0.2)}])  # fmt: skip
    assert main(args) == 1  # c timed out
    assert "1 of 3 tasks to run (2 finished before, skipped)" in capsys.readouterr().err
    assert main([*args, "-j", "0"]) == 2
    assert main([*args, "--export", "r.txt"]) == 2
    write_tasks(tasks, [{"id": "a"}])
    assert main(args) == 1 and "has no \"prompt\"" in capsys.readouterr().err


def _default_sigint() -> None:
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # as a terminal's foreground job has it (not inherited ignored)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_interrupting_palisk_batch_ends_its_agents_and_keeps_what_finished(tmp_path, signum):
    work = tmp_path / "work"
    work.mkdir()
    tasks = write_tasks(tmp_path / "t.jsonl", [{"id": f"t{i}", "prompt": "x", "cwd": "work"} for i in range(12)])
    db = tmp_path / "r.db"
    # Agents that outlive their input: only the runner's ending them stops them.
    agent = [sys.executable, FLEET_AGENT, "--linger", "60", "--", *palisk_sdk.demo_agent_command(0.1)]
    runner = subprocess.Popen([sys.executable, "-m", "palisk_sdk", "batch", str(tasks), "--results", str(db),
                               "--agent", " ".join(agent), "-j", "3", "--plain"],
                              stdout=subprocess.DEVNULL, stderr=(tmp_path / "err").open("w"),
                              preexec_fn=_default_sigint)  # fmt: skip
    try:
        until_blocking(lambda: len(agents_in(work)) >= 3, "three agents running", timeout=60)
        runner.send_signal(signum)
        runner.wait(60)  # (a pipe for its output would stay open as long as any agent it left)
        err = (tmp_path / "err").read_text()
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait(10)
        left = agents_in(work)
        _reap_strays(work)
    assert runner.returncode == 130 and "interrupted" in err
    assert left == []
    with Store(db) as store:
        assert len(store) < 12 and set(store.counts()) <= {"passed"}
        assert store.runs()[0]["finished"] is None
