#!/usr/bin/env python3
"""Scripted ACP agent for tests: records every byte it receives and plays a JSON scenario.

Usage: python fake_agent.py SCENARIO.json RECORD_PATH

The scenario is a JSON list of steps run in order (see STEP_HELP below). Stdin is read by a
background thread that appends each chunk to RECORD_PATH as it arrives (flushed at once, so a
test can inspect it while the agent runs) and splits it into lines for the steps. After the
last step the agent keeps reading (and recording) until stdin EOF, then exits 0.

Exit codes: 0 normal end, 2 bad command line or scenario, 3 a received line did not match an
expectation (or stdin closed while one was pending), 4 a bounded wait ran out, 5 stdout broke.
`exit` steps use their own code. Stdlib only, Python 3.10+.
"""

from __future__ import annotations

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from typing import Any, NoReturn

STEP_HELP = """\
{"handshake": true | {...}}           expect initialize, reply with that result (true: a default one)
{"expect": "method"}                  next non-blank line must be a JSON message with that method
{"expect": {"method": m, "params_subset": {...}}}   ... and params containing that subset
{"expect": {}}                        next non-blank line must be a request or notification (any method)
{"reply": {"result": ...}}            answer the current request (the last one expected; its id is the current id)
{"reply": {"error": {...}}}
{"send": {...}}                       write the object as one line; the string "$id" becomes the current id
{"raw": "text", "newline": true}      write text (plus a newline unless newline is false)
{"raw_bytes_hex": "..."}              write these bytes
{"stderr": "text"}                    write text and a newline to stderr
{"stderr_bytes_hex": "..."}           write these bytes to stderr
{"stderr_flood": n}                   write about n bytes of lines to stderr (blocks while nobody reads it)
{"sleep": seconds}
{"expect_eof": true}                  read (and record) until stdin closes
{"expect_response": true | {...}}     next line must be a response (id, no method); a dict is a subset it must contain
{"close_stdout": true}                close stdout, then go on with the scenario
{"exit": code}                        exit at once with that code
{"wait_file": "path"}                 wait (at most 10 s) until the file exists
{"idle_timeout": seconds}             change the limit on any one wait for input (default 30 s)
{"skip_answers": true}                from now on `expect` passes over responses and error notifications
{"stamp": "path"}                     write time.monotonic() (system-wide on Linux) to the file, whole
{"linger": true}                      after stdin EOF keep running (until killed) instead of exiting
{"on_sigterm": {"record": path, "exit": bool}}   on SIGTERM append "TERM\n" to path, then exit 0 or go on
{"kill_self": true}                   die at once by SIGKILL
{"stop_reading": true}                stop reading stdin (the client's writes then fill the pipe)
{"big_line": {"prefix": s, "fill": c, "count": n, "suffix": s}}  write prefix + fill * n + suffix + newline
{"flood": {"message": {...}, "count": n}}   write the message n times, as fast as the pipe takes them
{"touch": "path"}                     create the file (a marker the test can wait for)
{"first_run": {"marker": path, "steps": [...]}}  unless the marker exists: create it, run the steps, then
                                      end as after the last step; otherwise go on (a reconnect finds a sane agent)
MCP servers that the client offered (stdio), started and spoken to as an agent would:
{"mcp_start": {"record": path, "name": n, "env": {...}}}   start the server named n (default: the last) of
                                      the last expected request that had params.mcpServers, with env entries overridden
                                      (a null value removes one); every line it writes is appended to record
{"mcp_send": {...}}                   write the message to the server; one with an id waits for its response
{"mcp_expect": "method"}              wait for a message of the server with that method
{"mcp_stop": true}                    close the server's input and wait for it to exit; records {"exit": code}
{"mcp_wait_exit": true}               wait for the server to exit by itself; records {"exit": code}
In `send` steps the string "$mcp_text" becomes the text of the last tools/call result (or error message).
"""

DEFAULT_INIT_RESULT = {"protocolVersion": 1, "agentCapabilities": {"loadSession": True}}
WAIT_FILE_LIMIT = 10.0

EXIT_USAGE, EXIT_MISMATCH, EXIT_TIMEOUT, EXIT_BROKEN_STDOUT = 2, 3, 4, 5

_EOF = object()


def fail(code: int, message: str) -> NoReturn:
    sys.stderr.write(f"fake_agent: {message}\n")
    sys.stderr.flush()
    os._exit(code)  # the reader thread may be blocked in read(); do not wait for it


