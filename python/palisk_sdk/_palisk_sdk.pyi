"""Type stubs of the native extension module `palisk_sdk._palisk_sdk`.

Each area keeps its classes between its own markers.
"""

from collections.abc import AsyncGenerator, AsyncIterator, Awaitable, Callable, Sequence
from typing import Any, ClassVar, Literal, SupportsFloat, SupportsIndex, final

__version__: str

# --- types: begin
@final
class MessageRole:
    User: ClassVar[MessageRole]
    Assistant: ClassVar[MessageRole]
    System: ClassVar[MessageRole]
    Tool: ClassVar[MessageRole]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ContentType:
    Text: ClassVar[ContentType]
    ToolUse: ClassVar[ContentType]
    ToolResult: ClassVar[ContentType]
    Image: ClassVar[ContentType]
    Error: ClassVar[ContentType]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class UpdateKind:
    TextDelta: ClassVar[UpdateKind]
    ThoughtDelta: ClassVar[UpdateKind]
    ToolUseStart: ClassVar[UpdateKind]
    ToolUseEnd: ClassVar[UpdateKind]
    ToolUseUpdate: ClassVar[UpdateKind]
    ModeChange: ClassVar[UpdateKind]
    Plan: ClassVar[UpdateKind]
    ConfigUpdate: ClassVar[UpdateKind]
    CommandsUpdate: ClassVar[UpdateKind]
    Usage: ClassVar[UpdateKind]
    SessionInfo: ClassVar[UpdateKind]
    Done: ClassVar[UpdateKind]
    Error: ClassVar[UpdateKind]
    RateLimit: ClassVar[UpdateKind]
    Other: ClassVar[UpdateKind]
    UserMessage: ClassVar[UpdateKind]
    CompactionChunk: ClassVar[UpdateKind]
    Compaction: ClassVar[UpdateKind]
    Notice: ClassVar[UpdateKind]
    PlanRemoved: ClassVar[UpdateKind]
    Cursor: ClassVar[UpdateKind]
    PlanUpdate: ClassVar[UpdateKind]
    PromptSuggestions: ClassVar[UpdateKind]
    Subagent: ClassVar[UpdateKind]
    SessionMessage: ClassVar[UpdateKind]
    SessionMessageChunk: ClassVar[UpdateKind]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Capabilities:
    def __new__(
        cls,
        sessions: bool = False,
        tools: bool = False,
        proxy: bool = False,
        modes: list[str] = ...,
        models: list[str] = ...,
    ) -> Capabilities: ...
    @property
    def sessions(self) -> bool: ...
    @property
    def tools(self) -> bool: ...
    @property
    def proxy(self) -> bool: ...
    @property
    def modes(self) -> list[str]: ...
    @property
    def models(self) -> list[str]: ...
    @property
    def agent_json(self) -> str: ...
    @property
    def auth_methods_json(self) -> str: ...

@final
class ContentBlock:
    def __new__(
        cls,
        content_type: ContentType,
        text: str | None = None,
        tool_name: str | None = None,
        tool_input: str | None = None,
        tool_use_id: str | None = None,
    ) -> ContentBlock: ...
    @property
    def content_type(self) -> ContentType: ...
    @property
    def text(self) -> str | None: ...
    @property
    def tool_name(self) -> str | None: ...
    @property
    def tool_input(self) -> str | None: ...
    @property
    def tool_use_id(self) -> str | None: ...

@final
class Message:
    def __new__(
        cls,
        role: MessageRole,
        content: Sequence[ContentBlock],
        session_id: str | None = None,
        stop_reason: str | None = None,
    ) -> Message: ...
    @property
    def role(self) -> MessageRole: ...
    @property
    def content(self) -> list[ContentBlock]: ...
    @property
    def session_id(self) -> str | None: ...
    @property
    def stop_reason(self) -> str | None: ...
    def text(self) -> str: ...

