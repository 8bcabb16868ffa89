"""Memory is bounded by design: an agent that writes far more than anybody reads is held back by
the pipe, not buffered by the client.

A flood agent writes its whole output at once while the test reads nothing. Once the agent sits
blocked in write() (the kernel says so), the client has stopped reading: what it holds is its
fixed read-ahead and its bounded queues, whatever the agent still wants to write. Then every
update is read, in order, and none is missing.
"""

import asyncio
import json
import os
import stat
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
    gated = len(sys.argv) > 2  # floods only once the client has written one more line
    first = json.loads(sys.stdin.readline())
    out = sys.stdout.buffer
    out.write((json.dumps({"jsonrpc": "2.0", "id": first["id"], "result": {"protocolVersion": 1}}) + "\\n").encode())
    out.flush()
    if gated:
        sys.stdin.readline()
    for start in range(0, n, 1000):
        out.write(b"".join(
            (json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s", "update": {
                "sessionUpdate": "agent_message_chunk",
                "content": {"type": "text", "text": f"{i:08d} " + "x" * 96}}}}, separators=SEPARATORS) + "\\n").encode()
            for i in range(start, min(n, start + 1000))))
        out.flush()
    sys.stdin.read()
    """
)

UPDATES = 200_000  # about 32 MB of agent output
# How the flood's lines are spelled: compact, they are streamed text the client reads without its
# parser; with the default spaces, they are parsed.
SPELLINGS = {"read straight": (",", ":"), "parsed": (", ", ": ")}


def flood_script(path: Path, spelling: str = "parsed") -> Path:
    path.write_text(FLOOD.replace("SEPARATORS", repr(SPELLINGS[spelling])))
    return path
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
@pytest.mark.parametrize("spelling", SPELLINGS)
async def test_a_flood_nobody_reads_is_held_back_by_the_pipe(native, tmp_path, spelling):
    script = flood_script(tmp_path / "flood.py", spelling)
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


def open_files() -> set[str]:
    files = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            files.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass  # closed meanwhile (the listing's own descriptor)
    return files


def watched_pipes(loop) -> list[int]:
    """Inodes of the pipes that the loop's selector watches."""
    return [st.st_ino for st in (os.fstat(key.fd) for key in loop._selector.get_map().values())
            if stat.S_ISFIFO(st.st_mode)]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
async def test_a_waiting_read_watches_the_output_only_until_it_comes(native, tmp_path):
    """While a read waits, its loop watches the agent's output (so that it is awake when the reader
    hands over what came) without reading it. The watch goes as soon as output is there: a reader
    held back by a full queue leaves the pipe readable, and a watch left on it would spin the loop.
    Nothing is lost or reordered on the way, and disconnecting lets go of the watch's descriptor."""
    script = flood_script(tmp_path / "flood.py")
    count = 20_000  # several times what the pipe, the read-ahead and the queue hold
    loop = asyncio.get_running_loop()
    before = set(children())
    client = native.NativeClient(native.ClientConfig([sys.executable, str(script), str(count), "gated"]))
    await client.connect()
    (pid,) = set(children()) - before
    output = os.stat(f"/proc/{pid}/fd/1").st_ino
    try:
        first = asyncio.ensure_future(client.recv_update())
        await until(lambda: watched_pipes(loop) == [output], "the waiting read to watch the agent's output")
        await client.send_prompt("go", "s")  # the agent's signal to flood
        assert (await asyncio.wait_for(first, 10)).text[:8] == "00000000"
        await until(lambda: blocked_in_write(pid), "the agent to block (the client holding back)")
        await until(lambda: not watched_pipes(loop), "the watch on the readable pipe to go")
        for i in range(1, count):
            update = await asyncio.wait_for(client.recv_update(), 10)
            assert update.text[:8] == f"{i:08d}"
        waiting = asyncio.ensure_future(client.recv_update())
        await until(lambda: watched_pipes(loop) == [output], "the next waiting read to watch again")
    finally:
        await client.disconnect()
    assert not watched_pipes(loop)
    await asyncio.gather(waiting, return_exceptions=True)
    await until(lambda: f"pipe:[{output}]" not in open_files(), "every copy of the agent's output to be closed")
