"""Native features that newer builds of the core add, each behind one small function.

The face looks each feature up on the native object it has; where a build lacks one, the
function says so (or does the documented fallback) instead of failing somewhere deeper.
"""

from __future__ import annotations

from ._palisk_sdk import NativeClient

#: Whether the native client keeps the agent's full answer for a session (modes, options).
HAS_SESSION_ANSWER: bool = False

#: Whether the native client can answer a denial with the agent's reject option.
HAS_REJECT_DENIAL: bool = False




def use_reject_denial(native: NativeClient) -> bool:
    """Answer denied permissions by selecting the agent's reject option, where the build can.

    Returns whether it could. Without it a denial is answered with outcome "cancelled", which
    many agents take as the end of the whole turn.
    """
    return False


def session_answer(native: NativeClient, session_id: str) -> str | None:
    """The agent's full answer (JSON text) to the request that opened `session_id`: its modes,
    models and configuration options. None where the build does not keep it."""
    return None


