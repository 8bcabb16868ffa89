#!/usr/bin/env python3
"""A small MCP server over stdio (standard library only) that real agents call in tests.

Run as `python tests/mcp_tool_server.py LOG`. It appends one JSON line to LOG when it starts
({"pid": ...}) and one for each tool call ({"call": name, "arguments": {...}}), so a test can tell
whether the agent really ran a tool and whether the server is still alive. Tools:
- `shout(text)`: answers the text in upper case;
- `crash()`: kills the server's parent (the agent) with SIGKILL, to make it die mid-turn;
- `wait()`: answers only once the agent sends something else (a cancellation, say) or closes
  the server's input, or after 30 s: a tool call that keeps a turn running.
"""

import json
import os
import select
import signal
import sys

TOOLS = [
    {"name": "shout", "description": "Answer the text in upper case.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}},
    {"name": "crash", "description": "Kill the agent that runs this server.",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "wait", "description": "Answer once the agent sends anything else.",
     "inputSchema": {"type": "object", "properties": {}}},
]  # fmt: skip


class Lines:
    """Lines from standard input, read unbuffered so that select() tells whether more is there."""

    def __init__(self):
        self.buffer = b""
        self.closed = False

    def ready(self, timeout):
        return b"\n" in self.buffer or self.closed or bool(select.select([0], [], [], timeout)[0])

    def __iter__(self):
        while True:
            while b"\n" not in self.buffer and not self.closed:
                chunk = os.read(0, 65536)
                self.buffer += chunk
                self.closed = not chunk
            if b"\n" not in self.buffer:
                return
            line, self.buffer = self.buffer.split(b"\n", 1)
            yield line


def log(path, entry):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def answer(request_id, result=None, error=None):
    message = {"jsonrpc": "2.0", "id": request_id}
    if error is None:
        message["result"] = result
    else:
        message["error"] = error
    try:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        sys.exit(0)  # the agent is gone


def main():
    path = sys.argv[1]
    log(path, {"pid": os.getpid()})
    lines = Lines()
    for line in lines:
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
            if name == "wait":
                lines.ready(30.0)
            text = str(arguments.get("text", "")).upper()
            answer(message["id"], {"content": [{"type": "text", "text": text}], "isError": False})
        elif method == "ping":
            answer(message["id"], {})
        else:
            answer(message["id"], error={"code": -32601, "message": f"Method not found: {method}"})


if __name__ == "__main__":
    main()
