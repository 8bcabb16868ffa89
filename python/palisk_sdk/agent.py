"""Agents and sessions: the asyncio face of the native ACP client.

    async with Agent(["my-agent", "--acp"], permissions="allow") as agent:
        async with agent.session() as session:
            async for update in session.stream("Fix the failing test"):
                ...
            print(session.result)

An `Agent` owns one agent process (one `NativeClient`); its sessions share that connection, and
its prompt turns run one at a time, as the protocol's single update stream requires.

Python functions registered as tools (`Agent.tool`, see `palisk_sdk.tools`) are offered to the
agent over MCP in every session it opens; hooks (`Agent.hook`, see `palisk_sdk.hooks`) run at the
lifecycle points of the connection, its sessions and their turns.
"""

from __future__ import annotations

import asyncio
import json
import logging
import math
import os
import shlex
import sys
import time
import weakref
from collections import deque
from collections.abc import AsyncGenerator, AsyncIterator, Awaitable, Callable, Generator, Iterable, Mapping, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from types import TracebackType
from typing import Any, TypeVar, Union, overload

from . import exceptions
from ._palisk_sdk import Capabilities, ClientConfig, NativeClient, ResultMessage, SessionUpdate, UpdateKind
from ._palisk_sdk import _TurnReader as TurnReader
from ._palisk_sdk import _TurnStream as TurnStream
from ._tool_server import McpError, ToolServer
from .capabilities import AgentCapabilities, AuthMethod
from .hooks import Hook, HookRegistry, HookTypeLike
from .services import ClientServices, ElicitationCallback, ServiceBridge, Terminals
from .terminals import LocalTerminal, LocalTerminals
from .policy import Decision, PermissionRequest, PolicyLike, _snake, as_policy, deny, native_callback
from .tools import Tool, ToolFunction, ToolRegistry, ToolResult, UnknownTool
from .workspace import Workspace

AuthChoice = Union[str, Callable[[Sequence[AuthMethod]], Union[str, AuthMethod, None, Awaitable[Union[str, AuthMethod, None]]]]]
"""How `Agent(auth=...)` picks the agent's auth method: its id, or a callable given the methods the
agent offers that answers with one (or None: no login), directly or as an awaitable."""

__all__ = [
    "Agent",
    "Session",
    "AgentInfo",
    "Mode",
    "Usage",
    "SessionListing",
    "Prompt",
    "STOP_REASONS",
    "demo_agent_command",
]

Prompt = Union[str, Sequence[Union[str, Mapping[str, Any]]]]
"""A prompt: text, or a list of text pieces and ACP content blocks (dicts tagged by "type")."""

#: The native client's stop reason names and the protocol's names for them.
STOP_REASONS: dict[str, str] = {
    "EndTurn": "end_turn",
    "MaxTokens": "max_tokens",
    "MaxTurnRequests": "max_turn_requests",
    "Refusal": "refusal",
    "Cancelled": "cancelled",
}

_DONE = UpdateKind.Done
_USAGE = UpdateKind.Usage
_MODE = UpdateKind.ModeChange
_TOOL_START = UpdateKind.ToolUseStart
_TOOL_UPDATE = UpdateKind.ToolUseUpdate

_F = TypeVar("_F", bound=Callable[..., Any])
_H = TypeVar("_H", bound=Hook)

_DEMO_AGENT = Path(__file__).with_name("demo_agent.py")

#: How many updates sent outside turns are kept per session (and for the agent), the oldest
#: dropped first: a bound on what an agent can make this process hold between two turns.
_HISTORY_LIMIT = 100_000
# How long Session.close() waits for the agent's answer to session/close.
_CLOSE_WAIT = 5.0
#: How many sessions not opened here may have such updates kept for them.
_UNCLAIMED_LIMIT = 64

log = logging.getLogger("palisk_sdk")


def demo_agent_command(delay: float | None = None) -> list[str]:
    """The command line of the demo agent shipped in the package (no model or network needed)."""
    command = [sys.executable, str(_DEMO_AGENT)]
    if delay is not None:
        command += ["--delay", repr(float(delay))]
    return command


@dataclass(frozen=True)
class AgentInfo:
    """Who the agent says it is (from its answer to `initialize`)."""

    name: str
    version: str
    title: str | None = None

    @classmethod
    def from_json(cls, text: str | None) -> AgentInfo | None:
        """Parse the native client's agent info JSON (None when the agent sent none)."""
        if not text:
            return None
        data = json.loads(text)
        return cls(name=str(data.get("name", "")), version=str(data.get("version", "")), title=data.get("title"))

    def __str__(self) -> str:
        return f"{self.title or self.name} {self.version}".strip()


@dataclass(frozen=True)
class Mode:
    """A session mode the agent offers (for example "ask" or "code")."""

    id: str
    name: str
    description: str | None = None


