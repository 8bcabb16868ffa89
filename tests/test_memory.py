"""Memory is bounded by design: an agent that writes far more than anybody reads is held back by
the pipe, not buffered by the client.

A flood agent writes its whole output at once while the test reads nothing. Once the agent sits
blocked in write() (the kernel says so), the client has stopped reading: what it holds is its
fixed read-ahead and its bounded queues, whatever the agent still wants to write. Then every
update is read, in order, and none is missing.
"""

import asyncio
import json
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import ASAN_SKIPS_MEMORY, children
from waits import until

FLOOD = textwrap.dedent(
    """
    import json, os, sys
    n = int(sys.argv[1])
    first = json.loads(sys.stdin.readline())
    out = sys.stdout.buffer
    out.write((json.dumps({"jsonrpc": "2.0", "id": first["id"], "result": {"protocolVersion": 1}}) + "\\n").encode())
    out.flush()
    for start in range(0, n, 1000):
        out.write(b"".join(
            (json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s", "update": {
                "sessionUpdate": "agent_message_chunk",
                "content": {"type": "text", "text": f"{i:08d} " + "x" * 96}}}}) + "\\n").encode()
            for i in range(start, min(n, start + 1000))))
        out.flush()
    sys.stdin.read()
    """
)

UPDATES = 200_000  # about 32 MB of agent output
WRITE_SYSCALL = 1  # x86-64 and the number /proc/<pid>/syscall shows while blocked in write()


def rss_mib() -> float:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def blocked_in_write(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        syscall = Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    return state == "S" and syscall[0] == str(WRITE_SYSCALL)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@ASAN_SKIPS_MEMORY
async def test_a_flood_nobody_reads_is_held_back_by_the_pipe(native, tmp_path):
    script = tmp_path / "flood.py"
    script.write_text(FLOOD)
    before = set(children())
    client = native.NativeClient(native.ClientConfig([sys.executable, str(script), str(UPDATES)]))
    await client.connect()
    try:
        await read_while_flooded(client, set(children()) - before)
    finally:
        await client.disconnect()


async def read_while_flooded(client, new_children):
    (pid,) = new_children
    base = rss_mib()
    await until(lambda: blocked_in_write(pid), "the agent to block (else the client kept reading its output)", 30)
    grown = rss_mib() - base
    # Buffering the whole output would take well over 100 MiB; the client's read-ahead and its two
    # bounded queues take a few.
    assert grown < 24, f"the client grew by {grown:.1f} MiB while nobody read"

    for i in range(UPDATES):
        update = await asyncio.wait_for(client.recv_update(), 10)
        assert update.text[:8] == f"{i:08d}"
    assert rss_mib() - base < 24
