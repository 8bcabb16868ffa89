"""Play a recorded wire trace back as an agent.

    python replay.py TRACE [--report FILE] [--quiet] [--speed X] [--ignore PATH ...]

A trace is a JSON Lines file with one object per line that crossed the agent's stdio:
``{"t": <seconds, monotonic>, "dir": "send" | "recv", "line": "<the line's text>"}``, where
"send" is what the client wrote to the agent and "recv" what it read from it.

The replay agent walks the trace in order: it writes each "recv" line to its stdout, and for
each "send" line it reads the client's next line from its stdin and checks that it is the one
recorded. Ids the client chose for its requests may differ from the recording: the replay maps
them, and answers with the client's ids. Members listed with --ignore (dotted paths such as
``params.cwd``; by default ``params.cwd`` and ``params.clientInfo``) are not compared. Client lines
that the recording has back to back (with no agent line between them) may arrive in any order.

When the client diverges from the recording, the replay says so on stderr (not with --quiet),
with the two lines and a diff of their JSON values, writes it to the report, and exits with
status 1. The report (JSON) always tells how far the replay got:
``{"status": "waiting" | "closed" | "complete" | "diverged", "entry": N, ...}``: "complete" once
every client line of the recording has been matched, "closed" when the client closed the
connection before (not an error for the replay: exit status 0), "waiting" while it waits for the
client's line number N (and when it was killed there).

Standard library only, and importable without the rest of the package.
"""

from __future__ import annotations

import argparse
import difflib
import json
import os
import sys
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

__all__ = ["TraceEntry", "TraceError", "read_trace", "Replayer", "DEFAULT_IGNORE", "main"]

DEFAULT_IGNORE: tuple[str, ...] = ("params.cwd", "params.clientInfo")
# The environment of the SDK's own tool server in a session's mcpServers (as _tool_server sets it;
# spelled here too, since this file also runs as a script on its own).
_TOOL_SERVER_ENV = ("PALISK_MCP_SOCKET", "PALISK_MCP_SECRET")
DIVERGED_STATUS = 1


class TraceError(ValueError):
    """A trace file that cannot be read as a trace."""


@dataclass(frozen=True)
class TraceEntry:
    """One line of a wire trace."""

    t: float
    dir: str  # "send": client to agent; "recv": agent to client
    line: str


