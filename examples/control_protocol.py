"""The control protocol: JSON requests to an agent, and the conversation lines it writes.

    python examples/control_protocol.py
"""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

from palisk_sdk import ControlChannel

PEER = [sys.executable, str(Path(__file__).with_name("control_peer.py"))]


async def main() -> None:
    async with ControlChannel.spawn(PEER) as channel:
        answer = await channel.request("initialize", {"hooks": ["PreToolUse"]})
        print(f"initialize -> {answer}")
        await channel.respond("agent-req-1", "can_use_tool", {"behavior": "allow"})
        messages = channel.messages()
        for _ in range(2):  # the peer's conversation lines, in order
            print(f"conversation: {await messages.__anext__()}")


if __name__ == "__main__":
    asyncio.run(main())
