"""Permission policies: who decides when an agent asks to run a tool.

A policy is any callable that takes one `PermissionRequest` and answers with a `Decision`
(`allow()` or `deny(reason)`), a `bool`, or `None` for "no opinion", directly or as an awaitable.
Policies compose: `first_of(allow_if(is_read), ask_the_user)` lets the first policy with an
opinion decide. Where no policy has an opinion, the request is denied.

    async with Agent(command, permissions=first_of(allow_if(reads), deny_all)) as agent:
        ...
"""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any, Literal, Union

__all__ = [
    "PermissionRequest",
    "PermissionOption",
    "Decision",
    "Policy",
    "PolicyAnswer",
    "PolicyLike",
    "allow",
    "deny",
    "allow_all",
    "deny_all",
    "allow_if",
    "deny_if",
    "first_of",
    "tool_kind_is",
    "Predicate",
    "as_policy",
    "decide",
]

log = logging.getLogger("palisk_sdk")


@dataclass(frozen=True)
class PermissionOption:
    """One of the answers the agent offers to a permission request.

    Attributes:
        option_id: The option's id, as the agent names it.
        kind: "allow_once", "allow_always", "reject_once" or "reject_always".
        name: The option's label for the user.
    """

    option_id: str
    kind: str
    name: str


@dataclass(frozen=True)
class PermissionRequest:
    """An agent's request to run one tool, as a policy sees it.

    Attributes:
        tool_name: The tool call's title as the agent gave it (for example "Run ls -la").
        input: The tool's input, parsed from JSON (None when the agent sent none).
        raw_input: The tool's input as the JSON text the agent sent ("" when it sent none).
        tool_use_id: The tool call's id within its session.
        session_id: The session the tool call belongs to.
        kind: The tool kind ("read", "edit", "execute", ...) when the client reports it, else None.
        content: The tool call's content as the agent sent it (a list of {"type": "diff", "path",
            "oldText", "newText"}, {"type": "content", ...} and {"type": "terminal", ...} items),
            or None when it sent none: the diff an edit would apply is here.
        locations: The files the tool call touches ([{"path", "line"?}, ...]), or None.
        options: The answers the agent offers (`PermissionOption`s, with their kinds).
        tool_call: The whole tool call object the agent sent (empty when unknown).
    """

    tool_name: str
    input: Any
    raw_input: str
    tool_use_id: str | None = None
    session_id: str | None = None
    kind: str | None = None
    content: list[Any] | None = None
    locations: list[Any] | None = None
    options: tuple[PermissionOption, ...] = ()
    tool_call: dict[str, Any] = field(default_factory=dict)

    @property
    def diffs(self) -> list[dict[str, Any]]:
        """The diff items of the tool call's content (what an edit would change)."""
        return [c for c in self.content or [] if isinstance(c, dict) and c.get("type") == "diff"]

    def offers(self, kind: str) -> bool:
        """Whether the agent offers an option of `kind` ("allow_always", ...)."""
        return any(o.kind == kind for o in self.options)

    @classmethod
    def from_native(cls, tool_name: str, tool_input: str, context: dict[str, str]) -> PermissionRequest:
        """Build the request from the three arguments the native client passes its callback."""
        try:
            parsed: Any = json.loads(tool_input) if tool_input.strip() else None
        except ValueError:
            parsed = tool_input
        def parsed_list(key: str) -> list[Any] | None:
            text = context.get(key)
            if not isinstance(text, str):
                return None
            try:
                value = json.loads(text)
            except ValueError:
                return None
            return value if isinstance(value, list) else None

        try:
            call = json.loads(context.get("tool_call") or "{}")
        except (TypeError, ValueError):
            call = {}
        raw_options: Any = context.get("options") or ()
        options = tuple(PermissionOption(*o) for o in raw_options if isinstance(o, tuple) and len(o) == 3)
        return cls(
            tool_name=tool_name,
            input=parsed,
            raw_input=tool_input,
            tool_use_id=context.get("tool_use_id"),
            session_id=context.get("session_id"),
            kind=_snake(context.get("tool_kind")),
            content=parsed_list("tool_content"),
            locations=parsed_list("tool_locations"),
            options=options,
            tool_call=call if isinstance(call, dict) else {},
        )