class Input:
    """Stdin reader thread: records raw bytes, hands complete lines to the scenario."""

    def __init__(self, record_path: str) -> None:
        self._record = open(record_path, "ab", buffering=0)
        self._lines: queue.Queue[Any] = queue.Queue()
        self._eof = False
        self.reading = threading.Event()
        self.reading.set()
        threading.Thread(target=self._run, name="stdin-reader", daemon=True).start()

    def _run(self) -> None:
        pending = b""
        while True:
            self.reading.wait()
            try:
                chunk = os.read(0, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            self._record.write(chunk)
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for line in complete:
                self._lines.put(line)
        if pending:  # a last line without its newline still counts as a line
            self._lines.put(pending)
        self._lines.put(_EOF)

    def next_line(self, timeout: float, waiting_for: str) -> bytes | None:
        """The next line, or None at EOF. Exits with EXIT_TIMEOUT if nothing comes in time."""
        if self._eof:
            return None
        try:
            item = self._lines.get(timeout=timeout)
        except queue.Empty:
            fail(EXIT_TIMEOUT, f"no input for {timeout:g} s while waiting for {waiting_for}")
        if item is _EOF:
            self._eof = True
            return None
        return item


class Agent:
    def __init__(self, steps: list[Any], record_path: str) -> None:
        self.steps = steps
        self.input = Input(record_path)
        self.idle_timeout = 30.0
        self.skip_answers = False
        self.current_id: Any = None
        self.last_response: Any = None
        self.mcp_servers: list[Any] = []  # of the last message that offered MCP servers
        self.linger = False
        self.mcp: McpServer | None = None
        self.mcp_text: str | None = None

    # -- output -----------------------------------------------------------------------------

    def write(self, data: bytes) -> None:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(1, view):]
        except OSError as exc:  # EPIPE when the client closed our stdout early
            fail(EXIT_BROKEN_STDOUT, f"writing to stdout failed: {exc}")

    def write_json(self, message: Any) -> None:
        self.write(json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")

    # -- input ------------------------------------------------------------------------------

    def next_message(self, waiting_for: str) -> dict[str, Any]:
        """The next non-blank line parsed as a JSON object; any other line ends the run."""
        while True:
            line = self.input.next_line(self.idle_timeout, waiting_for)
            if line is None:
                fail(EXIT_MISMATCH, f"stdin closed while waiting for {waiting_for}")
            if line.strip():
                break
        try:
            message = json.loads(line)
        except ValueError as exc:
            fail(EXIT_MISMATCH, f"waiting for {waiting_for}, got a line that is not JSON ({exc}): {line[:200]!r}")
        if not isinstance(message, dict):
            fail(EXIT_MISMATCH, f"waiting for {waiting_for}, got a non-object: {line[:200]!r}")
        return message

    def expect(self, want: Any) -> None:
        if isinstance(want, str):
            want = {"method": want}
        method = want.get("method")
        message = self.next_message(f"method {method!r}" if method else "any request")
        while self.skip_answers and "method" not in message:
            message = self.next_message(f"method {method!r}" if method else "any request")
        if method is None and "method" not in message:
            fail(EXIT_MISMATCH, f"expected a request, got {json.dumps(message)[:300]}")
        if method is not None and message.get("method") != method:
            fail(EXIT_MISMATCH, f"expected method {method!r}, got {json.dumps(message)[:300]}")
        subset = want.get("params_subset")
        if subset is not None and not contains(message.get("params"), subset):
            fail(EXIT_MISMATCH, f"{method} params {json.dumps(message.get('params'))[:300]} lack {json.dumps(subset)}")
        if "id" in message:  # a notification leaves the current request's id in place
            self.current_id = message["id"]
        params = message.get("params")
        if isinstance(params, dict) and isinstance(params.get("mcpServers"), list):
            self.mcp_servers = params["mcpServers"]

    def expect_response(self, want: Any) -> None:
        message = self.next_message("a response")
        if "id" not in message or "method" in message:
            fail(EXIT_MISMATCH, f"expected a response, got {json.dumps(message)[:300]}")
        if isinstance(want, dict) and not contains(message, want):
            fail(EXIT_MISMATCH, f"response {json.dumps(message)[:300]} lacks {json.dumps(want)}")
        self.last_response = message

    def drain(self, waiting_for: str) -> None:
        while self.input.next_line(self.idle_timeout, waiting_for) is not None:
            pass

    # -- steps ------------------------------------------------------------------------------

    def run(self) -> None:
        self.run_steps(self.steps)
        self.finish()

    def require_mcp(self) -> McpServer:
        if self.mcp is None:
            fail(EXIT_USAGE, "an mcp_ step before mcp_start")
        return self.mcp

    def run_steps(self, steps: list[Any]) -> None:
        for index, step in enumerate(steps):
            if not isinstance(step, dict) or len(step.keys() - {"newline"}) != 1:
                fail(EXIT_USAGE, f"step {index}: not a one-key step object: {step!r}")
            self.run_step(step)

    def finish(self) -> None:
        self.drain("stdin EOF after the last step")
        sys.stderr.flush()
        while self.linger:
            signal.pause()
        os._exit(0)

    def run_step(self, step: dict[str, Any]) -> None:
        if "handshake" in step:
            result = step["handshake"]
            self.expect("initialize")
            self.write_json(response(self.current_id, DEFAULT_INIT_RESULT if result is True else result))
        elif "expect" in step:
            self.expect(step["expect"])
        elif "reply" in step:
            reply = step["reply"]
            message = {"jsonrpc": "2.0", "id": self.current_id}
            if "error" in reply:
                message["error"] = reply["error"]
            else:
                message["result"] = reply.get("result")
            self.write_json(message)
        elif "send" in step:
            message = substitute(step["send"], self.current_id)
            self.write_json(substitute(message, self.mcp_text, "$mcp_text"))
        elif "raw" in step:
            self.write(step["raw"].encode() + (b"\n" if step.get("newline", True) else b""))
        elif "raw_bytes_hex" in step:
            self.write(bytes.fromhex(step["raw_bytes_hex"]))
        elif "stderr_flood" in step:
            line = b"x" * 1023 + b"\n"
            for _ in range(int(step["stderr_flood"]) // len(line)):
                sys.stderr.buffer.write(line)
            sys.stderr.flush()
        elif "stderr" in step:
            sys.stderr.write(step["stderr"] + "\n")
            sys.stderr.flush()
        elif "stderr_bytes_hex" in step:
            sys.stderr.buffer.write(bytes.fromhex(step["stderr_bytes_hex"]))
            sys.stderr.flush()
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "expect_eof" in step:
            self.drain("stdin EOF")
        elif "expect_response" in step:
            self.expect_response(step["expect_response"])
        elif "close_stdout" in step:
            # Point fd 1 at /dev/null: the pipe's write end closes (the client sees EOF) and any
            # later write, ours or the interpreter's at exit, goes nowhere instead of failing.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.close(devnull)
        elif "exit" in step:
            sys.stderr.flush()
            os._exit(int(step["exit"]))
        elif "wait_file" in step:
            deadline = time.monotonic() + WAIT_FILE_LIMIT
            while not os.path.exists(step["wait_file"]):
                if time.monotonic() > deadline:
                    fail(EXIT_TIMEOUT, f"file {step['wait_file']} did not appear within {WAIT_FILE_LIMIT:g} s")
                time.sleep(0.01)
        elif "idle_timeout" in step:
            self.idle_timeout = float(step["idle_timeout"])
        elif "skip_answers" in step:
            self.skip_answers = bool(step["skip_answers"])
        elif "stamp" in step:
            now = time.monotonic()
            with open(step["stamp"] + ".tmp", "w", encoding="utf-8") as f:
                f.write(repr(now))
            os.replace(step["stamp"] + ".tmp", step["stamp"])  # a reader never sees it half written
        elif "linger" in step:
            self.linger = bool(step["linger"])
        elif "on_sigterm" in step:
            args = step["on_sigterm"]

            def on_term(_sig: int, _frame: Any) -> None:
                with open(args["record"], "a", encoding="utf-8") as f:
                    f.write("TERM\n")
                if args.get("exit", True):
                    os._exit(0)

            signal.signal(signal.SIGTERM, on_term)
        elif "kill_self" in step:
            os.kill(os.getpid(), signal.SIGKILL)
        elif "stop_reading" in step:
            self.input.reading.clear()
        elif "big_line" in step:
            args = step["big_line"]
            self.write(args.get("prefix", "").encode())
            chunk = (args.get("fill", "x") * 65536).encode()
            left = int(args["count"])
            while left > 0:
                part = chunk[: left * len(args.get("fill", "x").encode())] if left < 65536 else chunk
                self.write(part)
                left -= min(left, 65536)
            self.write(args.get("suffix", "").encode() + b"\n")
        elif "flood" in step:
            line = json.dumps(step["flood"]["message"], separators=(",", ":")).encode() + b"\n"
            batch = line * 256
            count = int(step["flood"]["count"])
            for _ in range(count // 256):
                self.write(batch)
            self.write(line * (count % 256))
        elif "first_run" in step:
            args = step["first_run"]
            if not os.path.exists(args["marker"]):
                open(args["marker"], "a").close()
                self.run_steps(args["steps"])
                self.finish()
        elif "touch" in step:
            open(step["touch"], "a").close()
        elif "mcp_start" in step:
            args = step["mcp_start"]
            servers = [s for s in self.mcp_servers if "name" not in args or s.get("name") == args["name"]]
            if not servers:
                fail(EXIT_MISMATCH, f"no MCP server {args.get('name', '')!r} among {json.dumps(self.mcp_servers)[:300]}")
            self.mcp = McpServer(servers[-1], args.get("env") or {}, args["record"], self.idle_timeout)
        elif "mcp_send" in step:
            answer = self.require_mcp().send(step["mcp_send"])
            if answer is not None and step["mcp_send"].get("method") == "tools/call":
                result, error = answer.get("result") or {}, answer.get("error") or {}
                content = result.get("content") or [{}]
                self.mcp_text = content[0].get("text") if "result" in answer else error.get("message")
        elif "mcp_expect" in step:
            self.require_mcp().expect(step["mcp_expect"])
        elif "mcp_stop" in step:
            self.require_mcp().stop(close_input=True)
        elif "mcp_wait_exit" in step:
            self.require_mcp().stop(close_input=False)
        else:
            fail(EXIT_USAGE, f"unknown step {step!r}; steps are:\n{STEP_HELP}")


class McpServer:
    """A stdio MCP server from an mcpServers entry: its output read by a thread, every line recorded."""

    def __init__(self, entry: dict[str, Any], env_overrides: dict[str, Any], record: str, timeout: float) -> None:
        env = dict(os.environ)
        for item in entry.get("env") or []:
            env[item["name"]] = item["value"]
        for name, value in env_overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.record = record
        self.timeout = timeout
        self.proc = subprocess.Popen([entry["command"], *entry.get("args", [])], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)  # fmt: skip
        self.lines: queue.Queue[Any] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.log({"pid": self.proc.pid})

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(_EOF)

    def log(self, entry: Any) -> None:
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def next(self, waiting_for: str) -> dict[str, Any]:
        try:
            line = self.lines.get(timeout=self.timeout)
        except queue.Empty:
            fail(EXIT_TIMEOUT, f"the MCP server said nothing for {self.timeout:g} s while waiting for {waiting_for}")
        if line is _EOF:
            self.log({"eof": True})
            fail(EXIT_MISMATCH, f"the MCP server closed its output while waiting for {waiting_for}")
        try:
            message = json.loads(line)
        except ValueError:
            fail(EXIT_MISMATCH, f"the MCP server wrote a line that is not JSON: {line[:200]!r}")
        self.log(message)
        return message

    def send(self, message: dict[str, Any]) -> dict[str, Any] | None:
        assert self.proc.stdin is not None
        try:
            self.proc.stdin.write(json.dumps(message).encode() + b"\n")
            self.proc.stdin.flush()
        except OSError as exc:
            self.log({"write_failed": str(exc)})
            return None
        if "id" not in message or "method" not in message:
            return None
        while True:
            answer = self.next(f"the answer to {message['method']}")
            if answer.get("id") == message["id"] and "method" not in answer:
                return answer

    def expect(self, method: str) -> None:
        while self.next(method).get("method") != method:
            pass

    def stop(self, close_input: bool) -> None:
        assert self.proc.stdin is not None
        if close_input:
            self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail(EXIT_TIMEOUT, f"the MCP server did not exit within {self.timeout:g} s")
        self.log({"exit": code})


def response(request_id: Any, result: Any) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": request_id, "result": result}


def substitute(value: Any, current_id: Any, marker: str = "$id") -> Any:
    if value == marker:
        return current_id
    if isinstance(value, dict):
        return {key: substitute(item, current_id, marker) for key, item in value.items()}
    if isinstance(value, list):
        return [substitute(item, current_id, marker) for item in value]
    return value


def contains(actual: Any, expected: Any) -> bool:
    """Whether `expected` is a subset of `actual`: dicts by key, lists item by item, else equality."""
    if isinstance(expected, dict):
        return isinstance(actual, dict) and all(
            key in actual and contains(actual[key], item) for key, item in expected.items()
        )
    if isinstance(expected, list):
        return (
            isinstance(actual, list)
            and len(actual) == len(expected)
            and all(contains(a, e) for a, e in zip(actual, expected))
        )
    return type(actual) is type(expected) and actual == expected


def main(argv: list[str]) -> None:
    if len(argv) != 3:
        sys.stderr.write(f"usage: {argv[0]} SCENARIO.json RECORD_PATH\nsteps:\n{STEP_HELP}")
        sys.exit(EXIT_USAGE)
    try:
        with open(argv[1], encoding="utf-8") as f:
            steps = json.load(f)
    except (OSError, ValueError) as exc:
        fail(EXIT_USAGE, f"cannot load scenario {argv[1]}: {exc}")
    if not isinstance(steps, list):
        fail(EXIT_USAGE, "the scenario must be a JSON list of steps")
    Agent(steps, argv[2]).run()


if __name__ == "__main__":
    main(sys.argv)
