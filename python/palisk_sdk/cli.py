"""The `palisk` command: stream a turn of an agent, run the demo, or look at an agent.

    palisk run [--agent CMD] [--cwd DIR] [--mode M] [--allow | --deny | --ask] [--json] PROMPT [-- CMD ARGS...]
    palisk demo [PROMPT]
    palisk info --agent CMD        (or: palisk info -- CMD ARGS...)

The agent's command line is given either as one string with --agent (split like a shell would)
or as everything after "--". Without either, `run` and `info` use $PALISK_AGENT.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shlex
import sys
from collections.abc import Sequence
from typing import IO, Any

from . import __version__, exceptions
from .agent import Agent, demo_agent_command
from .batch import cli as batch_cli
from .view import cli as view_cli
from .policy import Decision, PermissionRequest, Policy, allow, allow_all, deny
from .render import JsonRenderer, PlainRenderer, Renderer, RichRenderer, rich_available

__all__ = ["main", "EXIT_CODES"]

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
limit (max_tokens, max_turn_requests); 130 the turn was cancelled."""

DEMO_PROMPT = "Read the README and summarise it."


class UsageError(Exception):
    """Wrong use of the command (exit status 2)."""


# -- asking on the terminal ------------------------------------------------------------------


async def read_line(fd: int) -> str:
    """One line typed on the terminal `fd`, read without blocking the event loop ("" at EOF)."""
    loop = asyncio.get_running_loop()
    done: asyncio.Future[str] = loop.create_future()
    data = bytearray()

    def readable() -> None:
        try:
            chunk = os.read(fd, 1024)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        data.extend(chunk)
        if (not chunk or b"\n" in chunk) and not done.done():
            done.set_result(data.decode(errors="replace").split("\n", 1)[0])

    loop.add_reader(fd, readable)
    try:
        return await done
    finally:
        loop.remove_reader(fd)


class TerminalAsk:
    """Policy that asks on the terminal for each permission: yes, no, or always (for the rest of
    the run, for tools of the same kind, or the same title when the kind is unknown)."""

    def __init__(self, renderer: Renderer, tty_in: int, tty_out: IO[str]) -> None:
        self.renderer = renderer
        self.tty_in = tty_in
        self.tty_out = tty_out
        self.always: set[str] = set()
        self._lock = asyncio.Lock()

    async def __call__(self, request: PermissionRequest) -> Decision:
        key = request.kind or request.tool_name
        async with self._lock:  # one question at a time
            if key in self.always:
                return allow()
            kind = f" ({request.kind})" if request.kind else ""
            with self.renderer.paused():
                self.tty_out.write(f"Allow {request.tool_name}{kind}? [y]es, [n]o, [a]lways: ")
                self.tty_out.flush()
                answer = (await read_line(self.tty_in)).strip().lower()
        if answer in ("a", "always"):
            self.always.add(key)
            return allow()
        if answer in ("y", "yes"):
            return allow()
        return deny("the user said no")


def _no_terminal(request: PermissionRequest) -> Decision:
    return deny("no terminal to ask on")


def _denied_by_flag(request: PermissionRequest) -> Decision:
    return deny("--deny was given")


# -- the commands ------------------------------------------------------------------------------


def _renderer(args: argparse.Namespace, out: IO[str]) -> Renderer:
    if args.json:
        return JsonRenderer(out)
    if not args.plain and out.isatty() and rich_available():
        return RichRenderer()
    return PlainRenderer(out)


def _policy(args: argparse.Namespace, renderer: Renderer, default: str) -> Policy:
    choice = args.permissions or default
    if choice == "allow":
        return allow_all
    if choice == "deny":
        return _denied_by_flag
    if sys.stdin.isatty():
        # The process's own stderr: a live view replaces sys.stderr with a proxy that reads markup.
        return TerminalAsk(renderer, sys.stdin.fileno(), sys.__stderr__ or sys.stderr)
    return _no_terminal  # never wait for input that cannot come


async def _tick(renderer: Renderer) -> None:
    while True:
        renderer.tick()
        await asyncio.sleep(1 / 12)