def read_trace(path: str | os.PathLike[str]) -> list[TraceEntry]:
    """The entries of the trace at `path`; TraceError names the first bad line."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            if not raw.strip():
                continue
            try:
                obj = json.loads(raw)
                t, direction, line = obj["t"], obj["dir"], obj["line"]
            except (ValueError, KeyError, TypeError) as exc:
                raise TraceError(f"{path}:{number}: not a trace entry ({exc})") from None
            if direction not in ("send", "recv") or not isinstance(line, str) or not isinstance(t, (int, float)):
                raise TraceError(f"{path}:{number}: not a trace entry")
            entries.append(TraceEntry(float(t), direction, line))
    return entries


def _drop(value: Any, path: Sequence[str]) -> None:
    if not path or not isinstance(value, dict):
        return
    if len(path) == 1:
        value.pop(path[0], None)
    else:
        _drop(value.get(path[0]), path[1:])


def _is_notification(line: str) -> bool:
    try:
        message = json.loads(line)
    except ValueError:
        return False
    return isinstance(message, dict) and "method" in message and "id" not in message


def _key(value: Any) -> str:
    return json.dumps(value, sort_keys=True)


class Diverged(Exception):
    """The client did not do what the recording says it did."""


class ClientClosed(Exception):
    """The client closed the connection before the end of the recording."""


class Replayer:
    """Plays `entries` to `out`, checking what arrives on `inp`; the report goes to `report`."""

    def __init__(
        self,
        entries: list[TraceEntry],
        inp: IO[bytes],
        out: IO[bytes],
        report: str | None = None,
        speed: float = 0.0,
        ignore: Iterable[str] = DEFAULT_IGNORE,
        source: str = "trace",
    ) -> None:
        self.entries = entries
        self.inp = inp
        self.out = out
        self.report_path = report
        self.speed = speed
        self.ignore = [p.split(".") for p in ignore]
        self.source = source
        self.ids: dict[str, Any] = {}  # recorded request id (its JSON) -> the live client's id
        self.last_t: float | None = None
        self.position = 0  # entries played or matched so far

    # -- the report ----------------------------------------------------------------------------

    def report(self, **fields: Any) -> None:
        """Replace the report file's content (atomically) with `fields`."""
        if self.report_path is None:
            return
        tmp = f"{self.report_path}.{os.getpid()}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"pid": os.getpid(), "trace": self.source, **fields}, f)
        os.replace(tmp, self.report_path)

    # -- comparing client lines ------------------------------------------------------------------

    def normalise(self, message: Any) -> Any:
        """A copy of a client message without the members that are not compared. The SDK's own
        tool server differs from run to run (its socket, its secret, redacted in traces): those
        values are not compared either."""
        if isinstance(message, dict):
            message = json.loads(json.dumps(message))  # a deep copy to cut ignored members from
            for path in self.ignore:
                _drop(message, path)
            params = message.get("params")
            servers = params.get("mcpServers") if isinstance(params, dict) else None
            for server in servers if isinstance(servers, list) else []:
                env = server.get("env") if isinstance(server, dict) else None
                for var in env if isinstance(env, list) else []:
                    if isinstance(var, dict) and var.get("name") in _TOOL_SERVER_ENV:
                        var["value"] = "[redacted]"
        return message

    def matches(self, expected: str, live: str) -> bool:
        """Whether the live line is the recorded one; records the id mapping when it is."""
        if expected == live:
            return True
        try:
            want, got = json.loads(expected), json.loads(live)
        except ValueError:
            return False
        if not (isinstance(want, dict) and isinstance(got, dict)):
            return bool(want == got)
        want, got = self.normalise(want), self.normalise(got)
        mapped = "method" in want and "id" in want and "id" in got
        if mapped:  # a request of the client: its id is the client's choice
            want_id, got_id = want.pop("id"), got.pop("id")
        if want != got:
            return False
        if mapped:
            self.ids[_key(want_id)] = got_id
        return True

    def diff(self, expected: str, live: str) -> str:
        """The two lines as a diff of their JSON values (the members compared, pretty-printed),
        or "" when either is not JSON."""
        try:
            want, got = self.normalise(json.loads(expected)), self.normalise(json.loads(live))
        except ValueError:
            return ""
        if isinstance(want, dict) and isinstance(got, dict) and "method" in want and "id" in want and "id" in got:
            want.pop("id")
            got.pop("id")
        lines = difflib.unified_diff(
            json.dumps(want, indent=2, sort_keys=True, ensure_ascii=False).splitlines(),
            json.dumps(got, indent=2, sort_keys=True, ensure_ascii=False).splitlines(),
            "recorded", "sent by the client", lineterm="", n=2,
        )  # fmt: skip
        return "".join(f"\n  {line}" for line in lines)

    # -- playing -------------------------------------------------------------------------------

    def write(self, entry: TraceEntry) -> None:
        """Write an agent line of the recording, with the live client's id where it answers one."""
        line = entry.line
        if self.ids and '"method"' not in line:
            try:
                message = json.loads(line)
            except ValueError:
                message = None
            if isinstance(message, dict) and "method" not in message and "id" in message:
                live_id = self.ids.get(_key(message["id"]))
                if live_id is not None:
                    message["id"] = live_id
                    line = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
        if self.speed > 0 and self.last_t is not None:
            delay = (entry.t - self.last_t) / self.speed
            if delay > 0:
                time.sleep(delay)
        self.last_t = entry.t
        self.out.write(line.encode("utf-8") + b"\n")
        self.out.flush()

    def read_line(self) -> str | None:
        """The client's next non-blank line, or None at the end of its input."""
        while True:
            raw = self.inp.readline()
            if not raw:
                return None
            text = raw.decode("utf-8", errors="replace").rstrip("\r\n")
            if text.strip():
                return text

    def run(self) -> None:
        """Play the recording; raises Diverged or ClientClosed when the client does otherwise."""
        entries = self.entries
        sends_left = sum(1 for e in entries if e.dir == "send")
        # notes_only[k]: every client line from entry k on is a notification. A client that ends
        # the connection right after sending one cannot tell whether it arrived, nor can we.
        notes_only = [True] * (len(entries) + 1)
        for k in range(len(entries) - 1, -1, -1):
            notes_only[k] = notes_only[k + 1] and (entries[k].dir == "recv" or _is_notification(entries[k].line))
        i = 0
        if sends_left == 0:
            self.report(status="complete", entry=0)
        while i < len(entries):
            entry = entries[i]
            if entry.dir == "recv":
                self.write(entry)
                i += 1
                self.position = i
                continue
            # A run of client lines with no agent line between them: any order will do.
            j = i
            while j < len(entries) and entries[j].dir == "send":
                j += 1
            pending = list(range(i, j))
            while pending:
                first = pending[0]
                self.report(status="waiting", entry=first + 1, expected=entries[first].line,
                            notifications_left_only=notes_only[first])
                live = self.read_line()
                if live is None:
                    self.report(status="closed", entry=first + 1, expected=entries[first].line,
                                notifications_left_only=notes_only[first])
                    raise ClientClosed(f"the client closed the connection at entry {first + 1} of {self.source}; "
                                       f"the recording continues with {entries[first].line}")  # fmt: skip
                hit = next((k for k in pending if self.matches(entries[k].line, live)), None)
                if hit is None:
                    raise Diverged(f"the client sent {live}\n  where the recording has {entries[first].line}"
                                   + self.diff(entries[first].line, live))  # fmt: skip
                pending.remove(hit)
                self.last_t = entries[hit].t
                sends_left -= 1
                if sends_left == 0:
                    self.report(status="complete", entry=hit + 1)
            i = self.position = j
        # The recording is over: the client has nothing more to say but may still listen.
        live = self.read_line()
        if live is not None:
            raise Diverged(f"the client sent {live}\n  after the end of the recording")


