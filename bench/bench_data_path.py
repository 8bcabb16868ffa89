"""The data path against every client a Python developer could pick, on the same agent and bytes.

    PYTHONPATH=build/<dir>/pkg python bench/bench_data_path.py [--repeat R] [--quick] [--rss]

Clients, run interleaved (one of each per round, the order rotated): this SDK's NativeClient
(send_prompt + recv_update), a pure-asyncio client parsing with `json`, the same with `orjson`,
and the ACP Python package (`agent-client-protocol`). The agent is a small stdlib script that
answers a prompt "N KIND" by writing N session/update lines (KIND text: 32-byte text chunks;
mixed: every update kind in turn, taken from the protocol's example lines) and then the answer.

Printed: updates/s for N = 1 000 and 20 000 (medians of the rounds, ratios taken within each
round), the empty-prompt round trip, native CPU per update (CPU time of the runtime threads over
the updates delivered; also over 20 more turns of 1 000 or 5 more of 20 000 on one connection),
control-protocol lines/s on JSON lines (recv_message() against an asyncio reader classifying each
line with json.loads; ControlChannel.messages() against the same reader decoding with orjson;
each also as the CPU time of all of this process's threads per line, which a machine whose cores
are shared moves far less than the rates) and on lines of plain text (recv_message() against
asyncio readline), and with
--rss the resident memory while streaming 1 M updates. Nothing is asserted: it is a
measurement, not a test.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path
from typing import Any, Awaitable, Callable

import palisk_sdk._palisk_sdk as m

try:
    import orjson
except ImportError:  # pragma: no cover - the set-up installs it
    orjson = None
try:
    import acp
except ImportError:  # pragma: no cover
    acp = None

ROOT = Path(__file__).resolve().parent.parent
# The protocol's example lines when they are beside the checkout, else the repository's own.
_SHARED_EXAMPLES = ROOT.parent / "shared" / "acp" / "examples.jsonl"
EXAMPLES = Path(os.environ.get("PALISK_ACP_EXAMPLES", _SHARED_EXAMPLES if _SHARED_EXAMPLES.exists()
                               else ROOT / "tests" / "data" / "session_updates.jsonl"))

AGENT = textwrap.dedent(
    r'''
    import json, sys
    examples = [json.loads(l) for l in open(sys.argv[1]) if '"session/update"' in l]
    out = sys.stdout.buffer
    SID = "sess_bench"
    def line(obj):
        return (json.dumps(obj, separators=(",", ":")) + "\n").encode()
    text_line = line({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": SID, "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "x" * 31 + " "}}}})
    mixed = []
    for e in examples:
        e["params"]["sessionId"] = SID
        mixed.append(line(e))
    cache = {}
    def updates(n, kind):
        key = (n, kind)
        if key not in cache:
            if kind == "text":
                cache[key] = text_line * n
            else:
                cache[key] = b"".join(mixed[i % len(mixed)] for i in range(n))
        return cache[key]
    for raw in sys.stdin.buffer:
        msg = json.loads(raw)
        method, mid = msg.get("method"), msg.get("id")
        if mid is None:
            continue
        if method == "initialize":
            result = {"protocolVersion": 1, "agentCapabilities": {"loadSession": False},
                      "agentInfo": {"name": "bench", "title": None, "version": "1"}, "authMethods": []}
        elif method == "session/new":
            result = {"sessionId": SID}
        elif method == "session/prompt":
            words = msg["params"]["prompt"][0]["text"].split()
            if words:
                out.write(updates(int(words[0]), words[1]))
            result = {"stopReason": "end_turn"}
        else:
            out.write(line({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}}))
            out.flush()
            continue
        out.write(line({"jsonrpc": "2.0", "id": mid, "result": result}))
        out.flush()
    '''
)


def cpu_of_other_threads() -> float:
    """CPU seconds used so far by every thread of this process except the calling one."""
    me = str(__import__("threading").get_native_id())
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if tid == me:
            continue
        try:  # nanoseconds on the CPU, the first field
            total += int(Path(f"/proc/self/task/{tid}/schedstat").read_text().split()[0])
        except OSError:
            continue
    return total / 1e9


# ---------------------------------------------------------------- clients


class Palisk:
    name = "palisk"

    def __init__(self, agent: list[str]):
        self.client = m.NativeClient(m.ClientConfig(list(agent)))

    async def open(self) -> None:
        await self.client.connect()
        self.sid = await self.client.new_session(cwd="/")

    async def turn(self, n: int, kind: str) -> int:
        c = self.client
        await c.send_prompt(f"{n} {kind}" if n else "", self.sid)
        got = 0
        done = m.UpdateKind.Done
        while True:
            u = await c.recv_update()
            if u.kind == done:
                return got
            got += 1

    async def close(self) -> None:
        await self.client.disconnect()


class PlainAsyncio:
    """What a developer writes with asyncio's subprocess streams and a JSON parser."""

    def __init__(self, agent: list[str], loads: Callable[[bytes], Any], name: str):
        self.agent, self.loads, self.name = agent, loads, name
        self.next_id = 0

    async def open(self) -> None:
        self.proc = await asyncio.create_subprocess_exec(
            *self.agent, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=1 << 24)
        self.pending: dict[int, asyncio.Future[Any]] = {}
        self.updates: asyncio.Queue[Any] = asyncio.Queue(512)
        self.reader = asyncio.ensure_future(self.read())
        await self.request("initialize", {"protocolVersion": 1, "clientCapabilities": {}})
        self.sid = (await self.request("session/new", {"cwd": "/", "mcpServers": []}))["sessionId"]

    async def read(self) -> None:
        loads, stdout = self.loads, self.proc.stdout
        assert stdout is not None
        while line := await stdout.readline():
            msg = loads(line)
            if msg.get("method") == "session/update":
                await self.updates.put(msg["params"]["update"])
            elif "id" in msg and msg["id"] in self.pending:
                fut = self.pending.pop(msg["id"])
                if "result" in msg:
                    await self.updates.put(None)  # the turn's end, behind its updates
                    fut.set_result(msg["result"])
                else:
                    fut.set_exception(RuntimeError(msg["error"]))

    async def request(self, method: str, params: Any) -> Any:
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = fut
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                          "params": params}).encode() + b"\n")
        result = await fut
        if method != "session/prompt":
            await self.updates.get()  # every answer queues an end marker
        return result

    async def turn(self, n: int, kind: str) -> int:
        prompt = asyncio.ensure_future(self.request(
            "session/prompt", {"sessionId": self.sid, "prompt": [{"type": "text", "text": f"{n} {kind}" if n else ""}]}))
        got = 0
        while (await self.updates.get()) is not None:
            got += 1
        await prompt
        return got

    async def close(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        await self.proc.wait()
        self.reader.cancel()


class AcpPackage:
    name = "acp-package"

    def __init__(self, agent: list[str]):
        self.agent = agent

    async def open(self) -> None:
        outer = self

        class Sink(acp.Client):  # type: ignore[misc,name-defined]
            async def session_update(self, session_id: str, update: Any, **kw: Any) -> None:
                outer.count += 1

            async def request_permission(self, *a: Any, **kw: Any) -> Any:
                raise NotImplementedError

        self.count = 0
        self.cm = acp.spawn_agent_process(Sink(), self.agent[0], *self.agent[1:], transport_kwargs={"limit": 1 << 24})
        self.conn, self.proc = await self.cm.__aenter__()
        await self.conn.initialize(protocol_version=1)
        self.sid = (await self.conn.new_session(cwd="/", mcp_servers=[])).session_id

    async def turn(self, n: int, kind: str) -> int:
        self.count = 0
        await self.conn.prompt(session_id=self.sid, prompt=[acp.text_block(f"{n} {kind}" if n else "")])
        # The package hands notifications to tasks of their own; wait for them to land.
        deadline = time.monotonic() + 60
        while self.count < n and time.monotonic() < deadline:
            await asyncio.sleep(0)
        return self.count

    async def close(self) -> None:
        await self.cm.__aexit__(None, None, None)


# ---------------------------------------------------------------- measurements


def make_clients(agent: list[str], with_acp: bool) -> list[Any]:
    clients: list[Any] = [Palisk(agent), PlainAsyncio(agent, json.loads, "asyncio+json")]
    if orjson is not None:
        clients.append(PlainAsyncio(agent, orjson.loads, "asyncio+orjson"))
    if with_acp and acp is not None:
        clients.append(AcpPackage(agent))
    return clients


async def streaming(agent: list[str], n: int, kind: str, rounds: int, with_acp: bool) -> dict[str, list[float]]:
    rates: dict[str, list[float]] = {}
    cpu: list[float] = []
    for r in range(rounds):
        clients = make_clients(agent, with_acp and n <= 20000)
        clients = clients[r % len(clients):] + clients[: r % len(clients)]
        for c in clients:
            await c.open()
            await c.turn(100, kind)  # warm up
            before = cpu_of_other_threads()
            start = time.perf_counter()
            got = await c.turn(n, kind)
            elapsed = time.perf_counter() - start
            if isinstance(c, Palisk):
                cpu.append((cpu_of_other_threads() - before) / n)
            await c.close()
            if kind == "text" and got != n:
                raise SystemExit(f"{c.name}: {got} updates of {n}")
            rates.setdefault(c.name, []).append(n / elapsed)
    rates["_native_cpu_us"] = [x * 1e6 for x in cpu]
    return rates


# More turns on one connection, by turn size: 20 000 and 100 000 updates.
STEADY_TURNS = {1000: 20, 20000: 5}


async def steady_cpu(agent: list[str], n: int, kind: str, rounds: int) -> list[float]:
    """Native CPU per update over STEADY_TURNS[n] turns of n updates on one connection, after one
    such turn: without what the first long turn of a new connection costs (the queue's places,
    the allocator's first growth), and with what a long stream costs once the memory its updates
    held has gone round between the threads. One figure per round, in microseconds."""
    out = []
    turns = STEADY_TURNS[n]
    for _ in range(rounds):
        c = Palisk(agent)
        await c.open()
        await c.turn(n, kind)
        before = cpu_of_other_threads()
        for _ in range(turns):
            got = await c.turn(n, kind)
            if kind == "text" and got != n:
                raise SystemExit(f"palisk: {got} updates of {n}")
        out.append((cpu_of_other_threads() - before) / (n * turns) * 1e6)
        await c.close()
    return out


async def round_trips(agent: list[str], count: int, rounds: int) -> dict[str, list[float]]:
    times: dict[str, list[float]] = {}
    for r in range(rounds):
        clients = make_clients(agent, True)
        clients = clients[r % len(clients):] + clients[: r % len(clients)]
        for c in clients:
            await c.open()
            for _ in range(20):
                await c.turn(0, "text")
            samples = []
            for _ in range(count):
                start = time.perf_counter()
                await c.turn(0, "text")
                samples.append(time.perf_counter() - start)
            await c.close()
            times.setdefault(c.name, []).append(statistics.median(samples) * 1e3)
    return times


async def ready_item_cost(agent: list[str], rounds: int) -> tuple[list[float], list[float]]:
    """Per-call cost of recv_update() on an update that is already queued, beside asyncio.Queue.get()."""
    native, queue = [], []
    for _ in range(rounds):
        c = Palisk(agent)
        await c.open()
        await c.client.send_prompt("400 text", c.sid)
        await asyncio.sleep(0.3)  # the agent's 400 updates reach the queue (it holds 512)
        start = time.perf_counter()
        for _ in range(400):
            await c.client.recv_update()
        native.append((time.perf_counter() - start) / 400 * 1e6)
        await c.client.recv_update()  # the turn's end
        await c.close()
        q: asyncio.Queue[int] = asyncio.Queue()
        for i in range(400):
            q.put_nowait(i)
        start = time.perf_counter()
        for _ in range(400):
            await q.get()
        queue.append((time.perf_counter() - start) / 400 * 1e6)
    return native, queue


# Makes its lines, says so on stderr, then writes them once it reads "go" from stdin. The reader
# waits for that word before it starts the clock, so the interpreter's start-up and the making of
# the text (tens of milliseconds) are not counted against either reader. Workloads: "json",
# conversation messages of several sizes (about 100, 150, 400 and 1 500 bytes) with escapes and
# text beyond ASCII, a third of them written with \u escapes (json.dumps' default), and after every
# 16th a control message for a request nobody sent (dropped by the SDK, skipped by the readers);
# "json150", the one 150-byte message of every size (for the native CPU of such a line); "text",
# lines of 63 `x`. argv: count, workload; the count is of conversation lines.
CONTROL_WRITER = textwrap.dedent(
    r"""
    import json, sys
    n, kind = int(sys.argv[1]), sys.argv[2]
    if kind == "text":
        data = ("x" * 63 + "\n") * n
    elif kind == "json150":
        data = "".join('{"type":"message","seq":%d,"role":"assistant","content":[{"type":"text","text":'
                       '"The quick brown fox jumps over the lazy dog, again and again."}]}\n' % (10**5 + i) for i in range(n))
    else:
        texts = ["The quick brown fox jumps over the lazy dog. ",
                 'She said "hello"\nand left.\tThen: C:\\temp\\out. ',
                 "Grüße aus Köln, naïve café — 日本語のテキスト 😀 ",
                 "ok "]
        reps = [1, 2, 8, 30]
        out = []
        for i in range(n):
            text = texts[i % 4] * reps[(i // 4) % 4]
            msg = {"type": "message", "seq": i, "role": "assistant", "content": [{"type": "text", "text": text}]}
            out.append(json.dumps(msg, ensure_ascii=i % 3 == 0, separators=(",", ":")))
            if i % 16 == 15:
                out.append(json.dumps({"type": "control", "request_id": f"nobody_{i}", "subtype": "can_use_tool",
                                       "data": {"tool_name": "Bash", "input": {"command": "ls -la"}}}))
        data = "\n".join(out) + "\n"
    data = data.encode()
    sys.stderr.buffer.write(b"r"); sys.stderr.flush(); sys.stdin.read(1)
    sys.stdout.buffer.write(data); sys.stdout.flush()
    """
)


def ready(proc: subprocess.Popen[bytes]) -> None:
    """Waits until the writer has made its text and waits for the word to write it."""
    assert proc.stderr is not None
    if proc.stderr.read(1) != b"r":
        raise SystemExit("control writer: did not start")
    proc.stderr.close()


def conversation(obj: Any) -> bool:
    """What a reader that classifies for itself asks of each decoded line."""
    return not (isinstance(obj, dict) and obj.get("type") == "control")


async def palisk_lines(proto: Any, fd: int, go: Callable[[], None]) -> int:
    await proto.start(os.open(os.devnull, os.O_WRONLY), fd)
    go()
    got = 0
    while (await proto.recv_message()) is not None:
        got += 1
    return got


async def palisk_values(fd: int, go: Callable[[], None]) -> int:
    from palisk_sdk import ControlChannel

    got = 0
    async with ControlChannel(os.open(os.devnull, os.O_WRONLY), fd) as channel:
        go()
        async for _ in channel.messages():
            got += 1
    return got


async def asyncio_lines(fd: int, go: Callable[[], None], loads: Callable[[Any], Any] | None) -> int:
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 20)
    transport, _ = await loop.connect_read_pipe(
        lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(fd, "rb", buffering=0))
    go()
    got = 0
    while line := await reader.readline():
        text = line.decode().strip()
        if not text:
            continue
        if loads is None:
            got += 1
            continue
        try:
            value = loads(text)
        except ValueError:
            value = text
        if conversation(value):
            got += 1
    transport.close()
    return got