@final
class SessionUpdate:
    def __new__(
        cls,
        kind: UpdateKind,
        text: str | None = None,
        tool_name: str | None = None,
        tool_input: str | None = None,
        tool_use_id: str | None = None,
        error: str | None = None,
        stop_reason: str | None = None,
        tool_kind: str | None = None,
        tool_status: str | None = None,
        tool_content: str | None = None,
        tool_locations: str | None = None,
        mode_id: str | None = None,
        plan_json: str | None = None,
        config_json: str | None = None,
        commands_json: str | None = None,
        usage_json: str | None = None,
        session_info_json: str | None = None,
        rate_limit_json: str | None = None,
        content_json: str | None = None,
        tool_output: str | None = None,
        update_type: str | None = None,
        update_json: str | None = None,
        compaction_id: str | None = None,
        compaction_status: str | None = None,
        summary_json: str | None = None,
        notice_severity: str | None = None,
        notice_title: str | None = None,
        notice_description: str | None = None,
        plan_id: str | None = None,
        cursor_id: str | None = None,
        cursor_anchor_json: str | None = None,
        capabilities_json: str | None = None,
        plan_markdown: str | None = None,
        plan_path: str | None = None,
        suggestions_json: str | None = None,
        subagent_session_id: str | None = None,
        subagent_title: str | None = None,
        subagent_description: str | None = None,
        subagent_state_json: str | None = None,
        subagent_cwd: str | None = None,
        subagent_directories_json: str | None = None,
        message_id: str | None = None,
        sender_session_id: str | None = None,
        recipient_session_id: str | None = None,
        sender_message_id: str | None = None,
        recipient_message_id: str | None = None,
        message_content_json: str | None = None,
        cleared_json: str | None = None,
    ) -> SessionUpdate: ...
    @property
    def kind(self) -> UpdateKind:
        """What the update is (an UpdateKind); it decides which other fields are set."""
    @property
    def text(self) -> str | None:
        """Streamed text of a TextDelta, ThoughtDelta, UserMessage, CompactionChunk or SessionMessageChunk."""
    @property
    def tool_name(self) -> str | None:
        """Tool call title as the agent gave it, such as "Run ls -la" (ToolUseStart)."""
    @property
    def tool_input(self) -> str | None:
        """Tool input as JSON text, empty when the agent sent none (ToolUseStart)."""
    @property
    def tool_use_id(self) -> str | None:
        """Tool call ID within its session (ToolUseStart, ToolUseUpdate, ToolUseEnd)."""
    @property
    def error(self) -> str | None:
        """Error message of an Error update, or of a failed compaction (Compaction)."""
    @property
    def stop_reason(self) -> str | None:
        """Why the prompt turn ended (end_turn, max_tokens, cancelled, etc.)."""
    @property
    def tool_kind(self) -> str | None:
        """Tool kind (read, edit, execute, etc.)."""
    @property
    def tool_status(self) -> str | None:
        """Tool status (pending, in_progress, completed, failed)."""
    @property
    def tool_content(self) -> str | None:
        """Tool output content as JSON string."""
    @property
    def tool_locations(self) -> str | None:
        """Tool file locations as JSON string."""
    @property
    def mode_id(self) -> str | None:
        """Current mode ID."""
    @property
    def plan_json(self) -> str | None:
        """Plan entries as JSON string (Plan, PlanUpdate)."""
    @property
    def config_json(self) -> str | None:
        """Config options as JSON string."""
    @property
    def commands_json(self) -> str | None:
        """Available commands as JSON string."""
    @property
    def usage_json(self) -> str | None:
        """Token usage data as JSON string."""
    @property
    def session_info_json(self) -> str | None:
        """Session info as JSON string."""
    @property
    def rate_limit_json(self) -> str | None:
        """Rate limit event data as JSON string."""
    @property
    def content(self) -> Any:
        """The content of a TextDelta, ThoughtDelta, UserMessage, CompactionChunk or SessionMessageChunk as a typed value (a TextContent, ImageContent, AudioContent, ResourceContent or ResourceLink of palisk_sdk.content); None for other updates."""
    @property
    def content_json(self) -> str | None:
        """The content block of a TextDelta, ThoughtDelta, UserMessage, CompactionChunk or SessionMessageChunk as JSON, when it is not plain text (an image, audio, a resource, a resource link, or text with annotations); None for plain text."""
    @property
    def tool_output(self) -> str | None:
        """Tool output (rawOutput) as JSON text (ToolUseUpdate)."""
    @property
    def update_type(self) -> str | None:
        """The update's kind on the wire (`sessionUpdate`) for an Other update."""
    @property
    def update_json(self) -> str | None:
        """The whole update object as JSON text for an Other update."""
    @property
    def compaction_id(self) -> str | None:
        """The compaction's id (CompactionChunk, Compaction)."""
    @property
    def compaction_status(self) -> str | None:
        """The compaction's status as the agent sent it (in_progress, completed, failed, cancelled, or a newer one) (Compaction)."""
    @property
    def summary_json(self) -> str | None:
        """The compaction's summary, an array of content blocks, as JSON text (Compaction)."""
    @property
    def notice_severity(self) -> str | None:
        """The notice's severity as the agent sent it (info, warning, error, or a newer one) (Notice)."""
    @property
    def notice_title(self) -> str | None:
        """The notice's title (Notice)."""
    @property
    def notice_description(self) -> str | None:
        """The notice's description, when it has one (Notice)."""
    @property
    def plan_id(self) -> str | None:
        """The plan's id: of the plan replaced (PlanUpdate) or removed (PlanRemoved)."""
    @property
    def cursor_id(self) -> str | None:
        """The cursor's id (Cursor)."""
    @property
    def cursor_anchor_json(self) -> str | None:
        """Where the cursor is, as JSON text: beside a message, a tool call or a compaction (its `type` and id) and on which side (`position`); an anchor of a newer type as it came (Cursor)."""
    @property
    def capabilities_json(self) -> str | None:
        """As JSON text, the calls that accept the cursor (Cursor) or the changes the client may make to the subagent's session (Subagent)."""
    @property
    def plan_markdown(self) -> str | None:
        """The whole plan as Markdown, for a plan in Markdown (PlanUpdate)."""
    @property
    def plan_path(self) -> str | None:
        """The file that holds the plan in Markdown, when it has one (PlanUpdate)."""
    @property
    def suggestions_json(self) -> str | None:
        """The suggested prompts, most likely first, as JSON text: each with its `prompt`, an array of content blocks; an empty array withdraws those offered (PromptSuggestions)."""
    @property
    def subagent_session_id(self) -> str | None:
        """The subagent's own session (Subagent)."""
    @property
    def subagent_title(self) -> str | None:
        """The subagent's title (Subagent)."""
    @property
    def subagent_description(self) -> str | None:
        """The subagent's description: its role or purpose (Subagent)."""
    @property
    def subagent_state_json(self) -> str | None:
        """The subagent's state as JSON text: its `state` (running, idle, requires_action, unknown, or a newer one) and what goes with it (Subagent)."""
    @property
    def subagent_cwd(self) -> str | None:
        """The subagent's working directory (Subagent)."""
    @property
    def subagent_directories_json(self) -> str | None:
        """The subagent's additional workspace directories, a JSON array (Subagent)."""
    @property
    def message_id(self) -> str | None:
        """The message's id within its session's transcript (SessionMessage, SessionMessageChunk)."""
    @property
    def sender_session_id(self) -> str | None:
        """The session that sent the message (SessionMessage)."""
    @property
    def recipient_session_id(self) -> str | None:
        """The session the message is for (SessionMessage)."""
    @property
    def sender_message_id(self) -> str | None:
        """The same message's id in the sender's transcript (SessionMessage)."""
    @property
    def recipient_message_id(self) -> str | None:
        """The same message's id in the recipient's transcript (SessionMessage)."""
    @property
    def message_content_json(self) -> str | None:
        """The message's content, an array of content blocks, as JSON text (SessionMessage)."""
    @property
    def cleared_json(self) -> str | None:
        """The fields whose values the update clears (sent as null), a JSON array of their names such as ["subagent_title"] (Cursor, Subagent, SessionMessage); None when it clears none. A field neither set nor named stays as it was."""
    @property
    def session_id(self) -> str | None:
        """The session the update belongs to (None for an extension notification)."""
    @property
    def in_turn(self) -> bool:
        """Whether the update arrived while a prompt turn ran (False for what an agent sends between turns, such as the history a load replays)."""

