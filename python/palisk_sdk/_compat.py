"""Native features that newer builds of the core add, each behind one small function.

The face looks each feature up on the native object it has; where a build lacks one, the
function says so (or does the documented fallback) instead of failing somewhere deeper.
"""

from __future__ import annotations

from typing import Any

from . import exceptions
from ._palisk_sdk import NativeClient, SessionUpdate

#: Whether updates say which session they belong to (`SessionUpdate.session_id`).
UPDATES_CARRY_SESSION_ID: bool = hasattr(SessionUpdate, "session_id")

#: Whether the native client can write a wire trace (`NativeClient.set_trace`).
HAS_TRACE: bool = hasattr(NativeClient, "set_trace")

#: Whether the native client keeps the agent's full answer for a session (modes, options).
HAS_SESSION_ANSWER: bool = False

#: Whether the native client can answer a denial with the agent's reject option.
HAS_REJECT_DENIAL: bool = False


def set_trace(native: NativeClient, path: str | None) -> None:
    """Write (or stop writing, with None) the wire trace of the next connection to `path`."""
    setter: Any = getattr(native, "set_trace", None)
    if setter is None:
        if path is None:
            return
        raise exceptions.PaliskError("this build of the native core cannot write wire traces")
    setter(path)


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


def update_session_id(update: SessionUpdate) -> str | None:
    """The session an update belongs to, where the build says (else None)."""
    value: Any = getattr(update, "session_id", None)
    return value if isinstance(value, str) else None
