"""Permission policies: allow reads, ask a (pretend) reviewer about everything else.

A policy gets one typed request (tool name, parsed input, ids) and answers allow() or
deny(reason); first_of() lets the first policy with an opinion decide.

    python examples/permission_policy.py
"""

from __future__ import annotations

import asyncio

from palisk_sdk import Agent, Decision, PermissionRequest, allow, allow_if, demo_agent_command, deny, first_of


def is_read(request: PermissionRequest) -> bool:
    """Reads are harmless: the demo agent titles them "Read <path>"."""
    return request.kind == "read" or request.tool_name.startswith("Read ")


SAFE_COMMANDS = {"git status", "git diff"}


async def reviewer(request: PermissionRequest) -> Decision:
    """Stands in for asking a person: allows a few safe commands, nothing else."""
    await asyncio.sleep(0)  # a real reviewer would await an answer here
    command = request.input.get("command") if isinstance(request.input, dict) else None
    if command in SAFE_COMMANDS:
        return allow()
    return deny(f"the reviewer does not allow {command or request.tool_name!r}")


def show(request: PermissionRequest, decision: Decision) -> None:
    print(f"permission: {request.tool_name} -> {decision}")


async def main() -> None:
    policy = first_of(allow_if(is_read), reviewer)
    async with Agent(demo_agent_command(0.01), permissions=policy, on_permission=show) as agent:
        # A prompt that links a file makes the demo agent read it; a plain one makes it run ls.
        link = {"type": "resource_link", "uri": "file:///etc/hostname", "name": "hostname"}
        print(await agent.ask(["What is in this file?", link]))
        print(await agent.ask("What is in this directory?"))


if __name__ == "__main__":
    asyncio.run(main())