@final
class ClientConfig:
    def __new__(
        cls,
        command: list[str],
        cwd: str | None = None,
        env: dict[str, str] = ...,
        timeout_secs: int = 30,
    ) -> ClientConfig: ...
    @property
    def command(self) -> list[str]: ...
    @command.setter
    def command(self, value: list[str]) -> None: ...
    @property
    def cwd(self) -> str | None: ...
    @cwd.setter
    def cwd(self, value: str | None) -> None: ...
    @property
    def env(self) -> dict[str, str]: ...
    @env.setter
    def env(self, value: dict[str, str]) -> None: ...
    @property
    def timeout_secs(self) -> int: ...
    @timeout_secs.setter
    def timeout_secs(self, value: int) -> None: ...

@final
class ToolDefinition:
    def __new__(cls, name: str, description: str, input_schema: str) -> ToolDefinition: ...
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def input_schema(self) -> str: ...

@final
class PermissionRequest:
    def __new__(
        cls,
        tool_name: str,
        tool_input: str,
        tool_use_id: str | None = None,
        session_id: str | None = None,
    ) -> PermissionRequest: ...
    @property
    def tool_name(self) -> str: ...
    @property
    def tool_input(self) -> str: ...
    @property
    def tool_use_id(self) -> str | None: ...
    @property
    def session_id(self) -> str | None: ...

