"""Recorded traces played back: the replay agent, the pytest fixture, and turns run on recordings.

Run as a script, this file is also the small recording proxy the tests use to record a live
agent (it sits between client and agent and writes every line that passes, in the trace format):

    python tests/test_replay.py record TRACE -- AGENT ARGS...
    python tests/test_replay.py make-traces        # re-records the traces in tests/traces/
"""

from __future__ import annotations

import asyncio
import json
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Any

import pytest

HERE = Path(__file__).resolve().parent
TRACES = HERE / "traces"
DEMO_TRACE = TRACES / "demo_turn.jsonl"
DEMO_PROMPT = "Read the README and summarise it."
WAIT = 10.0  # bound on every wait for the replay agent


# -- the recording proxy --------------------------------------------------------------------------


def recorder_command(trace: Path, agent: list[str]) -> list[str]:
    return [sys.executable, str(Path(__file__).resolve()), "record", str(trace), "--", *agent]


def record(trace: str, command: list[str]) -> int:
    agent = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    lock = threading.Lock()
    log = open(trace, "a", encoding="utf-8")

    def note(direction: str, raw: bytes) -> None:
        entry = {"t": time.monotonic(), "dir": direction, "line": raw.decode("utf-8", "replace").rstrip("\r\n")}
        with lock:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")
            log.flush()

    def client_to_agent() -> None:
        for raw in sys.stdin.buffer:
            note("send", raw)
            agent.stdin.write(raw)
            agent.stdin.flush()
        agent.stdin.close()

    threading.Thread(target=client_to_agent, daemon=True).start()
    for raw in agent.stdout:
        note("recv", raw)
        sys.stdout.buffer.write(raw)
        sys.stdout.buffer.flush()
    return agent.wait()


async def record_demo_turn(trace: Path, prompt: str = DEMO_PROMPT, proxy_trace: Path | None = None
                           ) -> list[tuple[str, str | None]]:  # fmt: skip
    """Record one allowed turn of the demo agent with the client's wire trace (and, with
    `proxy_trace`, with the recording proxy too); returns (kind, text) of each update seen."""
    from palisk_sdk import Agent, demo_agent_command

    command = demo_agent_command(0)
    if proxy_trace is not None:
        command = recorder_command(proxy_trace, command)
    async with Agent(command, permissions="allow", trace=trace) as agent:
        async with agent.session() as session:
            return [(repr(u.kind), u.text) async for u in session.stream(prompt)]


