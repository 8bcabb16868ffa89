"""`palisk demo`: a turn of the demo agent shipped in the package."""

from __future__ import annotations

import argparse
from typing import IO, Any

from ..agent import demo_agent_command
from .common import EPILOG, Console, UsageError, agent_options, turn_options
from .run import run_turn

__all__ = ["register", "DEMO_PROMPT"]

DEMO_PROMPT = "Read the README and summarise it."


def register(sub: Any) -> None:
    p = sub.add_parser("demo", help="run a turn against the demo agent shipped in the package", epilog=EPILOG,
                       description="Stream one turn of the demo agent (no model, no network). Its tool call "
                                   "only pretends; permissions default to --allow.")  # fmt: skip
    agent_options(p, with_agent=False)
    turn_options(p)
    p.add_argument("--delay", type=float, default=0.05, metavar="S", help="seconds between updates (0.05)")
    p.add_argument("prompt", nargs="?", default=DEMO_PROMPT, help=f"the prompt ({DEMO_PROMPT!r})")
    p.set_defaults(handler=main)


async def main(args: argparse.Namespace, tail: list[str], out: IO[str], err: IO[str], console: Console) -> int:
    if tail:
        raise UsageError("palisk demo runs the demo agent; use palisk run for another agent")
    return await run_turn(args, demo_agent_command(args.delay), out, console, default="allow")
