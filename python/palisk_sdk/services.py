"""The client's services to an agent: files, terminals and questions to the user.

An agent may ask its client to read and write text files (`fs/*`), to run commands in terminals
(`terminal/*`) and to ask the user something (`elicitation/create`). `ClientServices` answers those
requests: it checks each request's params, hands the call to the workspace, the terminals or the
elicitation callback it was given, and returns the protocol's result object. Failures travel back
to the agent as `RequestRefused`, the JSON-RPC error it receives.

    services = ClientServices(workspace=LocalWorkspace(repo), terminals=LocalTerminals())
    capabilities = services.client_capabilities()   # what `initialize` advertises
    result = await services.serve("fs/read_text_file", {"sessionId": "s1", "path": f"{repo}/README.md"})
"""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
from collections import deque
from collections.abc import Awaitable, Callable, Collection, Mapping
from typing import TYPE_CHECKING, Any, Protocol, Union

if TYPE_CHECKING:
    from .workspace import Workspace

__all__ = [
    "RequestRefused",
    "ClientServices",
    "ServiceBridge",
    "Terminals",
    "ElicitationCallback",
    "ElicitationCompleteCallback",
    "METHOD_NOT_FOUND",
    "INVALID_PARAMS",
    "INTERNAL_ERROR",
    "RESOURCE_NOT_FOUND",
]

log = logging.getLogger("palisk_sdk")

METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603
RESOURCE_NOT_FOUND = -32002  # ACP's "Resource not found": a missing file, an unknown terminal
REQUEST_CANCELLED = -32800

_UINT32_MAX = (1 << 32) - 1
_UINT64_MAX = (1 << 64) - 1


class RequestRefused(Exception):
    """A request the client answers with a JSON-RPC error: `code`, `message` and optional `data`.

    The codes used: -32602 (invalid params, a refused path), -32002 (resource not found: a missing
    file, an unknown terminal), -32601 (method not found or not advertised), -32603 (internal error).
    """

    def __init__(self, message: str, code: int = INVALID_PARAMS, data: Any = None) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.data = data

    def to_error(self) -> dict[str, Any]:
        """The JSON-RPC error object: `{"code", "message"}` and `"data"` when there is some."""
        error: dict[str, Any] = {"code": self.code, "message": self.message}
        if self.data is not None:
            error["data"] = self.data
        return error

    def __repr__(self) -> str:
        return f"RequestRefused({self.message!r}, code={self.code})"


class Terminals(Protocol):
    """What `ClientServices` needs of its terminals (`LocalTerminals` is the built-in one).

    Each method takes the members of the protocol's request; an unknown terminal id, or one that
    belongs to another session, raises `RequestRefused`.
    """

    async def create(
        self,
        session_id: str,
        command: str,
        args: Collection[str] = (),
        env: Collection[tuple[str, str]] = (),
        cwd: str | None = None,
        output_byte_limit: int | None = None,
    ) -> str:
        """Starts `command` and returns the new terminal's id."""
        ...

    async def output(self, session_id: str, terminal_id: str) -> dict[str, Any]:
        """`{"output", "truncated"}` and `"exitStatus"` once the command has exited."""
        ...

    async def wait_for_exit(self, session_id: str, terminal_id: str) -> dict[str, Any]:
        """Waits for the command to exit: `{"exitCode", "signal"}`."""
        ...

    async def kill(self, session_id: str, terminal_id: str) -> None:
        """Ends the command; the terminal stays valid."""
        ...

    async def release(self, session_id: str, terminal_id: str) -> None:
        """Ends the command if it still runs and forgets the terminal."""
        ...

    async def release_session(self, session_id: str) -> None:
        """Releases every terminal of the session."""
        ...

    async def aclose(self) -> None:
        """Releases every terminal."""
        ...


