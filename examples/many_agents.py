"""Several agents at once from one event loop, each in its own process, with a time limit.

    python examples/many_agents.py [N]
"""

from __future__ import annotations

import asyncio
import sys

from palisk_sdk import Agent, demo_agent_command


async def ask_one(index: int) -> str:
    async with Agent(demo_agent_command(0.02), permissions="allow") as agent:
        answer = await agent.ask(f"Question number {index}")
        return f"agent {index}: {answer.split('. ')[0]}."


async def main(count: int) -> None:
    answers = await asyncio.wait_for(asyncio.gather(*(ask_one(i) for i in range(count))), timeout=60)
    for answer in answers:
        print(answer)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 4))