def _snake(name: str | None) -> str | None:
    """A tool kind in the protocol's words, whichever spelling the client used ("SwitchMode" or
    "switch_mode" -> "switch_mode")."""
    if not name:
        return None
    out: list[str] = []
    for ch in name:
        if ch.isupper() and out and out[-1] != "_":
            out.append("_")
        out.append(ch.lower())
    return "".join(out)


@dataclass(frozen=True)
class Decision:
    """A policy's answer: allow the tool, or deny it with a reason; once, or always.

    Build one with `allow()` or `deny(reason)`. The native client reads `reason` (None allows),
    `always` (answer with the agent's "allow_always" / "reject_always" option when it offers one,
    else its "once" option) and `option_id` (answer with exactly that option of the agent's).
    """

    allowed: bool
    message: str | None = None
    always: bool = False
    option_id: str | None = None

    @property
    def reason(self) -> str | None:
        """None when allowed; the denial's reason otherwise (never None for a denial)."""
        if self.allowed:
            return None
        return self.message or "denied"

    def __str__(self) -> str:
        return "allowed" if self.allowed else f"denied ({self.reason})"


_ALLOW = Decision(True)


def allow(*, always: bool = False, option_id: str | None = None) -> Decision:
    """The decision that lets the tool run; `always=True` lets it run from now on (the agent's
    "allow_always" option), `option_id` picks one of the agent's options by its id."""
    if not always and option_id is None:
        return _ALLOW
    return Decision(True, always=always, option_id=option_id)


def deny(reason: str = "denied", *, always: bool = False, option_id: str | None = None) -> Decision:
    """The decision that refuses the tool, with a reason the user may see; `always=True` refuses
    it from now on (the agent's "reject_always" option)."""
    return Decision(False, reason, always=always, option_id=option_id)


PolicyAnswer = Union[Decision, bool, None]
"""What a policy answers: a Decision, True (allow), False (deny) or None (no opinion)."""

Policy = Callable[[PermissionRequest], Union[PolicyAnswer, Awaitable[PolicyAnswer]]]
"""A callable from a PermissionRequest to a PolicyAnswer, plain or awaitable."""

PolicyLike = Union[Policy, "Predicate", Literal["allow", "deny"]]
"""A Policy, a Predicate (read as `allow_if(predicate)`), or "allow" / "deny" for allow_all / deny_all."""


def allow_all(request: PermissionRequest) -> Decision:
    """Policy: allow every tool."""
    return _ALLOW


def deny_all(request: PermissionRequest) -> Decision:
    """Policy: deny every tool."""
    return deny("denied by policy")


def allow_if(predicate: Callable[[PermissionRequest], bool]) -> Policy:
    """Policy: allow when `predicate(request)` is true; no opinion otherwise."""

    def policy(request: PermissionRequest) -> PolicyAnswer:
        return _ALLOW if predicate(request) else None

    return policy


def deny_if(predicate: Callable[[PermissionRequest], bool], reason: str = "denied by policy") -> Policy:
    """Policy: deny with `reason` when `predicate(request)` is true; no opinion otherwise."""

    def policy(request: PermissionRequest) -> PolicyAnswer:
        return Decision(False, reason) if predicate(request) else None

    return policy


class Predicate:
    """A test of a `PermissionRequest` (true or false), for `allow_if` and `deny_if`.

    A predicate given where a policy is expected (`permissions=tool_kind_is("read")`, or in
    `first_of(...)`) is read as `allow_if(predicate)`: it allows when true and has no opinion
    otherwise, rather than denying every request it does not match. Predicates combine with
    `&`, `|` and `~`.
    """

    def __init__(self, test: Callable[[PermissionRequest], bool], name: str = "predicate") -> None:
        self._test = test
        self._name = name

    def __call__(self, request: PermissionRequest) -> bool:
        return bool(self._test(request))

    def __and__(self, other: Callable[[PermissionRequest], bool]) -> Predicate:
        return Predicate(lambda r: self(r) and bool(other(r)), f"({self._name} & {_name_of(other)})")

    def __or__(self, other: Callable[[PermissionRequest], bool]) -> Predicate:
        return Predicate(lambda r: self(r) or bool(other(r)), f"({self._name} | {_name_of(other)})")

    def __invert__(self) -> Predicate:
        return Predicate(lambda r: not self(r), f"~{self._name}")

    def __repr__(self) -> str:
        return f"<Predicate {self._name}>"