ElicitationAnswer = Union[Mapping[str, Any], Awaitable[Mapping[str, Any]]]
ElicitationCallback = Callable[[dict[str, Any]], ElicitationAnswer]
"""Called with the `elicitation/create` params; answers (directly or as an awaitable) with
`{"action": "accept", "content": {...}}`, `{"action": "decline"}` or `{"action": "cancel"}`."""
ElicitationCompleteCallback = Callable[[dict[str, Any]], object]
"""Called with the `elicitation/complete` params (the finished URL elicitation's `elicitationId`)."""


def _member(params: Mapping[str, Any], name: str, kind: type | tuple[type, ...], *, required: bool = True) -> Any:
    """The member `name` of `params`, checked to be of `kind` (None allowed when not required)."""
    if name not in params or params[name] is None:
        if required:
            raise RequestRefused(f"missing member: {name}")
        return None
    value = params[name]
    # bool is an int to Python, never to JSON.
    if not isinstance(value, kind) or (isinstance(value, bool) and bool not in _kinds(kind)):
        expected = " or ".join(k.__name__ for k in _kinds(kind))
        raise RequestRefused(f"member {name} must be {_json_name(expected)}, not {_json_type(value)}")
    return value


def _kinds(kind: type | tuple[type, ...]) -> tuple[type, ...]:
    return kind if isinstance(kind, tuple) else (kind,)


def _json_name(python_names: str) -> str:
    for python, json_name in (("str", "a string"), ("int", "an integer"), ("list", "an array"), ("dict", "an object")):
        python_names = python_names.replace(python, json_name)
    return python_names


def _json_type(value: Any) -> str:
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int):
        return "an integer"
    if isinstance(value, float):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, (list, tuple)):
        return "an array"
    if isinstance(value, dict):
        return "an object"
    return type(value).__name__


def _count(params: Mapping[str, Any], name: str, maximum: int) -> int | None:
    value: int | None = _member(params, name, int, required=False)
    if value is not None and not 0 <= value <= maximum:
        raise RequestRefused(f"member {name} must be between 0 and {maximum}, not {value}")
    return value


def _strings(params: Mapping[str, Any], name: str) -> list[str]:
    items: list[Any] = _member(params, name, list, required=False) or []
    for i, item in enumerate(items):
        if not isinstance(item, str):
            raise RequestRefused(f"member {name}[{i}] must be a string, not {_json_type(item)}")
    return items


def _env(params: Mapping[str, Any]) -> list[tuple[str, str]]:
    items: list[Any] = _member(params, "env", list, required=False) or []
    pairs = []
    for i, item in enumerate(items):
        if not isinstance(item, dict):
            raise RequestRefused(f"member env[{i}] must be an object, not {_json_type(item)}")
        for member in ("name", "value"):
            if member not in item:
                raise RequestRefused(f"missing member: env[{i}].{member}")
            if not isinstance(item[member], str):
                raise RequestRefused(f"member env[{i}].{member} must be a string, not {_json_type(item[member])}")
        name = item["name"]
        if not name or "=" in name or "\0" in name or "\0" in item["value"]:
            raise RequestRefused(f"member env[{i}] is not a valid environment variable: {name!r}")
        pairs.append((name, item["value"]))
    return pairs


_CONTENT_SCALARS = (str, int, float, bool)


def _checked_elicitation_answer(answer: Any) -> dict[str, Any]:
    """The callback's answer as the protocol's result, or RequestRefused saying what is wrong."""
    if not isinstance(answer, Mapping):
        raise RequestRefused(f"the elicitation callback answered {_json_type(answer)}, not an object", INTERNAL_ERROR)
    action = answer.get("action")
    if action not in ("accept", "decline", "cancel"):
        raise RequestRefused(
            f"the elicitation callback answered action {action!r}: it must be accept, decline or cancel", INTERNAL_ERROR
        )
    if action != "accept":
        return {"action": action}
    content = answer.get("content")
    if content is None:
        return {"action": "accept"}
    if not isinstance(content, Mapping):
        raise RequestRefused("the elicitation callback's content must be an object", INTERNAL_ERROR)
    for key, value in content.items():
        ok = isinstance(key, str) and (
            isinstance(value, _CONTENT_SCALARS) or (isinstance(value, list) and all(isinstance(v, str) for v in value))
        )
        if not ok:
            raise RequestRefused(
                f"the elicitation callback's content member {key!r} must be a string, number, boolean or "
                f"array of strings, not {_json_type(value)}",
                INTERNAL_ERROR,
            )
    return {"action": "accept", "content": dict(content)}


