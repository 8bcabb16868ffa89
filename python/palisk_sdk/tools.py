"""In-process tools: Python functions that the agent calls over MCP.

Register a plain typed function; its input schema comes from its signature and docstring:

    agent = Agent(command, permissions="allow")

    @agent.tool
    async def word_count(path: str, unique: bool = False) -> int:
        \"\"\"Count the words of a file.

        Args:
            path: The file to read.
            unique: Count each distinct word once.
        \"\"\"
        ...

Every session the agent opens while at least one tool is registered gets an MCP server (stdio)
named `Agent.tool_server_name` ("palisk" by default) beside the caller's own servers; the agent
starts it, lists the tools and calls them, and each call runs the function here, in this process,
on this event loop, through the native tool registry.

What the function returns reaches the agent as the call's text: a `str` as it is, anything else
as JSON. An exception raised by the function becomes an error result (`isError`) carrying the
exception's message; arguments that do not fit the schema are refused the same way before the
function runs; a name that is not registered is an MCP error.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import re
import types
import typing
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any, Union

from . import exceptions
from ._palisk_sdk import NativeToolRegistry, ToolDefinition

__all__ = ["Tool", "ToolResult", "ToolRegistry", "tool", "input_schema_of"]

ToolFunction = Callable[..., Any]
"""A tool's function: called with the arguments as keywords; may be `async def` (or return an awaitable)."""

_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.\-]{0,127}$")


@dataclass(frozen=True)
class Tool:
    """A tool as the agent sees it: its name, description and JSON Schema of its input, and the
    function that runs it.

    Build one with `tool(func)` (or `Tool.of(func)`); `Agent.tool` does it for you.
    """

    name: str
    description: str
    input_schema: Mapping[str, Any]
    function: ToolFunction = field(repr=False, compare=False)

    @classmethod
    def of(
        cls,
        function: ToolFunction,
        *,
        name: str | None = None,
        description: str | None = None,
        input_schema: Mapping[str, Any] | None = None,
    ) -> Tool:
        """The tool for `function`: by default named after it, described by its docstring's
        first paragraph, with the input schema derived from its signature (`input_schema_of`)."""
        if isinstance(function, Tool):
            return function
        if not callable(function):
            raise TypeError(f"a tool must be callable, not {type(function).__name__}")
        tool_name = name if name is not None else getattr(function, "__name__", "")
        if not isinstance(tool_name, str) or not _NAME.match(tool_name):
            raise ValueError(
                f"invalid tool name {tool_name!r}: use 1 to 128 letters, digits, '_', '-' or '.'")  # fmt: skip
        summary, _ = _parse_docstring(inspect.getdoc(function) or "")
        schema = dict(input_schema) if input_schema is not None else input_schema_of(function)
        if schema.get("type") != "object":
            raise ValueError(f"the input schema of tool {tool_name!r} must be of type 'object'")
        return cls(tool_name, description if description is not None else summary, schema, function)

    def definition(self) -> dict[str, Any]:
        """The tool as an MCP `tools/list` entry."""
        return {"name": self.name, "description": self.description, "inputSchema": dict(self.input_schema)}


def tool(
    function: ToolFunction | None = None,
    *,
    name: str | None = None,
    description: str | None = None,
    input_schema: Mapping[str, Any] | None = None,
) -> Any:
    """Make a `Tool` of a function: `tool(f)`, `@tool` or `@tool(name=..., description=...)`.

    The result can be passed to `Agent(tools=[...])` or `Agent.add_tool`.
    """
    if function is None:
        return lambda f: Tool.of(f, name=name, description=description, input_schema=input_schema)
    return Tool.of(function, name=name, description=description, input_schema=input_schema)


@dataclass(frozen=True)
class ToolResult:
    """The outcome of one tool call: the text the agent gets, and whether it is an error."""

    text: str
    is_error: bool = False

    def to_mcp(self) -> dict[str, Any]:
        """The MCP `tools/call` result."""
        return {"content": [{"type": "text", "text": self.text}], "isError": self.is_error}


class UnknownTool(LookupError):
    """No tool of that name is registered."""


