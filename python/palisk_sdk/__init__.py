"""The palisk SDK: drive coding agents over the Agent Client Protocol from asyncio.

    import palisk_sdk

    async with palisk_sdk.Agent(["my-agent", "--acp"], permissions="allow") as agent:
        async with agent.session() as session:
            async for update in session.stream("Fix the failing test"):
                if update.kind == palisk_sdk.UpdateKind.TextDelta:
                    print(update.text, end="")

The native classes stay available in `palisk_sdk._palisk_sdk` for those who need them.
"""

from . import exceptions
from ._palisk_sdk import Capabilities, ResultMessage, SessionUpdate, UpdateKind, __version__
from .agent import STOP_REASONS, Agent, AgentInfo, Mode, Prompt, Session, SessionListing, Usage, demo_agent_command
from .capabilities import AgentCapabilities, AuthMethod
from .control import ControlChannel
from .hooks import HookType, deny_tool
from .policy import (
    Decision,
    PermissionOption,
    PermissionRequest,
    Policy,
    PolicyAnswer,
    PolicyLike,
    Predicate,
    allow,
    allow_all,
    allow_if,
    deny,
    deny_all,
    deny_if,
    first_of,
    tool_kind_is,
)
from .services import ClientServices, RequestRefused
from .terminals import LocalTerminals
from .tools import Tool, ToolRegistry, tool
from .workspace import LocalWorkspace, OverlayWorkspace, Workspace

__all__ = [
    "__version__",
    "exceptions",
    "Agent",
    "Session",
    "AgentInfo",
    "Mode",
    "Usage",
    "SessionListing",
    "Prompt",
    "STOP_REASONS",
    "demo_agent_command",
    "Capabilities",
    "ResultMessage",
    "SessionUpdate",
    "UpdateKind",
    "ControlChannel",
    "PermissionRequest",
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
    "Tool",
    "ToolRegistry",
    "tool",
    "HookType",
    "deny_tool",
    "AgentCapabilities",
    "AuthMethod",
    "PermissionOption",
    "Workspace",
    "LocalWorkspace",
    "OverlayWorkspace",
    "LocalTerminals",
    "ClientServices",
    "RequestRefused",
]
