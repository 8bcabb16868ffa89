"""Soak and churn: the module under sustained use, with figures.

    PYTHONPATH=build/<dir>/pkg python bench/soak.py [--cycles 1000] [--cancellations 10000]
                                                    [--clients 64] [--updates 2000] [--exits 20]

1. connect / prompt (with a permission request) / disconnect cycles, sampling descriptors,
   threads, child processes, RSS and live channels as it goes;
2. random cancellations of recv_update(), prompt(), send_control_request() and tool
   invocations, checking that every object stays usable and no item is lost;
3. many clients streaming at once from one event loop;
4. interpreter exits with turns, permission callbacks and control requests in flight.

Each part raises AssertionError on a lost item or a broken object; the growth figures are
printed for the reader (tests/test_soak.py runs a small version with generous margins).
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import os
import random
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import palisk_sdk._palisk_sdk as m

# An ACP agent for the soak: answers initialize and session/new at once, and a prompt whose text
# is "N:PAUSE:PERMISSION" with N text chunks "0".."N-1" (PAUSE seconds apart), then a permission
# request when PERMISSION is 1, then the answer. A session/cancel ends the running turn early
# with stop reason "cancelled".
STREAM_AGENT = textwrap.dedent(
    """
    import json, sys, threading, time
    out = sys.stdout.buffer
    lock = threading.Lock()
    cancelled = threading.Event()
    answered = {}

    def send(msg):
        data = (json.dumps(msg, separators=(",", ":")) + "\\n").encode()
        with lock:
            try:
                out.write(data)
                out.flush()
            except (BrokenPipeError, ValueError):
                import os
                os._exit(0)

    def turn(req_id, text):
        n, pause, permission = text.split(":")
        for i in range(int(n)):
            if cancelled.is_set():
                break
            send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s", "update": {
                "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": str(i)}}}})
            if float(pause):
                time.sleep(float(pause))
        if permission == "1" and not cancelled.is_set():
            done = answered.setdefault("p-" + str(req_id), threading.Event())
            send({"jsonrpc": "2.0", "id": "p-" + str(req_id), "method": "session/request_permission",
                  "params": {"sessionId": "s", "toolCall": {"toolCallId": "c", "title": "Run"},
                             "options": [{"optionId": "a", "name": "Allow", "kind": "allow_once"}]}})
            done.wait(30)
        stop = "cancelled" if cancelled.is_set() else "end_turn"
        send({"jsonrpc": "2.0", "id": req_id, "result": {"stopReason": stop}})

    for line in sys.stdin.buffer:
        msg = json.loads(line)
        method = msg.get("method")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": 1}})
        elif method == "session/new":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"sessionId": "s"}})
        elif method == "session/prompt":
            cancelled.clear()
            threading.Thread(target=turn, args=(msg["id"], msg["params"]["prompt"][0]["text"]), daemon=True).start()
        elif method == "session/cancel":
            cancelled.set()
        elif method is None and "id" in msg:
            answered.setdefault(str(msg["id"]), threading.Event()).set()
    """
)

AGENT_FILE = Path(tempfile.gettempdir()) / f"palisk-soak-agent-{os.getpid()}.py"


def agent_command() -> list[str]:
    if not AGENT_FILE.exists():
        AGENT_FILE.write_text(STREAM_AGENT)
    return [sys.executable, str(AGENT_FILE)]


class Allow:
    reason = None


async def allow(*_args):
    return Allow()


def expected_text(n: int) -> str:
    return "".join(str(i) for i in range(n))


# ---------------------------------------------------------------- process figures


@dataclass
class Sample:
    cycle: int
    fds: int
    threads: int
    children: int
    rss_kib: int
    channels: int


# (Plain open() rather than pathlib, whose interned path parts would show in allocation checks.)
def count_children() -> int:
    me = str(os.getpid())
    n = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            n += stat.rsplit(")", 1)[1].split()[1] == me
    return n


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmRSS:"):
                return int(row.split()[1])
    return -1


async def settle(timeout: float = 20.0) -> None:
    """Waits (bounded) until no channel or child of ours is left."""
    deadline = time.monotonic() + timeout
    while m._testing.live_channels() or count_children():
        if time.monotonic() > deadline:
            raise AssertionError(f"channels {m._testing.live_channels()}, children {count_children()} left")
        await asyncio.sleep(0.01)


async def sample(cycle: int) -> Sample:
    await settle()
    gc.collect()
    return Sample(cycle, len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")), count_children(),
                  rss_kib(), m._testing.live_channels())


# ---------------------------------------------------------------- 1. churn


async def churn(cycles: int, every: int, callback=allow) -> list[Sample]:
    """connect / prompt with a permission request / disconnect, `cycles` times."""
    samples = [await sample(0)]
    for cycle in range(1, cycles + 1):
        client = m.NativeClient(m.ClientConfig(agent_command()))
        client.set_permission_callback(callback)
        await asyncio.wait_for(client.connect(), 30)
        (msg,) = await asyncio.wait_for(client.prompt("20:0:1", session_id="s"), 30)
        assert msg.text() == expected_text(20), msg.text()
        await asyncio.wait_for(client.disconnect(), 30)
        del client, msg
        if cycle % every == 0:
            samples.append(await sample(cycle))
    return samples


# ---------------------------------------------------------------- 2. cancellations


def quick_timeout(rng: random.Random, scale: float) -> float:
    return rng.random() * scale


async def cancel_recv_update(target: int, rng: random.Random) -> int:
    """Streamed turns read through recv_update() calls that time out at random: no update lost."""
    client = m.NativeClient(m.ClientConfig(agent_command()))
    await client.connect()
    done = 0
    while done < target:
        await client.send_prompt("300:0.0002:0", session_id="s")
        got = []
        while True:
            try:
                u = await asyncio.wait_for(client.recv_update(), quick_timeout(rng, 0.002))
            except asyncio.TimeoutError:
                done += 1
                continue
            if u.kind == m.UpdateKind.Done:
                break
            got.append(u.text)
        assert got == [str(i) for i in range(300)], "an update was lost or reordered"
    await client.disconnect()
    return done


async def cancel_prompt(target: int, rng: random.Random) -> int:
    """prompt() calls cut short at random; each next prompt() still gets exactly its own turn."""
    client = m.NativeClient(m.ClientConfig(agent_command()))
    await client.connect()
    done = 0
    while done < target:
        try:
            (msg,) = await asyncio.wait_for(client.prompt("40:0.0002:0", session_id="s"), quick_timeout(rng, 0.01))
            assert msg.text() == expected_text(40), f"a prompt got another turn's text: {msg.text()!r}"
        except asyncio.TimeoutError:
            done += 1
            if done % 10 == 0:  # now and then a prompt with nothing in its way
                (msg,) = await asyncio.wait_for(client.prompt("3:0:0", session_id="s"), 30)
                assert msg.text() == "012", f"a prompt got another turn's text: {msg.text()!r}"
    await client.disconnect()
    return done


class ControlPeer:
    """The agent's side of a control protocol: answers each request after a random short delay
    (with its own data) and writes one numbered conversation line per request."""

    def __init__(self, seed: int) -> None:
        self.agent_in, self.sdk_in = os.pipe()
        self.sdk_out, self.agent_out = os.pipe()
        self.lines = 0
        self._rng = random.Random(seed)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        import json

        buf = b""
        while True:
            chunk = os.read(self.agent_in, 65536)
            if not chunk:
                return
            buf += chunk
            *complete, buf = buf.split(b"\n")
            for raw in complete:
                msg = json.loads(raw)
                time.sleep(self._rng.random() * 0.001)
                answer = {"type": "control", "request_id": msg["request_id"], "subtype": "x", "data": msg["data"]}
                out = f"conversation-{self.lines}\n" + json.dumps(answer) + "\n"
                self.lines += 1
                try:
                    os.write(self.agent_out, out.encode())
                except OSError:
                    return

    def close(self) -> None:
        os.close(self.agent_out)
        self._thread.join(10)
        os.close(self.agent_in)


async def cancel_control(target: int, rng: random.Random) -> int:
    """send_control_request() cut short at random; answers keep matching, no conversation line is lost."""
    proto, peer = m.NativeControlProtocol(), ControlPeer(rng.randrange(1 << 30))
    await proto.start(peer.sdk_in, peer.sdk_out)
    received = []

    async def drain():
        while (line := await proto.recv_message()) is not None:
            received.append(line)

    reader = asyncio.ensure_future(drain())
    done = sent = 0
    while done < target:
        sent += 1
        try:
            answer = await asyncio.wait_for(proto.send_control_request("x", f"[{sent}]"), quick_timeout(rng, 0.002))
            assert answer == f"[{sent}]", f"request {sent} got {answer}"
        except asyncio.TimeoutError:
            done += 1
    sent += 1
    assert await asyncio.wait_for(proto.send_control_request("x", f"[{sent}]"), 30) == f"[{sent}]"
    # A request cancelled before it was written never reached the peer; every one that did has
    # its conversation line, written before the last answer.
    written = peer.lines
    deadline = time.monotonic() + 30
    while len(received) < written and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    await proto.stop()
    peer.close()
    await asyncio.wait_for(reader, 30)
    assert received == [f"conversation-{i}" for i in range(written)], f"{len(received)} of {written} lines arrived"
    return done


async def cancel_tools(target: int, rng: random.Random) -> int:
    """Tool invocations cut short at random; the registry keeps working, the callback is released."""
    calls = 0

    async def tool(**kwargs):
        nonlocal calls
        calls += 1
        await asyncio.sleep(rng.random() * 0.002)
        return {"echo": kwargs["n"]}

    registry = m.NativeToolRegistry()
    base = sys.getrefcount(tool)
    await registry.register(m.ToolDefinition("t", "test tool", "{}"), tool)
    done = n = 0
    while done < target:
        n += 1
        try:
            out = await asyncio.wait_for(registry.invoke("t", f'{{"n": {n}}}'), quick_timeout(rng, 0.002))
            assert out in (f'{{"echo": {n}}}', f'{{"echo":{n}}}'), out
        except asyncio.TimeoutError:
            done += 1
    assert await asyncio.wait_for(registry.invoke("t", '{"n": 0}'), 30) in ('{"echo": 0}', '{"echo":0}')
    await registry.unregister("t")
    del registry
    for _ in range(100):
        gc.collect()
        if sys.getrefcount(tool) == base:
            break
        await asyncio.sleep(0.01)
    assert sys.getrefcount(tool) == base, "the tool callback was not released"
    return done


async def cancellations(total: int, seed: int = 1) -> dict[str, int]:
    rng = random.Random(seed)
    share = total // 4
    return {
        "recv_update": await cancel_recv_update(share, rng),
        "prompt": await cancel_prompt(share, rng),
        "send_control_request": await cancel_control(share, rng),
        "tool invoke": await cancel_tools(total - 3 * share, rng),
    }


# ---------------------------------------------------------------- 3. many clients


async def many_clients(clients: int, updates: int) -> float:
    """`clients` agents streaming `updates` each, read at once from this loop; returns seconds."""

    async def one() -> None:
        client = m.NativeClient(m.ClientConfig(agent_command()))
        await client.connect()
        await client.send_prompt(f"{updates}:0:0", session_id="s")
        for i in range(updates):
            u = await client.recv_update()
            assert u.text == str(i), f"update {i}: {u}"
        assert (await client.recv_update()).kind == m.UpdateKind.Done
        await client.disconnect()

    start = time.perf_counter()
    await asyncio.wait_for(asyncio.gather(*(one() for _ in range(clients))), 300)
    return time.perf_counter() - start


# ---------------------------------------------------------------- 4. exit with work in flight

EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, os, sys
    import palisk_sdk._palisk_sdk as m

    async def stuck(*_):
        await asyncio.Event().wait()  # a permission callback that never decides

    async def main():
        client = m.NativeClient(m.ClientConfig({agent!r}))
        client.set_permission_callback(stuck)
        await client.connect()
        turn = asyncio.ensure_future(client.prompt("5:0:1", session_id="s"))
        streaming = m.NativeClient(m.ClientConfig({agent!r}))
        await streaming.connect()
        await streaming.send_prompt("100000:0:0", session_id="s")
        reads = asyncio.ensure_future(streaming.recv_update())
        proto = m.NativeControlProtocol()
        _, sdk_in = os.pipe()
        sdk_out, _ = os.pipe()
        await proto.start(sdk_in, sdk_out)
        request = asyncio.ensure_future(proto.send_control_request("x", "{{}}"))
        received = asyncio.ensure_future(proto.recv_message())
        await asyncio.sleep(0)
        print("leaving", flush=True)
        {ending}

    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    """
)
EXIT_ENDINGS = {
    "main returns, loop left open": "return",
    "sys.exit from the loop": "sys.exit(0)",
}