class ToolRegistry:
    """The tools an `Agent` offers, kept in registration order, run by a `NativeToolRegistry`.

    Adding and removing are plain calls that work anywhere (even before an event loop runs); the
    native registry follows before the next call. Listeners added with `on_change` are told of
    every change (the MCP server uses this to send `notifications/tools/list_changed`).
    """

    def __init__(self, tools: Iterable[ToolFunction | Tool] = ()) -> None:
        self._tools: dict[str, Tool] = {}
        self._native = NativeToolRegistry()
        self._pending: dict[str, Tool | None] = {}  # changes the native registry has not seen yet
        self._syncing: asyncio.Lock | None = None
        self._listeners: list[Callable[[], None]] = []
        for each in tools:
            self.add(each)

    def __repr__(self) -> str:
        return f"<ToolRegistry {list(self._tools)!r}>"

    def __len__(self) -> int:
        return len(self._tools)

    def __iter__(self) -> Iterator[Tool]:
        return iter(list(self._tools.values()))

    def __contains__(self, name: object) -> bool:
        return name in self._tools

    def get(self, name: str) -> Tool | None:
        """The tool registered under `name`, or None."""
        return self._tools.get(name)

    @property
    def native(self) -> NativeToolRegistry:
        """The native registry that runs the calls."""
        return self._native

    def add(
        self,
        function: ToolFunction | Tool,
        *,
        name: str | None = None,
        description: str | None = None,
        input_schema: Mapping[str, Any] | None = None,
    ) -> Tool:
        """Register a tool (a function or a `Tool`); one of the same name is replaced."""
        if isinstance(function, Tool):
            if name is not None or description is not None or input_schema is not None:
                function = Tool.of(function.function, name=name or function.name,
                                   description=function.description if description is None else description,
                                   input_schema=function.input_schema if input_schema is None else input_schema)  # fmt: skip
            new = function
        else:
            new = Tool.of(function, name=name, description=description, input_schema=input_schema)
        self._tools.pop(new.name, None)  # a replacement goes to the end, as a new registration
        self._tools[new.name] = new
        self._pending[new.name] = new
        self._changed()
        return new

    def remove(self, name: str) -> bool:
        """Unregister the tool named `name`. Returns whether there was one."""
        if self._tools.pop(name, None) is None:
            return False
        self._pending[name] = None
        self._changed()
        return True

    def on_change(self, listener: Callable[[], None]) -> Callable[[], None]:
        """Call `listener()` after every change; returns a function that stops it."""
        self._listeners.append(listener)
        return lambda: self._listeners.remove(listener) if listener in self._listeners else None

    def definitions(self) -> list[dict[str, Any]]:
        """Every tool as an MCP `tools/list` entry, in registration order."""
        return [t.definition() for t in self._tools.values()]

    async def call(self, name: str, arguments: Any) -> ToolResult:
        """Run one tool with `arguments` (a dict) through the native registry.

        Raises `UnknownTool` for a name that is not registered. Arguments that do not fit the
        schema, and a function that raises, give an error `ToolResult` instead of raising.
        """
        await self.sync()
        tool_ = self._tools.get(name)
        if tool_ is None:
            raise UnknownTool(name)
        if arguments is None:
            arguments = {}
        problem = check_arguments(tool_.input_schema, arguments)
        if problem is not None:
            return ToolResult(f"invalid arguments for tool {name!r}: {problem}", is_error=True)
        try:
            text = await self._native.invoke(name, json.dumps(arguments))
        except exceptions.ToolError as exc:
            if exc.reason == "tool_not_found":  # removed meanwhile
                raise UnknownTool(name) from None
            return ToolResult(_message(exc), is_error=True)
        except Exception as exc:  # noqa: BLE001 - the tool's own failure is the agent's answer
            return ToolResult(_message(exc), is_error=True)
        return ToolResult(text)

    async def sync(self) -> None:
        """Bring the native registry up to date with the registrations made so far."""
        if not self._pending:
            return
        if self._syncing is None:
            self._syncing = asyncio.Lock()
        async with self._syncing:
            while self._pending:
                name, new = next(iter(self._pending.items()))
                del self._pending[name]
                if new is None:
                    await self._native.unregister(name)
                else:
                    schema = json.dumps(dict(new.input_schema))
                    await self._native.register(ToolDefinition(name, new.description, schema), _runner(new.function))

    def _changed(self) -> None:
        for listener in list(self._listeners):
            listener()