class ClientServices:
    """Answers an agent's requests for the client's services.

    Args:
        workspace: Where `fs/read_text_file` and `fs/write_text_file` go (a `LocalWorkspace`, an
            `OverlayWorkspace`, or any object with the two `Workspace` methods). None: the client
            does not offer files, and both `fs` capabilities are advertised false.
        terminals: Where `terminal/*` goes (a `LocalTerminals` or any object with its methods).
            None: `terminal` is advertised false.
        elicitation: Called with each `elicitation/create` request's params (plain or async); answers
            `{"action": "accept", "content": {...}}`, `{"action": "decline"}` or `{"action": "cancel"}`.
            None: `elicitation` is not advertised, and any elicitation is declined at once.
        elicitation_modes: The elicitation modes the callback handles, advertised as
            `{"form": {}, "url": {}}` members; a request in another mode is declined without
            calling it. Default: form only.
        elicitation_complete: Called with the params of each `elicitation/complete` notification.

    A request a workspace or terminal refuses comes back as its `RequestRefused`; any other
    exception they raise becomes -32603 (internal error) with its text.
    """

    def __init__(
        self,
        workspace: Workspace | None = None,
        terminals: Terminals | None = None,
        elicitation: ElicitationCallback | None = None,
        *,
        elicitation_modes: Collection[str] = ("form",),
        elicitation_complete: ElicitationCompleteCallback | None = None,
    ) -> None:
        self.workspace = workspace
        self.terminals = terminals
        self.elicitation = elicitation
        self.elicitation_modes = tuple(elicitation_modes)
        self.elicitation_complete = elicitation_complete
        self._handlers: dict[str, Callable[[dict[str, Any]], Awaitable[dict[str, Any]]]] = {
            "fs/read_text_file": self._read_text_file,
            "fs/write_text_file": self._write_text_file,
            "terminal/create": self._terminal_create,
            "terminal/output": self._terminal_output,
            "terminal/wait_for_exit": self._terminal_wait_for_exit,
            "terminal/kill": self._terminal_kill,
            "terminal/release": self._terminal_release,
            "elicitation/create": self._elicitation_create,
        }

    def client_capabilities(self) -> dict[str, Any]:
        """The `clientCapabilities` object for `initialize`: only what this client can serve.

        `fs.readTextFile`/`fs.writeTextFile` are true with a workspace, `terminal` with terminals;
        `elicitation` (one `{}` member per mode, e.g. `{"form": {}}`) is present only with a
        callback, since the protocol reads an absent member as "not supported".
        """
        has_files = self.workspace is not None
        capabilities: dict[str, Any] = {
            "fs": {"readTextFile": has_files, "writeTextFile": has_files},
            "terminal": self.terminals is not None,
        }
        if self.elicitation is not None and self.elicitation_modes:
            capabilities["elicitation"] = {mode: {} for mode in self.elicitation_modes}
        return capabilities

    async def serve(self, method: str, params: dict[str, Any]) -> dict[str, Any]:
        """Answers one request from the agent: its result object (camelCase members, as on the wire).

        Raises RequestRefused for anything the agent gets as an error: -32601 for an unknown
        method or one this client did not advertise, -32602 for ill-formed params (the message
        names the member), and whatever the workspace or terminals refuse.
        """
        handler = self._handlers.get(method)
        if handler is None:
            raise RequestRefused(f"method not found: {method}", METHOD_NOT_FOUND)
        if not isinstance(params, Mapping):
            raise RequestRefused(f"params of {method} must be an object, not {_json_type(params)}")
        try:
            return await handler(params)
        except RequestRefused:
            raise
        except Exception as e:  # a user-supplied workspace or terminal failed: the agent gets -32603
            log.warning("%s failed", method, exc_info=True)
            raise RequestRefused(f"internal error in {method}: {type(e).__name__}: {e}", INTERNAL_ERROR) from e

    async def notify(self, method: str, params: dict[str, Any]) -> None:
        """Handles a notification from the agent; never raises (a notification has no answer).

        `elicitation/complete` goes to the `elicitation_complete` callback, if any; other
        notifications are ignored, as the protocol asks of unknown ones.
        """
        if method != "elicitation/complete" or self.elicitation_complete is None:
            return
        try:
            result = self.elicitation_complete(dict(params) if isinstance(params, Mapping) else {})
            if inspect.isawaitable(result):
                await result
        except Exception:
            log.warning("the elicitation/complete callback failed", exc_info=True)

    async def release_session(self, session_id: str) -> None:
        """Kills and reaps every terminal of the session (when it ends or is closed)."""
        if self.terminals is not None:
            await self.terminals.release_session(session_id)

    async def aclose(self) -> None:
        """Kills and reaps every terminal, in bounded time."""
        if self.terminals is not None:
            await self.terminals.aclose()

    # -- files

    def _files(self, method: str, capability: str) -> Workspace:
        if self.workspace is None:
            raise RequestRefused(
                f"method not found: {method} (the client did not advertise fs.{capability})", METHOD_NOT_FOUND
            )
        return self.workspace

    async def _read_text_file(self, params: dict[str, Any]) -> dict[str, Any]:
        workspace = self._files("fs/read_text_file", "readTextFile")
        _member(params, "sessionId", str)
        path = _member(params, "path", str)
        line = _count(params, "line", _UINT32_MAX)
        limit = _count(params, "limit", _UINT32_MAX)
        return {"content": await workspace.read_text_file(path, line=line, limit=limit)}

    async def _write_text_file(self, params: dict[str, Any]) -> dict[str, Any]:
        workspace = self._files("fs/write_text_file", "writeTextFile")
        _member(params, "sessionId", str)
        path = _member(params, "path", str)
        content = _member(params, "content", str)
        await workspace.write_text_file(path, content)
        return {}

    # -- terminals

    def _terminals(self, method: str) -> Terminals:
        if self.terminals is None:
            raise RequestRefused(f"method not found: {method} (the client did not advertise terminal)", METHOD_NOT_FOUND)
        return self.terminals

    async def _terminal_create(self, params: dict[str, Any]) -> dict[str, Any]:
        terminals = self._terminals("terminal/create")
        session_id = _member(params, "sessionId", str)
        command = _member(params, "command", str)
        if not command:
            raise RequestRefused("member command must not be empty")
        args = _strings(params, "args")
        env = _env(params)
        cwd: str | None = _member(params, "cwd", str, required=False)
        limit = _count(params, "outputByteLimit", _UINT64_MAX)
        if cwd is None and getattr(terminals, "cwd", True) is None:
            # Built-in terminals without a directory of their own run in the workspace's root.
            root = getattr(self.workspace, "root", None)
            cwd = str(root) if root is not None else None
        terminal_id = await terminals.create(session_id, command, args, env, cwd=cwd, output_byte_limit=limit)
        return {"terminalId": terminal_id}

    def _terminal_ids(self, params: dict[str, Any]) -> tuple[str, str]:
        return _member(params, "sessionId", str), _member(params, "terminalId", str)

    async def _terminal_output(self, params: dict[str, Any]) -> dict[str, Any]:
        terminals = self._terminals("terminal/output")
        return await terminals.output(*self._terminal_ids(params))

    async def _terminal_wait_for_exit(self, params: dict[str, Any]) -> dict[str, Any]:
        terminals = self._terminals("terminal/wait_for_exit")
        return await terminals.wait_for_exit(*self._terminal_ids(params))

    async def _terminal_kill(self, params: dict[str, Any]) -> dict[str, Any]:
        terminals = self._terminals("terminal/kill")
        await terminals.kill(*self._terminal_ids(params))
        return {}

    async def _terminal_release(self, params: dict[str, Any]) -> dict[str, Any]:
        terminals = self._terminals("terminal/release")
        await terminals.release(*self._terminal_ids(params))
        return {}

    # -- elicitation

    async def _elicitation_create(self, params: dict[str, Any]) -> dict[str, Any]:
        _member(params, "message", str)
        mode = _member(params, "mode", str)
        if self.elicitation is None or mode not in self.elicitation_modes:
            return {"action": "decline"}  # nobody to ask (or no way to show it): never leave the agent waiting
        answer: Any = self.elicitation(dict(params))
        if inspect.isawaitable(answer):
            answer = await answer
        return _checked_elicitation_answer(answer)


