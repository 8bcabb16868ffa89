"""A small ACP agent to try the SDK with, no model or network needed.

Run it as ``python -m palisk_sdk.demo_agent [--delay SECONDS]``. It speaks ACP (JSON-RPC 2.0, one
compact JSON object per line) on stdin/stdout, keeps its sessions in memory, and answers every
prompt with the same short turn: two thoughts, a plan, one tool call that waits for the user's
permission, a reply quoting the prompt, and a usage report. The tool is only pretended: nothing
is run or read. Plain standard library, so it works wherever Python does.

Beside turns it keeps what a session is asked to keep: a mode (`session/set_mode`), a model
and an effort (`session/set_config_option`), and it lists (`session/list`), loads (with its
history), resumes (without it) and forks sessions.

With `--control` it speaks the control protocol instead (one JSON object per line): it answers
each control request (`{"type": "control", "request_id", "subtype", "data"}`) with the same id
and subtype, asks once, after `initialize`, for permission to run a tool with a conversation
line (`{"type": "control_request", "request_id": "demo-1", "subtype": "can_use_tool", ...}`),
and reports the answer it gets (`{"type": "result", ...}`).

Two prompts use what the client offers (its `clientCapabilities`): `/edit PATH TEXT` asks
permission for an edit (its diff in the tool call), then writes TEXT to PATH through the client
(`fs/read_text_file`, `fs/write_text_file`); `/run COMMAND [ARGS...]` asks, then runs the command
in one of the client's terminals (`terminal/create`, `wait_for_exit`, `output`, `release`) and
answers with its output. A client that offers neither is told so.

One real tool call is there to try MCP servers with: the prompt `/tool NAME {json arguments}`
makes it ask permission for the tool NAME of the session's first stdio MCP server (from the
`mcpServers` of `session/new`), start that server (once per session), call the tool and answer
with what the tool said.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time
import uuid
from typing import Any

PROTOCOL_VERSION = 1
AGENT_INFO = {"name": "palisk-demo-agent", "title": "Palisk demo agent", "version": "0.1.0"}
CONTEXT_WINDOW = 200_000
MODES = [
    {"id": "ask", "name": "Ask", "description": "Ask before running any tool"},
    {"id": "code", "name": "Code", "description": "Work on the code, still asking before tools"},
]
# The session's configuration options: (id, name, category, values), the first value current.
CONFIG: list[tuple[str, str, str, list[tuple[str, str, str | None]]]] = [
    ("model", "Model", "model", [("fast", "Fast", "Quick answers"), ("deep", "Deep", "Slower, more careful")]),
    ("effort", "Effort", "thought_level", [("low", "Low", None), ("medium", "Medium", None), ("high", "High", None)]),
]
PERMISSION_OPTIONS = [
    {"optionId": "allow-once", "name": "Allow once", "kind": "allow_once"},
    {"optionId": "allow-always", "name": "Always allow", "kind": "allow_always"},
    {"optionId": "reject-once", "name": "Reject", "kind": "reject_once"},
    {"optionId": "reject-always", "name": "Always reject", "kind": "reject_always"},
]
DECISIONS = {
    "allow_once": "you allowed it once",
    "allow_always": "you allowed it for good",
    "reject_once": "you rejected it",
    "reject_always": "you rejected it for good",
}
# How long a cancelled turn still waits for the client's "cancelled" answer to its permission
# request: the client owes one, but a turn must not hang on a client that forgets.
CANCEL_GRACE = 1.0


class RpcError(Exception):
    def __init__(self, code: int, message: str, data: Any = None) -> None:
        super().__init__(message)
        self.error = {"code": code, "message": message, **({"data": data} if data is not None else {})}


class Session:
    def __init__(self, session_id: str, cwd: str) -> None:
        self.id = session_id
        self.cwd = cwd
        self.mode = MODES[0]["id"]
        self.config = {option[0]: option[3][0][0] for option in CONFIG}
        self.title: str | None = None
        self.updated_at = _now()
        self.history: list[dict[str, Any]] = []  # updates replayed by session/load
        self.used_tokens = 1_200
        self.cost = 0.0
        self.turn_running = False
        self.cancelled = threading.Event()
        self.mcp_servers: list[dict[str, Any]] = []
        self.mcp: McpClient | None = None


class DemoAgent:
    def __init__(self, out: Any, delay: float) -> None:
        self._out = out
        self._delay = delay
        self._write_lock = threading.Lock()
        self._sessions: dict[str, Session] = {}
        self._pending: dict[str, tuple[threading.Event, list[Any]]] = {}  # our requests, by id
        self._next_id = 0
        self.client_caps: dict[str, Any] = {}  # what the client offers (its initialize params)
        self._lock = threading.Lock()  # guards _pending, _next_id, Session.turn_running

    # -- wire ----------------------------------------------------------------------------------

    def send(self, message: dict[str, Any]) -> None:
        data = json.dumps({"jsonrpc": "2.0", **message}, separators=(",", ":"), ensure_ascii=False)
        with self._write_lock:
            try:
                self._out.write(data.encode("utf-8") + b"\n")
                self._out.flush()
            except (BrokenPipeError, ValueError):  # the client went away: nothing left to do
                os._exit(0)

    def update(self, session: Session, update: dict[str, Any], remember: bool = False) -> None:
        if remember:
            session.history.append(update)
        self.send({"method": "session/update", "params": {"sessionId": session.id, "update": update}})

    def request(self, method: str, params: dict[str, Any], session: Session) -> dict[str, Any] | None:
        """Send a request to the client and wait for its response (None if a cancel cut it short)."""
        with self._lock:
            request_id = f"demo-{self._next_id}"
            self._next_id += 1
            done, slot = self._pending[request_id] = (threading.Event(), [])
        self.send({"id": request_id, "method": method, "params": params})
        while not done.wait(0.05):
            if session.cancelled.is_set() and not done.wait(CANCEL_GRACE):
                break
        with self._lock:
            self._pending.pop(request_id, None)
        return slot[0] if slot else None

    def serve(self, lines: Any) -> None:
        for raw in lines:
            if raw.strip():
                self.handle_line(raw)

    def handle_line(self, raw: bytes) -> None:
        try:
            message = json.loads(raw)
        except ValueError:
            self.send({"id": None, "error": {"code": -32700, "message": "Parse error"}})
            return
        if not isinstance(message, dict) or ("method" not in message and "id" not in message):
            self.send({"id": None, "error": {"code": -32600, "message": "Invalid request"}})
            return
        if "method" not in message:  # a response to one of our requests
            with self._lock:
                waiter = self._pending.get(str(message["id"]))
            if waiter:
                waiter[1].append(message)
                waiter[0].set()
            return
        method, params = message["method"], message.get("params")
        if not isinstance(method, str):
            self.send({"id": message.get("id"), "error": {"code": -32600, "message": "Invalid request"}})
            return
        if "id" not in message:
            if method == "session/cancel" and isinstance(params, dict):
                session = self._sessions.get(str(params.get("sessionId")))
                if session and session.turn_running:
                    session.cancelled.set()
            return  # unknown notifications are ignored
        request_id = message["id"]
        try:
            handler = self.HANDLERS.get(method)
            if handler is None:
                raise RpcError(-32601, "Method not found", {"method": method})
            if not isinstance(params, dict):
                raise RpcError(-32602, "Invalid params", "params must be an object")
            result = handler(self, request_id, params)
        except RpcError as exc:
            self.send({"id": request_id, "error": exc.error})
            return
        if result is not None:  # None: answered later (a prompt turn)
            self.send({"id": request_id, "result": result})

    # -- requests ------------------------------------------------------------------------------

    def initialize(self, _id: Any, params: dict[str, Any]) -> dict[str, Any]:
        caps = params.get("clientCapabilities")
        self.client_caps = caps if isinstance(caps, dict) else {}
        return {
            "protocolVersion": PROTOCOL_VERSION,
            "agentCapabilities": {"loadSession": True,
                                  "sessionCapabilities": {"list": {}, "resume": {}, "fork": {}}},
            "agentInfo": AGENT_INFO,
        }

    def new_session(self, _id: Any, params: dict[str, Any]) -> dict[str, Any]:
        session = Session(f"sess_{uuid.uuid4().hex[:12]}", _cwd(params))
        servers = params.get("mcpServers")
        if isinstance(servers, list):
            session.mcp_servers = [s for s in servers if isinstance(s, dict) and "command" in s]
        self._sessions[session.id] = session
        return {"sessionId": session.id, "modes": self._modes(session), "configOptions": _config_options(session)}

    def load_session(self, _id: Any, params: dict[str, Any]) -> dict[str, Any]:
        session_id = params.get("sessionId")
        if not isinstance(session_id, str):
            raise RpcError(-32602, "Invalid params", "sessionId must be a string")
        cwd = _cwd(params)
        # Sessions live in memory only: an id from an earlier process loads as an empty session.
        session = self._sessions.setdefault(session_id, Session(session_id, cwd))
        session.cwd = cwd
        for update in session.history:
            self.update(session, update)
        return {"modes": self._modes(session), "configOptions": _config_options(session)}

    def resume_session(self, _id: Any, params: dict[str, Any]) -> dict[str, Any]:
        session = self._session(params)  # only a session this process knows: nothing is replayed
        session.cwd = _cwd(params)
        return {"modes": self._modes(session), "configOptions": _config_options(session)}

    def fork_session(self, _id: Any, params: dict[str, Any]) -> dict[str, Any]:
        source = self._session(params)
        session = Session(f"sess_{uuid.uuid4().hex[:12]}", _cwd(params))
        session.mode, session.config, session.mcp_servers = source.mode, dict(source.config), source.mcp_servers
        session.history = list(source.history)
        session.title = f"{source.title} (fork)" if source.title else None
        self._sessions[session.id] = session
        return {"sessionId": session.id, "modes": self._modes(session), "configOptions": _config_options(session)}

    def list_sessions(self, _id: Any, params: dict[str, Any]) -> dict[str, Any]:
        cwd = params.get("cwd")
        sessions = [
            {"sessionId": s.id, "cwd": s.cwd, "title": s.title, "updatedAt": s.updated_at}
            for s in self._sessions.values() if cwd is None or s.cwd == cwd
        ]
        return {"sessions": sessions}

    def set_config_option(self, _id: Any, params: dict[str, Any]) -> dict[str, Any]:
        session = self._session(params)
        config_id, value = params.get("configId"), params.get("value")
        values = {option[0]: [v[0] for v in option[3]] for option in CONFIG}
        if config_id not in values:
            raise RpcError(-32602, "Invalid params", f"unknown configuration option {config_id!r}")
        if value not in values[config_id]:
            raise RpcError(-32602, "Invalid params", f"{config_id} cannot be {value!r}: one of {values[config_id]}")
        session.config[config_id] = value
        return {"configOptions": _config_options(session)}

    def set_mode(self, _id: Any, params: dict[str, Any]) -> dict[str, Any]:
        session = self._session(params)
        mode_id = params.get("modeId")
        if mode_id not in {mode["id"] for mode in MODES}:
            raise RpcError(-32602, "Invalid params", f"unknown mode {mode_id!r}")
        session.mode = mode_id
        return {}

    def prompt(self, request_id: Any, params: dict[str, Any]) -> None:
        session = self._session(params)
        prompt = params.get("prompt")
        if not isinstance(prompt, list):
            raise RpcError(-32602, "Invalid params", "prompt must be a list of content blocks")
        with self._lock:
            if session.turn_running:
                raise RpcError(-32602, "Invalid params", "a prompt is already running in this session")
            session.turn_running = True
            session.cancelled.clear()
        threading.Thread(target=self._turn, args=(session, request_id, prompt), daemon=True).start()

    HANDLERS = {
        "initialize": initialize,
        "session/new": new_session,
        "session/load": load_session,
        "session/resume": resume_session,
        "session/fork": fork_session,
        "session/list": list_sessions,
        "session/set_mode": set_mode,
        "session/set_config_option": set_config_option,
        "session/prompt": prompt,
    }

    def _session(self, params: dict[str, Any]) -> Session:
        session = self._sessions.get(str(params.get("sessionId")))
        if session is None:
            raise RpcError(-32602, "Invalid params", f"unknown session {params.get('sessionId')!r}")
        return session

    def _modes(self, session: Session) -> dict[str, Any]:
        return {"currentModeId": session.mode, "availableModes": MODES}

    # -- the scripted turn ---------------------------------------------------------------------

    def _turn(self, session: Session, request_id: Any, prompt: list[Any]) -> None:
        try:
            reply: dict[str, Any] = {"result": {"stopReason": self._play_turn(session, prompt)}}
        except Exception as exc:  # a bug here must still answer the prompt, not leave it hanging
            reply = {"error": {"code": -32603, "message": "Internal error", "data": repr(exc)}}
        with self._lock:
            session.turn_running = False
        self.send({"id": request_id, **reply})

    def _play_turn(self, session: Session, prompt: list[Any]) -> str:
        text, path = _prompt_text(prompt)
        if text.startswith("/tool "):
            return self._tool_turn(session, text)
        if text.startswith("/edit "):
            return self._edit_turn(session, text)
        if text.startswith("/run "):
            return self._run_turn(session, text)
        turn = uuid.uuid4().hex[:6]

        def pause() -> bool:  # the pacing between updates, and True once the turn is cancelled
            return session.cancelled.wait(self._delay)

        session.history.append({"sessionUpdate": "user_message_chunk", "content": _text(text)})
        session.title = session.title or (text if len(text) <= 60 else text[:59] + "…")
        session.updated_at = _now()

        for thought in (
            f"The user asks: {text!r}. Let me look around before answering.",
            "A quick look at the workspace should be enough; that needs one tool call.",
        ):
            if pause():
                return "cancelled"
            self.update(session, {"sessionUpdate": "agent_thought_chunk", "content": _text(thought),
                                  "messageId": f"thought_{turn}"})
        steps = ["Look at the workspace", "Answer the question", "Report usage"]
        if pause():
            return "cancelled"
        self.update(session, _plan(steps, done=0))

        call_id = f"call_{turn}"
        tool: dict[str, Any]
        if path:
            tool = {"title": f"Read {path}", "kind": "read", "rawInput": {"path": path},
                    "locations": [{"path": path, "line": 1}]}
        else:
            tool = {"title": "Run ls -la", "kind": "execute", "rawInput": {"command": "ls -la", "cwd": session.cwd}}
        if pause():
            return "cancelled"
        self.update(session, {"sessionUpdate": "tool_call", "toolCallId": call_id, "status": "pending", **tool})

        answer = self.request("session/request_permission", {
            "sessionId": session.id,
            "toolCall": {"toolCallId": call_id, "status": "pending", **tool},
            "options": PERMISSION_OPTIONS,
        }, session)
        if session.cancelled.is_set():
            return "cancelled"
        allowed, decision = _decision(answer)
        if allowed:
            self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "in_progress"})
            if pause():
                return "cancelled"
            output = f"(pretend) contents of {path}" if path else "README.md\npyproject.toml\nsrc/\ntests/"
            self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "completed",
                                  "content": [{"type": "content", "content": _text(output)}],
                                  "rawOutput": {"exitCode": 0}})
        else:
            self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "failed",
                                  "content": [{"type": "content", "content": _text(f"Not run: {decision}.")}]})
        self.update(session, _plan(steps, done=1))

        message_id = f"msg_{turn}"
        outcome = "so I went ahead" if allowed else "so I left it alone"
        for chunk in (
            f"You asked: “{text}”. ",
            f"I wanted to {tool['title'][0].lower()}{tool['title'][1:]}, and {decision}, {outcome}. ",
            "This is the demo agent, so that is all the answer there is.",
        ):
            if pause():
                return "cancelled"
            self.update(session, {"sessionUpdate": "agent_message_chunk", "content": _text(chunk),
                                  "messageId": message_id}, remember=True)

        session.used_tokens += 850 + 4 * len(text)
        session.cost += 0.0021
        self.update(session, {"sessionUpdate": "usage_update", "used": session.used_tokens, "size": CONTEXT_WINDOW,
                              "cost": {"amount": round(session.cost, 6), "currency": "USD"}})
        self.update(session, _plan(steps, done=3))
        return "end_turn"


    def _say(self, session: Session, text: str) -> str:
        self.update(session, {"sessionUpdate": "agent_message_chunk", "content": _text(text)})
        return "end_turn"

    def _ask_client(self, session: Session, method: str, params: dict[str, Any]) -> tuple[Any, str | None]:
        """(result, None) or (None, why it failed) for a request to the client."""
        answer = self.request(method, {"sessionId": session.id, **params}, session)
        if answer is None:
            return None, "the request was cut short"
        if "error" in answer:
            error = answer["error"] if isinstance(answer["error"], dict) else {}
            return None, str(error.get("message", "error"))
        return answer.get("result"), None

    def _permitted(self, session: Session, call_id: str, tool: dict[str, Any]) -> tuple[bool, str]:
        self.update(session, {"sessionUpdate": "tool_call", "toolCallId": call_id, "status": "pending", **tool})
        answer = self.request("session/request_permission", {
            "sessionId": session.id, "toolCall": {"toolCallId": call_id, "status": "pending", **tool},
            "options": PERMISSION_OPTIONS}, session)  # fmt: skip
        allowed, decision = _decision(answer)
        if not allowed:
            self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "failed"})
        return allowed, decision

    def _edit_turn(self, session: Session, text: str) -> str:
        """`/edit PATH TEXT`: ask with the edit's diff, then write TEXT to PATH through the client."""
        path, _, content = text[len("/edit "):].strip().partition(" ")
        given = self.client_caps.get("fs")
        fs: dict[str, Any] = given if isinstance(given, dict) else {}
        if not fs.get("writeTextFile"):
            return self._say(session, f"I cannot edit {path}: the client offers no file system.")
        content = content.replace("\\n", "\n") + "\n"
        old = None
        if fs.get("readTextFile"):
            result, _ = self._ask_client(session, "fs/read_text_file", {"path": path})
            old = result.get("content") if isinstance(result, dict) else None
        call_id = f"edit_{uuid.uuid4().hex[:6]}"
        allowed, decision = self._permitted(session, call_id, {
            "title": f"Edit {path}", "kind": "edit", "rawInput": {"path": path, "content": content},
            "locations": [{"path": path}],
            "content": [{"type": "diff", "path": path, "oldText": old, "newText": content}]})  # fmt: skip
        if not allowed:
            return self._say(session, f"I did not edit {path}: {decision}.")
        _, failed = self._ask_client(session, "fs/write_text_file", {"path": path, "content": content})
        status = "failed" if failed else "completed"
        self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": status})
        if failed:
            return self._say(session, f"I could not write {path}: {failed}.")
        return self._say(session, f"I wrote {path} ({decision}).")

    def _run_turn(self, session: Session, text: str) -> str:
        """`/run COMMAND [ARGS...]`: ask, then run it in a terminal of the client's."""
        words = text[len("/run "):].split()
        if not words:
            return self._say(session, "What should I run?")
        if not self.client_caps.get("terminal"):
            return self._say(session, f"I cannot run {words[0]}: the client offers no terminals.")
        call_id = f"run_{uuid.uuid4().hex[:6]}"
        allowed, decision = self._permitted(session, call_id, {
            "title": f"Run {' '.join(words)}", "kind": "execute", "rawInput": {"command": words[0], "args": words[1:]}})
        if not allowed:
            return self._say(session, f"I did not run {words[0]}: {decision}.")
        created, failed = self._ask_client(session, "terminal/create", {"command": words[0], "args": words[1:]})
        if failed or not isinstance(created, dict):
            return self._say(session, f"I could not run {words[0]}: {failed}.")
        terminal = {"terminalId": created["terminalId"]}
        self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "in_progress",
                              "content": [{"type": "terminal", **terminal}]})  # fmt: skip
        exited, _ = self._ask_client(session, "terminal/wait_for_exit", terminal)
        output, _ = self._ask_client(session, "terminal/output", terminal)
        self._ask_client(session, "terminal/release", terminal)
        self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "completed"})
        shown = output.get("output", "") if isinstance(output, dict) else ""
        code = exited.get("exitCode") if isinstance(exited, dict) else None
        return self._say(session, f"{words[0]} exited with {code} and said:\n{shown}")

    def _tool_turn(self, session: Session, text: str) -> str:
        """`/tool NAME {json}`: ask, call the tool on the session's MCP server, say what it said."""
        name, _, raw = text[len("/tool "):].strip().partition(" ")
        try:
            arguments = json.loads(raw) if raw.strip() else {}
        except ValueError:
            arguments = None
        if not isinstance(arguments, dict) or not session.mcp_servers:
            why = "no MCP server was offered" if not session.mcp_servers else "the arguments must be a JSON object"
            self.update(session, {"sessionUpdate": "agent_message_chunk",
                                  "content": _text(f"I cannot call {name}: {why}.")})  # fmt: skip
            return "end_turn"
        server = session.mcp_servers[0]
        call_id = f"call_{uuid.uuid4().hex[:6]}"
        tool = {"title": f"{server.get('name', 'mcp')}/{name}", "kind": "other", "rawInput": arguments}
        self.update(session, {"sessionUpdate": "tool_call", "toolCallId": call_id, "status": "pending", **tool})
        answer = self.request("session/request_permission", {
            "sessionId": session.id, "toolCall": {"toolCallId": call_id, "status": "pending", **tool},
            "options": PERMISSION_OPTIONS}, session)  # fmt: skip
        if session.cancelled.is_set():
            return "cancelled"
        allowed, decision = _decision(answer)
        if not allowed:
            self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "failed"})
            self.update(session, {"sessionUpdate": "agent_message_chunk",
                                  "content": _text(f"I did not call {name}: {decision}.")})  # fmt: skip
            return "end_turn"
        self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id, "status": "in_progress"})
        try:
            if session.mcp is None:
                session.mcp = McpClient(server)
            result = session.mcp.request("tools/call", {"name": name, "arguments": arguments})
            said = " ".join(c.get("text", "") for c in result.get("content", []) if isinstance(c, dict))
            failed = bool(result.get("isError"))
        except (OSError, ValueError, RpcError) as exc:
            said, failed = str(exc), True
        self.update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id,
                              "status": "failed" if failed else "completed",
                              "content": [{"type": "content", "content": _text(said)}]})  # fmt: skip
        outcome = "failed" if failed else "said"
        self.update(session, {"sessionUpdate": "agent_message_chunk",
                              "content": _text(f"The tool {name} {outcome}: {said}")}, remember=True)  # fmt: skip
        return "end_turn"