def _runner(function: ToolFunction) -> Callable[..., Any]:
    """What the native registry calls: always a coroutine function, so that the function itself
    runs on the event loop (a plain one included) rather than on a worker thread."""

    async def run(**arguments: Any) -> Any:
        result = function(**arguments)
        if inspect.isawaitable(result):
            result = await result
        return result

    return run


def _message(exc: BaseException) -> str:
    text = str(exc)
    return text if text else type(exc).__name__


# -- schemas -----------------------------------------------------------------------------------

_SIMPLE: dict[Any, dict[str, Any]] = {
    str: {"type": "string"},
    int: {"type": "integer"},
    float: {"type": "number"},
    bool: {"type": "boolean"},
    type(None): {"type": "null"},
    list: {"type": "array"},
    tuple: {"type": "array"},
    set: {"type": "array"},
    frozenset: {"type": "array"},
    dict: {"type": "object"},
}


def input_schema_of(function: Callable[..., Any]) -> dict[str, Any]:
    """The JSON Schema of a function's keyword arguments, from its annotations and docstring.

    Supported annotations: `str`, `int`, `float`, `bool`, `None`, `list[X]`, `tuple[X, ...]`,
    `dict[str, X]`, `Literal[...]`, `X | Y` and `Optional[X]`; anything else accepts any JSON
    value. Parameters with a default are optional; `**kwargs` allows further members. Argument
    descriptions come from a Google-style "Args:" section of the docstring.
    """
    signature = inspect.signature(function)
    try:
        hints = typing.get_type_hints(function)
    except Exception:  # noqa: BLE001 - unresolvable annotations: fall back to accepting any value
        hints = {}
    _, described = _parse_docstring(inspect.getdoc(function) or "")
    properties: dict[str, Any] = {}
    required: list[str] = []
    extra = False
    for param in signature.parameters.values():
        if param.kind is inspect.Parameter.VAR_KEYWORD:
            extra = True
            continue
        if param.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.POSITIONAL_ONLY):
            continue  # cannot be passed by keyword
        schema = _schema(hints.get(param.name, Any))
        if param.name in described:
            schema["description"] = described[param.name]
        if param.default is inspect.Parameter.empty:
            required.append(param.name)
        elif (default := _as_json(param.default)) is not _NO_JSON:
            schema["default"] = default
        properties[param.name] = schema
    out: dict[str, Any] = {"type": "object", "properties": properties}
    if required:
        out["required"] = required
    if not extra:
        out["additionalProperties"] = False
    return out


def _schema(annotation: Any) -> dict[str, Any]:
    if annotation is Any or annotation is inspect.Parameter.empty:
        return {}
    if annotation in _SIMPLE:
        return dict(_SIMPLE[annotation])
    origin = typing.get_origin(annotation)
    args = typing.get_args(annotation)
    if origin is typing.Literal:
        return {"enum": list(args)}
    if origin is Union or (hasattr(types, "UnionType") and origin is getattr(types, "UnionType")):
        options = [_schema(a) for a in args]
        if any(not o for o in options):
            return {}
        if all(set(o) == {"type"} for o in options):
            return {"type": [o["type"] for o in options]}
        return {"anyOf": options}
    if origin in (list, set, frozenset) or (origin is tuple and len(args) == 2 and args[1] is Ellipsis):
        items = _schema(args[0]) if args else {}
        return {"type": "array", **({"items": items} if items else {})}
    if origin is tuple:
        return {"type": "array", "prefixItems": [_schema(a) for a in args], "minItems": len(args),
                "maxItems": len(args)}  # fmt: skip
    if origin in (dict, Mapping) or origin is typing.Mapping:
        values = _schema(args[1]) if len(args) == 2 else {}
        return {"type": "object", **({"additionalProperties": values} if values else {})}
    return {}


_NO_JSON = object()


def _as_json(value: Any) -> Any:
    """The value as JSON gives it back (a tuple becomes a list), or _NO_JSON."""
    try:
        return json.loads(json.dumps(value))
    except (TypeError, ValueError):
        return _NO_JSON


_SECTION = re.compile(r"^(Args|Arguments|Parameters|Params|Returns?|Raises|Yields|Examples?|Notes?):\s*$")
_ARG = re.compile(r"^\s*\*{0,2}(\w+)\s*(?:\([^)]*\))?\s*:\s*(.*)$")