def _name_of(test: Callable[..., Any]) -> str:
    return test._name if isinstance(test, Predicate) else getattr(test, "__name__", repr(test))


def tool_kind_is(*kinds: str) -> Predicate:
    """Predicate: the request's tool kind is one of `kinds` (false when the kind is unknown)."""
    wanted = frozenset(kinds)
    return Predicate(lambda request: request.kind in wanted, f"tool_kind_is{tuple(kinds)!r}")


def first_of(*policies: PolicyLike) -> Policy:
    """Policy: ask each policy in order; the first one with an opinion decides.

    With no opinion from any of them the combined policy has none either, so it can be nested;
    at the top level that means deny.
    """
    resolved = [as_policy(p) for p in policies]

    async def policy(request: PermissionRequest) -> PolicyAnswer:
        for each in resolved:
            answer = await _answer(each, request)
            if answer is not None:
                return answer
        return None

    return policy


def as_policy(policy: PolicyLike | None) -> Policy:
    """The Policy for `policy`: "allow", "deny" and None (deny) become allow_all / deny_all, a
    Predicate becomes `allow_if(predicate)`."""
    if isinstance(policy, Predicate):
        return allow_if(policy)
    if policy is None or policy == "deny":
        return deny_all
    if policy == "allow":
        return allow_all
    if isinstance(policy, str) or not callable(policy):
        raise TypeError(f"a permission policy must be 'allow', 'deny' or a callable, not {policy!r}")
    return policy


async def _answer(policy: Policy, request: PermissionRequest) -> Decision | None:
    answer = policy(request)
    if inspect.isawaitable(answer):
        answer = await answer
    if answer is None or isinstance(answer, Decision):
        return answer
    if isinstance(answer, bool):
        return _ALLOW if answer else deny("denied by policy")
    raise TypeError(f"a permission policy answered {answer!r}; expected a Decision, a bool or None")


async def decide(policy: Policy, request: PermissionRequest) -> Decision:
    """The policy's decision for `request`, failing closed.

    No opinion denies; a policy that raises (or is cancelled) denies, and the error is logged
    on the "palisk_sdk" logger, so a broken policy never lets a tool through.
    """
    try:
        answer = await _answer(policy, request)
    except Exception as exc:  # noqa: BLE001 - any failure must deny, never allow
        log.error("permission policy failed for %r: %s: %s", request.tool_name, type(exc).__name__, exc)
        return deny(f"the permission policy failed: {type(exc).__name__}: {exc}")
    if answer is None:
        return deny("no permission rule allowed it")
    return answer


def native_callback(
    policy: Policy,
    observer: Callable[[PermissionRequest, Decision], None] | None = None,
    first: Callable[[PermissionRequest], Awaitable[Decision | None]] | None = None,
) -> Callable[[str, str, dict[str, str]], Awaitable[Decision]]:
    """The callback for `NativeClient.set_permission_callback` that runs `policy`.

    `observer(request, decision)` is called with every decision (the command line shows them).
    `first(request)`, when given, is asked before the policy (the agent's `PreToolUse` hooks):
    a `Decision` it answers is final, None leaves the request to the policy, and a failure of
    its own is logged and counts as None.
    """

    async def callback(tool_name: str, tool_input: str, context: dict[str, str]) -> Decision:
        request = PermissionRequest.from_native(tool_name, tool_input, context)
        try:
            decision: Decision | None = None
            if first is not None:
                try:
                    decision = await first(request)
                except Exception as exc:  # noqa: BLE001 - the policy still decides
                    log.error("the checks before the permission policy failed for %r: %s: %s", request.tool_name,
                              type(exc).__name__, exc)  # fmt: skip
            if decision is None:
                decision = await decide(policy, request)
        except asyncio.CancelledError:
            # The native gate would deny a callback that fails too; answering the denial here
            # gives it its reason.
            decision = deny("the permission request was cancelled")
        if observer is not None:
            try:
                observer(request, decision)
            except Exception as exc:  # noqa: BLE001 - an observer must not turn a denial into an allow
                log.error("permission observer failed: %s: %s", type(exc).__name__, exc)
        return decision

    return callback
