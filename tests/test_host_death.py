"""No agent outlives its host: however the host process ends (SIGKILL, or the interpreter
leaving without closing the agent), the agent it started ends with it, even one that ignores the
end of its input and SIGTERM."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from agent_scenarios import handshake, write_scenario
from waits import until_blocking

HOST = textwrap.dedent("""
    import asyncio, json, sys
    from palisk_sdk import Agent
    async def main():
        agent = await Agent(json.loads(sys.argv[1])).connect()
        print("ready", flush=True)
        if sys.argv[2] == "wait":
            await asyncio.sleep(60)
        # "leave": the interpreter exits with the agent still connected
    asyncio.run(main())
""")


def agents_of(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def running(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("how", ["SIGKILL", "interpreter exit"])
def test_the_agent_ends_with_its_host(tmp_path, how):
    signals = tmp_path / "signals"
    # Ignores SIGTERM and lingers after its input closes: only SIGKILL ends it.
    command, _ = write_scenario(tmp_path, [{"linger": True}, {"on_sigterm": {"record": str(signals), "exit": False}},
                                           handshake()])  # fmt: skip
    host = subprocess.Popen([sys.executable, "-c", HOST, json.dumps(command), "wait" if how == "SIGKILL" else "leave"],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)  # fmt: skip
    try:
        assert host.stdout is not None and host.stdout.readline() == "ready\n"
        (agent,) = [p for p in agents_of(host.pid) if "fake_agent" in Path(f"/proc/{p}/cmdline").read_text()]
        if how == "SIGKILL":
            host.send_signal(signal.SIGKILL)
        assert host.wait(timeout=30) in (0, -signal.SIGKILL)
        until_blocking(lambda: not running(agent), f"the agent {agent} to end with its host", timeout=10)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
