"""The agent's stderr is read by the client: it never blocks the agent, whoever reads the host's
stderr, and its end is quoted when the agent fails."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

from agent_scenarios import handshake, new_session, prompt_turn, text_chunk, write_scenario

S = "sess_1"
HOST = textwrap.dedent("""
    import asyncio, json, sys
    from palisk_sdk import Agent
    async def main():
        async with Agent(json.loads(sys.argv[1])) as agent:
            print(await agent.ask("q"), flush=True)
    asyncio.run(main())
""")


def test_a_stderr_flood_into_an_unread_pipe_costs_the_turn_nothing(tmp_path: Path):
    # Before the client read the agent's stderr, the agent inherited the host's: a pipe nobody
    # reads, full after 64 KiB, held the agent (and so the turn) for ever.
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), {"stderr_flood": 64 << 20},
                                           *prompt_turn(S, text_chunk(S, "done"))])  # fmt: skip
    unread, held = os.pipe()
    try:
        r = subprocess.run([sys.executable, "-c", HOST, __import__("json").dumps(command)], stdout=subprocess.PIPE,
                           stderr=held, stdin=subprocess.DEVNULL, timeout=120, text=True)  # fmt: skip
    finally:
        os.close(held)
        os.close(unread)
    assert (r.returncode, r.stdout) == (0, "done\n")
