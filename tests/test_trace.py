"""The wire trace: every line sent and received, in order, with direction and monotonic time."""

import asyncio
import json
import time

import pytest

import palisk_sdk._palisk_sdk as m
from agent_scenarios import handshake, new_session, prompt_turn, read_lines, text_chunk

S = "sess_1"


async def test_trace_records_both_directions_exactly(agent, tmp_path):
    client, record = agent([handshake(), *new_session(S), *prompt_turn(S, text_chunk(S, "hé\n\"x\""))])
    trace = tmp_path / "wire.jsonl"
    client.set_trace(str(trace))
    assert trace.read_text() == ""  # truncated (created) at once
    before = time.monotonic()
    await client.connect()
    await client.new_session(cwd="/")
    await client.prompt("hi")
    await client.disconnect()
    after = time.monotonic()

    entries = [json.loads(line) for line in trace.read_text().splitlines()]
    assert [e["dir"] for e in entries] == ["send", "recv", "send", "recv", "send", "recv", "recv"]
    times = [e["t"] for e in entries]
    assert times == sorted(times) and before <= times[0] and times[-1] <= after
    # What was sent is byte for byte what the agent received.
    _, raw = read_lines(record)
    assert [e["line"].encode() for e in entries if e["dir"] == "send"] == raw[:-1]
    received = [json.loads(e["line"]) for e in entries if e["dir"] == "recv"]
    assert received[2]["params"]["update"]["content"]["text"] == "hé\n\"x\""
    assert received[3]["result"] == {"stopReason": "end_turn"}


async def test_trace_stops_and_bad_paths_raise(agent, tmp_path):
    client, _ = agent([handshake()])
    with pytest.raises(FileNotFoundError):
        client.set_trace(str(tmp_path / "no-such-dir" / "t.jsonl"))
    with pytest.raises(TypeError, match="argument 'path'"):
        client.set_trace(5)
    trace = tmp_path / "t.jsonl"
    client.set_trace(str(trace))
    client.set_trace(None)
    await client.connect()
    assert await asyncio.wait_for(client.capabilities(), 5) is not None
    await client.disconnect()
    assert trace.read_text() == ""  # stopped before the connection began


async def test_traces_are_private_never_follow_a_symlink_and_keep_what_exists(agent, tmp_path):
    client, _ = agent([handshake()])
    trace = tmp_path / "t.jsonl"
    client.set_trace(str(trace))
    assert (trace.stat().st_mode & 0o777) == 0o600  # the whole conversation, for this user only
    kept = tmp_path / "kept.jsonl"
    kept.write_text("recorded before\n")
    with pytest.raises(FileExistsError):
        client.set_trace(str(kept), overwrite=False)
    assert kept.read_text() == "recorded before\n"
    victim = tmp_path / "victim"
    victim.write_text("someone else's\n")
    planted = tmp_path / "planted.jsonl"
    planted.symlink_to(victim)
    for overwrite in (True, False):
        with pytest.raises(OSError):
            client.set_trace(str(planted), overwrite=overwrite)
    assert victim.read_text() == "someone else's\n"
    kept.chmod(0o644)
    client.set_trace(str(kept))  # asked to: truncated, and private from now on
    assert kept.read_text() == "" and (kept.stat().st_mode & 0o777) == 0o600
    client.set_trace(None)
