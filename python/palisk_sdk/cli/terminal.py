"""The terminal under the `palisk` command: reading answers and prompts, keeping keys typed
during a live view off the screen, and Ctrl-C as "cancel the turn"."""

from __future__ import annotations

import asyncio
import contextlib
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterator
from typing import IO, Any

try:
    import termios
except ImportError:  # pragma: no cover - not a POSIX system
    termios = None  # type: ignore[assignment]

__all__ = ["read_line", "Keyboard", "Interrupts", "read_prompt", "LineHistory"]


async def read_line(fd: int) -> str | None:
    """One line typed on the terminal `fd`, read without blocking the event loop (None at EOF)."""
    loop = asyncio.get_running_loop()
    done: asyncio.Future[str | None] = loop.create_future()
    data = bytearray()

    def readable() -> None:
        try:
            chunk = os.read(fd, 1024)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        data.extend(chunk)
        if done.done():
            return
        if b"\n" in chunk or (chunk and chunk[-1:] == b"\x04"):
            done.set_result(data.decode(errors="replace").split("\n", 1)[0])
        elif not chunk:
            done.set_result(data.decode(errors="replace") if data else None)

    loop.add_reader(fd, readable)
    try:
        return await done
    finally:
        loop.remove_reader(fd)


class Keyboard:
    """The terminal's input while a turn is drawn: not echoed and not line-edited, so that keys
    typed meanwhile neither draw over the live view nor reach the shell afterwards (they are
    thrown away when the turn ends). Ctrl-C still sends SIGINT. Nothing happens off a terminal."""

    def __init__(self, fd: int | None) -> None:
        self.fd = fd if fd is not None and termios is not None and os.isatty(fd) else None
        self._saved: list[Any] | None = None
        # Stay quiet between turns (what was typed during one still dropped): for a line editor
        # that reads the next line in a mode of its own. Back in the terminal's own mode, a Ctrl-D
        # typed before the editor starts would reach it as a NUL instead of the end of input.
        self.stay_quiet = False

    def quiet(self) -> None:
        """Stop echoing and line editing (until `restore`)."""
        if self.fd is None or self._saved is not None:
            return
        try:
            self._saved = termios.tcgetattr(self.fd)
            quiet = termios.tcgetattr(self.fd)
            quiet[3] &= ~(termios.ECHO | termios.ICANON)  # lflags; ISIG stays: Ctrl-C is SIGINT
            termios.tcsetattr(self.fd, termios.TCSANOW, quiet)
        except termios.error:
            self._saved = None

    def restore(self, discard: bool = True) -> None:
        """Back to the terminal's own settings; with `discard`, drop what was typed meanwhile."""
        if self.fd is None or self._saved is None:
            return
        saved, self._saved = self._saved, None
        with contextlib.suppress(termios.error):
            if discard:
                termios.tcflush(self.fd, termios.TCIFLUSH)
            termios.tcsetattr(self.fd, termios.TCSANOW, saved)

    @contextlib.contextmanager
    def normal(self) -> Iterator[None]:
        """The terminal's own settings for a while (to ask a question), then quiet again."""
        was_quiet = self._saved is not None
        self.restore()
        try:
            yield
        finally:
            if was_quiet:
                self.quiet()

    def discard(self) -> None:
        """Drop what was typed and not read yet."""
        if self.fd is not None:
            with contextlib.suppress(termios.error):
                termios.tcflush(self.fd, termios.TCIFLUSH)

    @contextlib.contextmanager
    def during_turn(self) -> Iterator[None]:
        self.quiet()
        try:
            yield
        finally:
            if self.stay_quiet:
                self.discard()
            else:
                self.restore()