@final
class PermissionResponse:
    def __new__(cls, decision: str, reason: str | None = None) -> PermissionResponse: ...
    @property
    def decision(self) -> str: ...
    @property
    def reason(self) -> str | None: ...

@final
class ResultMessage:
    def __new__(
        cls,
        subtype: str,
        duration_ms: SupportsIndex,
        is_error: bool,
        num_turns: SupportsIndex,
        session_id: str,
        total_cost_usd: SupportsFloat | SupportsIndex | None = None,
        result: str | None = None,
    ) -> ResultMessage: ...
    @property
    def subtype(self) -> str: ...
    @property
    def duration_ms(self) -> int: ...
    @property
    def is_error(self) -> bool: ...
    @property
    def num_turns(self) -> int: ...
    @property
    def session_id(self) -> str: ...
    @property
    def total_cost_usd(self) -> float | None: ...
    @property
    def result(self) -> str | None: ...

@final
class StreamEvent:
    def __new__(cls, uuid: str, session_id: str, event: str) -> StreamEvent: ...
    @property
    def uuid(self) -> str: ...
    @property
    def session_id(self) -> str: ...
    @property
    def event(self) -> str: ...
# --- types: end

# --- control: begin
@final
class ControlMessage:
    def __new__(cls, request_id: str, subtype: str, data: str) -> ControlMessage: ...
    @property
    def request_id(self) -> str: ...
    @property
    def subtype(self) -> str: ...
    @property
    def data(self) -> str: ...

@final
class ControlResponse:
    def __new__(cls, request_id: str, subtype: str, data: str) -> ControlResponse: ...
    @property
    def request_id(self) -> str: ...
    @property
    def subtype(self) -> str: ...
    @property
    def data(self) -> str: ...

