"""The batch on a local Ray instance (two CPUs, started once for the module): the same results
as a local run, a worker killed mid-task has its task run again, cancelling ends the agents."""

from __future__ import annotations

import asyncio
import os
import sys

import pytest
from test_batch import FLEET_AGENT, agents_in, comparable, write_tasks
from waits import until

import palisk_sdk
from palisk_sdk.batch import Store, run_batch

from conftest import ASAN_SKIPS_FOREIGN

pytestmark = ASAN_SKIPS_FOREIGN
ray = pytest.importorskip("ray", reason="ray cannot be imported (scripts/setup_fleets.sh installs it)")

DEMO = palisk_sdk.demo_agent_command(0)


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    yield
    ray.shutdown()


async def test_ray_gives_the_results_of_a_local_run(tmp_path):
    rows = [{"id": f"t{i}", "prompt": f"prompt {i}", "followups": ["again"] if i % 3 == 0 else []} for i in range(6)]
    rows.append({"id": "overlay", "prompt": "x", "workspace": "overlay"})
    tasks = write_tasks(tmp_path / "t.jsonl", rows)
    on_ray = await run_batch(tasks, tmp_path / "ray.db", agent=DEMO, concurrency=2, ray=True)
    await run_batch(tasks, tmp_path / "local.db", agent=DEMO, concurrency=2)
    assert len(on_ray.statuses) == 7
    assert comparable(tmp_path / "ray.db") == comparable(tmp_path / "local.db")
    with Store(tmp_path / "ray.db") as store:
        result = store.get("t0")
        assert result.trace and result.turns == 2 and store.runs()[0]["backend"] == "ray"


async def test_a_worker_killed_mid_task_has_its_task_run_again(tmp_path):
    marker = tmp_path / "killed-worker"
    killer = [sys.executable, FLEET_AGENT, "--kill-parent-once", str(marker), "--", *DEMO]
    tasks = write_tasks(tmp_path / "t.jsonl", [{"id": "victim", "prompt": "x", "agent": killer},
                                               {"id": "bystander", "prompt": "y"}])  # fmt: skip
    summary = await run_batch(tasks, tmp_path / "r.db", agent=DEMO, concurrency=2, ray=True)
    assert marker.exists(), "the first agent did not kill its worker"
    worker = int(marker.read_text())
    assert summary.statuses == {"victim": "passed", "bystander": "passed"}
    with Store(tmp_path / "r.db") as store:
        assert store.starts() == {"victim": 1, "bystander": 1}  # retried by Ray, not by a new run
        assert len(store) == 2
    await until(lambda: not os.path.exists(f"/proc/{worker}/cwd"), "the killed worker to be gone")


async def test_cancelling_a_ray_batch_cancels_its_tasks_and_their_agents(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    rows = [{"id": f"t{i}", "prompt": "x", "cwd": "work"} for i in range(4)]
    tasks = write_tasks(tmp_path / "t.jsonl", rows)
    run = asyncio.ensure_future(run_batch(tasks, tmp_path / "r.db", agent=palisk_sdk.demo_agent_command(0.5),
                                          concurrency=2, ray=True))  # fmt: skip
    await until(lambda: len(agents_in(work)) == 2, "two agents running on Ray workers", timeout=60)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    await until(lambda: not agents_in(work), "the Ray tasks' agents to be ended", timeout=30)
    with Store(tmp_path / "r.db") as store:
        assert len(store) == 0


def test_palisk_batch_with_ray_resumes_like_a_local_run(tmp_path, capsys):
    from palisk_sdk.cli import main

    tasks = write_tasks(tmp_path / "t.jsonl", [{"id": f"t{i}", "prompt": f"p{i}"} for i in range(3)])
    args = ["batch", str(tasks), "--agent", " ".join(DEMO), "--results", str(tmp_path / "r.db"), "--ray", "--plain"]
    assert main(args) == 0
    assert main(args) == 0 and "0 of 3 tasks to run (3 finished before, skipped)" in capsys.readouterr().err
    with Store(tmp_path / "r.db") as store:
        assert store.counts() == {"passed": 3} and [r["backend"] for r in store.runs()] == ["ray", "ray"]


async def test_a_task_whose_worker_always_dies_fails_after_its_retries(tmp_path, monkeypatch):
    from palisk_sdk.batch import ray_backend

    monkeypatch.setattr(ray_backend, "MAX_RETRIES", 1)
    deaths = tmp_path / "deaths"
    killer = [sys.executable, FLEET_AGENT, "--kill-parent", str(deaths), "--", *DEMO]
    tasks = write_tasks(tmp_path / "t.jsonl", [{"id": "doomed", "prompt": "x", "agent": killer}])
    summary = await run_batch(tasks, tmp_path / "r.db", agent=DEMO, ray=True)
    assert summary.statuses == {"doomed": "failed"}
    assert len(deaths.read_text().split()) == 2  # the first run and its one retry
    with Store(tmp_path / "r.db") as store:
        assert store.get("doomed").error.startswith("the Ray task failed: ")
