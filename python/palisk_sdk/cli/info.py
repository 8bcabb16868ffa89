"""`palisk info`: what an agent says about itself."""

from __future__ import annotations

import argparse
import json
from typing import IO, Any

from .. import exceptions
from ..agent import Agent
from ..capabilities import AgentCapabilities
from .common import Console, agent_command, agent_options

__all__ = ["register", "show_info", "advertised_json", "advertised_lines"]

SESSION_OPS = ("load", "list", "resume", "fork", "close", "delete")


def register(sub: Any) -> None:
    p = sub.add_parser("info", help="show an agent's info, capabilities, modes and models")
    agent_options(p)
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.set_defaults(handler=main)


async def main(args: argparse.Namespace, tail: list[str], out: IO[str], err: IO[str], console: Console) -> int:
    return await show_info(args, agent_command(args, tail), out)


def advertised_json(caps: AgentCapabilities) -> dict[str, Any]:
    """What the agent advertised at the handshake, as `palisk info --json` shows it."""
    return {
        "prompt": {"image": caps.prompt.image, "audio": caps.prompt.audio,
                   "embedded_context": caps.prompt.embedded_context},
        "mcp": {"http": caps.mcp.http, "sse": caps.mcp.sse},
        "session": {op: getattr(caps.session, op) for op in SESSION_OPS},
        "logout": caps.logout,
        "auth_methods": [{"id": m.id, "name": m.name, "description": m.description} for m in caps.auth_methods],
    }  # fmt: skip


def advertised_lines(caps: AgentCapabilities) -> list[str]:
    """What the agent advertised at the handshake, as lines of `palisk info`."""

    def listed(flags: dict[str, bool]) -> str:
        given = [name for name, flag in flags.items() if flag]
        return ", ".join(given) if given else "none"

    methods = ", ".join(m.id if m.name == m.id else f"{m.id} ({m.name})" for m in caps.auth_methods)
    return [
        "prompt content: text" + "".join(f", {name}" for name, flag in (
            ("image", caps.prompt.image), ("audio", caps.prompt.audio),
            ("embedded context", caps.prompt.embedded_context)) if flag),
        "mcp servers: stdio" + "".join(f", {name}" for name, flag in (("http", caps.mcp.http), ("sse", caps.mcp.sse))
                                       if flag),
        f"session operations: {listed({op: getattr(caps.session, op) for op in SESSION_OPS})}",
        f"auth methods: {methods or 'none'}; logout: {'yes' if caps.logout else 'no'}",
    ]  # fmt: skip


async def show_info(args: argparse.Namespace, command: list[str], out: IO[str]) -> int:
    """Print what the agent says about itself; returns the exit status."""
    async with Agent(command, cwd=args.cwd, timeout=args.timeout) as agent:
        caps = agent.capabilities
        advertised = agent.agent_capabilities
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
                "agent_capabilities": advertised_json(advertised),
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
        for line in advertised_lines(advertised):
            out.write(line + "\n")
        shown = [m["id"] + (" (current)" if m["id"] == current else "") for m in modes]
        out.write(f"modes: {', '.join(shown) if shown else 'none reported'}\n")
        out.write(f"models: {', '.join(models) if models else 'none reported'}\n")
        for option in config:
            if option.get("category") != "model":
                out.write(f"option: {option.get('name', option.get('id'))} = {option.get('currentValue')}\n")
        if session_error:
            out.write(f"session: could not open one: {session_error}\n")
        return 0
