"""What the `palisk` subcommands share: the agent's command line, the options of a turn, the
renderer, the permission policy, and playing one turn with Ctrl-C as its cancel."""

from __future__ import annotations

import argparse
import asyncio
import os
import shlex
import sys
from typing import IO, Any

from .. import exceptions
from ..agent import Session
from ..policy import Decision, PermissionRequest, Policy, allow, allow_all, deny
from ..render import JsonRenderer, PlainRenderer, Renderer, RichRenderer, rich_available
from .terminal import Interrupts, Keyboard, read_line

__all__ = ["EXIT_CODES", "EXIT_ERROR", "EXIT_USAGE", "EPILOG", "UsageError", "TerminalAsk", "agent_options",
           "turn_options", "agent_command", "make_renderer", "make_policy", "play_turn", "Console"]  # fmt: skip

#: Exit status of `palisk run` / `palisk demo` for each way a turn can end.
EXIT_CODES: dict[str | None, int] = {
    "end_turn": 0,
    "refusal": 3,
    "max_tokens": 4,
    "max_turn_requests": 4,
    "cancelled": 130,
}
EXIT_ERROR = 1  # the agent could not be started, or the turn failed
EXIT_USAGE = 2  # wrong arguments (argparse's own status)

EPILOG = """exit status: 0 the turn ended normally (end_turn); 1 an error (the agent could not be started,
the turn failed, the connection was lost); 2 wrong arguments; 3 the agent refused; 4 the turn hit a
limit (max_tokens, max_turn_requests); 130 the turn was cancelled (Ctrl-C)."""


class UsageError(Exception):
    """Wrong use of the command (exit status 2)."""


class Console:
    """The terminal the command runs on: whether it can ask, the keyboard during turns, Ctrl-C."""

    def __init__(self, interrupts: Interrupts) -> None:
        self.interrupts = interrupts
        self.tty_in = sys.stdin.isatty()
        self.keyboard = Keyboard(sys.stdin.fileno() if self.tty_in else None)


# -- asking on the terminal ------------------------------------------------------------------


class TerminalAsk:
    """Policy that asks on the terminal for each permission: yes, no, or always (for the rest of
    the run, for tools of the same kind, or the same title when the kind is unknown). Any other
    answer asks again; the end of input (Ctrl-D) denies."""

    QUESTION = "Allow {tool}{kind}? [y]es, [n]o, [a]lways: "

    def __init__(self, renderer: Renderer, tty_in: int, tty_out: IO[str], keyboard: Keyboard | None = None) -> None:
        self.renderer = renderer
        self.tty_in = tty_in
        self.tty_out = tty_out
        self.keyboard = keyboard
        self.always: set[str] = set()
        self._lock = asyncio.Lock()

    async def __call__(self, request: PermissionRequest) -> Decision:
        key = request.kind or request.tool_name
        async with self._lock:  # one question at a time
            if key in self.always:
                return allow()
            kind = f" ({request.kind})" if request.kind else ""
            with self.renderer.paused(), self.keyboard.normal() if self.keyboard else _nothing():
                while True:
                    self.tty_out.write(self.QUESTION.format(tool=request.tool_name, kind=kind))
                    self.tty_out.flush()
                    line = await read_line(self.tty_in)
                    if line is None:
                        self.tty_out.write("\n")
                        return deny("no answer (end of input)")
                    answer = line.strip().lower()
                    if answer in ("a", "always"):
                        self.always.add(key)
                        return allow()
                    if answer in ("y", "yes"):
                        return allow()
                    if answer in ("n", "no"):
                        return deny("the user said no")
                    self.tty_out.write(f"Please answer y, n or a (not {line.strip()!r}).\n")


class _nothing:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


def _denied(reason: str) -> Policy:
    def policy(request: PermissionRequest) -> Decision:
        return deny(reason)

    return policy


# -- options and set-up ----------------------------------------------------------------------


def agent_options(p: argparse.ArgumentParser, with_agent: bool = True) -> None:
    if with_agent:
        p.add_argument("--agent", metavar="CMD", help="the agent's command line (or give it after --)")
    p.add_argument("--cwd", metavar="DIR", help="working directory of the agent and its session")
    p.add_argument("--timeout", type=float, default=30, metavar="S", help="seconds the handshake may take (30)")


