"""Stream one turn of an agent: text as it arrives, tool calls as they change, the result at the end.

    python examples/stream_turn.py ["your prompt"] [-- AGENT ARGS...]   (default: the demo agent)
"""

from __future__ import annotations

import asyncio
import sys

from palisk_sdk import Agent, UpdateKind, demo_agent_command


async def main(prompt: str, command: list[str]) -> None:
    async with Agent(command, permissions="allow") as agent:
        print(f"connected to {agent.info}")
        async with agent.session() as session:
            async for update in session.stream(prompt):
                if update.kind == UpdateKind.TextDelta:
                    print(update.text, end="", flush=True)
                elif update.kind == UpdateKind.ToolUseStart:
                    print(f"\n[tool] {update.tool_name}")
                elif update.kind == UpdateKind.ToolUseUpdate and update.tool_status:
                    print(f"[tool] {update.tool_status}")
            print()
            result = session.result
            assert result is not None
            print(f"stop reason: {session.stop_reason}, {result.duration_ms} ms, cost: {result.total_cost_usd} USD")


if __name__ == "__main__":
    args = sys.argv[1:]
    command = demo_agent_command()
    if "--" in args:
        command = args[args.index("--") + 1:]
        args = args[: args.index("--")]
    asyncio.run(main(args[0] if args else "What is in this directory?", command))