def main(argv: list[str] | None = None) -> int:
    """Run the replay agent (see the module's docstring); returns the exit status."""
    parser = argparse.ArgumentParser(prog="palisk-replay", description="Play a recorded wire trace back as an agent.")
    parser.add_argument("trace", help="the trace file (JSON Lines)")
    parser.add_argument("--report", help="write how far the replay got to this file (JSON)")
    parser.add_argument("--quiet", action="store_true", help="say why the replay failed only in the report")
    parser.add_argument("--speed", type=float, default=0.0,
                        help="replay at this multiple of the recorded pace (0, the default: no waiting)")
    parser.add_argument("--ignore", action="append", default=None, metavar="PATH",
                        help="a member not to compare in client lines, as a dotted path (repeatable; "
                             f"default: {', '.join(DEFAULT_IGNORE)})")  # fmt: skip
    args = parser.parse_args(argv)
    source = str(Path(args.trace))
    replayer = Replayer([], sys.stdin.buffer, sys.stdout.buffer, args.report, args.speed,
                        DEFAULT_IGNORE if args.ignore is None else args.ignore, source)  # fmt: skip
    try:
        replayer.entries = read_trace(args.trace)
    except (OSError, TraceError) as exc:
        replayer.report(status="diverged", entry=0, message=f"cannot read the trace: {exc}")
        print(f"palisk replay: cannot read the trace: {exc}", file=sys.stderr, flush=True)
        return 2
    try:
        replayer.run()
    except ClientClosed as exc:
        if not args.quiet:
            print(f"palisk replay: {exc}", file=sys.stderr, flush=True)
    except Diverged as exc:
        message = f"the client diverged from the recording {source}: {exc}"
        replayer.report(status="diverged", entry=replayer.position + 1, message=message)
        if not args.quiet:
            print(f"palisk replay: {message}", file=sys.stderr, flush=True)
        return DIVERGED_STATUS
    except BrokenPipeError:  # the client went away while we wrote: it has all it wanted
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # so the flush at exit does not fail again
    return 0


if __name__ == "__main__":
    sys.exit(main())