def turn_options(p: argparse.ArgumentParser, json_output: bool = True) -> None:
    p.add_argument("--mode", metavar="M", help="switch the session to this mode first")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--allow", dest="permissions", action="store_const", const="allow",
                       help="allow every tool the agent asks for")
    group.add_argument("--deny", dest="permissions", action="store_const", const="deny",
                       help="deny every tool the agent asks for")
    group.add_argument("--ask", dest="permissions", action="store_const", const="ask",
                       help="ask on the terminal for each tool (without a terminal: deny)")  # fmt: skip
    if json_output:
        p.add_argument("--json", action="store_true", help="print one JSON object per update (JSON Lines)")
    p.add_argument("--plain", action="store_true", help="plain text even on a terminal")
    p.add_argument("--trace", metavar="FILE", help="write every line sent and received to FILE (JSON Lines)")


def agent_command(args: argparse.Namespace, tail: list[str]) -> list[str]:
    if getattr(args, "agent", None) and tail:
        raise UsageError("give the agent either with --agent or after --, not both")
    if tail:
        return tail
    text = getattr(args, "agent", None) or os.environ.get("PALISK_AGENT")
    if not text:
        raise UsageError("no agent given: use --agent CMD, or -- CMD ARGS..., or set PALISK_AGENT "
                         "(`palisk demo` runs the demo agent)")  # fmt: skip
    command = shlex.split(text)
    if not command:
        raise UsageError("the agent command is empty")
    return command


def make_renderer(args: argparse.Namespace, out: IO[str]) -> Renderer:
    if getattr(args, "json", False):
        return JsonRenderer(out)
    if not args.plain and out.isatty() and rich_available():
        return RichRenderer()
    return PlainRenderer(out)


def make_policy(args: argparse.Namespace, renderer: Renderer, console: Console, default: str) -> Policy:
    """The policy the flags ask for; without a flag, `default` ("ask" or "deny"), denials then
    saying why no one was asked."""
    choice = args.permissions or default
    if choice == "allow":
        return allow_all
    if choice == "deny":
        if args.permissions == "deny":
            return _denied("--deny was given")
        if getattr(args, "json", False) and console.tty_in:
            return _denied("--json does not ask; give --allow or --ask")
        return _denied("no terminal to ask on; give --allow to allow tools")
    if console.tty_in:
        # The process's own stderr: a live view replaces sys.stderr with a proxy that reads markup.
        return TerminalAsk(renderer, sys.stdin.fileno(), sys.__stderr__ or sys.stderr, console.keyboard)
    return _denied("no terminal to ask on")  # never wait for input that cannot come


def default_permissions(args: argparse.Namespace) -> str:
    return "ask" if sys.stdin.isatty() and not getattr(args, "json", False) else "deny"


# -- a turn --------------------------------------------------------------------------------------


async def _tick(renderer: Renderer) -> None:
    while True:
        renderer.tick()
        await asyncio.sleep(1 / 12)


async def play_turn(session: Session, prompt: Any, renderer: Renderer, console: Console) -> str | None:
    """Stream one turn of `session` into `renderer`; returns its stop reason ("cancelled" when
    Ctrl-C cancelled it: the SDK then sends `session/cancel` and finishes the turn in the
    background). A failed turn raises, after the renderer has shown it."""
    ticker = asyncio.ensure_future(_tick(renderer)) if isinstance(renderer, RichRenderer) else None

    async def read() -> None:
        async for update in session.stream(prompt, collect_text=True):
            renderer.update(update)

    reading = asyncio.ensure_future(read())
    try:
        with console.keyboard.during_turn(), console.interrupts.aiming_at(reading):
            try:
                await asyncio.shield(reading)
            except asyncio.CancelledError:
                if not reading.cancelled():  # this task itself was cancelled, not the turn
                    reading.cancel()
                    raise
    except exceptions.PaliskError as exc:
        renderer.finish(None, exc)
        raise
    finally:
        if ticker is not None:
            ticker.cancel()
    if reading.cancelled():
        renderer.finish("cancelled")
        return "cancelled"
    result = session.result
    renderer.finish(session.stop_reason, None, result.result if result is not None else None)
    return session.stop_reason
