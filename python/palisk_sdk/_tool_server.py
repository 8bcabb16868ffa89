"""The SDK's end of the private channel to the MCP relays (`mcp_relay.py`) that agents start.

One `ToolServer` per connection of an `Agent`: a Unix socket in a fresh directory only this user
can enter (mode 0700), listening from the first session that offers tools until the agent is
closed, then removed with its directory. A random secret, made anew for each connection, goes to
the relay in its environment; a connection to the socket must present it as its first line
(compared in constant time) or it is closed unanswered. Then the relay sends requests as JSON
lines ({"id", "op": "list" | "call", ...}, {"op": "cancel", "id"}) and gets answers ({"id",
"result"} or {"id", "error"}); {"op": "list_changed"} goes the other way.

Every session of the connection is offered the same server entry: agents that keep MCP servers
by name across sessions (fast-agent does) refuse a second entry of the same name whose settings
differ, so a secret per session would break the second session.
"""

from __future__ import annotations

import asyncio
import hmac
import json
import logging
import os
import secrets
import shutil
import sys
import tempfile
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

log = logging.getLogger("palisk_sdk")

RELAY = Path(__file__).with_name("mcp_relay.py")
SOCKET_ENV, SECRET_ENV = "PALISK_MCP_SOCKET", "PALISK_MCP_SECRET"
HELLO_LIMIT = 10.0  # seconds a new connection has to present its secret
LINE_LIMIT = 64 * 1024 * 1024  # bytes in one line of the channel
TICKET_LIFE = 60.0  # seconds an allowed permission request stands for the tool call that follows it


class McpError(Exception):
    """An MCP error answer (JSON-RPC error object) for the relay to pass on."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code

    def to_json(self) -> dict[str, Any]:
        return {"code": self.code, "message": str(self)}


CallTool = Callable[[str, Any], Awaitable[dict[str, Any]]]


DIR_PREFIX = "palisk-tools-"
OWNER_FILE = "owner"  # "PID START": the host that made the directory, and when that process started


def process_start(pid: int) -> str:
    """When a process started (clock ticks since boot, from /proc), or "" when it does not exist."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return ""
    # The command name (field 2) may hold spaces and parentheses: the fields after it follow the last ")".
    fields = stat[stat.rfind(b")") + 2:].split()
    return fields[19].decode() if len(fields) > 19 else ""


def remove_stale_directories(base: str) -> list[str]:
    """Removes the socket directories under `base` that this user's hosts made and that outlived
    them (a host killed before it could clean up); returns their paths. A directory is left alone
    unless its owner file names a process that is gone (or a new process under a reused id)."""
    removed: list[str] = []
    try:
        entries = list(os.scandir(base))
    except OSError:
        return removed
    uid = os.getuid()
    for entry in entries:
        if not entry.name.startswith(DIR_PREFIX):
            continue
        try:
            if not entry.is_dir(follow_symlinks=False) or entry.stat(follow_symlinks=False).st_uid != uid:
                continue
            with open(os.path.join(entry.path, OWNER_FILE), encoding="ascii") as f:
                pid_text, _, start = f.read().strip().partition(" ")
            pid = int(pid_text)
        except (OSError, ValueError):
            continue  # being made, or not ours to judge
        if pid != os.getpid() and process_start(pid) != start:
            shutil.rmtree(entry.path, ignore_errors=True)
            removed.append(entry.path)
    return removed


