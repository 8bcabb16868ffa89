"""Native features that newer builds of the core add, each behind one small function.

The face looks each feature up on the native object it has; where a build lacks one, the
function says so (or does the documented fallback) instead of failing somewhere deeper.
"""

from __future__ import annotations

from typing import Any

from ._palisk_sdk import NativeClient

#: Whether the native client keeps the agent's full answer for a session (modes, options).
HAS_SESSION_ANSWER: bool = hasattr(NativeClient, "session_info")

#: Whether the native client can answer a denial with the agent's reject option.
HAS_REJECT_DENIAL: bool = hasattr(NativeClient, "set_permission_denial")



def use_reject_denial(native: NativeClient) -> bool:
    """Answer denied permissions by selecting the agent's reject option, where the build can.

    Returns whether it could. Without it a denial is answered with outcome "cancelled", which
    many agents take as the end of the whole turn.
    """
    setter: Any = getattr(native, "set_permission_denial", None)
    if setter is None:
        return False
    setter("reject")
    return True


async def session_answer(native: NativeClient, session_id: str) -> str | None:
    """The agent's full answer (JSON text) to the request that opened `session_id`: its modes,
    models and configuration options. None where the build does not keep it."""
    getter: Any = getattr(native, "session_info", None)
    if getter is None:
        return None
    answer: Any = await getter(session_id)
    return answer if isinstance(answer, str) else None
