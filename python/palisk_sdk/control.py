"""The control protocol, the asyncio way: a channel over an agent's stdin and stdout.

    async with ControlChannel.spawn(["my-agent", "--control"]) as channel:
        answer = await channel.request("initialize", {"hooks": []})
        async for line in channel:           # the conversation lines, until the agent ends them
            ...

Requests are JSON in, JSON out; conversation lines (everything the agent writes that is not an
answer to one of our requests) come out of the async iterator in order.
"""

from __future__ import annotations

import asyncio
import json
import os
from collections.abc import AsyncIterator, Mapping, Sequence
from types import TracebackType
from typing import Any

from ._palisk_sdk import NativeControlProtocol

__all__ = ["ControlChannel"]

#: Seconds a spawned agent may take to exit once its input is closed, before it is killed.
EXIT_GRACE = 5.0


class ControlChannel:
    """A started `NativeControlProtocol` with a typed, async-iterable face.

    Build it over two descriptors you hand over (`ControlChannel(stdin_fd, stdout_fd)`: the write
    end of the agent's input and the read end of its output; the channel owns and closes them),
    or let it start the agent (`ControlChannel.spawn(command)`). Use it as an async context
    manager; leaving stops the protocol and, for a spawned agent, reaps the process.
    """

    def __init__(self, stdin_fd: int | None = None, stdout_fd: int | None = None) -> None:
        self.native = NativeControlProtocol()
        self._fds = (stdin_fd, stdout_fd)
        self._spawn: tuple[list[str], str | None, dict[str, str] | None] | None = None
        self.process: asyncio.subprocess.Process | None = None
        self._started = False

    @classmethod
    def spawn(
        cls, command: Sequence[str], *, cwd: str | os.PathLike[str] | None = None, env: Mapping[str, str] | None = None
    ) -> ControlChannel:
        """A channel that starts `command` (with `env` added to this process's environment)."""
        channel = cls()
        full_env = {**os.environ, **env} if env is not None else None
        channel._spawn = ([str(a) for a in command], os.fspath(cwd) if cwd is not None else None, full_env)
        return channel

    async def start(self) -> ControlChannel:
        """Start the agent (when spawned) and the protocol's read and write loops."""
        if self._started:
            raise RuntimeError("the control channel is already started")
        stdin_fd, stdout_fd = self._fds
        if self._spawn is not None:
            command, cwd, env = self._spawn
            child_in, stdin_fd = os.pipe()
            stdout_fd, child_out = os.pipe()
            try:
                self.process = await asyncio.create_subprocess_exec(
                    *command, stdin=child_in, stdout=child_out, cwd=cwd, env=env
                )
            except BaseException:
                for fd in (stdin_fd, stdout_fd):
                    os.close(fd)
                raise
            finally:
                os.close(child_in)
                os.close(child_out)
        if stdin_fd is None or stdout_fd is None:
            raise ValueError("a control channel needs the agent's stdin and stdout descriptors")
        await self.native.start(stdin_fd, stdout_fd)
        self._started = True
        return self

    async def close(self) -> None:
        """Stop the protocol (closing its descriptors) and reap a spawned agent."""
        if self._started:
            self._started = False
            await self.native.stop()
        process, self.process = self.process, None
        if process is not None and process.returncode is None:
            try:
                await asyncio.wait_for(asyncio.shield(process.wait()), EXIT_GRACE)
            except asyncio.TimeoutError:
                process.kill()
                await process.wait()

    async def __aenter__(self) -> ControlChannel:
        return await self.start()

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    async def request(self, subtype: str, data: Any = None) -> Any:
        """Send a control request and return the agent's answer, decoded from JSON.

        `data` is encoded as JSON (None sends `{}`). Raises the SDK's `TimeoutError` when the
        agent does not answer within 30 seconds.
        """
        payload = json.dumps({} if data is None else data, ensure_ascii=False)
        return json.loads(await self.native.send_control_request(subtype, payload))

    async def respond(self, request_id: str, subtype: str, data: Any = None) -> None:
        """Answer a request that the agent sent as a conversation line."""
        payload = json.dumps({} if data is None else data, ensure_ascii=False)
        await self.native.send_control_response(request_id, subtype, payload)

    async def recv(self) -> str | None:
        """The next conversation line, or None once the agent's output has ended."""
        return await self.native.recv_message()

    def __aiter__(self) -> AsyncIterator[str]:
        return self._lines()

    async def _lines(self) -> AsyncIterator[str]:
        recv = self.native.recv_message
        while True:
            line = await recv()
            if line is None:
                return
            yield line

    def messages(self) -> AsyncIterator[Any]:
        """The conversation lines decoded from JSON (a line that is not JSON comes as its text).

        Each value is what `json.loads` makes of the line, decoded natively from one parse of it
        straight into Python objects; the lines already there are taken a batch at a time, and
        handed out one by one without a coroutine each. A cancelled or failed step ends only
        itself: iterating again goes on with the next line.
        """
        return self.native.messages()