class Interrupts:
    """Ctrl-C (SIGINT) as the command means it: it cancels the task registered as the current
    target (the turn being read, or the whole command outside a turn). The previous handler is
    put back on leaving."""

    def __init__(self, fallback: asyncio.Task[object] | None = None) -> None:
        self.loop = asyncio.get_running_loop()
        self.target: asyncio.Task[object] | None = fallback
        self.on_idle: Callable[[], None] | None = None  # called instead when there is no target
        self.count = 0
        self._installed = False

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is threading.main_thread():
            try:
                self.loop.add_signal_handler(signal.SIGINT, self._fire)
                self._installed = True
            except (NotImplementedError, RuntimeError):  # pragma: no cover - no signals here
                pass
        return self

    def __exit__(self, *exc: object) -> None:
        if self._installed:
            self.loop.remove_signal_handler(signal.SIGINT)
            self._installed = False

    def _fire(self) -> None:
        self.count += 1
        if self.target is not None and not self.target.done():
            self.target.cancel()
        elif self.on_idle is not None:
            self.on_idle()

    @contextlib.contextmanager
    def suspended(self) -> Iterator[None]:
        """Python's own Ctrl-C for a while (KeyboardInterrupt, where the event loop cannot run:
        a line read by readline on this thread)."""
        if not self._installed:
            yield
            return
        self.loop.remove_signal_handler(signal.SIGINT)
        try:
            yield
        finally:
            self.loop.add_signal_handler(signal.SIGINT, self._fire)

    @contextlib.contextmanager
    def aiming_at(self, task: asyncio.Task[object]) -> Iterator[None]:
        previous, self.target = self.target, task
        try:
            yield
        finally:
            self.target = previous


class LineHistory:
    """The lines typed at a chat's prompt, recalled with the arrow keys: kept by the standard
    library's `readline` (when it can be imported; else there is no history), at most `limit`
    of them, the oldest dropped first. Blank lines and a repeat of the last line are not kept."""

    LIMIT = 1000

    def __init__(self, limit: int = LIMIT) -> None:
        self.limit = limit
        try:
            import readline
        except ImportError:  # pragma: no cover - Python built without it
            self.readline: Any = None
        else:
            self.readline = readline
            readline.clear_history()  # this process's history is the chat's
            readline.set_auto_history(False)  # kept here, bounded, instead

    def add(self, line: str) -> None:
        rl = self.readline
        if rl is None or not line.strip():
            return
        length = rl.get_current_history_length()
        if length and rl.get_history_item(length) == line:
            return
        rl.add_history(line)
        while rl.get_current_history_length() > self.limit:
            rl.remove_history_item(0)

    def lines(self) -> list[str]:
        """The lines kept, oldest first."""
        rl = self.readline
        if rl is None:
            return []
        return [rl.get_history_item(i) for i in range(1, rl.get_current_history_length() + 1)]


def _read_edited(prompt: str, history: LineHistory, interrupts: Interrupts | None) -> str | None:
    """A line read by readline (which edits only on the main thread, so the event loop waits meanwhile);
    Ctrl-C there is the interrupts' idle hint and a fresh prompt."""
    while True:
        with interrupts.suspended() if interrupts is not None else contextlib.nullcontext():
            try:
                line = input(prompt)
            except EOFError:
                return None
            except KeyboardInterrupt:
                line = None
        if line is not None:
            history.add(line)
            return line
        if interrupts is not None and interrupts.on_idle is not None:
            interrupts.on_idle()
        else:
            sys.stdout.write("\n")


async def read_prompt(prompt: str, tty: bool, out: IO[str], history: LineHistory | None = None,
                      interrupts: Interrupts | None = None) -> str | None:  # fmt: skip
    """The next prompt of a chat: a line typed on the terminal (with readline's editing and
    `history` when given and readline is there, else the terminal's own line editing; keys typed
    ahead, while a turn was drawn or just after, are kept) or else a line of standard input; None
    at the end of input (Ctrl-D)."""
    if tty:
        if history is not None and history.readline is not None and out is sys.stdout:
            for _ in range(3):  # a Ctrl-C just before the prompt: the loop's handler shows its hint first
                await asyncio.sleep(0)
            return _read_edited(prompt, history, interrupts)
        out.write(prompt)
        out.flush()
        return await read_line(sys.stdin.fileno())
    loop = asyncio.get_running_loop()
    done: asyncio.Future[str | None] = loop.create_future()

    def settle(value: str | None) -> None:
        if not done.done():
            done.set_result(value)

    def read() -> None:  # a thread of its own: standard input may be a file, which no loop can watch
        try:
            line: str | None = sys.stdin.readline()
        except (OSError, ValueError):
            line = ""
        value = line.rstrip("\n") if line else None
        with contextlib.suppress(RuntimeError):  # the loop may be gone at exit
            loop.call_soon_threadsafe(settle, value)

    threading.Thread(target=read, name="palisk-prompt", daemon=True).start()
    return await done
