#!/usr/bin/env python3
"""A small MCP server over stdio (standard library only) that real agents call in tests.

Run as `python tests/mcp_tool_server.py LOG`. It appends one JSON line to LOG when it starts
({"pid": ...}) and one for each tool call ({"call": name, "arguments": {...}}), so a test can tell
whether the agent really ran a tool and whether the server is still alive. Tools:
- `shout(text)`: answers the text in upper case;
- `crash()`: kills the server's parent (the agent) with SIGKILL, to make it die mid-turn.
"""

import json
import os
import signal
import sys

TOOLS = [
    {"name": "shout", "description": "Answer the text in upper case.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}},
    {"name": "crash", "description": "Kill the agent that runs this server.",
     "inputSchema": {"type": "object", "properties": {}}},
]  # fmt: skip


def log(path, entry):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def answer(request_id, result=None, error=None):
    message = {"jsonrpc": "2.0", "id": request_id}
    if error is None:
        message["result"] = result
    else:
        message["error"] = error
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    path = sys.argv[1]
    log(path, {"pid": os.getpid()})
    for line in sys.stdin:
        if not line.strip():
            continue
        message = json.loads(line)
        if "id" not in message or "method" not in message:
            continue  # notifications and answers need no reply
        method, params = message["method"], message.get("params") or {}
        if method == "initialize":
            answer(message["id"], {"protocolVersion": params.get("protocolVersion", "2025-06-18"),
                                   "capabilities": {"tools": {}}, "serverInfo": {"name": "tools", "version": "1"}})
        elif method == "tools/list":
            answer(message["id"], {"tools": TOOLS})
        elif method == "tools/call":
            name, arguments = params.get("name"), params.get("arguments") or {}
            log(path, {"call": name, "arguments": arguments})
            if name == "crash":
                os.kill(os.getppid(), signal.SIGKILL)
            text = str(arguments.get("text", "")).upper()
            answer(message["id"], {"content": [{"type": "text", "text": text}], "isError": False})
        elif method == "ping":
            answer(message["id"], {})
        else:
            answer(message["id"], error={"code": -32601, "message": f"Method not found: {method}"})


if __name__ == "__main__":
    main()