def _key(request_id: Any) -> str:
    """A request id as the native client names it (compact JSON)."""
    return json.dumps(request_id, separators=(",", ":"), ensure_ascii=False)


_CANCELLED = json.dumps({"error": {"code": REQUEST_CANCELLED, "message": "Request cancelled"}})


class ServiceBridge:
    """The callback `NativeClient.set_services` calls: the agent's requests, answered by `services`.

    Each request is served in a task of its own (a terminal's `wait_for_exit` may last as long as
    its command); the agent's `$/cancel_request` cancels that task, and the agent gets the
    protocol's "Request cancelled" (-32800). `aclose()` cancels what is still being served.
    """

    def __init__(self, services: ClientServices) -> None:
        self.services = services
        self._running: dict[str, asyncio.Task[str]] = {}
        self._cancelled_early: deque[str] = deque(maxlen=256)  # cancels of requests not seen yet

    async def __call__(self, method: str, params_json: str, key: str | None) -> str:
        try:
            params = json.loads(params_json) if params_json else None
        except ValueError:
            params = None
        if key is None:  # a notification
            if method == "$/cancel_request":
                request_id = params.get("requestId") if isinstance(params, dict) else None
                task = self._running.get(_key(request_id))
                if task is not None:
                    task.cancel()
                else:  # not begun yet (or over): refused when it comes
                    self._cancelled_early.append(_key(request_id))
            elif isinstance(params, dict):
                await self.services.notify(method, params)
            return ""
        if key in self._cancelled_early:
            self._cancelled_early.remove(key)
            return _CANCELLED
        task = asyncio.ensure_future(self._serve(method, params))
        self._running[key] = task
        try:
            return await task
        except asyncio.CancelledError:
            # Cancelled before it began (the agent's cancel came first), or the client is closing:
            # the answer is the same.
            return _CANCELLED
        finally:
            if task.done():
                self._running.pop(key, None)

    async def _serve(self, method: str, params: Any) -> str:
        try:
            if not isinstance(params, dict):
                raise RequestRefused("params must be an object")
            return json.dumps({"result": await self.services.serve(method, params)}, ensure_ascii=False)
        except RequestRefused as refused:
            return json.dumps({"error": refused.to_error()}, ensure_ascii=False)
        except asyncio.CancelledError:
            return _CANCELLED
        except Exception as exc:  # noqa: BLE001 - the agent gets an error, the client goes on
            log.error("the client's %s service failed: %s: %s", method, type(exc).__name__, exc)
            return json.dumps({"error": {"code": INTERNAL_ERROR, "message": f"{type(exc).__name__}: {exc}"}},
                              ensure_ascii=False)  # fmt: skip

    async def release_session(self, session_id: str) -> None:
        """Ends what the session left running (its terminals)."""
        try:
            await self.services.release_session(session_id)
        except Exception as exc:  # noqa: BLE001 - closing goes on
            log.error("releasing the terminals of session %s failed: %s: %s", session_id, type(exc).__name__, exc)

    async def aclose(self) -> None:
        """Cancels every request still being served and ends every terminal."""
        running = list(self._running.values())
        self._running.clear()
        for task in running:
            task.cancel()
        if running:
            await asyncio.wait(running, timeout=5)
        await self.services.aclose()