async def run_turn(args: argparse.Namespace, command: list[str], out: IO[str], err: IO[str], default: str) -> int:
    """Stream one turn of `command`, drawn on `out`; returns the exit status."""
    renderer = _renderer(args, out)
    ticker: asyncio.Task[None] | None = None
    try:
        agent = Agent(command, cwd=args.cwd, timeout=args.timeout, trace=args.trace,
                      permissions=_policy(args, renderer, default), on_permission=renderer.permission)  # fmt: skip
        async with agent:
            async with agent.session() as session:
                if args.mode:
                    await session.set_mode(args.mode)
                if isinstance(renderer, RichRenderer):
                    ticker = asyncio.ensure_future(_tick(renderer))
                try:
                    async for update in session.stream(args.prompt, collect_text=True):
                        renderer.update(update)
                except exceptions.PaliskError as exc:
                    renderer.finish(None, exc)
                    raise
                result = session.result
                renderer.finish(session.stop_reason, None, result.result if result is not None else None)
                return EXIT_CODES.get(session.stop_reason, EXIT_ERROR)
    finally:
        if ticker is not None:
            ticker.cancel()
        renderer.close()


async def show_info(args: argparse.Namespace, command: list[str], out: IO[str]) -> int:
    """Print what the agent says about itself; returns the exit status."""
    async with Agent(command, cwd=args.cwd, timeout=args.timeout) as agent:
        caps = agent.capabilities
        info = agent.info
        modes: list[dict[str, Any]] = [{"id": m, "name": m} for m in caps.modes]
        current: str | None = None
        config: list[dict[str, Any]] = []
        session_error: str | None = None
        try:
            async with agent.session() as session:  # modes and options come with a session
                if session.modes:
                    modes = [{"id": m.id, "name": m.name, "description": m.description} for m in session.modes]
                current = session.mode
                config = session.config_options
        except exceptions.PaliskError as exc:
            session_error = str(exc)
        models = list(caps.models)
        for option in config:
            if option.get("category") == "model":
                models += [str(o.get("value")) for o in option.get("options", []) if isinstance(o, dict) and "value" in o]
        if args.json:
            out.write(json.dumps({
                "agent": {"name": info.name, "title": info.title, "version": info.version} if info else None,
                "capabilities": {"sessions": caps.sessions, "tools": caps.tools, "proxy": caps.proxy},
                "modes": modes, "current_mode": current, "models": models, "config_options": config,
                **({"session_error": session_error} if session_error else {}),
            }, ensure_ascii=False) + "\n")  # fmt: skip
            return 0

        def yes(flag: bool) -> str:
            return "yes" if flag else "no"

        if info is not None:
            title = f"{info.title} ({info.name})" if info.title and info.title != info.name else info.name
            out.write(f"agent: {title} {info.version}\n")
        else:
            out.write("agent: (it did not say)\n")
        out.write(f"capabilities: load sessions: {yes(caps.sessions)}, tools: {yes(caps.tools)}, "
                  f"proxy: {yes(caps.proxy)}\n")  # fmt: skip
        shown = [m["id"] + (" (current)" if m["id"] == current else "") for m in modes]
        out.write(f"modes: {', '.join(shown) if shown else 'none reported'}\n")
        out.write(f"models: {', '.join(models) if models else 'none reported'}\n")
        for option in config:
            if option.get("category") != "model":
                out.write(f"option: {option.get('name', option.get('id'))} = {option.get('currentValue')}\n")
        if session_error:
            out.write(f"session: could not open one: {session_error}\n")
        return 0


