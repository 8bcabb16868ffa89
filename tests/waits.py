"""Bounded waits for a state, shared by the tests: poll a condition until it holds and fail the
test, naming what it waited for, once the deadline has passed."""

from __future__ import annotations

import asyncio
import time
from typing import Callable

DEADLINE = 20.0  # seconds: generous for the sanitizer builds; a passing test waits far less


async def until(cond: Callable[[], object], what: str, timeout: float = DEADLINE) -> None:
    """Polls `cond` (without blocking the event loop) until it is true."""
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, f"timed out after {timeout:g} s waiting for {what}"
        await asyncio.sleep(0.01)


def until_blocking(cond: Callable[[], object], what: str, timeout: float = DEADLINE) -> None:
    """`until` for code outside an event loop."""
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, f"timed out after {timeout:g} s waiting for {what}"
        time.sleep(0.01)
