"""Terminals: commands the agent runs through the client (`terminal/*`).

`LocalTerminals` starts each command as a child process (`loop.subprocess_exec`, what
`asyncio.create_subprocess_exec` runs on), without a shell, in a process group of
its own, with stdin from /dev/null and stdout and stderr merged into one pipe. What the pipe
delivers goes into a buffer kept within the terminal's byte limit (older output is dropped, at a
UTF-8 character boundary), so memory stays bounded however much the command writes. Ending a
terminal sends SIGTERM to its process group and SIGKILL after a short grace: it never depends on
the command's good will.

A user following a terminal that appears in a tool call's content (`{"type": "terminal",
"terminalId": ...}`) gets it with `LocalTerminals.get(terminal_id)`.
"""

from __future__ import annotations

import asyncio
import itertools
import logging
import os
import signal
import subprocess
from collections.abc import Collection
from pathlib import Path
from typing import Any

from .services import INTERNAL_ERROR, INVALID_PARAMS, RESOURCE_NOT_FOUND, RequestRefused

__all__ = [
    "LocalTerminals",
    "LocalTerminal",
    "DEFAULT_OUTPUT_LIMIT",
    "MAX_OUTPUT_LIMIT",
    "DEFAULT_MAX_TERMINALS",
    "DEFAULT_KILL_GRACE",
]

log = logging.getLogger("palisk_sdk")

MIB = 1 << 20
DEFAULT_OUTPUT_LIMIT = 1 * MIB
"""The output a terminal keeps when the agent gives no `outputByteLimit`: 1 MiB."""
MAX_OUTPUT_LIMIT = 16 * MIB
"""The most output a terminal keeps whatever `outputByteLimit` the agent asks for: 16 MiB."""
DEFAULT_MAX_TERMINALS = 256
"""How many terminals may be open (created and not released) at once."""
DEFAULT_KILL_GRACE = 2.0
"""Seconds between SIGTERM and SIGKILL when a terminal is ended."""

_REAP_BOUND = 5.0  # after SIGKILL, how long to wait for the exit to be seen (the kernel's time, not the command's)
_DRAIN = 1.0  # after the exit, how long the output may still be read before the exit status is published


def exit_status(returncode: int) -> dict[str, Any]:
    """The protocol's exit status for a return code: `{"exitCode", "signal"}` (a signal by name)."""
    if returncode >= 0:
        return {"exitCode": returncode, "signal": None}
    try:
        name = signal.Signals(-returncode).name
    except ValueError:
        name = f"SIG{-returncode}"
    return {"exitCode": None, "signal": name}


def _complete_length(data: bytearray) -> int:
    """The length of `data` without a UTF-8 character cut short at its end."""
    n = len(data)
    for back in range(1, min(4, n) + 1):
        byte = data[n - back]
        if byte & 0xC0 == 0x80:
            continue  # a continuation byte: look further back for the lead
        need = 2 if byte & 0xE0 == 0xC0 else 3 if byte & 0xF0 == 0xE0 else 4 if byte & 0xF8 == 0xF0 else 1
        return n - back if need > back else n
    return n


