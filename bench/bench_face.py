"""What the face costs per update: `Session.stream()` beside a bare `NativeClient.recv_update()` loop.

    PYTHONPATH=build/<dir>/pkg python bench/bench_face.py [--updates N] [--repeat R]

Both read the same turn of a flood agent (N text chunks, then the end of the turn). Two figures:
the whole stream (agent speed included), and the per-item cost once the items are already queued
(the layer's own overhead: the native loop checks each item for the end of the turn, as any
caller must). Prints wall time and the event loop thread's CPU time per item (the steadier figure on a busy
machine: it leaves out the time other processes take), with their ratios; nothing is asserted.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import palisk_sdk._palisk_sdk as m
from palisk_sdk import Agent

FLOOD_AGENT = textwrap.dedent(
    """
    import json, sys
    n = int(sys.argv[1])
    out = sys.stdout
    def send(obj):
        out.write(json.dumps(obj) + "\\n")
        out.flush()
    for line in sys.stdin:
        msg = json.loads(line)
        method = msg.get("method")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": 1}})
        elif method == "session/new":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"sessionId": "s"}})
        elif method == "session/prompt":
            chunk = json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s", "update": {
                "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "token "}}}}) + "\\n"
            out.write(chunk * n)
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"stopReason": "end_turn"}})
    """
)
DONE = m.UpdateKind.Done
QUEUED = 500  # items timed once queued (the native queue holds 512)


Times = tuple[float, float]  # (wall seconds, event-loop thread CPU seconds) per item


async def native_turn(agent: list[str], n: int, settle: float) -> Times:
    """Per-item times of a bare recv_update() loop (after `settle` s if given, for queued items)."""
    client = m.NativeClient(m.ClientConfig(agent))
    await client.connect()
    session = await client.new_session()
    await client.send_prompt("go", session)
    recv = client.recv_update
    update = await recv()  # the turn has started
    if settle:
        await asyncio.sleep(settle)
    count, start, cpu = 0, time.perf_counter(), time.thread_time()
    while True:
        update = await recv()
        if update is None or update.kind == DONE:
            break
        count += 1
        if settle and count == QUEUED:
            break
    elapsed, cpu = time.perf_counter() - start, time.thread_time() - cpu
    if settle:
        while update is not None and update.kind != DONE:
            update = await recv()
    await client.disconnect()
    return elapsed / count, cpu / count


async def face_turn(agent: list[str], n: int, settle: float) -> Times:
    """Per-item times of `async for update in session.stream(...)`."""
    async with Agent(agent) as face, face.session() as session:
        stream = session.stream("go")
        await stream.__anext__()  # the turn has started
        if settle:
            await asyncio.sleep(settle)
        count, start, cpu = 0, time.perf_counter(), time.thread_time()
        async for _ in stream:
            count += 1
            if settle and count == QUEUED:
                break
        elapsed, cpu = time.perf_counter() - start, time.thread_time() - cpu
        if settle:
            async for _ in session.stream("go"):  # the broken-off turn is finished first
                pass
    return elapsed / count, cpu / count


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--updates", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        script = Path(tmp) / "flood.py"
        script.write_text(FLOOD_AGENT)
        agent = [sys.executable, str(script), str(args.updates)]
        rows = []
        for label, settle, n in (("whole stream", 0.0, args.updates), ("already queued", 0.5, QUEUED + 100)):
            native, face = [], []
            command = agent[:-1] + [str(n)]
            for _ in range(args.repeat):  # interleaved, so both see the same machine load
                native.append(asyncio.run(native_turn(command, n, settle)))
                face.append(asyncio.run(face_turn(command, n, settle)))
            for clock, index in (("wall", 0), ("loop CPU", 1)):
                rows.append((f"{label}, {clock}", statistics.median(x[index] for x in native),
                             statistics.median(x[index] for x in face)))  # fmt: skip
    print(f"per update, median of {args.repeat} runs ({args.updates} updates for the whole stream, "
          f"{QUEUED} for already queued); loop CPU is the event loop thread's own CPU time:")  # fmt: skip
    print(f"  {'':25} {'recv_update() loop':>20} {'Session.stream()':>18} {'overhead':>9}")
    for label, n_med, f_med in rows:
        print(f"  {label:25} {n_med * 1e6:17.2f} us {f_med * 1e6:15.2f} us {(f_med / n_med - 1) * 100:8.1f}%")


if __name__ == "__main__":
    main()
