"""Offer a Python function to the agent as a tool, and watch and gate its use with hooks.

The agent (here the demo agent, which calls a tool when asked `/tool NAME {json}`) starts the
SDK's MCP server, asks permission, and calls `word_count`, which runs here, in this process.
"""

from __future__ import annotations

import asyncio
import json
from typing import Any

from palisk_sdk import Agent, demo_agent_command
from palisk_sdk.hooks import deny_tool


async def main() -> None:
    agent = Agent(demo_agent_command(delay=0), permissions="allow")

    @agent.tool
    async def word_count(text: str, unique: bool = False) -> int:
        """Count the words of a text.

        Args:
            text: The text to count.
            unique: Count each distinct word once.
        """
        words = text.split()
        return len(set(words)) if unique else len(words)

    @agent.hook("PreToolUse")
    def no_secrets(context: dict[str, Any]) -> dict[str, Any] | None:
        if "secret" in json.dumps(context["tool_input"]):
            return deny_tool(context, "secrets stay here")
        return None

    @agent.hook("PostToolUse")
    def show(context: dict[str, Any]) -> None:
        said = " ".join(block["content"]["text"] for block in context["content"] or [])
        print(f"tool {context['tool_name']} {context['status']}: {said}")

    async with agent, agent.session() as session:
        print(await session.ask('/tool word_count {"text": "the cat and the hat", "unique": true}'))
        print(await session.ask('/tool word_count {"text": "my secret password"}'))


if __name__ == "__main__":
    asyncio.run(main())
