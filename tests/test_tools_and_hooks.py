"""Registered tools reach the agent over MCP, and hooks run at the lifecycle points.

The scripted fake agent plays the agent's part: it takes the MCP server that the SDK offered in
`session/new`, starts it as an agent would and speaks MCP to it (tests/fake_agent.py, the mcp_
steps), while the test registers tools and hooks on the `Agent`. The relay is also checked
against the official MCP client, and on its own (secret refused, the SDK going away).
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any, Literal, Optional

import pytest

from agent_scenarios import expect, handshake, new_session, permission_request, reply, send, text_chunk, tool_call
from agent_scenarios import tool_call_update, read_lines, write_scenario
from palisk_sdk import Agent
from waits import until
from palisk_sdk._tool_server import RELAY, ToolServer
from palisk_sdk.hooks import HookRegistry, deny_tool
from palisk_sdk.tools import Tool, ToolRegistry, UnknownTool, check_arguments, input_schema_of

S = "sess_1"
WAIT = 15.0  # bound on every wait in this module


# ---------------------------------------------------------------- helpers


def mcp_start(record: Path, **env: str | None) -> list[dict[str, Any]]:
    """Start the offered server and go through the MCP handshake."""
    start: dict[str, Any] = {"record": str(record)}
    if env:
        start["env"] = env
    return [{"mcp_start": start},
            {"mcp_send": {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                          "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                     "clientInfo": {"name": "fake-agent", "version": "0"}}}},
            {"mcp_send": {"jsonrpc": "2.0", "method": "notifications/initialized"}}]  # fmt: skip


def mcp_call(request_id: int, name: str, arguments: Any) -> dict[str, Any]:
    return {"mcp_send": {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                         "params": {"name": name, "arguments": arguments}}}  # fmt: skip


def mcp_request(request_id: int, method: str) -> dict[str, Any]:
    return {"mcp_send": {"jsonrpc": "2.0", "id": request_id, "method": method}}


def mcp_log(record: Path) -> list[dict[str, Any]]:
    if not record.exists():
        return []
    return [json.loads(line) for line in record.read_text().splitlines() if line.strip()]


def answer(record: Path, request_id: int) -> dict[str, Any]:
    (found,) = [m for m in mcp_log(record) if m.get("id") == request_id and "method" not in m]
    return found


def text_result(text: str, is_error: bool = False) -> dict[str, Any]:
    return {"content": [{"type": "text", "text": text}], "isError": is_error}


async def relay_exit(record: Path) -> int:
    await until(lambda: any("exit" in m for m in mcp_log(record)), "the MCP server to exit")
    return next(m["exit"] for m in mcp_log(record) if "exit" in m)


def offered(record: Path, method: str = "session/new") -> list[dict[str, Any]]:
    (request,) = [m for m in read_lines(record)[0] if m.get("method") == method]
    return request["params"].get("mcpServers")


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# ---------------------------------------------------------------- the tools of the tests

calls: list[tuple[str, Any]] = []


async def shout(text: str) -> str:
    """Answer the text in upper case.

    Args:
        text: What to shout.
    """
    calls.append(("shout", text))
    return text.upper()


async def boom() -> None:
    """Always fails."""
    calls.append(("boom", None))
    raise ValueError("it broke")


def add(a: int, b: int = 1) -> dict[str, int]:
    """Add two numbers (a plain function works too)."""
    calls.append(("add", (a, b)))
    return {"sum": a + b}


@pytest.fixture(autouse=True)
def fresh_calls():
    calls.clear()


# ---------------------------------------------------------------- tools over MCP, end to end


async def test_tools_are_offered_and_called_over_mcp(tmp_path):
    log = tmp_path / "mcp.log"
    theirs = {"name": "theirs", "command": "/bin/true", "args": [], "env": []}
    command, record = write_scenario(tmp_path, [
        handshake(), *new_session("sess_0"), *new_session(S), *mcp_start(log),
        mcp_request(1, "tools/list"),
        mcp_call(2, "shout", {"text": "hi"}),
        mcp_call(3, "boom", {}),
        mcp_call(4, "nope", {}),
        mcp_call(5, "add", {"a": "x"}),
        mcp_call(6, "add", {"a": 2, "c": 1}),
        mcp_call(7, "add", {"a": 2}),
        mcp_request(8, "ping"),
        mcp_request(9, "resources/list"),
        {"mcp_send": {"jsonrpc": "2.0", "id": 10, "method": "tools/call", "params": {"arguments": {}}}},
        {"mcp_stop": True},
    ])  # fmt: skip
    async with Agent(command, tools=[shout, boom], permissions="allow") as agent:
        agent.add_tool(add)
        await agent.session()
        await agent.session(mcp_servers=[theirs])
        directory = agent._tool_server.directory
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700  # only this user can reach the socket
        assert await asyncio.wait_for(relay_exit(log), WAIT) == 0  # it exits when its input closes

    # The agent got our server beside its own, started with this interpreter, secret in its env;
    # every session gets the same entry (agents that keep servers by name refuse a changed one).
    first, ours = [m["params"]["mcpServers"] for m in read_lines(record)[0] if m.get("method") == "session/new"]
    assert first == ours[1:]
    assert ours[0] == theirs
    assert ours[1]["name"] == "palisk" and ours[1]["command"] == sys.executable
    assert ours[1]["args"] == ["-I", "-S", str(RELAY)]
    assert {e["name"] for e in ours[1]["env"]} == {"PALISK_MCP_SOCKET", "PALISK_MCP_SECRET"}

    assert answer(log, 0)["result"]["protocolVersion"] == "2025-06-18"
    assert answer(log, 0)["result"]["capabilities"] == {"tools": {"listChanged": True}}
    assert answer(log, 1)["result"]["tools"] == [
        {"name": "shout", "description": "Answer the text in upper case.",
         "inputSchema": {"type": "object", "properties": {"text": {"type": "string", "description": "What to shout."}},
                         "required": ["text"], "additionalProperties": False}},
        {"name": "boom", "description": "Always fails.",
         "inputSchema": {"type": "object", "properties": {}, "additionalProperties": False}},
        {"name": "add", "description": "Add two numbers (a plain function works too).",
         "inputSchema": {"type": "object", "properties": {"a": {"type": "integer"},
                                                          "b": {"type": "integer", "default": 1}},
                         "required": ["a"], "additionalProperties": False}},
    ]  # fmt: skip
    assert answer(log, 2)["result"] == text_result("HI")
    assert answer(log, 3)["result"] == text_result("it broke", is_error=True)  # the message, no traceback
    assert answer(log, 4)["error"] == {"code": -32602, "message": "Unknown tool: nope"}
    assert answer(log, 5)["result"] == text_result("invalid arguments for tool 'add': argument 'a' must be integer, "
                                                   "not string", is_error=True)  # fmt: skip
    assert answer(log, 6)["result"] == text_result("invalid arguments for tool 'add': unexpected argument 'c'",
                                                   is_error=True)  # fmt: skip
    assert answer(log, 7)["result"] == text_result('{"sum": 3}')
    assert answer(log, 8)["result"] == {}
    assert answer(log, 9)["error"]["code"] == -32601
    assert answer(log, 10)["error"]["code"] == -32602
    assert calls == [("shout", "hi"), ("boom", None), ("add", (2, 1))]  # refused arguments never ran

    # Nothing is left: the socket's directory is gone, and so is the relay.
    assert not os.path.exists(directory)
    (pid,) = [m["pid"] for m in mcp_log(log) if "pid" in m]
    await until(lambda: not alive(pid), "the relay to be gone")


async def test_no_server_is_offered_without_tools(tmp_path):
    command, record = write_scenario(tmp_path, [handshake(), *new_session(S), *new_session("sess_2"),
                                                {"expect_eof": True}])  # fmt: skip
    theirs = {"name": "theirs", "command": "/bin/true", "args": [], "env": []}
    async with Agent(command) as agent:
        await agent.session()
        await agent.session(mcp_servers=[theirs])
        assert agent._tool_server is None  # nothing listens
    messages = [m for m in read_lines(record)[0] if m.get("method") == "session/new"]
    assert [m["params"]["mcpServers"] for m in messages] == [[], [theirs]]


async def test_a_removed_tool_is_announced_and_gone_from_the_list(tmp_path):
    log = tmp_path / "mcp.log"
    listed, removed = tmp_path / "listed", tmp_path / "removed"
    command, _ = write_scenario(tmp_path, [
        handshake(), *new_session(S), *mcp_start(log), mcp_request(1, "tools/list"),
        {"touch": str(listed)}, {"wait_file": str(removed)},
        {"mcp_expect": "notifications/tools/list_changed"},
        mcp_request(2, "tools/list"), mcp_call(3, "boom", {}), {"mcp_stop": True},
    ])  # fmt: skip
    async with Agent(command, tools=[shout, boom]) as agent:
        await agent.session()
        await until(listed.exists, "the first tools/list")
        assert agent.remove_tool("boom") and not agent.remove_tool("boom")
        removed.touch()
        assert await asyncio.wait_for(relay_exit(log), WAIT) == 0
    assert [t["name"] for t in answer(log, 1)["result"]["tools"]] == ["shout", "boom"]
    assert [t["name"] for t in answer(log, 2)["result"]["tools"]] == ["shout"]
    assert answer(log, 3)["error"] == {"code": -32602, "message": "Unknown tool: boom"}
    assert calls == []


@pytest.mark.parametrize("secret,code", [("not-the-secret", 2), (None, 1)])
async def test_a_relay_without_the_secret_is_refused(tmp_path, secret, code):
    log = tmp_path / "mcp.log"
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S),
                                           {"mcp_start": {"record": str(log), "env": {"PALISK_MCP_SECRET": secret}}},
                                           {"mcp_wait_exit": True}])  # fmt: skip
    async with Agent(command, tools=[shout]) as agent:
        await agent.session()
        assert await asyncio.wait_for(relay_exit(log), WAIT) == code
        assert agent._tool_server.refused == (1 if secret else 0)
        # A connection of our own with a wrong secret is closed unanswered.
        reader, writer = await asyncio.open_unix_connection(agent._tool_server.path)
        writer.write(b'{"secret": "guess"}\n{"id": 1, "op": "call", "name": "shout", "arguments": {"text": "x"}}\n')
        assert await asyncio.wait_for(reader.read(), WAIT) == b""
        writer.close()
        assert agent._tool_server.refused == (2 if secret else 1)
    assert calls == []


async def test_relay_answers_waiting_calls_and_exits_when_the_sdk_goes(tmp_path):
    """The SDK side closes (the agent is closed) while a call runs: the relay answers it with an
    error and exits; the socket and its directory are gone."""
    started = asyncio.Event()

    async def forever() -> str:
        started.set()
        await asyncio.sleep(3600)
        return "never"

    tools = ToolRegistry([forever])

    async def call(name, arguments):
        return (await tools.call(name, arguments)).to_mcp()

    server = ToolServer(tools.definitions, call)
    await server.start()
    entry = server.entry("palisk")
    env = dict(os.environ, **{e["name"]: e["value"] for e in entry["env"]})
    relay = subprocess.Popen([entry["command"], *entry["args"]], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        relay.stdin.write(b'{"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"forever"}}\n')
        relay.stdin.flush()
        await asyncio.wait_for(started.wait(), WAIT)
        directory = server.directory
        await asyncio.wait_for(server.close(), WAIT)
        assert not os.path.exists(directory)
        out = await asyncio.wait_for(asyncio.to_thread(relay.stdout.read), WAIT)
        assert json.loads(out) == {"jsonrpc": "2.0", "id": "a",
                                   "error": {"code": -32603, "message": "the SDK process went away"}}  # fmt: skip
        assert await asyncio.wait_for(asyncio.to_thread(relay.wait), WAIT) == 0
    finally:
        relay.kill()
        relay.wait()
        relay.stdin.close()
        relay.stdout.close()


# ---------------------------------------------------------------- hooks through a whole turn


async def test_hooks_gate_observe_and_rewrite_a_turn(tmp_path, caplog):
    log = tmp_path / "mcp.log"
    hi = {"toolCallId": "c1", "title": "palisk/shout", "kind": "other", "status": "pending", "rawInput": {"text": "hi"}}
    no = {"toolCallId": "c2", "title": "palisk/shout", "kind": "other", "status": "pending", "rawInput": {"text": "no"}}
    command, record = write_scenario(tmp_path, [
        handshake(), *new_session(S),
        expect("session/prompt", {"sessionId": S, "prompt": [{"type": "text", "text": "PLEASE shout"}]}),
        # 1: asked, allowed, called: PreToolUse runs once (for the request), PostToolUse sees the result.
        send(tool_call(S, "c1", "palisk/shout", kind="other", rawInput={"text": "hi"})),
        send(permission_request(S, hi, request_id=101)),
        {"expect_response": {"id": 101, "result": {"outcome": {"outcome": "selected", "optionId": "allow-once"}}}},
        *mcp_start(log), mcp_call(1, "shout", {"text": "hi"}),
        send(tool_call_update(S, "c1", status="completed",
                              content=[{"type": "content", "content": {"type": "text", "text": "$mcp_text"}}])),
        # 2: asked and denied by a hook: the policy ("allow") is not asked.
        send(tool_call(S, "c2", "palisk/shout", kind="other", rawInput={"text": "no"})),
        send(permission_request(S, no, request_id=102)),
        {"expect_response": {"id": 102, "result": {"outcome": {"outcome": "selected", "optionId": "reject-once"}}}},
        send(tool_call_update(S, "c2", status="failed")),
        # 3: called without asking: PreToolUse runs for the MCP call itself, and denies it.
        mcp_call(2, "shout", {"text": "no"}),
        {"mcp_stop": True},
        send(text_chunk(S, "all done")),
        reply({"stopReason": "end_turn"}),
        {"expect_eof": True},
    ])  # fmt: skip

    events: list[tuple[str, dict[str, Any]]] = []
    order: list[str] = []

    def record_hook(context):
        events.append((context["hook"], context))

    def broken(context):
        order.append("broken")
        raise RuntimeError("a broken hook")

    def first(context):
        order.append("first")

    async def guard(context):
        order.append("guard")
        if context["tool_input"] == {"text": "no"}:
            return deny_tool(context, "no 'no' here")
        return None

    def rewrite(context):
        return {**context, "prompt": context["prompt"].replace("please", "PLEASE")}

    hooks = {name: record_hook for name in ("PostToolUse", "ResponseReceived", "SessionCreated", "SessionDestroyed",
                                            "Connected", "Disconnected")}  # fmt: skip
    agent = Agent(command, permissions="allow", hooks=hooks)
    agent.tool(shout)
    agent.add_hook("PreToolUse", guard, priority=10)
    agent.add_hook("PreToolUse", record_hook, priority=5)
    agent.add_hook("PreToolUse", first)
    agent.add_hook("PreToolUse", broken, priority=-5)
    agent.hook("PromptSubmit")(rewrite)
    with caplog.at_level(logging.ERROR, logger="palisk_sdk"):
        async with agent:
            async with agent.session() as session:
                answer_text = await asyncio.wait_for(session.ask("please shout"), WAIT)
    assert answer_text == "all done" and session.stop_reason == "end_turn"
    assert await asyncio.wait_for(relay_exit(log), WAIT) == 0

    assert calls == [("shout", "hi")]  # the denied calls never ran
    assert answer(log, 1)["result"] == text_result("HI")
    assert answer(log, 2)["result"] == text_result("denied: no 'no' here", is_error=True)
    assert order == ["broken", "first", "guard"] * 3  # ascending priority, every time
    assert "PreToolUse hook" in caplog.text and "a broken hook" in caplog.text

    def of(kind):
        return [{k: v for k, v in c.items() if k != "hook"} for h, c in events if h == kind]

    pre = of("PreToolUse")
    # The kind of a permission request's tool comes with the request where the core passes it on.
    assert [c.pop("tool_kind") for c in pre[:2]] in ([None, None], ["other", "other"])
    assert pre == [
        {"source": "permission", "session_id": S, "tool_name": "palisk/shout", "tool_input": {"text": "hi"},
         "tool_use_id": "c1", "sdk_tool": "shout"},
        {"source": "permission", "session_id": S, "tool_name": "palisk/shout", "tool_input": {"text": "no"},
         "tool_use_id": "c2", "sdk_tool": "shout"},
        {"source": "mcp", "session_id": S, "tool_name": "shout", "tool_input": {"text": "no"},
         "tool_use_id": None, "tool_kind": None, "sdk_tool": "shout"},
    ]  # fmt: skip
    assert of("PostToolUse") == [
        {"session_id": S, "tool_use_id": "c1", "tool_name": "palisk/shout", "tool_kind": "other",
         "tool_input": {"text": "hi"}, "sdk_tool": "shout", "status": "completed",
         "content": [{"type": "content", "content": {"type": "text", "text": "HI"}}]},
        {"session_id": S, "tool_use_id": "c2", "tool_name": "palisk/shout", "tool_kind": "other",
         "tool_input": {"text": "no"}, "sdk_tool": "shout", "status": "failed", "content": None},
    ]  # fmt: skip
    assert of("ResponseReceived") == [{"session_id": S, "stop_reason": "end_turn", "text": "all done"}]
    assert [h for h, _ in events if h not in ("PreToolUse", "PostToolUse", "ResponseReceived")] == [
        "Connected", "SessionCreated", "SessionDestroyed", "Disconnected"]  # fmt: skip
    assert of("SessionCreated") == [{"session_id": S, "cwd": os.getcwd(), "how": "new", "tools": ["shout"]}]
    assert of("Connected")[0]["command"] == command


async def test_sessions_left_open_end_with_their_agent(tmp_path):
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *new_session("sess_2"), {"expect_eof": True}])
    seen: list[tuple[str, str | None]] = []
    hooks = {name: (lambda c: seen.append((c["hook"], c.get("session_id")))) for name in
             ("SessionCreated", "SessionDestroyed", "Disconnected")}  # fmt: skip
    async with Agent(command, hooks=hooks) as agent:
        first = await agent.session()
        kept = await agent.session()
        await first.close()
        await first.close()  # once only
    assert kept.id == "sess_2"
    assert seen == [("SessionCreated", S), ("SessionCreated", "sess_2"), ("SessionDestroyed", S),
                    ("SessionDestroyed", "sess_2"), ("Disconnected", None)]  # fmt: skip


OFFERS_REOPENING = {"protocolVersion": 1, "agentCapabilities": {"loadSession": True,
                                                                "sessionCapabilities": {"resume": {}, "fork": {}}}}


@pytest.mark.parametrize("how", ["load", "resume", "fork"])
async def test_reopened_sessions_get_the_tools(tmp_path, how):
    command, record = write_scenario(tmp_path, [handshake(OFFERS_REOPENING), expect(f"session/{how}"),
                                                reply({"sessionId": "sess_9"} if how == "fork" else {}),
                                                {"expect_eof": True}])  # fmt: skip
    created: list[dict[str, Any]] = []
    agent = Agent(command, tools=[shout], hooks={"SessionCreated": created.append})
    async with agent:
        session = await getattr(agent, f"{how}_session")(S)
    servers = offered(record, f"session/{how}") or []
    assert [s["name"] for s in servers] == ["palisk"]
    assert created[0]["how"] == how and created[0]["tools"] == ["shout"]
    assert created[0]["session_id"] == session.id


# ---------------------------------------------------------------- the registries on their own


def test_schema_of_a_typed_function():
    def f(path: str, count: int, ratio: float = 0.5, flag: bool = False, tags: list[str] | None = None,
          mode: Literal["a", "b"] = "a", pair: tuple[int, str] = (1, "x"), extra: dict[str, int] | None = None,
          anything: Any = None, maybe: Optional[int] = None, *args: Any, **kwargs: Any) -> None:  # fmt: skip
        """Do it.

        Args:
            path: The file,
                on two lines.
            count (int): How many.
        Returns:
            nothing: not an argument.
        """

    assert Tool.of(f).description == "Do it."
    assert input_schema_of(f) == {
        "type": "object",
        "properties": {
            "path": {"type": "string", "description": "The file, on two lines."},
            "count": {"type": "integer", "description": "How many."},
            "ratio": {"type": "number", "default": 0.5},
            "flag": {"type": "boolean", "default": False},
            "tags": {"anyOf": [{"type": "array", "items": {"type": "string"}}, {"type": "null"}], "default": None},
            "mode": {"enum": ["a", "b"], "default": "a"},
            "pair": {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "string"}], "minItems": 2,
                     "maxItems": 2, "default": [1, "x"]},
            "extra": {"anyOf": [{"type": "object", "additionalProperties": {"type": "integer"}}, {"type": "null"}],
                      "default": None},
            "anything": {"default": None},
            "maybe": {"type": ["integer", "null"], "default": None},
        },
        "required": ["path", "count"],
    }  # fmt: skip


@pytest.mark.parametrize(
    "value,problem",
    [({"path": "p", "count": 1}, None),
     ({"path": "p", "count": 1, "tags": ["a"], "ratio": 1, "mode": "b"}, None),
     ({"count": 1}, "missing required argument 'path'"),
     ({"path": 1, "count": 1}, "argument 'path' must be string, not integer"),
     ({"path": "p", "count": True}, "argument 'count' must be integer, not boolean"),
     ({"path": "p", "count": 1.5}, "argument 'count' must be integer, not number"),
     ({"path": "p", "count": 1, "tags": [1]}, "argument 'tags[0]' must be string, not integer"),
     ({"path": "p", "count": 1, "mode": "c"}, 'argument \'mode\' must be one of ["a", "b"]'),
     ({"path": "p", "count": 1, "other": 1}, "unexpected argument 'other'"),
     ([1], "the arguments must be object, not array")],
)  # fmt: skip
def test_argument_checks(value, problem):
    def f(path: str, count: int, ratio: float = 0.5, tags: list[str] | None = None,
          mode: Literal["a", "b"] = "a") -> None: ...  # fmt: skip

    assert check_arguments(input_schema_of(f), value) == problem


def test_tool_definitions_are_checked():
    with pytest.raises(ValueError, match="invalid tool name"):
        Tool.of(lambda: None)
    with pytest.raises(ValueError, match="must be of type 'object'"):
        Tool.of(shout, input_schema={"type": "string"})
    explicit = Tool.of(shout, name="yell", description="Loudly.", input_schema={"type": "object"})
    assert explicit.definition() == {"name": "yell", "description": "Loudly.", "inputSchema": {"type": "object"}}


async def test_registry_calls_run_through_the_native_registry():
    results: list[Any] = [None, [1, "two"], "plain"]

    async def give() -> Any:
        return results.pop(0)

    tools = ToolRegistry([give, boom])
    assert [(await tools.call("give", {})).text for _ in range(3)] == ["null", '[1, "two"]', "plain"]
    assert await tools.native.list_tools() in (["give", "boom"], ["boom", "give"])  # the native registry has them
    tools.remove("boom")
    with pytest.raises(UnknownTool):
        await tools.call("boom", {})
    assert await tools.native.list_tools() == ["give"]


async def test_hooks_run_on_the_loop_and_never_wait_for_themselves(caplog):
    hooks = HookRegistry()
    threads: list[int] = []
    nested: list[dict[str, Any]] = []

    def plain(context):
        threads.append(threading.get_ident())
        return {**context, "n": context.get("n", 0) + 1}

    async def reentrant(context):
        # A hook that dispatches on its own registry would wait for itself: it is refused instead.
        nested.append(await hooks.dispatch("PreToolUse", {"inner": True}))

    def listy(context):
        return [1, 2]

    hooks.add("PreToolUse", plain)
    hooks.add("PreToolUse", reentrant)
    hooks.add("PostToolUse", listy)
    with caplog.at_level(logging.WARNING, logger="palisk_sdk"):
        assert await asyncio.wait_for(hooks.dispatch("PreToolUse", {"n": 1}), WAIT) == {"n": 2}
        assert await asyncio.wait_for(hooks.dispatch("PostToolUse", {"a": 1}), WAIT) == {"a": 1}
    assert threads == [threading.get_ident()]
    assert nested == [{"inner": True}]
    assert "its own agent" in caplog.text and "not a dict" in caplog.text
    hooks.clear("PreToolUse")
    assert not hooks.has("PreToolUse") and hooks.has("PostToolUse")
    assert await hooks.dispatch("PreToolUse", {"n": 1}) == {"n": 1}
    with pytest.raises(ValueError, match="unknown hook type"):
        hooks.add("BeforeEverything", plain)


# ---------------------------------------------------------------- the official MCP client


@pytest.mark.parametrize("mode", ["auto", "legacy"])
async def test_relay_speaks_mcp_to_the_official_client(mode):
    try:
        from mcp import Client, StdioServerParameters
    except ImportError:
        if os.environ.get("CI"):
            pytest.fail("the mcp package is not installed: run scripts/setup.sh")
        pytest.skip("the mcp package is not installed: run scripts/setup.sh")
    notes: list[Any] = []

    async def on_message(message: Any) -> None:
        notes.append(message)

    tools = ToolRegistry([shout, boom])
    server = ToolServer(tools.definitions, lambda name, args: _mcp_call(tools, name, args))
    tools.on_change(server.notify_changed)
    await server.start()
    try:
        entry = server.entry("palisk")
        params = StdioServerParameters(command=entry["command"], args=entry["args"],
                                       env={e["name"]: e["value"] for e in entry["env"]})  # fmt: skip
        async with Client(params, mode=mode, message_handler=on_message) as client:
            listed = await client.list_tools()
            assert [(t.name, t.description) for t in listed.tools] == [("shout", "Answer the text in upper case."),
                                                                       ("boom", "Always fails.")]  # fmt: skip
            result = await client.call_tool("shout", {"text": "hi"})
            assert ([c.text for c in result.content], result.is_error) == (["HI"], False)
            result = await client.call_tool("boom", {})
            assert ([c.text for c in result.content], result.is_error) == (["it broke"], True)
            tools.remove("boom")
            await until(lambda: any("list_changed" in repr(n) for n in notes), "the list_changed notification")
            assert [t.name for t in (await client.list_tools(cache_mode="refresh")).tools] == ["shout"]
    finally:
        await server.close()


async def _mcp_call(tools: ToolRegistry, name: str, arguments: Any) -> dict[str, Any]:
    return (await tools.call(name, arguments)).to_mcp()


async def test_cancelled_in_a_connected_hook_leaves_no_agent(tmp_path):
    from conftest import children

    command, _ = write_scenario(tmp_path, [handshake(), {"expect_eof": True}])
    entered = asyncio.Event()

    async def slow(context):
        entered.set()
        await asyncio.sleep(3600)

    before = set(children())
    agent = Agent(command, hooks={"Connected": slow})
    task = asyncio.ensure_future(agent.connect())
    await asyncio.wait_for(entered.wait(), WAIT)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not agent.connected and set(children()) - before == set()


async def test_post_tool_use_fires_once_for_an_sdk_tool_the_agent_never_reports(tmp_path):
    # Some agents run an MCP tool without a tool_call update: the SDK knows when its own tool's
    # call ends, and says so once.
    log = tmp_path / "mcp.log"
    command, _ = write_scenario(tmp_path, [
        handshake(), *new_session(S), expect("session/prompt"),
        *mcp_start(log), mcp_call(1, "shout", {"text": "hi"}), mcp_call(2, "shout", {"text": "again"}),
        {"mcp_stop": True}, send(text_chunk(S, "done")), reply({"stopReason": "end_turn"}),
    ])  # fmt: skip
    posted: list[dict[str, Any]] = []
    agent = Agent(command, permissions="allow", hooks={"PostToolUse": posted.append})
    agent.tool(shout)
    async with agent, agent.session() as session:
        assert await session.ask("go") == "done"
    assert [(p["sdk_tool"], p["tool_input"], p["status"], p["source"]) for p in posted] == [
        ("shout", {"text": "hi"}, "completed", "mcp"), ("shout", {"text": "again"}, "completed", "mcp")]
    assert posted[0]["content"] == [{"type": "text", "text": "HI"}] and posted[0]["session_id"] == S


async def test_the_trace_keeps_no_secret_of_the_tool_server(tmp_path):
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S)])
    trace = tmp_path / "wire.jsonl"
    agent = Agent(command, trace=trace)
    agent.tool(shout)
    async with agent, agent.session():
        server = agent._tool_server
        assert server is not None
        secret = server.secret
    text = trace.read_text()
    assert secret not in text and "[redacted]" in text
    (line,) = [json.loads(e["line"]) for e in map(json.loads, text.splitlines()) if '"session/new"' in e["line"]]
    env = {v["name"]: v["value"] for v in line["params"]["mcpServers"][0]["env"]}
    assert env["PALISK_MCP_SECRET"] == "[redacted]"
    with pytest.raises(FileExistsError):  # an existing trace is kept unless asked
        await Agent(command, trace=trace).connect()


async def test_socket_directories_of_dead_hosts_are_removed(tmp_path, monkeypatch):
    from palisk_sdk import _tool_server

    gone = subprocess.Popen(["true"])  # its id names no process once it is reaped
    gone.wait()
    parent = os.getppid()

    def made(name: str, owner: str | None) -> Path:
        directory = tmp_path / f"palisk-tools-{name}"
        directory.mkdir(mode=0o700)
        if owner is not None:
            (directory / "owner").write_text(owner)
        return directory

    stale = [made("dead", f"{gone.pid} {_tool_server.process_start(gone.pid) or '123'}"),
             made("reused", f"{parent} 1")]  # the id of a live process that started at another time
    kept = [made("live", f"{parent} {_tool_server.process_start(parent)}"), made("unowned", None),
            tmp_path / "other-dir"]  # fmt: skip
    kept[-1].mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    server = ToolServer(ToolRegistry().definitions, lambda name, args: None)
    await server.start()
    try:
        assert not any(d.exists() for d in stale)
        assert all(d.exists() for d in kept)
        assert server.directory is not None and Path(server.directory).parent == tmp_path
    finally:
        await server.close()