def _parse_docstring(doc: str) -> tuple[str, dict[str, str]]:
    """(first paragraph, {argument: description}) of a Google-style docstring."""
    lines = doc.splitlines()
    summary: list[str] = []
    for line in lines:
        if not line.strip() or _SECTION.match(line.strip()):
            break
        summary.append(line.strip())
    described: dict[str, str] = {}
    in_args = False
    base: int | None = None  # the indentation of the argument lines
    current: str | None = None
    for line in lines:
        stripped = line.strip()
        heading = _SECTION.match(stripped)
        if heading and not line[:1].isspace():
            in_args, base, current = heading.group(1) in ("Args", "Arguments", "Parameters", "Params"), None, None
            continue
        if not in_args or not stripped:
            continue
        indent = len(line) - len(line.lstrip())
        match = _ARG.match(line)
        if match and (base is None or indent <= base):
            base, current = indent, match.group(1)
            described[current] = match.group(2).strip()
        elif current is not None:
            described[current] = f"{described[current]} {stripped}".strip()
    return " ".join(summary), described


# -- argument checks ---------------------------------------------------------------------------

_TYPES: dict[str, Callable[[Any], bool]] = {
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
    "array": lambda v: isinstance(v, list),
    "object": lambda v: isinstance(v, dict),
}


def check_arguments(schema: Mapping[str, Any], value: Any) -> str | None:
    """Why `value` does not fit `schema` (a message), or None when it does.

    Checks the parts of JSON Schema that `input_schema_of` writes (type, enum, properties,
    required, additionalProperties, items, prefixItems, anyOf); other keywords are not checked.
    """
    return _check(schema, value, "")


def _where(path: str) -> str:
    return f"argument {path!r}" if path else "the arguments"


def _check(schema: Any, value: Any, path: str) -> str | None:
    if not isinstance(schema, Mapping):
        return None
    wanted = schema.get("type")
    if wanted is not None:
        names = wanted if isinstance(wanted, list) else [wanted]
        known = [n for n in names if n in _TYPES]
        if known and not any(_TYPES[n](value) for n in known):
            return f"{_where(path)} must be {' or '.join(known)}, not {_json_type(value)}"
    if "enum" in schema and isinstance(schema["enum"], list) and value not in schema["enum"]:
        return f"{_where(path)} must be one of {json.dumps(schema['enum'])}"
    options = schema.get("anyOf")
    if isinstance(options, list) and options:
        problems = [_check(o, value, path) for o in options]
        if all(problems):
            # With one form besides null (an optional argument) its own complaint says most.
            others = [p for o, p in zip(options, problems) if o != {"type": "null"}]
            return others[0] if len(others) == 1 and value is not None else f"{_where(path)} fits none of the allowed forms"
    if isinstance(value, dict):
        given = schema.get("properties")
        props: Mapping[str, Any] = given if isinstance(given, Mapping) else {}
        for name in schema.get("required") or []:
            if name not in value:
                return f"missing required argument {_sub(path, name)!r}"
        additional = schema.get("additionalProperties", True)
        for name, item in value.items():
            sub = _sub(path, name)
            if name in props:
                problem = _check(props[name], item, sub)
            elif additional is False:
                return f"unexpected argument {sub!r}"
            else:
                problem = _check(additional, item, sub)
            if problem:
                return problem
    if isinstance(value, list):
        prefix = schema.get("prefixItems")
        if isinstance(prefix, list):
            if not schema.get("minItems", 0) <= len(value) <= schema.get("maxItems", len(value)):
                return f"{_where(path)} must have {len(prefix)} items"
            for i, (s, item) in enumerate(zip(prefix, value)):
                if problem := _check(s, item, f"{path}[{i}]"):
                    return problem
        elif isinstance(schema.get("items"), Mapping):
            for i, item in enumerate(value):
                if problem := _check(schema["items"], item, f"{path}[{i}]"):
                    return problem
    return None


def _sub(path: str, name: str) -> str:
    return f"{path}.{name}" if path else name


def _json_type(value: Any) -> str:
    for name, test in _TYPES.items():
        if name != "number" and test(value):
            return name
    return "number" if _TYPES["number"](value) else type(value).__name__
