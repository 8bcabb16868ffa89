"""What the `palisk` subcommands share: the agent's command line, the options of a turn, the
renderer, the permission policy, and playing one turn with Ctrl-C as its cancel."""

from __future__ import annotations

import argparse
import asyncio
import os
import shlex
import sys
from typing import IO, Any

from collections.abc import Sequence

from .. import exceptions
from ..agent import Agent, Session
from ..capabilities import AuthMethod
from ..policy import Decision, PermissionRequest, Policy, allow, allow_all, deny
from ..render import JsonRenderer, PlainRenderer, Renderer, RichRenderer, diff_lines, rich_available
from ..workspace import LocalWorkspace, OverlayWorkspace
from .terminal import Interrupts, Keyboard, read_line

__all__ = ["EXIT_CODES", "EXIT_ERROR", "EXIT_USAGE", "EPILOG", "UsageError", "TerminalAsk", "agent_options",
           "turn_options", "client_options", "client_services", "check_auth", "agent_command", "make_renderer",
           "make_policy", "play_turn", "Console"]  # fmt: skip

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
    the run, for tools of the same kind, or the same title when the kind is unknown), and reject
    always where the agent offers that. "Always" answers with the agent's own always option, so
    that the agent can remember it too. An edit's diff is shown before the question. Any other
    answer asks again; the end of input (Ctrl-D) denies."""

    QUESTION = "Allow {tool}{kind}? [y]es, [n]o, [a]lways{reject}: "
    REJECT_ALWAYS = ", [r]eject always"

    def __init__(self, renderer: Renderer, tty_in: int, tty_out: IO[str], keyboard: Keyboard | None = None) -> None:
        self.renderer = renderer
        self.tty_in = tty_in
        self.tty_out = tty_out
        self.keyboard = keyboard
        self.always: set[str] = set()
        self.never: set[str] = set()  # rejected always
        self._lock = asyncio.Lock()

    async def __call__(self, request: PermissionRequest) -> Decision:
        key = request.kind or request.tool_name
        async with self._lock:  # one question at a time
            if key in self.always:
                return allow(always=True)
            if key in self.never:
                return deny("the user said no, always", always=True)
            kind = f" ({request.kind})" if request.kind else ""
            can_reject = request.offers("reject_always")
            question = self.QUESTION.format(tool=request.tool_name, kind=kind,
                                            reject=self.REJECT_ALWAYS if can_reject else "")  # fmt: skip
            choices = "y, n, a or r" if can_reject else "y, n or a"
            with self.renderer.paused(), self.keyboard.normal() if self.keyboard else _nothing():
                for item in request.diffs:  # what the edit would change, before the question
                    lines = diff_lines(item)
                    shown = lines[:Renderer.DIFF_LINES]
                    if len(lines) > len(shown):
                        shown.append(f"... {len(lines) - len(shown)} more lines")
                    self.tty_out.write("".join(f"    {line}\n" for line in shown))
                while True:
                    self.tty_out.write(question)
                    self.tty_out.flush()
                    line = await read_line(self.tty_in)
                    if line is None:
                        self.tty_out.write("\n")
                        return deny("no answer (end of input)")
                    answer = line.strip().lower()
                    if answer in ("a", "always"):
                        self.always.add(key)
                        return allow(always=True)
                    if answer in ("y", "yes"):
                        return allow()
                    if answer in ("n", "no"):
                        return deny("the user said no")
                    if can_reject and answer in ("r", "reject", "reject always"):
                        self.never.add(key)
                        return deny("the user said no, always", always=True)
                    self.tty_out.write(f"Please answer {choices} (not {line.strip()!r}).\n")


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


def client_options(p: argparse.ArgumentParser) -> None:
    """What the client serves the agent: files, terminals; and how it logs the agent in."""
    p.add_argument("--workspace", metavar="DIR", help="serve the agent's file reads and writes, confined to DIR")
    p.add_argument("--dry-run", action="store_true",
                   help="write nothing: show the agent's file writes as a diff at the end "
                        "(in --workspace, else --cwd or .)")  # fmt: skip
    p.add_argument("--terminals", action="store_true", help="let the agent run commands in terminals of this client")
    p.add_argument("--auth", metavar="METHOD", help="log the agent in with METHOD (palisk info lists its methods)")


def client_services(args: argparse.Namespace) -> tuple[dict[str, Any], OverlayWorkspace | None]:
    """The `Agent` arguments the client options ask for, and the dry run's overlay (None without
    --dry-run); a subcommand without these options (`demo`) gets none of them."""
    workspace, dry_run = getattr(args, "workspace", None), getattr(args, "dry_run", False)
    terminals, auth = getattr(args, "terminals", False), getattr(args, "auth", None)
    if dry_run and terminals:
        raise UsageError("--dry-run does not go with --terminals: commands run in terminals write to the disk")
    given: dict[str, Any] = {}
    overlay = None
    if dry_run:
        given["workspace"] = overlay = OverlayWorkspace(workspace or args.cwd or os.getcwd())
    elif workspace:
        given["workspace"] = LocalWorkspace(workspace)
    if terminals:
        given["terminals"] = True
    if auth:
        method: str = auth

        def choose(methods: Sequence[AuthMethod]) -> str:
            _require_method(method, methods)
            return method

        given["auth"] = choose
    return given, overlay


def _require_method(method: str, methods: Sequence[AuthMethod]) -> None:
    if any(m.id == method for m in methods):
        return
    offered = ", ".join(m.id if m.name == m.id else f"{m.id} ({m.name})" for m in methods)
    raise ValueError(f"the agent has no auth method {method!r}; "
                     + (f"its methods: {offered}" if offered else "it advertises none"))  # fmt: skip


def check_auth(args: argparse.Namespace, agent: Agent) -> None:
    """Refuse --auth METHOD when the connected agent does not offer METHOD (where it offers some,
    the choice itself refused it while connecting)."""
    if getattr(args, "auth", None):
        _require_method(args.auth, agent.auth_methods)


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


def make_renderer(args: argparse.Namespace, out: IO[str], live: bool = True) -> Renderer:
    """The renderer the flags and `out` ask for; `live=False`: Rich without the live view (to
    print something once)."""
    if getattr(args, "json", False):
        return JsonRenderer(out)
    if not args.plain and out.isatty() and rich_available():
        return RichRenderer(live=live, spinner=live)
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