# -- arguments -----------------------------------------------------------------------------------


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="palisk", description="Drive coding agents over the Agent Client Protocol.")
    parser.add_argument("--version", action="version", version=f"palisk {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{run,demo,info,batch,view}")

    def agent_options(p: argparse.ArgumentParser, with_agent: bool = True) -> None:
        if with_agent:
            p.add_argument("--agent", metavar="CMD", help="the agent's command line (or give it after --)")
        p.add_argument("--cwd", metavar="DIR", help="working directory of the agent and its session")
        p.add_argument("--timeout", type=float, default=30, metavar="S", help="seconds the handshake may take (30)")

    def turn_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("--mode", metavar="M", help="switch the session to this mode first")
        group = p.add_mutually_exclusive_group()
        group.add_argument("--allow", dest="permissions", action="store_const", const="allow",
                           help="allow every tool the agent asks for")
        group.add_argument("--deny", dest="permissions", action="store_const", const="deny",
                           help="deny every tool the agent asks for")
        group.add_argument("--ask", dest="permissions", action="store_const", const="ask",
                           help="ask on the terminal for each tool (without a terminal: deny)")
        p.add_argument("--json", action="store_true", help="print one JSON object per update (JSON Lines)")
        p.add_argument("--plain", action="store_true", help="plain text even on a terminal")
        p.add_argument("--trace", metavar="FILE", help="write every line sent and received to FILE (JSON Lines)")

    run = sub.add_parser("run", help="stream one turn of an agent", epilog=EPILOG,
                         description="Stream one prompt turn of an agent. Permissions: --ask on a terminal, "
                                     "else --deny, unless one is given.")  # fmt: skip
    agent_options(run)
    turn_options(run)
    run.add_argument("prompt", help="the prompt")

    demo = sub.add_parser("demo", help="run a turn against the demo agent shipped in the package", epilog=EPILOG,
                          description="Stream one turn of the demo agent (no model, no network). Its tool call "
                                      "only pretends; permissions default to --allow.")  # fmt: skip
    agent_options(demo, with_agent=False)
    turn_options(demo)
    demo.add_argument("--delay", type=float, default=0.05, metavar="S", help="seconds between updates (0.05)")
    demo.add_argument("prompt", nargs="?", default=DEMO_PROMPT, help=f"the prompt ({DEMO_PROMPT!r})")

    info = sub.add_parser("info", help="show an agent's info, capabilities, modes and models")
    agent_options(info)
    info.add_argument("--json", action="store_true", help="print one JSON object")
    batch_cli.add_parser(sub)
    view_cli.add_parser(sub)
    return parser


def _agent_command(args: argparse.Namespace, tail: list[str]) -> list[str]:
    if args.agent and tail:
        raise UsageError("give the agent either with --agent or after --, not both")
    if tail:
        return tail
    text = args.agent or os.environ.get("PALISK_AGENT")
    if not text:
        raise UsageError("no agent given: use --agent CMD, or -- CMD ARGS..., or set PALISK_AGENT "
                         "(`palisk demo` runs the demo agent)")  # fmt: skip
    command = shlex.split(text)
    if not command:
        raise UsageError("the agent command is empty")
    return command


async def _main(args: argparse.Namespace, tail: list[str], out: IO[str], err: IO[str]) -> int:
    if args.command == "demo":
        if tail:
            raise UsageError("palisk demo runs the demo agent; use palisk run for another agent")
        return await run_turn(args, demo_agent_command(args.delay), out, err, default="allow")
    command = _agent_command(args, tail)
    if args.command == "info":
        return await show_info(args, command, out)
    default = "ask" if sys.stdin.isatty() and not args.json else "deny"
    return await run_turn(args, command, out, err, default=default)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `palisk` console script; returns the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    tail: list[str] = []
    if "--" in argv:
        cut = argv.index("--")
        argv, tail = argv[:cut], argv[cut + 1:]
    parser = _parser()
    args = parser.parse_args(argv)
    if getattr(args, "handler", None) is not None:  # batch, view
        return int(args.handler(args))
    try:
        return asyncio.run(_main(args, tail, sys.stdout, sys.stderr))
    except UsageError as exc:
        parser.print_usage(sys.stderr)
        print(f"palisk: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:  # the reader of our output went away (`palisk run ... | head`)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # so the flush at exit does not fail again
        return EXIT_ERROR
    except KeyboardInterrupt:
        print("palisk: interrupted", file=sys.stderr)
        return EXIT_CODES["cancelled"]
    except exceptions.PaliskError as exc:
        print(f"palisk: {exc}", file=sys.stderr)
        return EXIT_ERROR
    except (OSError, ValueError) as exc:
        print(f"palisk: error: {exc}", file=sys.stderr)
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
