"""`palisk chat`: a conversation with an agent in one session, turn after turn.

On a terminal each prompt is read with the line editor (its history with the arrow keys); Ctrl-C
cancels the running turn and keeps the session, Ctrl-D ends the chat. Without a terminal the
prompts are the lines of standard input. Turns are drawn, permissions asked and lines traced as
`palisk run` does.
"""

from __future__ import annotations

import argparse
import contextlib
from collections.abc import Iterator
from typing import IO, Any

from .. import exceptions
from ..agent import Agent, Session
from ..policy import Decision, PermissionRequest
from ..render import Renderer
from ..workspace import OverlayWorkspace
from .common import EXIT_ERROR, Console, agent_command, agent_options, check_auth, client_options, client_services, \
    default_permissions, make_policy, make_renderer, play_turn, turn_options  # fmt: skip
from .terminal import LineHistory, read_prompt

__all__ = ["register", "chat"]

PROMPT = "› "


def register(sub: Any) -> None:
    p = sub.add_parser("chat", help="a conversation with an agent, turn after turn",
                       description="Talk with an agent in one session: Ctrl-C cancels the running turn and "
                                   "keeps the session, Ctrl-D ends. Without a terminal, each line of standard "
                                   "input is a prompt.",
                       epilog="exit status: 0 the chat ended; 1 an error (the agent could not be started, the "
                              "connection was lost); 2 wrong arguments; 130 Ctrl-C before the chat began.")  # fmt: skip
    agent_options(p)
    turn_options(p, json_output=False)
    client_options(p)
    p.add_argument("--resume", metavar="ID", help="continue the session ID (session/resume, or session/load "
                                                  "where the agent has only that)")  # fmt: skip
    p.set_defaults(handler=main)


class _CurrentRenderer(Renderer):
    """Stands for the renderer of the turn being drawn (each turn has its own), for the policy
    that asks and for the permission observer, which live as long as the agent."""

    def __init__(self) -> None:
        super().__init__()
        self.current: Renderer | None = None

    def permission(self, request: PermissionRequest, decision: Decision) -> None:
        if self.current is not None:
            self.current.permission(request, decision)

    @contextlib.contextmanager
    def paused(self) -> Iterator[None]:
        if self.current is None:
            yield
            return
        with self.current.paused():
            yield


async def open_session(agent: Agent, resume: str | None) -> Session:
    if resume is None:
        return await agent.session()
    try:
        return await agent.resume_session(resume)
    except exceptions.ProtocolError as resume_error:
        try:
            return await agent.load_session(resume)
        except exceptions.ProtocolError:
            raise resume_error from None


def show_changes(overlay: OverlayWorkspace | None, args: argparse.Namespace, out: IO[str]) -> None:
    """The dry run's diff, at the end of the chat."""
    if overlay is not None:
        renderer = make_renderer(args, out, live=False)
        try:
            renderer.show_changes(overlay.diff())
        finally:
            renderer.close()


async def main(args: argparse.Namespace, tail: list[str], out: IO[str], err: IO[str], console: Console) -> int:
    return await chat(args, agent_command(args, tail), out, err, console)


async def chat(args: argparse.Namespace, command: list[str], out: IO[str], err: IO[str], console: Console) -> int:
    tty = console.tty_in and out.isatty()
    services, overlay = client_services(args)
    relay = _CurrentRenderer()
    policy = make_policy(args, relay, console, default_permissions(args))
    agent = Agent(command, cwd=args.cwd, timeout=args.timeout, trace=args.trace, permissions=policy,
                  on_permission=relay.permission, **services)  # fmt: skip
    history = LineHistory() if tty else None
    if history is not None and history.readline is not None:  # it reads each line in a mode of its own
        console.keyboard.stay_quiet = True
        console.keyboard.quiet()
    async with agent:
        check_auth(args, agent)
        session = await open_session(agent, args.resume)
        async with session:
            if args.mode:
                await session.set_mode(args.mode)
            if tty:
                name = agent.info.title or agent.info.name if agent.info is not None else "the agent"
                err.write(f"palisk chat with {name} (session {session.id}): Ctrl-C cancels a turn, Ctrl-D ends\n")
                err.flush()

            def hint() -> None:  # Ctrl-C between turns
                err.write("\n(no turn is running: Ctrl-D ends the chat)\n")
                err.flush()

            interrupts = console.interrupts
            interrupts.target, interrupts.on_idle = None, hint
            while True:
                prompt = await read_prompt(PROMPT, tty, out, history, interrupts)
                if prompt is None:
                    if tty:
                        out.write("\n")
                    break
                if not prompt.strip():
                    continue
                if not tty:
                    out.write(f"{PROMPT}{prompt}\n")
                    out.flush()
                relay.current = renderer = make_renderer(args, out)
                try:
                    await play_turn(session, prompt, renderer, console)
                except exceptions.PaliskError as exc:
                    err.write(f"palisk: {exc}\n")
                    err.flush()
                    if not agent.connected:
                        show_changes(overlay, args, out)
                        return EXIT_ERROR
                finally:
                    renderer.close()
                    relay.current = None
            show_changes(overlay, args, out)
            err.write(f"session: {session.id}\n")
            err.flush()
    return 0


