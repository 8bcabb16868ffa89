"""What an agent said it can do at the handshake, read from its `initialize` answer.

`Agent.agent_capabilities` gives them typed; `raw` keeps the object as the agent sent it, members
this SDK does not know included.

    caps = agent.agent_capabilities
    if caps.prompt.image: ...
    if caps.session.close: ...
    for method in caps.auth_methods: print(method.id, method.name)
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

__all__ = ["AgentCapabilities", "AuthMethod", "PromptCapabilities", "McpCapabilities", "SessionCapabilities"]


def _object(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _flag(obj: dict[str, Any], name: str) -> bool:
    return obj.get(name) is True


def _offered(obj: dict[str, Any], name: str) -> bool:
    """A capability advertised as an object (`{}` or with members): present and not null/false."""
    value = obj.get(name)
    return value is True or isinstance(value, dict)


@dataclass(frozen=True)
class AuthMethod:
    """One way the agent can be logged in (`authMethods`).

    Attributes:
        id: The method's id, to pass to `Agent.authenticate` or `Agent(auth=...)`.
        name: Its label for the user.
        description: What it does, when the agent said.
        raw: The method as the agent sent it.
    """

    id: str
    name: str
    description: str | None = None
    raw: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)


@dataclass(frozen=True)
class PromptCapabilities:
    """What a prompt may hold besides text."""

    image: bool = False
    audio: bool = False
    embedded_context: bool = False


@dataclass(frozen=True)
class McpCapabilities:
    """The MCP transports the agent takes besides stdio (which every agent takes)."""

    http: bool = False
    sse: bool = False


@dataclass(frozen=True)
class SessionCapabilities:
    """The session operations the agent offers besides `session/new` and prompts."""

    load: bool = False
    list: bool = False
    resume: bool = False
    fork: bool = False
    close: bool = False
    delete: bool = False


@dataclass(frozen=True)
class AgentCapabilities:
    """The agent's capabilities as advertised (`agentCapabilities`), and its auth methods.

    Attributes:
        prompt: Prompt content beyond text (image, audio, embedded context).
        mcp: MCP transports beyond stdio (http, sse).
        session: Session operations (load, list, resume, fork, close, delete).
        logout: Whether the agent offers `logout`.
        auth_methods: The ways to log the agent in (empty: it needs none, or did not say).
        raw: The `agentCapabilities` object as the agent sent it.
    """

    prompt: PromptCapabilities = PromptCapabilities()
    mcp: McpCapabilities = McpCapabilities()
    session: SessionCapabilities = SessionCapabilities()
    logout: bool = False
    auth_methods: tuple[AuthMethod, ...] = ()
    raw: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)

    @classmethod
    def from_json(cls, agent_json: str, auth_methods_json: str = "[]") -> AgentCapabilities:
        """Read the handshake's `agentCapabilities` and `authMethods` (JSON texts)."""
        raw = _object(json.loads(agent_json or "{}"))
        prompt = _object(raw.get("promptCapabilities"))
        mcp = _object(raw.get("mcpCapabilities"))
        sessions = _object(raw.get("sessionCapabilities"))
        auth = _object(raw.get("auth"))
        methods = []
        for entry in json.loads(auth_methods_json or "[]"):
            entry = _object(entry)
            if isinstance(entry.get("id"), str):
                description = entry.get("description")
                methods.append(AuthMethod(entry["id"], str(entry.get("name") or entry["id"]),
                                          description if isinstance(description, str) else None, entry))  # fmt: skip
        return cls(
            prompt=PromptCapabilities(_flag(prompt, "image"), _flag(prompt, "audio"), _flag(prompt, "embeddedContext")),
            mcp=McpCapabilities(_flag(mcp, "http"), _flag(mcp, "sse")),
            session=SessionCapabilities(
                load=_flag(raw, "loadSession"),
                list=_offered(sessions, "list"),
                resume=_offered(sessions, "resume"),
                fork=_offered(sessions, "fork"),
                close=_offered(sessions, "close"),
                delete=_offered(sessions, "delete"),
            ),
            logout=_offered(auth, "logout"),
            auth_methods=tuple(methods),
            raw=raw,
        )