@dataclass(frozen=True)
class Usage:
    """The agent's latest usage: tokens in context, the context window and the session's cost (from
    its usage updates), and the last turn's token counts (from the prompt's result), as far as the
    agent sent them."""

    used: int
    size: int
    cost: float | None = None
    currency: str | None = None
    total_tokens: int | None = None
    input_tokens: int | None = None
    output_tokens: int | None = None
    thought_tokens: int | None = None
    cached_read_tokens: int | None = None
    cached_write_tokens: int | None = None

    @classmethod
    def from_json(cls, text: str) -> Usage:
        """Parse a `SessionUpdate.usage_json` of a usage update."""
        data = json.loads(text)
        cost = data.get("cost") or {}
        amount = cost.get("amount")
        return cls(
            used=int(data.get("used", 0)),
            size=int(data.get("size", 0)),
            cost=float(amount) if amount is not None else None,
            currency=cost.get("currency"),
        )

    def with_turn(self, text: str) -> Usage:
        """This usage with the token counts of a prompt's result (its `usage` object as JSON)."""
        data = json.loads(text)
        if not isinstance(data, dict):
            return self

        def count(name: str) -> int | None:
            value = data.get(name)
            return int(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None

        return replace(self, total_tokens=count("totalTokens"), input_tokens=count("inputTokens"),
                       output_tokens=count("outputTokens"), thought_tokens=count("thoughtTokens"),
                       cached_read_tokens=count("cachedReadTokens"),
                       cached_write_tokens=count("cachedWriteTokens"))  # fmt: skip


@dataclass(frozen=True)
class SessionListing:
    """One entry of `Agent.list_sessions()`."""

    session_id: str
    cwd: str | None = None
    title: str | None = None
    updated_at: str | None = None
    raw: Mapping[str, Any] = field(default_factory=dict, repr=False, compare=False)


def _stop_reason(native_name: str | None) -> str | None:
    if native_name is None:
        return None
    return STOP_REASONS.get(native_name, native_name)


def _prompt_args(prompt: Prompt) -> tuple[str, str | None]:
    """(text, content_json) for the native send_prompt()."""
    if isinstance(prompt, str):
        return prompt, None
    blocks: list[Any] = []
    texts: list[str] = []
    for piece in prompt:
        if isinstance(piece, str):
            texts.append(piece)
            blocks.append({"type": "text", "text": piece})
        elif isinstance(piece, Mapping):
            if piece.get("type") == "text" and isinstance(piece.get("text"), str):
                texts.append(piece["text"])
            blocks.append(dict(piece))
        else:
            raise TypeError(f"a prompt piece must be a str or a content block dict, not {type(piece).__name__}")
    if not blocks:
        raise ValueError("the prompt is empty")
    return " ".join(texts), json.dumps(blocks, ensure_ascii=False)


class _Turn:
    """One prompt turn: who reads its updates, and how it ended."""

    __slots__ = ("session", "gen", "at_yield", "left", "reader", "task", "sent", "cancelling", "drain", "superseded",
                 "ended", "texts", "usage", "started")  # fmt: skip

    def __init__(self, session: Session) -> None:
        self.session = session
        self.gen: weakref.ref[AsyncGenerator[SessionUpdate, None]] | None = None
        self.at_yield = False  # the generator is suspended between two items (its reader may be gone)
        self.left = False  # the generator has finished (ended, closed or failed)
        self.reader = TurnReader()  # opened while the generator reads the turn's updates (see _updates)
        self.task: asyncio.Task[Any] | None = None
        self.sent: asyncio.Future[None] | None = None  # the send_prompt() call
        # Once the reader has gone: hands the turn's session/cancel to the native core (see _cancel).
        self.cancelling: asyncio.Task[BaseException | None] | None = None
        self.drain: asyncio.Task[None] | None = None  # reads the rest once the reader has gone
        self.superseded = False  # finished by someone else while its stream was left
        self.ended = asyncio.Event()
        self.texts: list[SessionUpdate] = []  # the turn's text chunks
        self.usage: str | None = None
        self.started = time.monotonic()


class _StderrLines:
    """Hands the agent's stderr lines, as the native client delivers them, to a logger or a callable."""

    def __init__(self, target: logging.Logger | Callable[[str], object]) -> None:
        self.target = target

    def __call__(self, lines: list[str], dropped: int) -> None:
        if dropped:
            log.warning("%d bytes of the agent's stderr were dropped: the event loop did not keep up", dropped)
        target = self.target
        if isinstance(target, logging.Logger):
            for line in lines:
                target.info("%s", line)
            return
        for line in lines:
            try:
                target(line)
            except Exception:
                log.exception("the stderr callback failed on the agent's line %r", line)


class Agent:
    """An ACP agent process and the connection to it.

    Use it as an async context manager: entering starts the agent and performs the handshake;
    leaving ends the agent, whatever ends the block (normal exit, an exception, cancellation),
    with nothing left running or unreaped.

    Args:
        command: The agent's command line, as a list or as one string (split like a shell would).
        cwd: Working directory of the agent process, and the default one of its sessions.
        env: Environment variables added on top of this process's environment for the agent.
        timeout: Seconds the handshake may take.
        permissions: Who decides when the agent asks to run a tool: "allow", "deny" (the
            default) or a policy (see `palisk_sdk.policy`).
        trace: Write every line sent to and received from the agent to this JSON Lines file
            (created readable by this user only, never through a symlink; the SDK's secret for
            its tool server is written as "[redacted]").
        overwrite_trace: Replace an existing trace file (by default one that exists is refused
            with `FileExistsError`).
        on_permission: Called with each permission request and its decision (for display).
        tools: Python functions (or `Tool`s) to offer to the agent as MCP tools; more can be
            registered later with `tool` / `add_tool`. See `palisk_sdk.tools`.
        hooks: Hooks to run at the lifecycle points, by type: {"PreToolUse": guard, ...}; more
            with `hook` / `add_hook`. See `palisk_sdk.hooks`.
        tool_server_name: The name of the MCP server that offers the tools ("palisk"); agents
            usually show a tool as this name and the tool's, such as "palisk/word_count".
        workspace: Files the agent may read and write through the client (`fs/read_text_file`,
            `fs/write_text_file`): a `LocalWorkspace(root)` (confined to root), an
            `OverlayWorkspace(root)` (a dry run: writes stay in memory, see its `diff()`), or any
            object with those two async methods. Sessions then open in its root by default.
        terminals: Let the agent run commands through the client (`terminal/*`): True for local
            processes (`LocalTerminals`, started without a shell, in the workspace's root), or an
            object of the user's with the same methods.
        on_elicitation: Called with the params of the agent's `elicitation/create` (a question to
            the user); answers {"action": "accept", "content": {...}}, {"action": "decline"} or
            {"action": "cancel"}. Without it every question is declined.
        auth: Log the agent in before the first session, and again when a session is refused for
            want of it: an auth method's id, or a callable choosing among `auth_methods`.
        stderr: Where the agent's stderr goes: None (the default) passes it on to this process's
            stderr; a `logging.Logger` gets each line at INFO; a callable is called with each line
            (a str without its line feed) on the event loop. Either way it never blocks the agent:
            lines the loop cannot keep up with are dropped, and a warning says how many bytes.

    Attributes:
        command: The agent's command line.
        cwd: The agent's working directory (absolute), or None for this process's.
        reject_denial: Whether a denial is answered with the agent's reject option (builds that
            can); otherwise it is answered "cancelled", which many agents take as the end of the turn.
        tools: The registered tools (a `ToolRegistry`).
        hooks: The registered hooks (a `HookRegistry`).

    The tools are offered in every session opened while at least one is registered, as an MCP
    server (stdio) beside the caller's own `mcp_servers`; a session opened with none registered
    gets no such server (and does not see tools registered later). Removing or replacing a tool
    shows in the sessions that have the server at their next `tools/list` (the agent is told).
    """

    def __init__(
        self,
        command: str | Sequence[str],
        *,
        cwd: str | os.PathLike[str] | None = None,
        env: Mapping[str, str] | None = None,
        timeout: float = 30,
        permissions: PolicyLike | None = None,
        trace: str | os.PathLike[str] | None = None,
        overwrite_trace: bool = False,
        on_permission: Callable[[PermissionRequest, Decision], None] | None = None,
        tools: Iterable[ToolFunction | Tool] = (),
        hooks: Mapping[HookTypeLike, Hook | Iterable[Hook]] | None = None,
        tool_server_name: str = "palisk",
        workspace: Workspace | None = None,
        terminals: bool | Terminals = False,
        on_elicitation: ElicitationCallback | None = None,
        auth: AuthChoice | None = None,
        stderr: logging.Logger | Callable[[str], object] | None = None,
    ) -> None:
        argv = shlex.split(command) if isinstance(command, str) else [str(a) for a in command]
        if not argv:
            raise ValueError("the agent command is empty")
        if timeout <= 0:
            raise ValueError("timeout must be positive")
        self.command: list[str] = argv
        self.cwd: str | None = os.path.abspath(cwd) if cwd is not None else None
        self._config = ClientConfig(argv, cwd=self.cwd, env=dict(env or {}), timeout_secs=math.ceil(timeout))
        self._policy = as_policy(permissions)
        self._on_permission = on_permission
        self._trace = os.fspath(trace) if trace is not None else None
        self._overwrite_trace = bool(overwrite_trace)
        self._native: NativeClient | None = None
        self._capabilities: Capabilities | None = None
        self._info: AgentInfo | None = None
        self._turn: _Turn | None = None
        self._drains: set[asyncio.Task[None]] = set()
        self._sessions: weakref.WeakValueDictionary[str, Session] = weakref.WeakValueDictionary()
        # Updates sent outside any turn for a session not opened here (yet), by session id.
        self._unclaimed: dict[str, list[SessionUpdate]] = {}
        # SDK tool calls by tool name: those the agent reported in a turn's updates and that have
        # not ended there yet (their PostToolUse comes from that report), and those whose
        # PostToolUse the SDK dispatched itself when the tool returned (a later report is left alone).
        self._reported: dict[str, int] = {}
        self._posted: dict[str, int] = {}
        self.history: deque[SessionUpdate] = deque(maxlen=_HISTORY_LIMIT)
        self._dropped_logged = 0  # dropped lines of this connection already logged
        self._late_logged = 0  # late updates of this connection already logged
        self.reject_denial = False
        self.tools = ToolRegistry(tools)
        self.hooks = HookRegistry(hooks)
        self.tool_server_name = tool_server_name
        self._tool_server: ToolServer | None = None
        self._announced = False  # Connected was dispatched: Disconnected is owed
        self.tools.on_change(self._tools_changed)
        self.workspace = workspace
        root = getattr(workspace, "root", None)
        # The built-in terminals end with each connection; the next one gets fresh ones.
        self._terminals_cwd = os.fspath(root) if root is not None else self.cwd
        self._own_terminals = terminals is True
        if terminals is True:
            terminals = LocalTerminals(cwd=self._terminals_cwd)
        self.terminals: Terminals | None = None if terminals is False or terminals is None else terminals
        if auth is not None and not isinstance(auth, str) and not callable(auth):
            raise TypeError(f"auth must be an auth method's id or a callable, not {auth!r}")
        self._auth = auth
        self._on_elicitation = on_elicitation
        self._services = self._make_services()
        if stderr is not None and not isinstance(stderr, logging.Logger) and not callable(stderr):
            raise TypeError(f"stderr must be a logging.Logger, a callable or None, not {stderr!r}")
        self._stderr = _StderrLines(stderr) if stderr is not None else None

    def _make_services(self) -> ServiceBridge | None:
        if self.workspace is None and self.terminals is None and self._on_elicitation is None:
            return None
        return ServiceBridge(ClientServices(self.workspace, self.terminals, self._on_elicitation))

    def __repr__(self) -> str:
        state = "connected" if self._native is not None else "not connected"
        return f"<Agent {shlex.join(self.command)!r} {state}>"

    # -- lifecycle ---------------------------------------------------------------------------

    async def connect(self) -> Agent:
        """Start the agent and perform the handshake. Returns the agent itself."""
        if self._native is not None:
            raise exceptions.ConnectionError("connection error: the agent is already connected")
        native = NativeClient(self._config)
        self._dropped_logged = 0
        self._late_logged = 0
        native.set_permission_callback(native_callback(self._policy, self._observe_permission, first=self._pre_tool_use))
        if self._trace is not None:
            native.set_trace(self._trace, overwrite=self._overwrite_trace)
            self._overwrite_trace = True  # the next connection of this Agent records over it
        native.set_permission_denial("reject")
        self.reject_denial = True
        if self._services is not None:
            native.set_services(json.dumps(self._services.services.client_capabilities()), self._services)
        if self._stderr is not None:
            native.set_stderr(self._stderr)
        self._native = native
        try:
            self._capabilities = await native.connect()
            self._info = AgentInfo.from_json(await native.agent_info())
            if self._auth is not None and self.auth_methods:
                await self._log_in()
        except BaseException:
            await self.close()
            raise
        self._announced = True
        info = self._info
        agent = None if info is None else {"name": info.name, "version": info.version, "title": info.title}
        try:
            await self._dispatch("Connected", {"command": list(self.command), "agent": agent})
        except BaseException:  # cancelled in a hook: no block will close the agent, so this does
            await self.close()
            raise
        return self

    async def close(self) -> None:
        """End the agent and reap it. Safe to call more than once, and from a cancelled task."""
        native, self._native = self._native, None
        if native is None:
            return
        closing = asyncio.ensure_future(native.disconnect())
        cancelled = False
        while not closing.done():
            try:
                await asyncio.shield(closing)
            except asyncio.CancelledError:
                cancelled = True  # finish ending the agent first; the cancellation is re-raised below
        if self._stderr is not None:
            native._flush_stderr()  # the agent's last lines, before close() returns
        if self._drains:
            await asyncio.wait(list(self._drains))  # each ends once the update queue closes
        turn = self._turn
        if turn is not None:
            self._end(turn, error=exceptions.ConnectionError("connection error: the agent was closed"))
        native.set_permission_callback(None)
        if self._services is not None:  # what the agent left running through the client ends with it
            stopping_services = asyncio.ensure_future(self._services.aclose())
            while not stopping_services.done():
                try:
                    await asyncio.shield(stopping_services)
                except asyncio.CancelledError:
                    cancelled = True
            native.set_services(None, None)
            if self._own_terminals:  # closed with the connection: a reconnect gets fresh ones
                self.terminals = LocalTerminals(cwd=self._terminals_cwd)
                self._services = self._make_services()
        server, self._tool_server = self._tool_server, None
        if server is not None:  # the relays the agent started see the socket close and exit
            stopping = asyncio.ensure_future(server.close())
            while not stopping.done():
                try:
                    await asyncio.shield(stopping)
                except asyncio.CancelledError:
                    cancelled = True
        announced, self._announced = self._announced, False
        if announced and not cancelled:
            try:
                for session in list(self._sessions.values()):
                    await session._announce_end()
                await self._dispatch("Disconnected", {"command": list(self.command)})
            except asyncio.CancelledError:
                cancelled = True
        if cancelled:
            raise asyncio.CancelledError
        closing.result()

    async def __aenter__(self) -> Agent:
        return await self.connect()

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    # -- what the agent said about itself ---------------------------------------------------

    @property
    def native(self) -> NativeClient:
        """The underlying `NativeClient` (raises when not connected)."""
        return self._require_native()

    @property
    def connected(self) -> bool:
        """Whether the agent has been started and not closed."""
        return self._native is not None

    @property
    def info(self) -> AgentInfo | None:
        """The agent's name, title and version, when it sent them."""
        return self._info

    @property
    def dropped_lines(self) -> int:
        """How many lines the agent wrote on this connection that could not be read (not JSON,
        nested too deep, ...) and were dropped; each is logged on the "palisk_sdk" logger, at most
        one message per turn."""
        native = self._native
        return native._dropped_lines()[0] if native is not None else self._dropped_logged

    @property
    def late_updates(self) -> int:
        """How many updates the agent sent on this connection for turns that had already ended
        (a turn given up on after its cancel); they were dropped, never shown as the next turn's,
        and are logged on the "palisk_sdk" logger, at most one message per turn."""
        native = self._native
        return native._late_updates() if native is not None else self._late_logged

    def _log_dropped(self) -> None:
        native = self._native
        if native is None:
            return
        count, why = native._dropped_lines()
        if count > self._dropped_logged:
            log.warning("the agent wrote %d line(s) that could not be read and were dropped (the latest: %s)",
                        count - self._dropped_logged, why)
            self._dropped_logged = count
        late = native._late_updates()
        if late > self._late_logged:
            log.warning("the agent sent %d update(s) for a turn that had already ended; they were dropped",
                        late - self._late_logged)
            self._late_logged = late

    @property
    def capabilities(self) -> Capabilities:
        """What the agent can do (from the handshake)."""
        if self._capabilities is None:
            raise exceptions.ConnectionError("connection error: client not connected")
        return self._capabilities

    @property
    def agent_capabilities(self) -> AgentCapabilities:
        """Everything the agent advertised at the handshake, typed (prompt content, MCP
        transports, session operations, logout, auth methods); `.raw` as it was sent."""
        caps = self.capabilities
        return AgentCapabilities.from_json(caps.agent_json, caps.auth_methods_json)

    @property
    def auth_methods(self) -> tuple[AuthMethod, ...]:
        """The ways the agent can be logged in (empty when it needs none)."""
        return self.agent_capabilities.auth_methods

    async def authenticate(self, method_id: str) -> None:
        """Log the agent in with one of its `auth_methods` (`authenticate`)."""
        offered = [m.id for m in self.auth_methods]
        if offered and method_id not in offered:
            raise ValueError(f"the agent offers no auth method {method_id!r} (it offers: {', '.join(offered)})")
        native = await self._ready()
        await native.request("authenticate", json.dumps({"methodId": method_id}))

    async def logout(self) -> None:
        """Log the agent out (`logout`), when it offers that."""
        if not self.agent_capabilities.logout:
            raise exceptions.ProtocolError("protocol error: the agent does not offer logout "
                                           "(agentCapabilities.auth.logout)")  # fmt: skip
        await (await self._ready()).request("logout", "{}")

    async def delete_session(self, session_id: str) -> None:
        """Have the agent delete a session it keeps (`session/delete`), when it offers that."""
        self._require_session_op("delete")
        await (await self._ready()).request("session/delete", json.dumps({"sessionId": session_id}))

    def terminal(self, terminal_id: str) -> LocalTerminal:
        """A terminal the agent created through the built-in terminals, to follow its output live
        (the `terminalId` of a {"type": "terminal"} item in a tool call's content)."""
        if not isinstance(self.terminals, LocalTerminals):
            raise LookupError("the agent was not given the built-in terminals (Agent(terminals=True))")
        return self.terminals.get(terminal_id)

    def _require_session_op(self, op: str) -> None:
        if not getattr(self.agent_capabilities.session, op):
            where = "loadSession" if op == "load" else f"sessionCapabilities.{op}"
            raise exceptions.SessionError(f"session error: the agent does not offer session/{op} ({where})")

    async def _log_in(self) -> None:
        """Authenticate with the method `auth` picks (none picked: nothing)."""
        auth = self._auth
        methods = self.auth_methods
        if isinstance(auth, str):
            chosen: Any = auth
        elif auth is not None:
            chosen = auth(methods)
            if asyncio.iscoroutine(chosen) or isinstance(chosen, asyncio.Future):
                chosen = await chosen
        else:
            return
        if isinstance(chosen, AuthMethod):
            chosen = chosen.id
        if chosen is None:
            return
        if not isinstance(chosen, str):
            raise TypeError(f"the auth choice answered {chosen!r}; expected a method id, an AuthMethod or None")
        await self.authenticate(chosen)

    # -- tools and hooks ---------------------------------------------------------------------

    @overload
    def tool(self, function: _F) -> _F: ...

    @overload
    def tool(
        self,
        *,
        name: str | None = None,
        description: str | None = None,
        input_schema: Mapping[str, Any] | None = None,
    ) -> Callable[[_F], _F]: ...

    def tool(
        self,
        function: Any = None,
        *,
        name: str | None = None,
        description: str | None = None,
        input_schema: Mapping[str, Any] | None = None,
    ) -> Any:
        """Register a function as a tool: `@agent.tool` or `@agent.tool(name=..., description=...)`.

        The function stays as it is (the decorator returns it). Its schema comes from its
        signature and docstring unless `input_schema` is given (see `palisk_sdk.tools`).
        """

        def register(f: _F) -> _F:
            self.tools.add(f, name=name, description=description, input_schema=input_schema)
            return f

        return register if function is None else register(function)

    def add_tool(
        self,
        function: ToolFunction | Tool,
        *,
        name: str | None = None,
        description: str | None = None,
        input_schema: Mapping[str, Any] | None = None,
    ) -> Tool:
        """Register a tool (a function or a `Tool`); one of the same name is replaced."""
        return self.tools.add(function, name=name, description=description, input_schema=input_schema)

    def remove_tool(self, name: str) -> bool:
        """Unregister a tool; the agent sees it gone at its next `tools/list`. Whether there was one."""
        return self.tools.remove(name)

    def hook(self, hook_type: HookTypeLike, *, priority: int = 0) -> Callable[[_H], _H]:
        """Register a hook: `@agent.hook("PreToolUse", priority=-1)`. Lower priorities run first."""

        def register(f: _H) -> _H:
            self.hooks.add(hook_type, f, priority)
            return f

        return register

    def add_hook(self, hook_type: HookTypeLike, hook: Hook, priority: int = 0) -> None:
        """Register a hook for `hook_type` (see `palisk_sdk.hooks` for the types and contexts)."""
        self.hooks.add(hook_type, hook, priority)

    # -- sessions ----------------------------------------------------------------------------

    def session(
        self,
        *,
        cwd: str | os.PathLike[str] | None = None,
        mcp_servers: Sequence[Mapping[str, Any]] | None = None,
        meta: Mapping[str, Any] | None = None,
    ) -> _SessionOpener:
        """Open a new session (`session/new`). Await it, or use it as an async context manager.

        Args:
            cwd: The session's working directory (default: the agent's, else this process's).
            mcp_servers: MCP servers for the agent to use, in the protocol's JSON form.
            meta: Extra `_meta` for the request.
        """

        servers = _checked_mcp_servers(mcp_servers) if mcp_servers is not None else None

        async def open_new() -> Session:
            native = await self._ready()
            where = self._session_cwd(cwd)
            offered = await self._offer()
            chosen = (servers or []) + [offered[0]] if offered is not None else servers
            args = (where, json.dumps(dict(meta)) if meta is not None else None,
                    json.dumps(chosen) if chosen is not None else None)  # fmt: skip
            try:
                session_id = await native.new_session(*args)
            except exceptions.ProtocolError as exc:
                if not _auth_required(exc):
                    raise
                if self._auth is None:
                    offered_ids = ", ".join(m.id for m in self.auth_methods) or "none advertised"
                    raise exceptions.ProtocolError(f"{exc} (the agent needs authentication: pass Agent(auth=...) "
                                                   f"or call authenticate(); its methods: {offered_ids})") from exc
                await self._log_in()
                session_id = await native.new_session(*args)
            return await self._make_session(session_id, "new", where, offered[1] if offered is not None else None)

        return _SessionOpener(open_new)

    def load_session(self, session_id: str, *, cwd: str | os.PathLike[str] | None = None) -> _SessionOpener:
        """Open an earlier session by id (`session/load`).

        The agent replays the session's history as updates; they come first in the session's
        next `stream()`.
        """

        async def open_loaded() -> Session:
            return await self._reopen("load", session_id, cwd)

        return _SessionOpener(open_loaded)

    def resume_session(self, session_id: str, *, cwd: str | os.PathLike[str] | None = None) -> _SessionOpener:
        """Open an earlier session by id without its history (`session/resume`)."""

        async def open_resumed() -> Session:
            return await self._reopen("resume", session_id, cwd)

        return _SessionOpener(open_resumed)

    def fork_session(self, session_id: str, *, cwd: str | os.PathLike[str] | None = None) -> _SessionOpener:
        """Open a new session that starts as a copy of `session_id` (`session/fork`)."""

        async def open_forked() -> Session:
            return await self._reopen("fork", session_id, cwd)

        return _SessionOpener(open_forked)

    async def list_sessions(self, *, cwd: str | os.PathLike[str] | None = None) -> list[SessionListing]:
        """The sessions the agent knows (`session/list`)."""
        self._require_session_op("list")
        native = await self._ready()
        answer = json.loads(await native.list_sessions(os.fspath(cwd) if cwd is not None else None))
        entries = answer.get("sessions", []) if isinstance(answer, dict) else answer
        listings = []
        for entry in entries if isinstance(entries, list) else []:
            if not isinstance(entry, dict):
                continue
            session_id = entry.get("sessionId", entry.get("session_id"))
            if isinstance(session_id, str):
                listings.append(SessionListing(session_id, entry.get("cwd"), entry.get("title"),
                                               entry.get("updatedAt"), entry))  # fmt: skip
        return listings

    async def ask(self, prompt: Prompt) -> str:
        """Run one turn in a new session and return the agent's answer text."""
        async with self.session() as session:
            return await session.ask(prompt)

    # -- internals ---------------------------------------------------------------------------

    def _require_native(self) -> NativeClient:
        if self._native is None:
            raise exceptions.ConnectionError("connection error: client not connected")
        return self._native

    async def _ready(self) -> NativeClient:
        """The native client, once the cancel of a turn nobody reads any more is on its way: what the
        caller sends next reaches the agent after that turn's session/cancel."""
        native = self._require_native()
        await self._cancel_abandoned()
        return native

    def _session_cwd(self, cwd: str | os.PathLike[str] | None) -> str:
        if cwd is not None:
            return os.path.abspath(cwd)
        root = getattr(self.workspace, "root", None)
        if root is not None:
            return str(os.fspath(root))
        return self.cwd or os.getcwd()

    async def _reopen(self, how: str, session_id: str, cwd: str | os.PathLike[str] | None) -> Session:
        """Open an existing session (`session/load`, `session/resume` or `session/fork`)."""
        self._require_session_op(how)
        native = await self._ready()
        where = self._session_cwd(cwd)
        method = getattr(native, f"{how}_session")
        offered = await self._offer()
        servers = json.dumps([offered[0]]) if offered is not None else None
        opened = await method(session_id, where, servers)
        if how == "fork" and not opened:
            raise exceptions.SessionError("session error: the agent's fork answer named no session")
        return await self._make_session(opened, how, where, offered[1] if offered is not None else None)

    async def _make_session(self, session_id: str, how: str, cwd: str, tools: list[str] | None = None) -> Session:
        native = self._require_native()
        session = Session(self, session_id, await native.session_info(session_id))
        session._tools = tools
        self._sessions[session_id] = session
        for update in self._unclaimed.pop(session_id, ()):
            session._keep(update)
        self._collect_ready()  # what the agent sent while opening it (the history a load replays)
        await self._dispatch("SessionCreated", {"session_id": session_id, "cwd": cwd, "how": how,
                                                "tools": list(tools or [])})  # fmt: skip
        return session

    # -- tools over MCP, hooks -----------------------------------------------------------------

    async def _offer(self) -> tuple[dict[str, Any], list[str]] | None:
        """(the `mcpServers` entry, the tools' names) for a session about to open; None without tools."""
        if not len(self.tools):
            return None
        server = self._tool_server
        if server is None:
            server = self._tool_server = ToolServer(self.tools.definitions, self._call_sdk_tool)
        await server.start()
        entry = server.entry(self.tool_server_name)
        if self._trace is not None and self._native is not None:
            self._native._redact_trace(server.secret)
        return entry, [t.name for t in self.tools]

    def _tools_changed(self) -> None:
        if self._tool_server is not None:
            self._tool_server.notify_changed()

    def _sdk_tool_of(self, session_id: str | None, title: str | None) -> str | None:
        """The SDK tool that a tool call's title names, in a session that was offered the tools."""
        session = self._sessions.get(session_id) if session_id is not None else None
        if session is None or session._tools is None or not title:
            return None
        server = self.tool_server_name
        for name in [t.name for t in self.tools]:
            if title in (f"{server}/{name}", f"{server}__{name}", f"mcp__{server}__{name}", f"{server}.{name}",
                         f"{server}:{name}"):  # fmt: skip
                return name
        return None

    async def _dispatch(self, hook_type: str, context: dict[str, Any]) -> dict[str, Any]:
        """Run the hooks of `hook_type` (if any) over the context; the final context. Never fails."""
        if not self.hooks.has(hook_type):
            return context
        try:
            return await self.hooks.dispatch(hook_type, {"hook": hook_type, **context})
        except Exception as exc:  # noqa: BLE001 - hooks never break what they watch
            log.error("the %s hooks could not run: %s: %s", hook_type, type(exc).__name__, exc)
            return context

    async def _pre_tool_use(self, request: PermissionRequest) -> Decision | None:
        """PreToolUse for a permission request: a denial, or None to let the policy decide."""
        if not self.hooks.has("PreToolUse"):
            return None
        final = await self._dispatch("PreToolUse", {
            "source": "permission", "session_id": request.session_id, "tool_name": request.tool_name,
            "tool_input": request.input, "tool_use_id": request.tool_use_id, "tool_kind": request.kind,
            "sdk_tool": self._sdk_tool_of(request.session_id, request.tool_name)})  # fmt: skip
        return _denial(final)

    def _observe_permission(self, request: PermissionRequest, decision: Decision) -> None:
        if decision.allowed and self.hooks.has("PreToolUse"):
            # The hooks have passed this call of an SDK tool: its MCP call need not run them again.
            name = self._sdk_tool_of(request.session_id, request.tool_name)
            if name is not None and self._tool_server is not None:
                self._tool_server.grant(name)
        if self._on_permission is not None:
            self._on_permission(request, decision)

    async def _call_sdk_tool(self, name: str, arguments: Any) -> dict[str, Any]:
        """One `tools/call` from a relay: PreToolUse (unless the permission request ran it), then the tool."""
        if name not in self.tools:
            raise McpError(-32602, f"Unknown tool: {name}")
        server = self._tool_server
        if self.hooks.has("PreToolUse") and not (server is not None and server.take(name)):
            # The relay does not say which session it serves (every session gets the same one):
            # the session is named when only one open session has the tools.
            with_tools = [s.id for s in list(self._sessions.values()) if s._tools is not None and not s.closed]
            final = await self._dispatch("PreToolUse", {
                "source": "mcp", "session_id": with_tools[0] if len(with_tools) == 1 else None, "tool_name": name,
                "tool_input": arguments,
                "tool_use_id": None, "tool_kind": None, "sdk_tool": name})  # fmt: skip
            denial = _denial(final)
            if denial is not None:
                return ToolResult(f"denied: {denial.reason}", is_error=True).to_mcp()
        try:
            result = await self.tools.call(name, arguments)
        except UnknownTool:
            raise McpError(-32602, f"Unknown tool: {name}") from None
        answer = result.to_mcp()
        if self.hooks.has("PostToolUse") and not self._reported.get(name):
            # The agent has not reported this call in its updates (some never do): the SDK knows
            # when its own tool's call ends, and says so once.
            self._posted[name] = self._posted.get(name, 0) + 1
            with_tools = [s.id for s in list(self._sessions.values()) if s._tools is not None and not s.closed]
            await self._dispatch("PostToolUse", {
                "source": "mcp", "session_id": with_tools[0] if len(with_tools) == 1 else None, "tool_use_id": None,
                "tool_name": name, "tool_kind": None, "tool_input": arguments, "sdk_tool": name,
                "status": "failed" if result.is_error else "completed",
                "content": answer.get("content")})  # fmt: skip
        return answer

    async def _submit_hook(self, session: Session, prompt: Prompt) -> Prompt:
        """PromptSubmit: the prompt as the hooks leave it (the original if they break it)."""
        given: Any = prompt if isinstance(prompt, str) else [p if isinstance(p, str) else dict(p) for p in prompt]
        final = await self._dispatch("PromptSubmit", {"session_id": session.id, "prompt": given})
        new = final.get("prompt", given)
        if new != given:
            try:
                _prompt_args(new)
            except (TypeError, ValueError) as exc:
                log.error("a PromptSubmit hook left a prompt that cannot be sent (%s): the original is sent", exc)
                return prompt
        return new  # type: ignore[no-any-return]

    def _tool_watch(self, session: Session) -> Callable[[SessionUpdate], Awaitable[None]]:
        """PostToolUse for one turn: called with its tool call updates, dispatches once per call
        when its status becomes completed or failed."""
        calls: dict[str, dict[str, Any]] = {}
        finished: set[str] = set()

        async def watch(update: SessionUpdate) -> None:
            call_id = update.tool_use_id or ""
            info = calls.setdefault(call_id, {"tool_name": None, "tool_kind": None, "tool_input": None})
            if update.kind == _TOOL_START and call_id not in finished and info["tool_name"] is None:
                info.update(tool_name=update.tool_name, tool_kind=_snake(update.tool_kind),
                            tool_input=_parse_json(update.tool_input))  # fmt: skip
                sdk = self._sdk_tool_of(session.id, update.tool_name)
                if sdk is not None and not self._posted.get(sdk):
                    self._reported[sdk] = self._reported.get(sdk, 0) + 1
            status = update.tool_status
            if status not in ("Completed", "Failed") or call_id in finished:
                return
            finished.add(call_id)
            sdk_tool = self._sdk_tool_of(session.id, info["tool_name"])
            if sdk_tool is not None and self._reported.get(sdk_tool):
                self._reported[sdk_tool] -= 1
            elif sdk_tool is not None and self._posted.get(sdk_tool):
                self._posted[sdk_tool] -= 1  # dispatched when the tool returned
                return
            await self._dispatch("PostToolUse", {
                "session_id": session.id, "tool_use_id": update.tool_use_id, **info,
                "sdk_tool": sdk_tool, "status": status.lower(),
                "content": _parse_json(update.tool_content)})  # fmt: skip

        return watch

    async def _response_hook(self, session: Session, turn: _Turn) -> None:
        await self._dispatch("ResponseReceived", {"session_id": session.id, "stop_reason": session.stop_reason,
                                                  "text": "".join([u.text or "" for u in turn.texts])})  # fmt: skip

    def _is_stuck(self, turn: _Turn) -> bool:
        """Whether nobody will ever read the rest of `turn` unless someone else does.

        That is so when its reader has gone (closed, collected, or failed without ending the
        turn), or when the stream is suspended between two items and the task that read it
        last is either the one that now wants the update stream (waiting for it would wait
        forever) or has finished.
        """
        if turn.gen is None or turn.gen() is None or turn.left:
            return True
        if not turn.at_yield:
            return False  # its reader is in it now (awaiting the agent, or a hook)
        task = turn.task
        return task is None or task is asyncio.current_task() or task.done()

    async def _claim(self, turn: _Turn) -> None:
        """Make `turn` the owner of the update stream, after any turn before it has ended.

        The update stream has one reader at a time, so this waits for the previous turn's `Done`.
        For a turn nobody reads any more (abandoned here, or before) that comes within the native
        cancel grace once its session/cancel is written, whatever the agent does; a turn another
        task is still reading is waited for as long as it runs.
        """
        while True:
            previous = self._turn
            if previous is None:
                break
            if previous.drain is None and self._is_stuck(previous):
                self._abandon(previous, superseded=True)
            await previous.ended.wait()
        self._collect_ready()  # what came since the last turn is not this one's
        self._turn = turn

    async def _cancel_abandoned(self) -> None:
        """Abandon the running turn if nobody reads it any more, and wait until the cancel of an
        abandoned one has been handed to the native core, never for the turn's end.

        The native core writes its commands in the order they were queued, so a request queued
        after this returns reaches the agent after the turn's session/cancel. What this waits on
        is the native side of `send_prompt()` and `cancel_session()`: the client's connection lock
        (held only to look at the connection) and room in its command queue (32 places, full only
        when that many commands wait behind the turn), not the agent's answer."""
        turn = self._turn
        if turn is None:
            return
        if turn.drain is None and self._is_stuck(turn):
            self._abandon(turn, superseded=True)
        cancelling = turn.cancelling
        if cancelling is not None and not cancelling.done():
            try:  # shielded: a caller given up on does not take the cancel with it
                await asyncio.shield(cancelling)
            except asyncio.CancelledError:
                if not cancelling.cancelled():
                    raise  # the caller's own cancellation (a cancel cut short by the loop's end is not)

    def _abandon(self, turn: _Turn, superseded: bool = False) -> None:
        """The reader of `turn` has gone: cancel the turn on the agent and read what remains."""
        turn.reader.close()  # from now on every item goes through the generator (or the drain)
        if turn.ended.is_set() or turn.drain is not None:
            return
        turn.superseded = turn.superseded or superseded
        turn.session.stop_reason = "cancelled"  # at once: the turn is ending (within the cancel grace)
        native = self._native
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:  # no running loop (interpreter exit): nothing can be read any more
            self._end(turn, error=exceptions.CancelledError("cancelled"))
            return
        cancelling = turn.cancelling = loop.create_task(self._cancel(turn, native))
        drain = turn.drain = loop.create_task(self._drain(turn, native, cancelling))
        self._drains.add(drain)
        drain.add_done_callback(self._drains.discard)

    @staticmethod
    async def _cancel(turn: _Turn, native: NativeClient | None) -> BaseException | None:
        """Queue the abandoned turn's session/cancel in the native core, after its prompt. None, or
        why there is no turn to cancel and read (the prompt was never sent, the agent was closed)."""
        if turn.sent is not None:
            try:
                await asyncio.shield(turn.sent)
            except Exception as exc:  # the prompt was never sent: no turn to drain
                return exc
        if native is None:
            return exceptions.ConnectionError("connection error: the agent was closed")
        try:
            await native.cancel_session(turn.session.id)
        except exceptions.PaliskError:
            pass  # the connection is going; reading the stream tells the rest
        return None

    async def _drain(self, turn: _Turn, native: NativeClient | None,
                     cancelling: asyncio.Task[BaseException | None]) -> None:
        """Read what remains of an abandoned turn, once its cancel is queued, up to its `Done`: the
        agent's answer, or the native core's own at the end of the cancel grace."""
        try:
            failed = await asyncio.shield(cancelling)
            if failed is not None or native is None:  # (without a client _cancel answers why)
                self._end(turn, error=failed)
                return
            reader = TurnReader()  # the turn's updates; the rest kept with their sessions
            reader.open(native, turn.session.id, self._keep_out_of_turn, None)
            try:
                while True:
                    update = await reader.recv()
                    if update is None:
                        self._end(turn, error=self._closed_during_turn(native))
                        return
                    if update.kind == _DONE:
                        self._end(turn, stop_reason=update.stop_reason, done=update)
                        return
                    if update.kind == _USAGE:
                        turn.session._note_usage(update.usage_json)  # the rest of the turn's own is dropped
            finally:
                reader.close()
        except exceptions.PaliskError as exc:
            self._end(turn, error=exc)
        except BaseException:
            self._end(turn, error=exceptions.CancelledError("cancelled"))
            raise

    def _keep_out_of_turn(self, update: SessionUpdate) -> None:
        """Keep an update that is not of a running turn (another session's, or one sent between
        turns) with its session's history."""
        session_id = update.session_id
        if session_id is None:
            self.history.append(update)
            return
        session = self._sessions.get(session_id)
        if session is not None:
            session._keep(update)
            return
        kept = self._unclaimed.get(session_id)
        if kept is None:
            if len(self._unclaimed) >= _UNCLAIMED_LIMIT:
                self._unclaimed.pop(next(iter(self._unclaimed)))
            kept = self._unclaimed[session_id] = []
        if len(kept) < _HISTORY_LIMIT:
            kept.append(update)

    def _collect_ready(self) -> None:
        """Take the updates that are there already, while no turn runs, into their sessions' histories."""
        native = self._native
        if native is None or self._turn is not None:
            return
        while (update := native._take_ready()) is not None:
            self._keep_out_of_turn(update)

    @staticmethod
    def _closed_during_turn(native: NativeClient) -> exceptions.ConnectionError:
        """The error of a turn whose connection ended before the turn did: why, when it is known
        (the agent's output was not UTF-8, say)."""
        why = native._channel_error()
        return exceptions.ConnectionError("connection error: the agent closed the connection during the turn"
                                          + (f" ({why})" if why else ""))  # fmt: skip

    def _end(self, turn: _Turn, stop_reason: str | None = None, error: BaseException | None = None,
             done: SessionUpdate | None = None) -> None:
        """Record how `turn` ended and release the update stream."""
        if turn.ended.is_set():
            return
        session = turn.session
        reason = _stop_reason(stop_reason)
        if done is not None and done.usage_json:
            session._note_turn_usage(done.usage_json)
        usage = session.usage if turn.usage is not None or (done is not None and done.usage_json) else None
        cost = usage.cost if usage is not None and usage.currency in (None, "USD") else None
        session.turns += 1
        session.stop_reason = reason if error is None else None
        session.error = error
        session.result = ResultMessage(
            subtype=(reason or "unknown") if error is None else "error",
            duration_ms=max(0, int((time.monotonic() - turn.started) * 1000)),
            is_error=error is not None,
            num_turns=session.turns,
            session_id=session.id,
            total_cost_usd=cost,
            result="".join([u.text or "" for u in turn.texts]) or None,
        )
        turn.ended.set()
        if self._turn is turn:
            self._turn = None
        self._log_dropped()


class _SessionOpener:
    """Opens a session: await it for the `Session`, or use it as an async context manager."""

    def __init__(self, open_session: Callable[[], Awaitable[Session]]) -> None:
        self._open = open_session
        self._session: Session | None = None

    def __await__(self) -> Generator[Any, None, Session]:
        return self._open().__await__()

    async def __aenter__(self) -> Session:
        self._session = await self._open()
        return self._session

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        if self._session is not None:
            await self._session.close()


class Session:
    """One ACP session of an `Agent`: its prompt turns, mode and configuration.

    Get one from `Agent.session()` (or `load_session`, `resume_session`, `fork_session`).

    Attributes:
        id: The session id the agent chose.
        result: How the last turn ended (a `ResultMessage`; its `result` text is there after
            `ask()` or `stream(..., collect_text=True)`), None before the first turn ends.
        stop_reason: The last turn's stop reason in the protocol's words ("end_turn",
            "cancelled", "max_tokens", "max_turn_requests", "refusal"); None while a turn runs
            (or is still ending), and if it failed. A turn left early says "cancelled" once the
            SDK has cancelled it, before the agent has answered.
        error: The error that ended the last turn, if one did.
        usage: The agent's latest usage for the session (a `Usage`), if it sent any: set as
            soon as it is known (a usage update, before the stream yields it; the prompt's result,
            when the turn ends).
        mode: The session's current mode id, as far as this client has seen.
        turns: How many turns have ended in this session.
        history: The updates the agent sent for this session outside its turns, in order: the
            history a `load_session` (or `resume_session`) replays, a banner after `session/new`,
            whatever it sends between two turns. They never reach a turn's stream or answer. They
            are read as the client next reads from the agent (once the session is open, when a
            turn starts, or during another session's turn); `watch()` sees each as it is read.
    """

    def __init__(self, agent: Agent, session_id: str, answer: str | None = None) -> None:
        self.agent = agent
        self.id = session_id
        self.result: ResultMessage | None = None
        self.stop_reason: str | None = None
        self.error: BaseException | None = None
        self.usage: Usage | None = None
        self.turns = 0
        self.closed = False
        self.history: deque[SessionUpdate] = deque(maxlen=_HISTORY_LIMIT)
        self._watchers: list[Callable[[SessionUpdate], None]] = []
        self._tools: list[str] | None = None  # the SDK's tools as offered to this session (None: not offered)
        self._ended = False  # SessionDestroyed was dispatched
        self._answer: dict[str, Any] = _parse_answer(answer)  # the agent's answer that opened it
        modes = self._answer.get("modes") or {}
        self.mode: str | None = modes.get("currentModeId") if isinstance(modes, dict) else None

    def __repr__(self) -> str:
        return f"<Session {self.id!r}>"

    def watch(self, callback: Callable[[SessionUpdate], None]) -> Callable[[], None]:
        """Call `callback` with each update of this session sent outside its turns, as the client
        reads it (see `history`). Returns a function that stops the watching."""
        self._watchers.append(callback)

        def stop() -> None:
            if callback in self._watchers:
                self._watchers.remove(callback)

        return stop

    def _keep(self, update: SessionUpdate) -> None:
        self.history.append(update)
        if update.kind == _USAGE:
            self._note_usage(update.usage_json)
        elif update.kind == _MODE and update.mode_id:
            self.mode = update.mode_id
        for callback in list(self._watchers):
            try:
                callback(update)
            except Exception as exc:  # noqa: BLE001 - a watcher never breaks the stream it watches
                log.error("a session watcher failed: %s: %s", type(exc).__name__, exc)

    def _note_usage(self, usage_json: str | None) -> None:
        if not usage_json:
            return
        try:
            usage = Usage.from_json(usage_json)
        except (ValueError, TypeError, AttributeError):
            return
        previous = self.usage
        if previous is not None:  # the last turn's counts stay until the next result
            usage = replace(usage, total_tokens=previous.total_tokens, input_tokens=previous.input_tokens,
                            output_tokens=previous.output_tokens, thought_tokens=previous.thought_tokens,
                            cached_read_tokens=previous.cached_read_tokens,
                            cached_write_tokens=previous.cached_write_tokens)  # fmt: skip
        self.usage = usage

    def _note_turn_usage(self, usage_json: str) -> None:
        try:
            self.usage = (self.usage or Usage(0, 0)).with_turn(usage_json)
        except (ValueError, TypeError, AttributeError):
            pass

    @property
    def modes(self) -> list[Mode]:
        """The modes the agent offers in this session (empty when it told none)."""
        modes = self._answer.get("modes") or {}
        available = modes.get("availableModes", []) if isinstance(modes, dict) else []
        return [Mode(str(m["id"]), str(m.get("name", m["id"])), m.get("description"))
                for m in available if isinstance(m, dict) and "id" in m]  # fmt: skip

    @property
    def config_options(self) -> list[dict[str, Any]]:
        """The session's configuration options in the protocol's JSON form (empty when none)."""
        options = self._answer.get("configOptions") or []
        return [o for o in options if isinstance(o, dict)] if isinstance(options, list) else []

    def stream(self, prompt: Prompt, *, collect_text: bool = False) -> AsyncIterator[SessionUpdate]:
        """Send `prompt` and iterate over the turn's updates as they arrive.

        The iteration ends at the turn's end; `result` and `stop_reason` then say how it ended.
        With `collect_text=True` the turn's text is also kept for `result.result` (as `ask()`
        does); by default it is not, which keeps the loop as cheap as reading the native stream.
        Breaking out of the loop early cancels the turn on the agent (`session/cancel`) and reads
        what remains in the background, so the next turn starts clean. A turn that fails raises
        the error (a `ProtocolError` with the agent's message, or a `ConnectionError` when the
        agent goes away). Turns of one agent run one at a time: a second `stream()` waits until
        the running turn has ended. A stream left suspended between two items (kept, but no
        longer read) is cancelled by the next operation of its agent in the same task, or once the
        task that read it has finished; resuming it afterwards raises `CancelledError` (the SDK's).
        """
        turn = _Turn(self)
        gen = self._updates(turn, prompt, collect_text)
        turn.gen = weakref.ref(gen)
        return TurnStream(gen, turn.reader)

    async def ask(self, prompt: Prompt) -> str:
        """Run one turn and return the agent's answer text (its message chunks, joined)."""
        async for _ in self.stream(prompt, collect_text=True):
            pass
        result = self.result
        return (result.result or "") if result is not None else ""

    async def set_mode(self, mode_id: str) -> None:
        """Switch the session to another mode (`session/set_mode`)."""
        native = await self._ready()
        await native.set_session_mode(self.id, mode_id)
        self.mode = mode_id

    async def set_config_option(self, config_id: str, value: str) -> list[dict[str, Any]]:
        """Set a configuration option; returns the session's options as the agent now has them."""
        native = await self._ready()
        answer = _parse_answer(await native.set_config_option(self.id, config_id, value))
        if "configOptions" in answer:
            self._answer["configOptions"] = answer["configOptions"]
        return self.config_options

    async def cancel(self) -> None:
        """Ask the agent to cancel the running turn (`session/cancel`); the stream then ends."""
        await self.agent._require_native().cancel_session(self.id)

    async def close(self) -> None:
        """Stop using the session: cancel a turn left unread (its end is read in the background),
        end the terminals it left running, and tell the agent (`session/close`) when it offers
        that; otherwise the agent keeps it."""
        if self.closed:
            return
        self.closed = True
        agent = self.agent
        if agent.connected:
            await agent._cancel_abandoned()
            if agent._services is not None:
                await agent._services.release_session(self.id)
            if agent.connected and agent.agent_capabilities.session.close:
                # Written by the native core once the turn it runs has ended: for an abandoned
                # one, within the cancel grace (a second or two), well inside _CLOSE_WAIT.
                try:
                    await asyncio.wait_for(agent._require_native().request(
                        "session/close", json.dumps({"sessionId": self.id})), _CLOSE_WAIT)  # fmt: skip
                except (exceptions.PaliskError, asyncio.TimeoutError) as exc:
                    log.warning("the agent did not close session %s: %s", self.id, exc or "no answer")
            await self._announce_end()

    async def _announce_end(self) -> None:
        if not self._ended:
            self._ended = True
            await self.agent._dispatch("SessionDestroyed", {"session_id": self.id})

    async def __aenter__(self) -> Session:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    async def _ready(self) -> NativeClient:
        if self.closed:
            raise exceptions.SessionError(f"session error: session {self.id} is closed")
        return await self.agent._ready()

    async def _updates(self, turn: _Turn, prompt: Prompt, collect_text: bool) -> AsyncGenerator[SessionUpdate, None]:
        agent = self.agent
        native = agent._require_native()
        if self.closed:
            raise exceptions.SessionError(f"session error: session {self.id} is closed")
        hooks = agent.hooks
        if hooks.has("PromptSubmit"):
            prompt = await agent._submit_hook(self, prompt)
        text, content_json = _prompt_args(prompt)
        respond = hooks.has("ResponseReceived")
        watch = agent._tool_watch(self) if hooks.has("PostToolUse") else None
        await agent._claim(turn)
        self.stop_reason = None  # this turn's, once it has ended
        turn.task = asyncio.current_task()
        turn.started = time.monotonic()
        sent = turn.sent = asyncio.ensure_future(native.send_prompt(text, self.id, content_json))
        ended = False
        try:
            try:
                # Shielded: if we are cancelled here the prompt may still have been queued, and
                # whoever finishes the turn must know whether it was.
                await asyncio.shield(sent)
            except exceptions.PaliskError as exc:
                ended = True
                agent._end(turn, error=exc)
                raise
            # The native reader owns the turn: it gives this loop only the turn's own updates,
            # keeps every other one (another session's, one sent between turns) with its
            # session's history on the way (`away`), and collects the text chunks when asked. While
            # this generator waits at its `yield` below, the stream (TurnStream) has it hand out
            # ready text and thought chunks itself; everything else comes here.
            reader = turn.reader
            reader.open(native, self.id, agent._keep_out_of_turn, turn.texts if collect_text or respond else None)
            recv = reader.recv
            while True:
                update = await recv()
                if update is None:
                    raise agent._closed_during_turn(native)
                kind = update.kind
                if watch is not None and (kind == _TOOL_UPDATE or kind == _TOOL_START):
                    await watch(update)
                if kind == _DONE:
                    ended = True
                    agent._end(turn, stop_reason=update.stop_reason, done=update)
                    if respond:
                        await agent._response_hook(self, turn)
                    return
                elif kind == _USAGE:
                    turn.usage = update.usage_json
                    self._note_usage(update.usage_json)  # known before the update is seen
                elif kind == _MODE:
                    self.mode = update.mode_id
                turn.at_yield = True
                yield update
                turn.at_yield = False
                if turn.superseded:
                    ended = True
                    raise exceptions.CancelledError(
                        "cancelled: another operation of the agent finished this turn while its stream was left")
        except exceptions.PaliskError as exc:
            if not ended:
                ended = True
                agent._end(turn, error=exc)
            raise
        finally:
            turn.at_yield = False
            turn.left = True
            turn.reader.close()
            if not ended:
                agent._abandon(turn)


def _denial(context: Mapping[str, Any]) -> Decision | None:
    """The denial a PreToolUse context asks for, if it does."""
    if context.get("decision") != "deny":
        return None
    reason = context.get("reason")
    return deny(reason if isinstance(reason, str) and reason else "denied by a hook")


def _auth_required(exc: BaseException) -> bool:
    """Whether an agent's error says it wants authentication (the protocol's -32000 "Authentication
    required")."""
    return "authentication required" in str(exc).lower()


_MCP_STDIO = ("name", "command", "args", "env")
_MCP_REMOTE = ("type", "name", "url", "headers")


def _checked_mcp_servers(servers: Sequence[Mapping[str, Any]]) -> list[dict[str, Any]]:
    """The MCP server entries as the protocol has them; ValueError naming a malformed one."""
    out = []
    for i, entry in enumerate(servers):
        if not isinstance(entry, Mapping):
            raise ValueError(f"mcp_servers[{i}] must be a mapping, not {type(entry).__name__}")
        name = entry.get("name")
        label = f"mcp_servers[{i}] ({name!r})" if isinstance(name, str) else f"mcp_servers[{i}]"

        def bad(why: str, label: str = label) -> ValueError:
            return ValueError(f"{label}: {why}")

        if not isinstance(name, str) or not name:
            raise bad("'name' must be a non-empty string")
        kind = entry.get("type", "stdio")
        if kind == "stdio":
            if not isinstance(entry.get("command"), str) or not entry["command"]:
                raise bad("a stdio server needs 'command' (a string)")
            args = entry.get("args", [])
            if not isinstance(args, (list, tuple)) or not all(isinstance(a, str) for a in args):
                raise bad("'args' must be a list of strings")
            pairs = entry.get("env", [])
        elif kind in ("http", "sse"):
            if not isinstance(entry.get("url"), str) or not entry["url"]:
                raise bad(f"an {kind} server needs 'url' (a string)")
            pairs = entry.get("headers", [])
        else:
            raise bad(f"unknown server type {kind!r} (expected 'stdio', 'http' or 'sse')")
        member = "env" if kind == "stdio" else "headers"
        if not isinstance(pairs, (list, tuple)) or not all(
                isinstance(p, Mapping) and isinstance(p.get("name"), str) and isinstance(p.get("value"), str)
                for p in pairs):  # fmt: skip
            raise bad(f"'{member}' must be a list of {{'name': str, 'value': str}}")
        out.append(dict(entry))
    return out


def _parse_json(text: str | None) -> Any:
    if not text:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return text


def _parse_answer(text: str | None) -> dict[str, Any]:
    if not text:
        return {}
    try:
        value = json.loads(text)
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}