def exit_in_flight(runs: int, timeout: float = 60.0) -> list[tuple[str, int, float]]:
    """Runs the exit script `runs` times (both endings in turn); (ending, exit code, seconds)."""
    results = []
    endings = list(EXIT_ENDINGS.items())
    for i in range(runs):
        name, ending = endings[i % len(endings)]
        code = EXIT_SCRIPT.format(agent=agent_command(), ending=ending)
        start = time.monotonic()
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
        elapsed = time.monotonic() - start
        assert "leaving" in r.stdout, r.stderr
        assert r.returncode == 0, f"{name}: exit code {r.returncode}\n{r.stderr}"
        results.append((name, r.returncode, elapsed))
    return results


# ---------------------------------------------------------------- report


def growth(samples: list[Sample], warm: int) -> dict[str, int]:
    """End minus the first sample at or after cycle `warm`."""
    base = next(s for s in samples if s.cycle >= warm)
    end = samples[-1]
    return {"fds": end.fds - base.fds, "threads": end.threads - base.threads, "children": end.children,
            "rss_kib": end.rss_kib - base.rss_kib, "channels": end.channels}  # fmt: skip


async def main(args: argparse.Namespace) -> None:
    print(f"palisk soak: pid {os.getpid()}, Python {sys.version.split()[0]}")
    t0 = time.perf_counter()
    samples = await churn(args.cycles, max(1, args.cycles // 10))
    t1 = time.perf_counter()
    print(f"\n1. {args.cycles} connect/prompt/disconnect cycles in {t1 - t0:.1f} s ({(t1 - t0) / args.cycles * 1e3:.1f} ms each)")
    print(f"   {'cycle':>6} {'fds':>5} {'threads':>8} {'children':>9} {'RSS KiB':>9} {'channels':>9}")
    for s in samples:
        print(f"   {s.cycle:>6} {s.fds:>5} {s.threads:>8} {s.children:>9} {s.rss_kib:>9} {s.channels:>9}")
    warm = max(1, args.cycles // 10)
    print(f"   growth from cycle {warm} to the end: {growth(samples, warm)}")

    t0 = time.perf_counter()
    counts = await cancellations(args.cancellations)
    t1 = time.perf_counter()
    print(f"\n2. {sum(counts.values())} cancellations in {t1 - t0:.1f} s, no item lost, every object usable: {counts}")
    after = await sample(-1)
    print(f"   after: fds {after.fds}, threads {after.threads}, children {after.children}, RSS {after.rss_kib} KiB")

    elapsed = await many_clients(args.clients, args.updates)
    total = args.clients * args.updates
    print(f"\n3. {args.clients} clients streaming {args.updates} updates each from one loop: {total} updates in "
          f"{elapsed:.2f} s ({total / elapsed:,.0f} updates/s)")

    results = exit_in_flight(args.exits)
    worst = max(r[2] for r in results)
    print(f"\n4. {len(results)} interpreter exits with a turn, a waiting permission callback, a stream and control "
          f"requests in flight: all exit code 0, slowest {worst:.2f} s")
    for name in EXIT_ENDINGS:
        times = [r[2] for r in results if r[0] == name]
        if times:
            print(f"   {name}: {len(times)} runs, {min(times):.2f}-{max(times):.2f} s")
    AGENT_FILE.unlink(missing_ok=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--cancellations", type=int, default=10_000)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--updates", type=int, default=2000)
    parser.add_argument("--exits", type=int, default=20)
    asyncio.run(main(parser.parse_args()))