class ToolServer:
    """Serves `tools/list` and `tools/call` of the relays of one agent connection."""

    def __init__(self, list_tools: Callable[[], list[dict[str, Any]]], call_tool: CallTool) -> None:
        self._list_tools = list_tools
        self._call_tool = call_tool
        self._dir: str | None = None
        self._server: asyncio.AbstractServer | None = None
        self._secret: str | None = None
        self._tickets: list[tuple[str, float]] = []
        self._writers: set[asyncio.StreamWriter] = set()  # authenticated relays
        self._handlers: dict[asyncio.Task[Any], asyncio.StreamWriter] = {}  # every connection
        self.refused = 0  # connections turned away for a wrong secret
        self.relay_pids: list[int] = []  # the process ids the accepted relays gave

    @property
    def path(self) -> str | None:
        """The socket's path while listening."""
        return os.path.join(self._dir, "s") if self._dir is not None and self._server is not None else None

    @property
    def directory(self) -> str | None:
        """The private directory of the socket while listening."""
        return self._dir if self._server is not None else None

    async def start(self) -> None:
        if self._server is not None:
            return
        base = tempfile.gettempdir()
        if len(base) > 80:  # a Unix socket's path must fit in about 100 bytes
            base = "/tmp"
        remove_stale_directories(base)
        directory = tempfile.mkdtemp(prefix=DIR_PREFIX, dir=base)  # mode 0700
        try:
            with open(os.path.join(directory, OWNER_FILE), "w", encoding="ascii") as owner:
                owner.write(f"{os.getpid()} {process_start(os.getpid())}\n")
            self._server = await asyncio.start_unix_server(self._serve, os.path.join(directory, "s"),
                                                           limit=LINE_LIMIT)  # fmt: skip
        except BaseException:
            shutil.rmtree(directory, ignore_errors=True)
            raise
        self._dir = directory
        self._secret = secrets.token_urlsafe(32)

    @property
    def secret(self) -> str:
        """The secret of the current listening socket (a relay presents it to connect)."""
        assert self._secret is not None, "the tool server is not listening"
        return self._secret

    def entry(self, name: str) -> dict[str, Any]:
        """The `mcpServers` entry that makes the agent start a relay (the same for every session)."""
        path, secret = self.path, self._secret
        assert path is not None and secret is not None, "the tool server is not listening"
        return {
            "name": name,
            "command": sys.executable,
            "args": ["-I", "-S", str(RELAY)],
            "env": [{"name": SOCKET_ENV, "value": path}, {"name": SECRET_ENV, "value": secret}],
        }

    def notify_changed(self) -> None:
        """Tell every connected relay that the tool list changed."""
        for writer in list(self._writers):
            if not writer.is_closing():
                writer.write(b'{"op":"list_changed"}\n')

    async def close(self) -> None:
        """Stop listening, end every relay connection, remove the socket and its directory."""
        server, self._server = self._server, None
        directory, self._dir = self._dir, None
        self._secret = None
        try:
            if server is not None:
                server.close()
                # Closing a connection ends its handler (its reader sees the end), which cancels
                # the calls it runs; the handlers themselves are not cancelled (asyncio's stream
                # server reports a cancelled handler as an error).
                for writer in list(self._handlers.values()):
                    writer.close()
                if self._handlers:
                    await asyncio.wait(list(self._handlers))
                await server.wait_closed()
        finally:
            if directory is not None:
                shutil.rmtree(directory, ignore_errors=True)

    # -- one relay connection ------------------------------------------------------------------

    def grant(self, tool: str) -> None:
        """The PreToolUse hooks have passed a permission request for `tool`: the call that follows
        (within a minute) need not run them again."""
        self._tickets.append((tool, time.monotonic() + TICKET_LIFE))

    def take(self, tool: str) -> bool:
        """Consume a live grant for `tool`; whether there was one."""
        now = time.monotonic()
        self._tickets = [t for t in self._tickets if t[1] > now]
        for i, (name, _) in enumerate(self._tickets):
            if name == tool:
                del self._tickets[i]
                return True
        return False

    def _authenticate(self, line: bytes) -> bool:
        try:
            hello = json.loads(line)
        except ValueError:
            return False
        secret = hello.get("secret") if isinstance(hello, dict) else None
        if not isinstance(secret, str) or self._secret is None:
            return False
        if not hmac.compare_digest(secret.encode(), self._secret.encode()):
            return False
        pid = hello.get("pid")
        if isinstance(pid, int):
            self.relay_pids.append(pid)
        return True

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        me = asyncio.current_task()
        if me is not None:
            self._handlers[me] = writer
        calls: dict[Any, asyncio.Task[None]] = {}
        try:
            try:
                line = await asyncio.wait_for(reader.readline(), HELLO_LIMIT)
            except (asyncio.TimeoutError, ValueError, ConnectionError):
                line = b""
            if not (self._server is not None and self._authenticate(line)):
                self.refused += 1
                log.warning("refused a connection to the SDK's tools: it did not present a valid secret")
                return
            writer.write(b'{"ok":true}\n')
            self._writers.add(writer)
            while True:
                try:
                    line = await reader.readline()
                except (ValueError, ConnectionError):  # a line over the limit, or a reset
                    return
                if not line:
                    return
                try:
                    request = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(request, dict):
                    continue
                op, request_id = request.get("op"), request.get("id")
                if op == "list":
                    self._send(writer, {"id": request_id, "result": {"tools": self._list_tools()}})
                elif op == "call":
                    task = asyncio.ensure_future(self._call(writer, request_id, request))
                    calls[request_id] = task
                    task.add_done_callback(_forget(calls, request_id))
                elif op == "cancel":
                    running = calls.get(request_id)
                    if running is not None:
                        running.cancel()
        finally:
            for task in list(calls.values()):
                task.cancel()
            if calls:
                await asyncio.wait(list(calls.values()))
            self._writers.discard(writer)
            writer.close()
            if me is not None:
                self._handlers.pop(me, None)

    async def _call(self, writer: asyncio.StreamWriter, request_id: Any, request: dict[str, Any]) -> None:
        name = request.get("name")
        try:
            if not isinstance(name, str):
                raise McpError(-32602, "tools/call needs a tool name")
            result = await self._call_tool(name, request.get("arguments"))
        except McpError as exc:
            self._send(writer, {"id": request_id, "error": exc.to_json()})
        except asyncio.CancelledError:
            raise
        except Exception as exc:  # noqa: BLE001 - a fault of ours must still answer the call
            log.error("tool call %r failed in the SDK: %s: %s", name, type(exc).__name__, exc)
            self._send(writer, {"id": request_id, "error": {"code": -32603, "message": f"internal error: {exc}"}})
        else:
            self._send(writer, {"id": request_id, "result": result})

    @staticmethod
    def _send(writer: asyncio.StreamWriter, message: dict[str, Any]) -> None:
        if not writer.is_closing():
            writer.write(json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")


def _forget(calls: dict[Any, asyncio.Task[None]], key: Any) -> Callable[[asyncio.Task[None]], None]:
    def done(task: asyncio.Task[None]) -> None:
        if calls.get(key) is task:
            del calls[key]

    return done