def make_traces() -> None:
    TRACES.mkdir(exist_ok=True)
    DEMO_TRACE.unlink(missing_ok=True)
    asyncio.run(record_demo_turn(DEMO_TRACE))
    print(f"wrote {DEMO_TRACE}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["record"] and "--" in sys.argv:
        cut = sys.argv.index("--")
        sys.exit(record(sys.argv[2], sys.argv[cut + 1:]))
    if sys.argv[1:2] == ["make-traces"]:
        sys.path.insert(0, str(HERE))
        make_traces()
        sys.exit(0)
    sys.exit(__doc__)


# -- the replay agent, driven over pipes ------------------------------------------------------------

from palisk_sdk import Agent, UpdateKind  # noqa: E402
from palisk_sdk.replay import read_trace  # noqa: E402
from palisk_sdk.testing import Replay, TraceError, replay_agent, replay_command  # noqa: E402, F401


class Client:
    """The client end of a replay agent's pipes."""

    def __init__(self, command: list[str]) -> None:
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines: queue.Queue[bytes] = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.lines.put(line)

    def send(self, message: dict[str, Any]) -> None:
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def recv(self) -> dict[str, Any]:
        try:
            return json.loads(self.lines.get(timeout=WAIT))
        except queue.Empty:
            raise AssertionError(f"the replay agent wrote nothing for {WAIT} s") from None

    def received(self) -> list[dict[str, Any]]:
        """Everything still unread, once the agent's output has ended."""
        self._reader.join(WAIT)
        assert not self._reader.is_alive(), "the replay agent's output did not end"
        return [json.loads(self.lines.get_nowait()) for _ in range(self.lines.qsize())]

    def finish(self) -> tuple[int, str]:
        """Close our end; (exit status, stderr) of the replay agent."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(WAIT), self.proc.stderr.read().decode()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


def rpc(**fields: Any) -> dict[str, Any]:
    return {"jsonrpc": "2.0", **fields}


INIT = rpc(id="rec-1", method="initialize", params={"protocolVersion": 1, "clientInfo": {"name": "c", "version": "1"}})
INIT_OK = rpc(id="rec-1", result={"protocolVersion": 1})
NEW = rpc(id="rec-2", method="session/new", params={"cwd": "/recorded/here", "mcpServers": []})
NEW_OK = rpc(id="rec-2", result={"sessionId": "s1"})
ASK = rpc(id=7, method="session/request_permission",
          params={"sessionId": "s1", "toolCall": {"toolCallId": "c1"},
                  "options": [{"optionId": "ok", "name": "Allow", "kind": "allow_once"}]})  # fmt: skip
ALLOWED = rpc(id=7, result={"outcome": {"outcome": "selected", "optionId": "ok"}})
CANCEL = rpc(method="session/cancel", params={"sessionId": "s1"})
CHUNK = rpc(method="session/update", params={"sessionId": "s1", "update": {
    "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "hi"}}})  # fmt: skip

# The client's two answers after ASK have no agent line between them: either order is fine.
TRACE = [("send", INIT), ("recv", INIT_OK), ("send", NEW), ("recv", NEW_OK), ("recv", ASK), ("send", ALLOWED),
         ("send", CANCEL), ("recv", CHUNK)]  # fmt: skip


def write_trace(path: Path, entries: list[tuple[str, dict[str, Any]]]) -> Path:
    with open(path, "w") as f:
        for t, (direction, message) in enumerate(entries):
            f.write(json.dumps({"t": 100.0 + t / 10, "dir": direction, "line": json.dumps(message)}) + "\n")
    return path


def live(message: dict[str, Any], **changes: Any) -> dict[str, Any]:
    """The message as this client sends it: request ids of its own, another cwd and version."""
    out = json.loads(json.dumps(message))
    if out.get("id") in ("rec-1", "rec-2"):
        out["id"] = {"rec-1": 1, "rec-2": "two"}[out["id"]]
    if out.get("method") == "session/new":
        out["params"]["cwd"] = "/somewhere/else"
    if out.get("method") == "initialize":
        out["params"]["clientInfo"]["version"] = "9.9"
    out.update(changes)
    return out


FAITHFUL = [live(INIT), live(NEW), ALLOWED, CANCEL]
INIT_OK_LIVE, NEW_OK_LIVE = {**INIT_OK, "id": 1}, {**NEW_OK, "id": "two"}
# name, what the client sends, ignore paths, exit status, report status, a piece of the stderr
# message, and everything the replay agent wrote (answers to our requests carry our ids)
CASES = [
    ("faithful", FAITHFUL, None, 0, "complete", "", [INIT_OK_LIVE, NEW_OK_LIVE, ASK, CHUNK]),
    ("answers in another order", [live(INIT), live(NEW), CANCEL, ALLOWED], None, 0, "complete", "",
     [INIT_OK_LIVE, NEW_OK_LIVE, ASK, CHUNK]),
    ("other method", [live(INIT), live(NEW, method="session/load")], None, 1, "diverged",
     'the client sent {"jsonrpc": "2.0", "id": "two", "method": "session/load"', [INIT_OK_LIVE]),
    ("other answer", [live(INIT), live(NEW), rpc(id=7, result={"outcome": {"outcome": "cancelled"}})], None, 1,
     "diverged", "where the recording has", [INIT_OK_LIVE, NEW_OK_LIVE, ASK]),
    ("cwd compared when not ignored", [live(INIT), live(NEW)], ["params.clientInfo"], 1, "diverged",
     "/somewhere/else", [INIT_OK_LIVE]),
    ("line after the end", [*FAITHFUL, rpc(id=9, method="session/list", params={})], None, 1, "diverged",
     "after the end of the recording", [INIT_OK_LIVE, NEW_OK_LIVE, ASK, CHUNK]),
    ("closed early", [live(INIT)], None, 0, "closed", "the client closed the connection at entry 3",
     [INIT_OK_LIVE]),
]  # fmt: skip


@pytest.mark.parametrize("sends,ignore,status,report_status,stderr,wrote", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])  # fmt: skip
def test_replay_agent(tmp_path, sends, ignore, status, report_status, stderr, wrote):
    trace = write_trace(tmp_path / "t.jsonl", TRACE)
    report = tmp_path / "report.json"
    client = Client(replay_command(trace, report=report, ignore=ignore))
    for message in sends:
        client.send(message)
    code, err = client.finish()
    assert (code, json.loads(report.read_text())["status"]) == (status, report_status), err
    assert stderr in err
    if status == 1:
        assert err.startswith(f"palisk replay: the client diverged from the recording {trace}: ")
    assert client.received() == wrote


def test_replay_agent_plays_agent_lines_verbatim_and_paced(tmp_path):
    # Agent lines that need no id of ours go out byte for byte; --speed paces them (not timed
    # here: a pacing of 1000x the recording still plays everything, in order).
    odd = '{"jsonrpc":"2.0",  "method":"_x","params":{"é":1.50}}'
    trace = tmp_path / "t.jsonl"
    trace.write_text("\n".join(json.dumps({"t": 5.0 + i, "dir": "recv", "line": line})
                               for i, line in enumerate([odd, odd[:-1] + ", \"n\": 2}"])) + "\n\n")  # fmt: skip
    client = Client(replay_command(trace, speed=1000))
    first, second = client.lines.get(timeout=WAIT), client.lines.get(timeout=WAIT)
    assert first == odd.encode() + b"\n" and second.endswith(b'"n": 2}\n')
    assert client.finish()[0] == 0


@pytest.mark.parametrize("content,where", [
    ('{"t": 1, "dir": "sideways", "line": "x"}\n', "t.jsonl:1"),
    ('{"t": 1, "dir": "recv", "line": "x"}\nnot json\n', "t.jsonl:2"),
    ('{"t": 1, "dir": "recv"}\n', "t.jsonl:1"),
])  # fmt: skip
def test_bad_traces_are_refused(tmp_path, content, where):
    trace = tmp_path / "t.jsonl"
    trace.write_text(content)
    with pytest.raises(TraceError, match=where):
        Replay(trace, tmp_path / "r.json")
    code, err = Client(replay_command(trace, report=tmp_path / "r.json")).finish()
    assert code == 2 and f"palisk replay: cannot read the trace: {trace}:" in err


# -- our own turns on recordings ----------------------------------------------------------------------


def recorded_updates(trace: Path) -> tuple[str, list[dict[str, Any]]]:
    """(session id, the session/update payloads) the agent sent in a recording."""
    messages = [json.loads(e.line) for e in read_trace(trace) if e.dir == "recv"]
    session_id = next(m["result"]["sessionId"] for m in messages if "sessionId" in m.get("result", {}))
    return session_id, [m["params"]["update"] for m in messages if m.get("method") == "session/update"]


async def test_a_turn_on_a_recording(replay_agent):
    session_id, updates = recorded_updates(DEMO_TRACE)
    replay = replay_agent(DEMO_TRACE)
    decided = []
    async with Agent(replay.command, permissions="allow", on_permission=lambda r, d: decided.append((r, d))) as agent:
        assert agent.info is not None and agent.info.name == "palisk-demo-agent"
        async with agent.session() as session:
            assert session.id == session_id
            got = [u async for u in session.stream(DEMO_PROMPT, collect_text=True)]
    texts = [u["content"]["text"] for u in updates if u["sessionUpdate"] == "agent_message_chunk"]
    assert [u.text for u in got if u.kind == UpdateKind.TextDelta] == texts
    assert session.result is not None and session.result.result == "".join(texts)
    assert session.stop_reason == "end_turn" and session.usage is not None
    assert [(r.tool_name, d.allowed) for r, d in decided] == [("Run ls -la", True)]


async def test_record_then_replay_gives_the_same_turn(tmp_path, replay_agent):
    trace, seen_between = tmp_path / "fresh.jsonl", tmp_path / "proxy.jsonl"
    live_updates = await record_demo_turn(trace, "What is in here?", proxy_trace=seen_between)
    entries = read_trace(trace)
    assert all(a.t <= b.t for a, b in zip(entries, entries[1:]))
    # The client's own trace holds exactly what passed through the pipes, in order.
    assert [(e.dir, e.line) for e in entries] == [(e.dir, e.line) for e in read_trace(seen_between)]
    assert [e.dir for e in entries[:4]] == ["send", "recv", "send", "recv"] and len(entries) > 15
    replay = replay_agent(trace)
    async with Agent(replay.command, permissions="allow") as agent:
        async with agent.session() as session:
            replayed = [(repr(u.kind), u.text) async for u in session.stream("What is in here?")]
    assert replayed == live_updates and len(replayed) > 10


FIXTURE_TEST = """
    import pytest
    from palisk_sdk import Agent

    TRACE = {trace!r}

    async def run(command, prompt, turns=1):
        async with Agent(command, permissions="allow") as agent:
            async with agent.session() as session:
                for _ in range(turns):
                    async for _ in session.stream(prompt):
                        pass

    async def test_faithful(replay_agent):
        await run(replay_agent(TRACE).command, {prompt!r})

    async def test_other_prompt(replay_agent):
        with pytest.raises(Exception):
            await run(replay_agent(TRACE).command, "something else")

    async def test_stops_early(replay_agent):
        async with Agent(replay_agent(TRACE).command):
            pass

    async def test_stops_early_allowed(replay_agent):
        async with Agent(replay_agent(TRACE, complete=False).command):
            pass

    def test_never_started(replay_agent):
        replay_agent(TRACE)
"""


def test_the_fixture_judges_the_test(tmp_path):
    test_file = tmp_path / "test_app.py"
    test_file.write_text(textwrap.dedent(FIXTURE_TEST.format(trace=str(DEMO_TRACE), prompt=DEMO_PROMPT)))
    import palisk_sdk

    env = dict(os.environ, PYTHONPATH=str(Path(palisk_sdk.__file__).parent.parent))  # the package under test
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "palisk_sdk.testing",
                        "-o", "asyncio_mode=auto", "-rE", str(test_file)],
                       capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env)  # fmt: skip
    # One failure per test that went wrong, with the replay's verdict and nothing else.
    assert "3 failed, 2 passed in" in r.stdout and " error" not in r.stdout, r.stdout + r.stderr
    sections = r.stdout.split("_____ test_")[1:]
    failures = {"test_" + section.split(" ")[0]: section for section in sections}
    assert set(failures) == {"test_other_prompt", "test_stops_early", "test_never_started"}, r.stdout
    diverged = failures["test_other_prompt"]
    assert "the client diverged from the recording" in diverged and '"text":"something else"' in diverged
    # The diverging line as a diff of the two JSON values; no traceback of the client's error.
    diff = [line.strip() for line in diverged.splitlines()]
    assert diff.index("--- recorded") + 1 == diff.index("+++ sent by the client"), diverged
    assert '-        "text": "Read the README and summarise it.",'.replace(" ", "") in [d.replace(" ", "") for d in diff]
    assert '+        "text": "something else",'.replace(" ", "") in [d.replace(" ", "") for d in diff]
    assert "Traceback" not in diverged and "agent closed the connection" not in diverged, diverged
    assert len(diverged.splitlines()) < 30, diverged
    assert "stopped before the end of the recording" in failures["test_stops_early"]
    assert "never started" in failures["test_never_started"]
    assert "palisk replay:" not in r.stdout + r.stderr  # the replay agent kept its verdict to the fixture