class LocalTerminal:
    """One command started by `LocalTerminals`, as it runs and after.

    Attributes:
        id: The terminal's id, as the agent knows it.
        session_id: The session that created it.
        command, args: What runs.
        truncated: Whether output was dropped to stay within `output_limit`.
        output_limit: The most output bytes kept.
        bytes_read: How many bytes the command has written in all.
        exit_status: `{"exitCode", "signal"}` once the command has exited, else None.
    """

    def __init__(self, terminal_id: str, session_id: str, command: str, args: list[str], output_limit: int) -> None:
        self.id = terminal_id
        self.session_id = session_id
        self.command = command
        self.args = args
        self.output_limit = output_limit
        self.truncated = False
        self.bytes_read = 0
        self.exit_status: dict[str, Any] | None = None
        self._buffer = bytearray()
        self._transport: asyncio.SubprocessTransport | None = None
        self._returncode: int | None = None
        self._pipe_open = True
        self._drain: asyncio.TimerHandle | None = None
        self._reaped = asyncio.Event()
        self._exited = asyncio.Event()

    def __repr__(self) -> str:
        state = "running" if self.exit_status is None else f"exited {self.exit_status}"
        return f"<LocalTerminal {self.id} {self.command!r} pid {self.pid} {state}>"

    @property
    def pid(self) -> int:
        """The command's process id (also its process group's id)."""
        assert self._transport is not None
        pid = self._transport.get_pid()
        assert pid is not None
        return pid

    @property
    def output(self) -> str:
        """The output kept so far, as text (a character still being written is left out; bytes
        that are not UTF-8 show as U+FFFD)."""
        data = self._buffer
        end = len(data) if self.exit_status is not None else _complete_length(data)
        return str(memoryview(data)[:end], "utf-8", "replace")

    async def wait(self) -> dict[str, Any]:
        """Waits for the command to exit; its exit status."""
        await self._exited.wait()
        assert self.exit_status is not None
        return dict(self.exit_status)

    # -- what the pipe and the child watcher report (on the loop's thread)

    def _keep(self, chunk: bytes) -> None:
        self.bytes_read += len(chunk)
        data = self._buffer
        data += chunk
        excess = len(data) - self.output_limit
        if excess <= 0:
            return
        # Drop from the start, then up to three more bytes so that what is kept starts a character.
        cut = excess
        while cut < len(data) and cut < excess + 3 and data[cut] & 0xC0 == 0x80:
            cut += 1
        del data[:cut]
        self.truncated = True

    def _pipe_closed(self) -> None:
        self._pipe_open = False
        if self._returncode is not None:
            self._publish()

    def _process_exited(self) -> None:
        assert self._transport is not None
        self._returncode = self._transport.get_returncode()
        self._reaped.set()
        if not self._pipe_open:
            self._publish()
        else:
            # What the pipe still holds belongs to the output; a process the command left behind
            # that keeps the pipe open does not hold the exit status up for long.
            self._drain = asyncio.get_running_loop().call_later(_DRAIN, self._publish)

    def _publish(self) -> None:
        if self._drain is not None:
            self._drain.cancel()
        if self.exit_status is None and self._returncode is not None:
            self.exit_status = exit_status(self._returncode)
            self._exited.set()

    # -- ending it

    def _signal_group(self, sig: signal.Signals) -> None:
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass  # the group is gone (a zombie leader's group has no one left to signal)

    async def _reaped_within(self, timeout: float) -> bool:
        try:
            await asyncio.wait_for(self._reaped.wait(), timeout)
        except asyncio.TimeoutError:
            return False
        return True

    async def kill(self, grace: float = DEFAULT_KILL_GRACE) -> None:
        """Ends the command: SIGTERM to its process group, SIGKILL after `grace` seconds; returns
        once it has exited and been reaped (or, in the kernel's rare slow case, after a bound)."""
        if not self._reaped.is_set():
            self._signal_group(signal.SIGTERM)
            if not await self._reaped_within(grace):
                self._signal_group(signal.SIGKILL)
                if not await self._reaped_within(_REAP_BOUND):
                    log.warning("terminal %s: pid %d not reaped %g s after SIGKILL", self.id, self.pid, _REAP_BOUND)

    async def close(self, grace: float = DEFAULT_KILL_GRACE) -> None:
        """Ends the command (as `kill`), then whatever is left of its process group, and closes
        its pipe; the exit status is final afterwards."""
        await self.kill(grace)
        # The group's id is not reused while any member of it lives, so this reaches only what
        # the command started and left behind.
        self._signal_group(signal.SIGKILL)
        assert self._transport is not None
        self._transport.close()
        self._publish()


class _TerminalProtocol(asyncio.SubprocessProtocol):
    """Hands the pipe's data and the exit straight to the terminal: the exit is seen when the
    process is reaped, not only once every holder of the pipe has closed it."""

    def __init__(self, terminal: LocalTerminal) -> None:
        self.terminal = terminal

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.SubprocessTransport)
        self.terminal._transport = transport

    def pipe_data_received(self, fd: int, data: bytes | str) -> None:
        assert isinstance(data, bytes)
        self.terminal._keep(data)

    def pipe_connection_lost(self, fd: int, exc: Exception | None) -> None:
        self.terminal._pipe_closed()

    def process_exited(self) -> None:
        self.terminal._process_exited()


