"""Hooks: Python functions that an `Agent` runs at the lifecycle points of its sessions.

    @agent.hook("PreToolUse")
    def no_deletes(context):
        if "rm " in json.dumps(context["tool_input"]):
            return deny_tool(context, "no deleting here")

A hook takes one argument, the context (a dict, fresh for each hook), and returns None to pass
the context on unchanged or a changed dict that the next hook (and the SDK) sees instead; it may
be `async def`. Hooks of one type run one after another in ascending `priority` (default 0; ties
in registration order), through the native hook dispatcher. A hook that raises is logged on the
"palisk_sdk" logger and skipped: the context stays as it was, and the turn goes on.

Every context has "hook" (its type's name). The types, where they run, and what they may change:

`PreToolUse` -- before a tool runs: when the agent asks permission to run one (before the
  permission policy; "source": "permission"), and when the agent calls one of this SDK's own
  tools without having asked for it just before ("source": "mcp"). Members: "session_id" (for
  "mcp": the session when only one open session has the tools, else None),
  "tool_name" (the agent's title for the call, or the SDK tool's name for "mcp"), "tool_input"
  (parsed JSON), "tool_use_id", "tool_kind" ("read", "edit", "execute", ... when known),
  "sdk_tool" (the registered tool's name when the call is to one of this SDK's tools, else None).
  A hook denies the call by setting "decision" to "deny" (and "reason"): see `deny_tool`. A denied
  permission request is answered with the denial (the policy is not asked); a denied SDK tool call
  returns an error result with the reason.
`PostToolUse` -- when a tool call of the running turn reaches "completed" or "failed", as the
  agent reports it in the turn's updates: "session_id", "tool_use_id", "tool_name", "tool_kind",
  "tool_input" (from the call's first update), "status", "content" (the agent's content blocks,
  parsed, or None). Observe-only. For an SDK tool it comes once, when the tool itself returns
  (whether or not the agent reports the call): "source" is then "mcp", "sdk_tool" its name, and
  "content" the tool's result as MCP content blocks.
`PromptSubmit` -- before a prompt is sent: "session_id", "prompt" (text, or a list of text pieces
  and content blocks). A hook may replace "prompt".
`ResponseReceived` -- when a turn ends: "session_id", "stop_reason" (as `Session.stop_reason`),
  "text" (the agent's answer text of the turn). Observe-only.
`SessionCreated` -- after a session opens: "session_id", "cwd", "how" ("new", "load", "resume"
  or "fork"), "tools" (names of the SDK tools offered to it). Observe-only.
`SessionDestroyed` -- when a session is closed, or its agent is: "session_id". Observe-only.
`Connected` -- after the handshake: "command", "agent" (name, version and title, or None).
`Disconnected` -- after the agent has ended: "command".

The hooks of a turn run while its stream is read (`Session.stream`, `ask`). A hook must not wait
for an operation that runs hooks of its own agent (a second turn, opening a session): such a
nested dispatch runs no hooks and logs a warning rather than waiting for itself.
"""

from __future__ import annotations

import asyncio
import contextvars
import inspect
import json
import logging
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Union

from ._palisk_sdk import HookType, NativeHookDispatcher

__all__ = ["HookType", "HookRegistry", "Hook", "HookTypeLike", "HOOK_TYPES", "deny_tool", "hook_type_name"]

log = logging.getLogger("palisk_sdk")

HOOK_TYPES: tuple[str, ...] = ("PreToolUse", "PostToolUse", "PromptSubmit", "ResponseReceived", "SessionCreated",
                               "SessionDestroyed", "Connected", "Disconnected")  # fmt: skip
"""The hook type names, in the order of their values."""

Hook = Callable[[Any], Any]
"""A hook: takes the context, returns None or a changed context (directly or as an awaitable)."""

HookTypeLike = Union[HookType, str]
"""A `HookType` member or its name ("PreToolUse")."""

# Set while a hook of a registry runs (in the hook's own task), so that a dispatch it starts on
# the same registry can be refused instead of waiting for the dispatch that waits for it.
_RUNNING: contextvars.ContextVar[HookRegistry | None] = contextvars.ContextVar("palisk_hook_running", default=None)


def hook_type_name(hook_type: HookTypeLike) -> str:
    """The name of a hook type ("PreToolUse"), from a member or a name; ValueError if unknown."""
    if isinstance(hook_type, str):
        if hook_type in HOOK_TYPES:
            return hook_type
    elif isinstance(hook_type, HookType):
        for name in HOOK_TYPES:
            if getattr(HookType, name) == hook_type:
                return name
    raise ValueError(f"unknown hook type {hook_type!r}; the types are {', '.join(HOOK_TYPES)}")


