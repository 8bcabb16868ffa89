"""The MCP server through which an agent reaches the tools registered with the SDK.

The SDK names this file in the `mcpServers` of each session it opens (see `palisk_sdk.tools`);
the agent starts it with the SDK's own interpreter and speaks MCP to it on its standard streams
(JSON-RPC 2.0, one message a line). It answers `initialize` and `ping` itself and relays
`tools/list`, `tools/call` and cancellations to the SDK process over a private Unix socket,
whose path and secret come in its environment (PALISK_MCP_SOCKET, PALISK_MCP_SECRET); when the
SDK's tools change it tells the agent (`notifications/tools/list_changed`).

It exits when its input closes (the agent is done with it) or when the SDK closes the socket
(the SDK went away; calls still waiting are answered with an error first). Standard library
only, started as a script (`python -I -S mcp_relay.py`): it imports nothing of the SDK, so it
starts in milliseconds whatever interpreter environment the agent runs in.

Exit codes: 0 normal end, 1 no socket or secret in the environment, 2 the SDK refused or could
not be reached.
"""

from __future__ import annotations

import json
import os
import socket
import sys
import threading
from typing import Any, BinaryIO

SOCKET_ENV = "PALISK_MCP_SOCKET"
SECRET_ENV = "PALISK_MCP_SECRET"

#: Protocol revisions of the initialize handshake this server speaks, newest first.
PROTOCOL_VERSIONS = ("2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05")
SERVER_INFO = {"name": "palisk-sdk-tools", "version": "1.0"}

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS, INTERNAL_ERROR = -32700, -32600, -32601, -32602, -32603


