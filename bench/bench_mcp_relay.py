"""What the SDK's MCP server costs an agent: the time from starting the server to the answer of
its first `tools/list` (initialize, initialized, tools/list), and of a `tools/call` round trip,
for the SDK's relay (standard library, `python -I -S mcp_relay.py`, the tools answered over its
private socket) beside the baseline of the same server written on the official `mcp` package
(its low-level `Server` over stdio, the tools answered in-process). With fast-agent installed
(scripts/setup_real_agents.sh) it also times `session/new` with either server offered, since
that agent waits for the session's MCP servers before it answers.

    PYTHONPATH=build/<dir>/pkg python bench/bench_mcp_relay.py [--repeat R] [--calls N]

Prints medians of R runs; nothing is asserted (timings on a shared 2-core machine vary).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

from palisk_sdk import Agent
from palisk_sdk._tool_server import ToolServer
from palisk_sdk.tools import ToolRegistry

AGENTS = Path(os.environ.get("PALISK_AGENTS_DIR", Path(__file__).resolve().parents[1] / "build" / "agents"))
FAST_AGENT = AGENTS / "fast-agent" / "bin" / "fast-agent"

INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "0"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}
LIST = {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}


async def echo(text: str) -> str:
    """Answer the text."""
    return text


def mcp_package_server() -> None:
    """The baseline: the same tool on the official package's low-level server, over stdio."""
    import mcp_types as types
    from mcp.server.lowlevel import Server
    from mcp.server.stdio import stdio_server

    async def list_tools(ctx, params):  # type: ignore[no-untyped-def]
        return types.ListToolsResult(tools=[types.Tool(name="echo", description="Answer the text.", input_schema={
            "type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]})])

    async def call_tool(ctx, params):  # type: ignore[no-untyped-def]
        return types.CallToolResult(content=[types.TextContent(type="text", text=params.arguments["text"])])

    server = Server("bench", on_list_tools=list_tools, on_call_tool=call_tool)

    async def run() -> None:
        async with stdio_server() as (read, write):
            await server.run(read, write, server.create_initialization_options())

    asyncio.run(run())


async def exchange(command: list[str], env: dict[str, str], calls: int) -> tuple[float, float]:
    """(seconds to the first tools/list answer, seconds per tools/call round trip)."""
    started = time.perf_counter()
    proc = await asyncio.create_subprocess_exec(*command, env=env, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE)  # fmt: skip
    assert proc.stdin is not None and proc.stdout is not None

    async def ask(message: dict) -> dict:
        proc.stdin.write(json.dumps(message).encode() + b"\n")
        while True:
            answer = json.loads(await asyncio.wait_for(proc.stdout.readline(), 30))
            if answer.get("id") == message["id"]:
                return answer

    await ask(INIT)
    proc.stdin.write(json.dumps(INITIALIZED).encode() + b"\n")
    assert (await ask(LIST))["result"]["tools"][0]["name"] == "echo"
    first = time.perf_counter() - started
    started = time.perf_counter()
    for i in range(calls):
        call = {"jsonrpc": "2.0", "id": 2 + i, "method": "tools/call", "params": {"name": "echo",
                                                                                    "arguments": {"text": "x"}}}
        assert (await ask(call))["result"]["content"][0]["text"] == "x"
    per_call = (time.perf_counter() - started) / calls
    proc.stdin.close()
    await proc.wait()
    return first, per_call


async def session_new(servers: list[dict] | None, tools: list) -> float:
    """Seconds fast-agent takes to answer session/new with the given servers (or the SDK's)."""
    with tempfile.TemporaryDirectory() as home:
        command = [str(FAST_AGENT), "--no-update-check", "--home", home, "acp", "--model", "passthrough"]
        async with Agent(command, cwd=home, env={"PYTHONASYNCIODEBUG": ""}, timeout=60, tools=tools) as agent:
            await agent.session()  # the first session warms the agent up
            started = time.perf_counter()
            await agent.session(mcp_servers=servers)
            return time.perf_counter() - started


def report(name: str, values: list[float], unit: str = "ms") -> None:
    print(f"  {name:<48} {statistics.median(values) * 1000:9.2f} {unit}   (min {min(values) * 1000:.2f})")


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()

    tools = ToolRegistry([echo])

    async def call(name, arguments):  # type: ignore[no-untyped-def]
        return (await tools.call(name, arguments)).to_mcp()

    server = ToolServer(tools.definitions, call)
    await server.start()
    entry = server.entry("palisk")
    ours_env = dict(os.environ, **{e["name"]: e["value"] for e in entry["env"]})
    ours = [entry["command"], *entry["args"]]
    baseline = [sys.executable, __file__, "--serve-mcp-package"]
    try:
        import mcp  # noqa: F401
    except ImportError:
        baseline = []
    results: dict[str, list[tuple[float, float]]] = {"relay": [], "mcp package": []}
    for _ in range(args.repeat):
        results["relay"].append(await exchange(ours, ours_env, args.calls))
        if baseline:
            results["mcp package"].append(await exchange(baseline, dict(os.environ), args.calls))
    await server.close()

    print(f"MCP server start to first tools/list answer (median of {args.repeat}):")
    for name, runs in results.items():
        if runs:
            report(name, [r[0] for r in runs])
    print(f"tools/call round trip ({args.calls} calls, median of {args.repeat}):")
    for name, runs in results.items():
        if runs:
            report(name, [r[1] for r in runs])

    if FAST_AGENT.exists() and baseline:
        # The agent starts a server with a bare environment: the baseline needs to be told where
        # the packages are (the relay needs nothing but the interpreter).
        path = [{"name": "PYTHONPATH", "value": os.pathsep.join(sys.path)}]
        theirs = [{"name": "bench", "command": sys.executable, "args": [__file__, "--serve-mcp-package"], "env": path}]
        ours_new, theirs_new = [], []
        for _ in range(args.repeat):
            ours_new.append(await session_new(None, [echo]))
            theirs_new.append(await session_new(theirs, []))
        print(f"fast-agent session/new with the server offered (median of {args.repeat}):")
        report("relay (the SDK's tools)", ours_new)
        report("mcp package server", theirs_new)


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve-mcp-package"]:
        mcp_package_server()
    else:
        asyncio.run(main())