def deny_tool(context: Mapping[str, Any], reason: str = "denied by a hook") -> dict[str, Any]:
    """What a `PreToolUse` hook returns to deny the tool call: the context with
    "decision": "deny" and the reason."""
    return {**context, "decision": "deny", "reason": reason}


class HookRegistry:
    """The hooks of an `Agent`, run by a `NativeHookDispatcher`.

    `add` and `clear` are plain calls that work anywhere (even before an event loop runs); the
    native dispatcher follows before the next dispatch.
    """

    def __init__(self, hooks: Mapping[HookTypeLike, Hook | Iterable[Hook]] | None = None) -> None:
        self._native = NativeHookDispatcher()
        self._counts: dict[str, int] = dict.fromkeys(HOOK_TYPES, 0)
        self._pending: list[tuple[str, Hook | None, int]] = []  # (type, hook or None to clear, priority)
        self._syncing: asyncio.Lock | None = None
        for hook_type, given in (hooks or {}).items():
            for each in [given] if callable(given) else given:
                self.add(hook_type, each)

    def __repr__(self) -> str:
        counts = {name: n for name, n in self._counts.items() if n}
        return f"<HookRegistry {counts!r}>"

    @property
    def native(self) -> NativeHookDispatcher:
        """The native dispatcher that runs the hooks."""
        return self._native

    def add(self, hook_type: HookTypeLike, hook: Hook, priority: int = 0) -> Hook:
        """Register `hook` for `hook_type`; lower priorities run first. Returns the hook."""
        name = hook_type_name(hook_type)
        if not callable(hook):
            raise TypeError(f"a hook must be callable, not {type(hook).__name__}")
        if isinstance(priority, bool) or not isinstance(priority, int) or not -(2**31) <= priority < 2**31:
            raise ValueError(f"a hook priority must be a 32-bit integer, not {priority!r}")
        self._pending.append((name, hook, priority))
        self._counts[name] += 1
        return hook

    def clear(self, hook_type: HookTypeLike) -> None:
        """Remove every hook of `hook_type`."""
        name = hook_type_name(hook_type)
        self._pending.append((name, None, 0))
        self._counts[name] = 0

    def has(self, hook_type: HookTypeLike) -> bool:
        """Whether any hook of `hook_type` is registered (a dispatch would run something)."""
        return self._counts.get(hook_type if isinstance(hook_type, str) else hook_type_name(hook_type), 0) > 0

    async def dispatch(self, hook_type: HookTypeLike, context: Mapping[str, Any]) -> dict[str, Any]:
        """Run the hooks of `hook_type` over `context`; returns the final context.

        Never raises for a hook's failure. A final context that is not a dict (a hook returned a
        list, say) is ignored with a warning: the original context is returned.
        """
        name = hook_type_name(hook_type)
        original = dict(context)
        if self._counts[name] == 0 and not self._pending:
            return original
        if _RUNNING.get() is self:
            log.warning("a hook started a %s dispatch on its own agent: its hooks were not run", name)
            return original
        await self._sync()
        text = await self._native.dispatch(getattr(HookType, name), json.dumps(original))
        try:
            final = json.loads(text)
        except ValueError:  # cannot happen for a context we wrote; kept safe all the same
            return original
        if not isinstance(final, dict):
            log.warning("the %s hooks returned %s, not a dict: ignored", name, type(final).__name__)
            return original
        return final

    async def _sync(self) -> None:
        if not self._pending:
            return
        if self._syncing is None:
            self._syncing = asyncio.Lock()
        async with self._syncing:
            while self._pending:
                name, hook, priority = self._pending.pop(0)
                member = getattr(HookType, name)
                if hook is None:
                    await self._native.clear(member)
                else:
                    await self._native.register(member, self._runner(name, hook), priority)

    def _runner(self, name: str, hook: Hook) -> Callable[[Any], Any]:
        """What the native dispatcher calls: a coroutine function, so that the hook runs on the
        event loop (not on a worker thread), with its failure logged before it is skipped."""

        async def run(context: Any) -> Any:
            _RUNNING.set(self)  # this task's own context: gone when the hook's task ends
            try:
                result = hook(context)
                if inspect.isawaitable(result):
                    result = await result
            except Exception as exc:
                log.error("%s hook %s failed: %s: %s", name, getattr(hook, "__qualname__", hook),
                          type(exc).__name__, exc)  # fmt: skip
                raise
            return result

        return run
