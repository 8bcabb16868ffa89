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


# -- the agent's stderr taken by the client: a logger or a callable --------------------------------

import asyncio  # noqa: E402
import logging  # noqa: E402

import pytest  # noqa: E402

from palisk_sdk import Agent  # noqa: E402
from waits import until  # noqa: E402

# Lines as an agent writes them: plain, CRLF, invalid UTF-8, split across writes, empty, and a
# last one without a line feed (handed over when the agent's stderr closes).
STDERR_STEPS = [
    {"stderr": "starting up"},
    {"stderr_bytes_hex": b"windows line\r\nbad \xff byte\n".hex()},
    {"stderr_bytes_hex": b"split ".hex()},
    {"stderr_bytes_hex": b"across writes\n\n".hex()},
]
STDERR_LINES = ["starting up", "windows line", "bad \ufffd byte", "split across writes", ""]


@pytest.mark.asyncio
async def test_a_logger_gets_the_agents_stderr_line_by_line_and_the_host_none(tmp_path: Path, capfd, caplog):
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *STDERR_STEPS,
                                           *prompt_turn(S, text_chunk(S, "done")),
                                           {"stderr_bytes_hex": b"last words".hex()}, {"exit": 0}])  # fmt: skip
    logger = logging.getLogger("test.agent.stderr")
    caplog.set_level(logging.INFO, logger="test.agent.stderr")
    async with Agent(command, stderr=logger) as agent:
        assert await agent.ask("q") == "done"
        await until(lambda: len([r for r in caplog.records if r.name == logger.name]) >= len(STDERR_LINES),
                    "the agent's stderr lines")  # fmt: skip
    got = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == logger.name]
    # "last words" came without a line feed, as the agent exited: close() returns after it.
    assert got == [(logging.INFO, line) for line in [*STDERR_LINES, "last words"]]
    assert "starting up" not in capfd.readouterr().err


@pytest.mark.asyncio
async def test_a_failing_stderr_callback_is_logged_and_the_lines_after_it_still_come(tmp_path: Path, caplog):
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), {"stderr": "one"}, {"stderr": "two"},
                                           {"stderr": "three"}, *prompt_turn(S, text_chunk(S, "done"))])  # fmt: skip
    seen: list[str] = []

    def take(line: str) -> None:
        seen.append(line)
        if line == "two":
            raise RuntimeError("boom")

    async with Agent(command, stderr=take) as agent:
        assert await agent.ask("q") == "done"
        await until(lambda: len(seen) >= 3, "three lines")
    assert seen == ["one", "two", "three"]
    assert any("stderr callback failed" in r.getMessage() and "'two'" in r.getMessage() for r in caplog.records)


@pytest.mark.asyncio
async def test_a_stderr_flood_into_a_slow_callback_is_bounded_and_accounted_for(tmp_path: Path, caplog):
    # 64 MiB of 1 KiB lines while the loop is busy in the callback: the turn completes, and every
    # byte is either delivered or counted as dropped (at most about 1 MiB ever waits for the loop).
    flood = 64 << 20
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), {"stderr_flood": flood},
                                           *prompt_turn(S, text_chunk(S, "done"))])  # fmt: skip
    delivered = 0

    def take(line: str) -> None:
        nonlocal delivered
        assert line == "x" * 1023
        delivered += len(line) + 1

    async with Agent(command, stderr=take) as agent:
        assert await asyncio.wait_for(agent.ask("q"), 60) == "done"
    dropped = sum(int(r.getMessage().split()[0]) for r in caplog.records if "stderr were dropped" in r.getMessage())
    assert delivered + dropped == flood // 1024 * 1024
    assert delivered > 0


@pytest.mark.parametrize("bad", ["stderr.log", 3, object()])
def test_stderr_takes_a_logger_a_callable_or_none(bad):
    with pytest.raises(TypeError, match="stderr must be"):
        Agent(["true"], stderr=bad)