# Readers per workload: (name, reader, is the native CPU per line taken for it).
CONTROL_READERS = {
    "json": ["palisk recv_message", "asyncio + json", "palisk messages()", "asyncio + orjson"],
    "json150": ["palisk recv_message", "asyncio + json"],
    "text": ["palisk recv_message", "asyncio readline"],
}


async def control_lines(n: int, rounds: int, workload: str) -> dict[str, list[float]]:
    """Lines/s of each reader (one of each per round, the order rotated); `_cpu_us` is the native
    CPU per line of palisk recv_message (runtime threads' CPU time over the lines)."""
    rates: dict[str, list[float]] = {}
    names = [x for x in CONTROL_READERS[workload] if orjson is not None or "orjson" not in x]
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            proc = subprocess.Popen([sys.executable, "-c", CONTROL_WRITER, str(n), workload], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            assert proc.stdout is not None and proc.stdin is not None and proc.stderr is not None
            fd = os.dup(proc.stdout.fileno())
            proc.stdout.close()
            ready(proc)
            start = cpu0 = main0 = 0.0

            def go() -> None:
                nonlocal start, cpu0, main0
                cpu0 = cpu_of_other_threads()
                main0 = time.thread_time()
                start = time.perf_counter()
                proc.stdin.write(b"g")
                proc.stdin.close()

            if name == "palisk recv_message":
                proto = m.NativeControlProtocol()
                got = await palisk_lines(proto, fd, go)
                elapsed = time.perf_counter() - start
                cpu = cpu_of_other_threads() - cpu0
                await proto.stop()
                rates.setdefault("_cpu_us", []).append(cpu / n * 1e6)
            elif name == "palisk messages()":
                got = await palisk_values(fd, go)
                elapsed = time.perf_counter() - start
            else:
                loads = {"asyncio + json": json.loads, "asyncio + orjson": getattr(orjson, "loads", None)}.get(name)
                got = await asyncio_lines(fd, go, loads)
                elapsed = time.perf_counter() - start
            # Every thread of this process (the reader's own and the runtime's), over the lines: on
            # a machine whose cores are shared, what the reader costs, whatever it waited for.
            used = time.thread_time() - main0 + cpu_of_other_threads() - cpu0
            proc.wait()
            if got != n:
                raise SystemExit(f"control {workload} {name}: {got} lines of {n}")
            rates.setdefault(name, []).append(n / elapsed)
            rates.setdefault(f"_all_cpu_us:{name}", []).append(used / n * 1e6)
    return rates


def report_control(title: str, rates: dict[str, list[float]], against: dict[str, str]) -> None:
    print(f"\n{title} (lines/s, median of {len(rates['palisk recv_message'])} rounds)")
    for name, xs in rates.items():
        if name.startswith("_"):
            continue
        line = f"  {name:20s} {med(xs) / 1e3:8.0f} k"
        if name in against and against[name] in rates:
            line += f"   {ratio_med(xs, rates[against[name]]):5.2f}x {against[name]}"
        print(line)
    print(f"  native CPU per line (palisk recv_message, runtime threads): {med(rates['_cpu_us']):.3f} us")
    for name, base in against.items():
        mine, theirs = rates.get(f"_all_cpu_us:{name}"), rates.get(f"_all_cpu_us:{base}")
        if mine and theirs:
            print(f"  CPU per line, all threads: {name} {med(mine):.2f} us, {base} {med(theirs):.2f} us"
                  f"   {ratio_med(theirs, mine):5.2f}x less")


RSS_PROBE = textwrap.dedent(
    """
    import asyncio, sys, time
    import palisk_sdk._palisk_sdk as m
    def rss():
        for l in open('/proc/self/status'):
            if l.startswith('VmRSS'):
                return int(l.split()[1]) / 1024
    async def main():
        agent = sys.argv[1:]
        c = m.NativeClient(m.ClientConfig(list(agent)))
        await c.connect()
        sid = await c.new_session(cwd="/")
        base = rss()
        peak = base
        after = []
        for turn in range(3):
            await c.send_prompt("1000000 text" if turn == 0 else "300000 text", sid)
            n = 0
            while True:
                u = await c.recv_update()
                n += 1
                if n % 20000 == 0:
                    peak = max(peak, rss())
                if u.kind == m.UpdateKind.Done:
                    break
            after.append(rss())
        await c.disconnect()
        print(f"{base:.1f} {peak:.1f} " + " ".join(f"{a:.1f}" for a in after))
    asyncio.run(main())
    """
)


def med(xs: list[float]) -> float:
    return statistics.median(xs)


def ratio_med(a: list[float], b: list[float]) -> float:
    return statistics.median(x / y for x, y in zip(a, b))


def report_rates(title: str, rates: dict[str, list[float]], steady_turns: int) -> None:
    print(f"\n{title} (updates/s, median of {len(rates['palisk'])} rounds)")
    for name, xs in rates.items():
        if name.startswith("_"):
            continue
        line = f"  {name:16s} {med(xs) / 1e3:8.0f} k"
        if name != "palisk":
            line += f"   palisk is {ratio_med(rates['palisk'], xs):5.2f}x this"
        print(line)
    if rates.get("_native_cpu_us"):
        print(f"  native CPU per update (runtime threads): {med(rates['_native_cpu_us']):.2f} us")
    if rates.get("_steady_cpu_us"):
        print(f"  the same over {steady_turns} more turns on one connection: {med(rates['_steady_cpu_us']):.2f} us")


async def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="one round, smaller sizes")
    ap.add_argument("--rss", action="store_true", help="also measure memory while streaming 1 M updates")
    ap.add_argument("--control-only", action="store_true", help="only the control-protocol figures")
    args = ap.parse_args()
    rounds = 1 if args.quick else args.repeat
    with tempfile.TemporaryDirectory() as tmp:
        script = Path(tmp) / "agent.py"
        script.write_text(AGENT)
        agent = [sys.executable, str(script), str(EXAMPLES)]
        for n in () if args.control_only else (1000, 20000):
            for kind in ("text", "mixed"):
                rates = await streaming(agent, n, kind, rounds, True)
                rates["_steady_cpu_us"] = await steady_cpu(agent, n, kind, rounds)
                report_rates(f"streaming N={n}, {kind}", rates, STEADY_TURNS[n])
        if not args.control_only:
            rt = await round_trips(agent, 50 if args.quick else 200, rounds)
            print(f"\nempty-prompt round trip (ms, median of {rounds} rounds)")
            for name, xs in rt.items():
                extra = "" if name == "palisk" else f"   palisk takes {ratio_med(rt['palisk'], xs):5.2f}x this"
                print(f"  {name:16s} {med(xs):8.3f}{extra}")
            native, queue = await ready_item_cost(agent, rounds)
            print(f"\nalready-queued update, per call (us): recv_update {med(native):.2f}, "
                  f"asyncio.Queue.get {med(queue):.2f}")
        n = 20000 if args.quick else 100000
        cj = await control_lines(n, rounds, "json")
        report_control("control protocol, JSON lines", cj,
                       {"palisk recv_message": "asyncio + json", "palisk messages()": "asyncio + orjson"})
        c150 = await control_lines(n, rounds, "json150")
        report_control("control protocol, 150-byte JSON lines", c150, {"palisk recv_message": "asyncio + json"})
        ct = await control_lines(n, rounds, "text")
        report_control("control protocol, 64-byte lines of text", ct, {"palisk recv_message": "asyncio readline"})
        if args.rss:
            out = subprocess.run([sys.executable, "-c", RSS_PROBE, *agent], capture_output=True, text=True,
                                 env=os.environ, check=True).stdout.split()
            base, peak, *after = (float(x) for x in out)
            print(f"\nRSS streaming 1 M updates: after connect {base:.1f} MiB, peak {peak:.1f} MiB "
                  f"(+{peak - base:.1f}), after each turn " + ", ".join(f"{a:.1f}" for a in after))


if __name__ == "__main__":
    asyncio.run(main())