@final
class NativeControlProtocol:
    def __new__(cls) -> NativeControlProtocol: ...
    def start(self, stdin_fd: int, stdout_fd: int) -> Awaitable[None]: ...
    def send_control_request(self, subtype: str, data: str) -> Awaitable[str]: ...
    def send_control_response(self, request_id: str, subtype: str, data: str) -> Awaitable[None]: ...
    def recv_message(self) -> Awaitable[str | None]: ...
    def recv_values(self) -> Awaitable[list[Any]]: ...
    def messages(self) -> AsyncIterator[Any]: ...
    def set_permission_callback(self, callback: Any) -> None: ...
    def set_hook_callback(self, callback: Any) -> None: ...
    def set_mcp_callback(self, callback: Any) -> None: ...
    def is_running(self) -> Awaitable[bool]: ...
    def stop(self) -> Awaitable[None]: ...
# --- control: end

# --- client: begin
@final
class NativeClient:
    def __new__(cls, config: ClientConfig) -> NativeClient: ...
    def connect(self) -> Awaitable[Capabilities]: ...
    def disconnect(self) -> Awaitable[None]: ...
    def capabilities(self) -> Awaitable[Capabilities | None]: ...
    def agent_info(self) -> Awaitable[str | None]: ...
    def new_session(
        self, cwd: str | None = None, meta_json: str | None = None, mcp_servers_json: str | None = None
    ) -> Awaitable[str]: ...
    def load_session(self, session_id: str, cwd: str | None, mcp_servers_json: str | None = None) -> Awaitable[str]: ...
    def fork_session(self, session_id: str, cwd: str | None, mcp_servers_json: str | None = None) -> Awaitable[str]: ...
    def list_sessions(self, cwd: str | None) -> Awaitable[str]: ...
    def resume_session(self, session_id: str, cwd: str | None, mcp_servers_json: str | None = None) -> Awaitable[str]: ...
    def set_session_mode(self, session_id: str, mode_id: str) -> Awaitable[None]: ...
    def set_config_option(self, session_id: str, config_id: str, value: str) -> Awaitable[str]: ...
    def cancel_session(self, session_id: str) -> Awaitable[None]: ...
    def prompt(
        self, text: str, session_id: str | None = None, content_json: str | None = None
    ) -> Awaitable[list[Message]]: ...
    def send_prompt(
        self, text: str, session_id: str | None = None, content_json: str | None = None
    ) -> Awaitable[None]: ...
    def recv_update(self) -> Awaitable[SessionUpdate | None]: ...
    # The next update if it is there already and is not a turn's end; None otherwise.
    def _take_ready(self) -> SessionUpdate | None: ...
    # Why the current connection ended, if it ended with an error; None otherwise.
    def _channel_error(self) -> str | None: ...
    # (count, why the latest was): the current connection's lines that could not be read.
    def _dropped_lines(self) -> tuple[int, str]: ...
    # Hand the agent's stderr lines that wait for the loop to set_stderr()'s callback now.
    def _flush_stderr(self) -> None: ...
    # The current connection's updates dropped because their turn had ended.
    def _late_updates(self) -> int: ...
    # The trace being recorded writes `secret` as "[redacted]" from now on.
    def _redact_trace(self, secret: str, /) -> None: ...
    def set_trace(self, path: str | None, overwrite: bool = True) -> None: ...
    def set_permission_callback(self, callback: Callable[[str, str, dict[str, str]], Awaitable[Any]] | None) -> None: ...
    # How a denied permission is answered: "cancel" (the default; agents end the turn) or
    # "reject" (the agent's reject_once, else reject_always option; cancelled when neither).
    def set_permission_denial(self, style: Literal["cancel", "reject"]) -> None: ...
    # The client's services to the agent: the clientCapabilities to advertise at the next connect()
    # and callback(method, params_json, key) -> awaitable of the answer's JSON ({"result": ...} or
    # {"error": {...}}); key is None for a notification.
    def set_services(self, capabilities_json: str | None, callback: Callable[[str, str, str | None], Awaitable[str]] | None) -> None: ...
    # Take the agent's stderr: callback(lines, dropped_bytes) on the loop; None gives it back to stderr.
    def set_stderr(self, callback: Callable[[list[str], int], object] | None) -> None: ...
    # Any request to the agent; its result as compact JSON.
    def request(self, method: str, params_json: str | None = None) -> Awaitable[str]: ...
    # The agent's last answer to session/new, load, resume or fork naming this session on the
    # current connection, as compact JSON with sorted members; None when there is none.
    def session_info(self, session_id: str) -> Awaitable[str | None]: ...