class McpClient:
    """A stdio MCP server, started from an `mcpServers` entry, with the handshake done."""

    def __init__(self, server: dict[str, Any]) -> None:
        env = dict(os.environ)
        env.update({e["name"]: e["value"] for e in server.get("env") or [] if isinstance(e, dict)})
        self._proc = subprocess.Popen([server["command"], *server.get("args", [])], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)  # fmt: skip
        self._next = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": AGENT_INFO["name"], "version": AGENT_INFO["version"]}})
        self._write({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def _write(self, message: dict[str, Any]) -> None:
        assert self._proc.stdin is not None
        self._proc.stdin.write(json.dumps(message).encode() + b"\n")
        self._proc.stdin.flush()

    def request(self, method: str, params: dict[str, Any]) -> dict[str, Any]:
        """Send a request and wait for its answer (notifications meanwhile are passed over)."""
        assert self._proc.stdout is not None
        self._next += 1
        self._write({"jsonrpc": "2.0", "id": self._next, "method": method, "params": params})
        while True:
            line = self._proc.stdout.readline()
            if not line:
                raise OSError(f"the MCP server ended (exit code {self._proc.poll()})")
            message = json.loads(line)
            if isinstance(message, dict) and message.get("id") == self._next and "method" not in message:
                if "error" in message:
                    raise RpcError(message["error"].get("code", -32603), message["error"].get("message", "error"))
                result = message.get("result")
                return result if isinstance(result, dict) else {}


def _text(text: str) -> dict[str, Any]:
    return {"type": "text", "text": text}


def _plan(steps: list[str], done: int) -> dict[str, Any]:
    priorities = ["high", "high", "low"]
    entries = [
        {"content": step, "priority": priorities[i],
         "status": "completed" if i < done else "in_progress" if i == done else "pending"}
        for i, step in enumerate(steps)
    ]
    return {"sessionUpdate": "plan", "entries": entries}


def _now() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _config_options(session: Session) -> list[dict[str, Any]]:
    return [
        {"id": config_id, "name": name, "category": category, "type": "select", "currentValue": session.config[config_id],
         "options": [{"value": v, "name": n, **({"description": d} if d else {})} for v, n, d in values]}
        for config_id, name, category, values in CONFIG
    ]


def _cwd(params: dict[str, Any]) -> str:
    cwd = params.get("cwd")
    if not isinstance(cwd, str):
        raise RpcError(-32602, "Invalid params", "cwd must be a string")
    return cwd


def _prompt_text(prompt: list[Any]) -> tuple[str, str | None]:
    """The prompt's text and the path of the first file it links or embeds, if any."""
    texts, path = [], None
    for block in prompt:
        if not isinstance(block, dict):
            continue
        if block.get("type") == "text" and isinstance(block.get("text"), str):
            texts.append(block["text"])
        resource = block.get("resource")
        uri = block.get("uri") or (resource.get("uri") if isinstance(resource, dict) else None)
        if path is None and isinstance(uri, str) and uri.startswith("file://"):
            path = uri[len("file://"):]
    return " ".join(texts).strip() or "(no text)", path


def _decision(answer: dict[str, Any] | None) -> tuple[bool, str]:
    """(allowed, how to say it) for the client's answer to a permission request."""
    if answer is None or "error" in answer:
        return False, "the permission request failed"
    outcome = (answer.get("result") or {}).get("outcome") or {}
    if outcome.get("outcome") != "selected":
        return False, "the permission request was cancelled"
    kind = next((o["kind"] for o in PERMISSION_OPTIONS if o["optionId"] == outcome.get("optionId")), None)
    if kind is None:
        return False, f"the answer named an unknown option {outcome.get('optionId')!r}"
    return kind.startswith("allow"), DECISIONS[kind]


def serve_control(lines: Any, out: Any) -> None:
    """The control protocol's side of an agent, for `--control`."""

    def write(message: dict[str, Any]) -> None:
        out.write(json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")
        out.flush()

    asked = False
    for raw in lines:
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(message, dict):
            continue
        if message.get("type") == "control":
            subtype = message.get("subtype")
            write({"type": "control", "request_id": message.get("request_id"), "subtype": subtype,
                   "data": {"ok": True, "agent": AGENT_INFO["name"], "you_sent": message.get("data")}})  # fmt: skip
            if subtype == "initialize" and not asked:
                asked = True
                write({"type": "assistant", "text": "I would like to list the files."})
                write({"type": "control_request", "request_id": "demo-1", "subtype": "can_use_tool",
                       "data": {"tool_name": "Bash", "input": {"command": "ls -la"}}})  # fmt: skip
        elif message.get("type") == "control_response":
            data = message.get("data")
            behavior = data.get("behavior") if isinstance(data, dict) else None
            write({"type": "result", "request_id": message.get("request_id"),
                   "text": "allowed, so I listed them" if behavior == "allow" else "not allowed, so I did not"})  # fmt: skip


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m palisk_sdk.demo_agent", description=__doc__.splitlines()[0])
    parser.add_argument("--delay", type=float, default=0.05, help="seconds between streamed updates (0.05)")
    parser.add_argument("--control", action="store_true", help="speak the control protocol instead of ACP")
    args = parser.parse_args(argv)
    if args.control:
        serve_control(sys.stdin.buffer, sys.stdout.buffer)
        return
    DemoAgent(sys.stdout.buffer, max(args.delay, 0.0)).serve(sys.stdin.buffer)


if __name__ == "__main__":
    main()