class LocalTerminals:
    """The built-in terminals: each command a child process of this one.

    Args:
        cwd: Where commands run when the request names no `cwd` (default: this process's working
            directory; `ClientServices` passes its workspace's root instead).
        max_terminals: How many may be open at once; `terminal/create` beyond it is refused.
        default_output_limit: The output bytes kept when the request gives no `outputByteLimit`.
        max_output_limit: The most output bytes kept whatever the request asks for.
        kill_grace: Seconds between SIGTERM and SIGKILL when a terminal is killed or released.

    A request for an unknown terminal id, or for one of another session, is refused. The
    commands outlive this object unless released: call `aclose()` (`ClientServices.aclose` does)
    when done with the agent.
    """

    def __init__(
        self,
        cwd: str | os.PathLike[str] | None = None,
        *,
        max_terminals: int = DEFAULT_MAX_TERMINALS,
        default_output_limit: int = DEFAULT_OUTPUT_LIMIT,
        max_output_limit: int = MAX_OUTPUT_LIMIT,
        kill_grace: float = DEFAULT_KILL_GRACE,
    ) -> None:
        self.cwd = None if cwd is None else str(Path(cwd).resolve())
        self.max_terminals = max_terminals
        self.default_output_limit = min(default_output_limit, max_output_limit)
        self.max_output_limit = max_output_limit
        self.kill_grace = kill_grace
        self._terminals: dict[str, LocalTerminal] = {}
        self._starting = 0
        self._ids = itertools.count(1)
        self._closed = False

    def __len__(self) -> int:
        return len(self._terminals)

    def get(self, terminal_id: str) -> LocalTerminal:
        """The terminal of that id, to follow its output live; KeyError if there is none (any more)."""
        return self._terminals[terminal_id]

    def _find(self, session_id: str, terminal_id: str) -> LocalTerminal:
        terminal = self._terminals.get(terminal_id)
        if terminal is None or terminal.session_id != session_id:
            raise RequestRefused(f"no such terminal: {terminal_id}", RESOURCE_NOT_FOUND)
        return terminal

    async def create(
        self,
        session_id: str,
        command: str,
        args: Collection[str] = (),
        env: Collection[tuple[str, str]] = (),
        cwd: str | None = None,
        output_byte_limit: int | None = None,
    ) -> str:
        """Starts `command` with `args` (no shell) and returns the new terminal's id.

        `env` pairs are added to this process's environment; `cwd` must be absolute. The output
        kept is `output_byte_limit` bytes (capped at `max_output_limit`) or the default.
        """
        if self._closed:
            raise RequestRefused("the client's terminals are closed", INTERNAL_ERROR)
        if len(self._terminals) + self._starting >= self.max_terminals:
            raise RequestRefused(f"too many terminals: {self.max_terminals} open; release one first")
        if cwd is not None and not os.path.isabs(cwd):
            raise RequestRefused(f"cwd must be absolute: {cwd}")
        where = cwd if cwd is not None else self.cwd
        if where is not None and not os.path.isdir(where):
            raise RequestRefused(f"cwd is not a directory: {where}")
        environment = dict(os.environ)
        environment.update(env)
        limit = self.default_output_limit if output_byte_limit is None else min(output_byte_limit, self.max_output_limit)
        args = list(args)
        terminal = LocalTerminal(f"term-{next(self._ids)}", session_id, command, args, limit)
        self._starting += 1
        try:
            await asyncio.get_running_loop().subprocess_exec(
                lambda: _TerminalProtocol(terminal),
                command,
                *args,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                cwd=where,
                env=environment,
                start_new_session=True,
            )
        except FileNotFoundError:
            raise RequestRefused(f"command not found: {command}", INVALID_PARAMS) from None
        except PermissionError:
            raise RequestRefused(f"cannot run {command}: permission denied", INVALID_PARAMS) from None
        except OSError as e:
            raise RequestRefused(f"cannot run {command}: {e.strerror or e}", INTERNAL_ERROR) from None
        finally:
            self._starting -= 1
        if self._closed:  # closed while it started: it must not outlive the close
            await terminal.close(self.kill_grace)
            raise RequestRefused("the client's terminals are closed", INTERNAL_ERROR)
        self._terminals[terminal.id] = terminal
        return terminal.id

    async def output(self, session_id: str, terminal_id: str) -> dict[str, Any]:
        """`{"output", "truncated"}`, and `"exitStatus"` once the command has exited."""
        terminal = self._find(session_id, terminal_id)
        result: dict[str, Any] = {"output": terminal.output, "truncated": terminal.truncated}
        if terminal.exit_status is not None:
            result["exitStatus"] = dict(terminal.exit_status)
        return result

    async def wait_for_exit(self, session_id: str, terminal_id: str) -> dict[str, Any]:
        """Waits for the command to exit: `{"exitCode", "signal"}` (a signal by name, e.g. "SIGKILL")."""
        return await self._find(session_id, terminal_id).wait()

    async def kill(self, session_id: str, terminal_id: str) -> None:
        """Ends the command (SIGTERM, then SIGKILL after the grace); the terminal stays valid."""
        await self._find(session_id, terminal_id).kill(self.kill_grace)

    async def release(self, session_id: str, terminal_id: str) -> None:
        """Ends the command if it still runs, reaps it and forgets the terminal."""
        terminal = self._find(session_id, terminal_id)
        del self._terminals[terminal_id]
        await terminal.close(self.kill_grace)

    async def release_session(self, session_id: str) -> None:
        """Releases every terminal of the session, all at once."""
        ending = [t for t in self._terminals.values() if t.session_id == session_id]
        for terminal in ending:
            del self._terminals[terminal.id]
        await self._close_all(ending)

    async def aclose(self) -> None:
        """Releases every terminal, all at once, and refuses new ones: bounded by the grace and
        the reaping, whatever the commands do."""
        self._closed = True
        ending = list(self._terminals.values())
        self._terminals.clear()
        await self._close_all(ending)

    async def _close_all(self, terminals: list[LocalTerminal]) -> None:
        results = await asyncio.gather(*(t.close(self.kill_grace) for t in terminals), return_exceptions=True)
        for terminal, result in zip(terminals, results):
            if isinstance(result, BaseException):
                log.warning("terminal %s could not be closed: %r", terminal.id, result)
