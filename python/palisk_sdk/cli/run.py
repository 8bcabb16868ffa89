"""`palisk run`: stream one turn of an agent."""

from __future__ import annotations

import argparse
from typing import IO, Any

from ..agent import Agent
from .. import exceptions
from .common import EPILOG, EXIT_CODES, EXIT_ERROR, Console, agent_command, agent_options, check_auth, \
    client_options, client_services, default_permissions, make_policy, make_renderer, play_turn, \
    turn_options  # fmt: skip

__all__ = ["register", "run_turn"]


def register(sub: Any) -> None:
    p = sub.add_parser("run", help="stream one turn of an agent", epilog=EPILOG,
                       description="Stream one prompt turn of an agent. Permissions: --ask on a terminal, "
                                   "else --deny, unless one is given.")  # fmt: skip
    agent_options(p)
    turn_options(p)
    client_options(p)
    p.add_argument("prompt", help="the prompt")
    p.set_defaults(handler=main)


async def main(args: argparse.Namespace, tail: list[str], out: IO[str], err: IO[str], console: Console) -> int:
    return await run_turn(args, agent_command(args, tail), out, console, default_permissions(args))


async def run_turn(args: argparse.Namespace, command: list[str], out: IO[str], console: Console, default: str) -> int:
    """Stream one turn of `command`, drawn on `out`; returns the exit status."""
    services, overlay = client_services(args)
    renderer = make_renderer(args, out)
    try:
        agent = Agent(command, cwd=args.cwd, timeout=args.timeout, trace=args.trace,
                      permissions=make_policy(args, renderer, console, default),
                      on_permission=renderer.permission, **services)  # fmt: skip
        async with agent:
            check_auth(args, agent)
            async with agent.session() as session:
                if args.mode:
                    await session.set_mode(args.mode)
                try:
                    stop_reason = await play_turn(session, args.prompt, renderer, console)
                except exceptions.PaliskError:
                    if overlay is not None:  # what the agent wrote before the turn failed
                        renderer.show_changes(overlay.diff())
                    raise
                if overlay is not None:
                    renderer.show_changes(overlay.diff())
                return EXIT_CODES.get(stop_reason, EXIT_ERROR)
    finally:
        renderer.close()