# The reader of one session's running turn: recv() gives the turn's updates and its end; every
# other update (another session's, or one sent between turns) goes to `away` on the way; text
# chunks go onto `texts`. While open, a _TurnStream may hand out its ready text and thought chunks
# without its generator. Internal to Session.stream().
@final
class _TurnReader:
    def __new__(cls) -> _TurnReader: ...
    def open(
        self, client: NativeClient, session_id: str, away: Callable[[SessionUpdate], object],
        texts: list[SessionUpdate] | None,
    ) -> None: ...  # fmt: skip
    def recv(self) -> Awaitable[SessionUpdate | None]: ...
    def close(self) -> None: ...

# The updates of a turn: what `gen` yields, and the chunks `reader` hands out while `gen` waits
# between two of its own (Session.stream() returns one).
@final
class _TurnStream:
    def __new__(cls, gen: AsyncGenerator[SessionUpdate, None], reader: _TurnReader) -> _TurnStream: ...
    def __aiter__(self) -> _TurnStream: ...
    def __anext__(self) -> Awaitable[SessionUpdate]: ...
    def asend(self, value: None, /) -> Awaitable[SessionUpdate]: ...
    def athrow(self, typ: Any, val: Any = None, tb: Any = None, /) -> Awaitable[SessionUpdate]: ...
    def aclose(self) -> Awaitable[None]: ...
# --- client: end

# --- tools: begin
@final
class NativeToolRegistry:
    def __new__(cls) -> NativeToolRegistry: ...
    def register(self, definition: ToolDefinition, callback: Callable[..., Awaitable[Any]]) -> Awaitable[None]: ...
    def unregister(self, name: str) -> Awaitable[None]: ...
    def list_tools(self) -> Awaitable[list[str]]: ...
    def invoke(self, name: str, input_json: str) -> Awaitable[str]: ...
# --- tools: end

# --- hooks: begin
@final
class HookType:
    PreToolUse: ClassVar[HookType]
    PostToolUse: ClassVar[HookType]
    PromptSubmit: ClassVar[HookType]
    ResponseReceived: ClassVar[HookType]
    SessionCreated: ClassVar[HookType]
    SessionDestroyed: ClassVar[HookType]
    Connected: ClassVar[HookType]
    Disconnected: ClassVar[HookType]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class NativeHookDispatcher:
    def __new__(cls) -> NativeHookDispatcher: ...
    def register(self, hook_type: HookType, callback: Callable[[Any], Any], priority: int = 0) -> Awaitable[None]: ...
    def dispatch(self, hook_type: HookType, context_json: str) -> Awaitable[str]: ...
    def clear(self, hook_type: HookType) -> Awaitable[None]: ...
# --- hooks: end

# --- proxy: begin
import builtins as _builtins

@final
class ProxyConfig:
    def __new__(cls, name: str, command: Sequence[str]) -> ProxyConfig: ...
    @property
    def name(self) -> str: ...
    @property
    def command(self) -> _builtins.list[str]: ...

@final
class NativeProxyChain:
    def __new__(cls) -> NativeProxyChain: ...
    def add(self, proxy: ProxyConfig) -> Awaitable[None]: ...
    def insert(self, index: int, proxy: ProxyConfig) -> Awaitable[None]: ...
    def list(self) -> Awaitable[_builtins.list[ProxyConfig]]: ...
    def clear(self) -> Awaitable[None]: ...
    def build(self) -> Awaitable[None]: ...
# --- proxy: end