class Relay:
    """MCP on (rx, tx), the SDK on `sdk` (a connected, authenticated socket)."""

    def __init__(self, rx: BinaryIO, tx: BinaryIO, sdk: socket.socket) -> None:
        self.rx, self.tx, self.sdk = rx, tx, sdk
        self.tx_lock = threading.Lock()
        self.sdk_lock = threading.Lock()
        self.lock = threading.Lock()  # guards pending and next_id
        self.pending: dict[int, Any] = {}  # our request id -> the MCP request's id
        self.next_id = 0
        self.initialized = False  # initialize answered: notifications may go out

    # -- writing ---------------------------------------------------------------------------

    def to_agent(self, message: dict[str, Any]) -> None:
        data = json.dumps({"jsonrpc": "2.0", **message}, separators=(",", ":"), ensure_ascii=False).encode()
        with self.tx_lock:
            try:
                self.tx.write(data + b"\n")
                self.tx.flush()
            except (OSError, ValueError):  # the agent closed our output: it is done with us
                os._exit(0)

    def to_sdk(self, message: dict[str, Any]) -> bool:
        data = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode()
        with self.sdk_lock:
            try:
                self.sdk.sendall(data + b"\n")
            except OSError:
                return False
        return True

    def answer(self, request_id: Any, result: Any = None, error: dict[str, Any] | None = None) -> None:
        self.to_agent({"id": request_id, "error": error} if error is not None else {"id": request_id, "result": result})

    # -- the agent's side ------------------------------------------------------------------

    def serve_agent(self) -> None:
        while True:
            line = self.rx.readline()
            if not line:
                return
            if line.strip():
                self.handle(line)

    def handle(self, line: bytes) -> None:
        try:
            message = json.loads(line)
        except ValueError:
            self.answer(None, error={"code": PARSE_ERROR, "message": "Parse error"})
            return
        if not isinstance(message, dict):
            self.answer(None, error={"code": INVALID_REQUEST, "message": "Invalid request"})
            return
        method = message.get("method")
        if method is None:
            return  # a response: we send no requests, so there is nothing to match
        params = message.get("params")
        if "id" not in message:
            if method == "notifications/cancelled" and isinstance(params, dict):
                self.cancel(params.get("requestId"))
            return  # notifications/initialized and any other notification need nothing
        request_id = message["id"]
        if not isinstance(method, str):
            self.answer(request_id, error={"code": INVALID_REQUEST, "message": "Invalid request"})
        elif method == "initialize":
            asked = params.get("protocolVersion") if isinstance(params, dict) else None
            version = asked if asked in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
            self.answer(request_id, {"protocolVersion": version, "capabilities": {"tools": {"listChanged": True}},
                                     "serverInfo": SERVER_INFO})  # fmt: skip
            self.initialized = True
        elif method == "ping":
            self.answer(request_id, {})
        elif method == "tools/list":
            self.forward(request_id, {"op": "list"})
        elif method == "tools/call":
            if not isinstance(params, dict) or not isinstance(params.get("name"), str):
                self.answer(request_id, error={"code": INVALID_PARAMS, "message": "tools/call needs a tool name"})
                return
            arguments = params.get("arguments")
            if arguments is not None and not isinstance(arguments, dict):
                self.answer(request_id, error={"code": INVALID_PARAMS, "message": "tool arguments must be an object"})
                return
            self.forward(request_id, {"op": "call", "name": params["name"], "arguments": arguments or {}})
        else:
            self.answer(request_id, error={"code": METHOD_NOT_FOUND, "message": f"Method not found: {method}"})

    def forward(self, request_id: Any, request: dict[str, Any]) -> None:
        with self.lock:
            ours = self.next_id
            self.next_id += 1
            self.pending[ours] = request_id
        if not self.to_sdk({"id": ours, **request}):
            with self.lock:
                self.pending.pop(ours, None)
            self.answer(request_id, error={"code": INTERNAL_ERROR, "message": "the SDK process is gone"})

    def cancel(self, request_id: Any) -> None:
        with self.lock:
            ours = next((k for k, v in self.pending.items() if v == request_id), None)
            if ours is not None:
                del self.pending[ours]  # a cancelled request gets no answer
        if ours is not None:
            self.to_sdk({"op": "cancel", "id": ours})

    # -- the SDK's side --------------------------------------------------------------------

    def serve_sdk(self, lines: BinaryIO) -> None:
        for line in lines:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if not isinstance(message, dict):
                continue
            if message.get("op") == "list_changed":
                if self.initialized:
                    self.to_agent({"method": "notifications/tools/list_changed"})
                continue
            with self.lock:
                request_id = self.pending.pop(message.get("id"), _NONE)  # type: ignore[arg-type]
            if request_id is _NONE:
                continue  # cancelled meanwhile
            if "error" in message:
                self.answer(request_id, error=message["error"])
            else:
                self.answer(request_id, message.get("result"))
        # The SDK went away: what is still waiting gets an answer, then we go too.
        with self.lock:
            left = list(self.pending.values())
            self.pending.clear()
        for request_id in left:
            self.answer(request_id, error={"code": INTERNAL_ERROR, "message": "the SDK process went away"})
        os._exit(0)


_NONE = object()


def connect(path: str, secret: str) -> tuple[socket.socket, BinaryIO]:
    """The socket to the SDK, authenticated, and a reader of its lines. Exits 2 on refusal."""
    sdk = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sdk.connect(path)
        sdk.sendall(json.dumps({"secret": secret, "pid": os.getpid()}).encode() + b"\n")
        lines = sdk.makefile("rb")
        reply = lines.readline()
        if json.loads(reply or b"null") != {"ok": True}:
            raise ConnectionRefusedError("the SDK refused this relay")
    except (OSError, ValueError) as exc:
        sys.stderr.write(f"palisk mcp relay: cannot reach the SDK at {path}: {exc}\n")
        sys.exit(2)
    return sdk, lines


def main() -> None:
    path, secret = os.environ.get(SOCKET_ENV), os.environ.get(SECRET_ENV)
    if not path or not secret:
        sys.stderr.write(f"palisk mcp relay: {SOCKET_ENV} and {SECRET_ENV} must be set (the SDK sets them)\n")
        sys.exit(1)
    sdk, lines = connect(path, secret)
    relay = Relay(sys.stdin.buffer, sys.stdout.buffer, sdk)
    threading.Thread(target=relay.serve_sdk, args=(lines,), name="sdk-reader", daemon=True).start()
    relay.serve_agent()
    # Our input closed: the agent is done with us.
    try:
        sdk.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
