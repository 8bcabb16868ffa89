"""The control protocol: its records, line formats, classification and the engine's loops.

The agent is played by the test through two pipes: it reads what the SDK writes to the
agent's stdin and writes what the SDK reads from the agent's stdout. Every test that starts a
protocol also checks that no descriptor is left open once it is stopped.
"""

import asyncio
import fcntl
import gc
import inspect
import json
import os
import select
import socket
import struct
import sys
import termios
import time
import weakref

import pytest
from hypothesis import HealthCheck, given, settings

import json_lines
import palisk_sdk._palisk_sdk as m
from palisk_sdk import exceptions

from conftest import ASAN_SKIPS_MEMORY, MEMORY_MARGIN, MIB
from waits import until

WAIT = 5.0  # bound on every wait for something that must happen


F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def queued_bytes(fd: int) -> int:
    """Bytes waiting in a pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class Agent:
    """The agent's ends of the two pipes."""

    def __init__(self):
        self.stdin_r, sdk_stdin = os.pipe()
        sdk_stdout, self.stdout_w = os.pipe()
        self.sdk_fds = (sdk_stdin, sdk_stdout)  # owned by the protocol once started
        self._buf = b""

    async def read_line(self) -> bytes:
        """The next line the SDK wrote, without its line feed."""
        deadline = time.monotonic() + WAIT
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            ready, _, _ = await asyncio.to_thread(select.select, [self.stdin_r], [], [], max(left, 0))
            assert ready, "the SDK wrote no complete line in time"
            chunk = os.read(self.stdin_r, 65536)
            if not chunk:
                raise EOFError(self._buf)
            self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return line

    async def read_json(self) -> dict:
        return json.loads(await self.read_line())

    def nothing_written(self) -> bool:
        ready, _, _ = select.select([self.stdin_r], [], [], 0.2)
        return not ready and not self._buf

    async def write(self, data: str | bytes) -> None:
        if isinstance(data, str):
            data = data.encode()
        view = memoryview(data)
        while view:
            view = view[await asyncio.to_thread(os.write, self.stdout_w, view) :]

    async def answer(self, request_id: str, data=None, **extra) -> None:
        msg = {"type": "control", "request_id": request_id, "subtype": "x", **extra}
        if data is not None:
            msg["data"] = data
        await self.write(json.dumps(msg) + "\n")

    def close_stdout(self):
        if self.stdout_w >= 0:
            os.close(self.stdout_w)
            self.stdout_w = -1

    def close(self):
        for fd in (self.stdin_r, self.stdout_w):
            if fd >= 0:
                os.close(fd)
        self.stdin_r = self.stdout_w = -1



@pytest.fixture
async def fd_baseline():
    # Runtime, reactor and timer descriptors are made once per process: make them before counting.
    await m._testing.sleep(0)
    await m.NativeControlProtocol().is_running()
    baseline = open_fds()
    yield baseline
    gc.collect()
    await until(lambda: open_fds() <= baseline, f"descriptors back to {baseline}", WAIT)


@pytest.fixture
async def pair(fd_baseline):
    """A started protocol and its agent; stopped and closed afterwards."""
    proto, agent = m.NativeControlProtocol(), Agent()
    await proto.start(*agent.sdk_fds)
    yield proto, agent
    await proto.stop()
    agent.close()


@pytest.fixture
def short_timeout():
    previous = m._testing.set_control_request_timeout(0.3)
    yield
    m._testing.set_control_request_timeout(previous)


async def recv(proto):
    return await asyncio.wait_for(proto.recv_message(), WAIT)


async def request(proto, subtype="x", data="{}"):
    return await asyncio.wait_for(proto.send_control_request(subtype, data), WAIT)


# ---------------------------------------------------------------- records


@pytest.mark.parametrize(
    "cls,doc,docs",
    [
        (
            m.ControlMessage,
            "A control message sent between SDK and agent.",
            [
                "Unique request identifier for correlating requests and responses.",
                'Message subtype (e.g. "can_use_tool", "hook_callback", "mcp_message").',
                "JSON-serialized payload.",
            ],
        ),
        (
            m.ControlResponse,
            "A control response sent from SDK back to the agent.",
            [
                "Must match the ``request_id`` of the original request.",
                "Response subtype (mirrors the request subtype).",
                "JSON-serialized response payload.",
            ],
        ),
    ],
)
def test_records(cls, doc, docs):
    name = cls.__name__
    assert cls.__doc__ == doc
    assert str(inspect.signature(cls)) == "(request_id, subtype, data)"
    for field, field_doc in zip(("request_id", "subtype", "data"), docs):
        assert getattr(cls, field).__doc__ == field_doc

    rec = cls('a"b', subtype="hook_callback", data="not json\t")
    assert (rec.request_id, rec.subtype, rec.data) == ('a"b', "hook_callback", "not json\t")
    assert repr(rec) == name + '(id="a\\"b", subtype="hook_callback")'
    assert repr(cls("é\n", "", "{}")) == name + '(id="é\\n", subtype="")'
    with pytest.raises(AttributeError):
        rec.data = "x"
    with pytest.raises(AttributeError):
        rec.other = 1
    with pytest.raises(TypeError, match="'data'"):
        cls("r", "s", 1)
    with pytest.raises(TypeError, match="'subtype'"):
        cls("r")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert rec != cls('a"b', "hook_callback", "not json\t")  # identity equality


def test_protocol_class_surface():
    cls = m.NativeControlProtocol
    assert cls.__doc__ == (
        "Bidirectional control protocol handler.\n\n"
        "Reads JSON messages from agent stdout in a background task, classifies\n"
        "them as control requests or conversation messages, and routes accordingly.\n"
        "Control requests are dispatched to registered Python callbacks."
    )
    assert str(inspect.signature(cls)) == "()"
    methods = {
        "start": ("(stdin_fd, stdout_fd)", "Start the control protocol read/write loops.\n\n"
                  "Takes ownership of the agent's stdin and stdout streams."),
        "send_control_request": ("(subtype, data)", "Send a control request from the SDK to the agent.\n\n"
                                 "Returns the JSON response data from the agent."),
        "send_control_response": ("(request_id, subtype, data)",
                                  "Send a control response from the SDK back to the agent."),
        "recv_message": ("()", "Receive the next message from the conversation channel.\n\n"
                         "Returns ``None`` if the channel is closed."),
        "set_permission_callback": ("(callback)", "Register the permission check callback."),
        "set_hook_callback": ("(callback)", "Register the hook dispatch callback."),
        "set_mcp_callback": ("(callback)", "Register the MCP tool request callback."),
        "is_running": ("()", "Whether the protocol is currently running."),
        "stop": ("()", "Shut down the control protocol read/write loops."),
    }  # fmt: skip
    assert [k for k in vars(cls) if k in methods] == list(methods)
    proto = cls()
    for name, (sig, doc) in methods.items():
        assert str(inspect.signature(getattr(proto, name))) == sig, name
        assert getattr(cls, name).__doc__ == doc, name
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# ---------------------------------------------------------------- classification

CONTROL_LINES = [
    ('{"type":"control","request_id":"sdk_1","subtype":"can_use_tool","data":{"b":1,"a":[1, 2]}}',
     '{"a":[1,2],"b":1}'),
    ('{"type":"control","request_id":"sdk_1","subtype":"x"}', "{}"),
    ('{"type":"control","request_id":"sdk_1","subtype":"x","data":null}', "null"),
    ('{"subtype":"x","extra":[1],"data":"hi","request_id":"sdk_1","type":"control"}', '"hi"'),
    ('{ "type" : "control", "request_id": "sdk_1", "subtype": "x", "data": {"é": 1.5e0, "z": {"b": [], "a": {}}} }',
     '{"z":{"a":{},"b":[]},"é":1.5}'),
    # Members sorted at every depth, inside arrays too; of repeated names the last one counts.
    ('{"type":"control","request_id":"sdk_1","subtype":"x","data":[{"b":{"d":1,"c":[{"f":0,"e":0}]},"a":1}]}',
     '[{"a":1,"b":{"c":[{"e":0,"f":0}],"d":1}}]'),
    ('{"type":"control","request_id":"sdk_1","subtype":"x","data":{"k":1,"k":2}}', '{"k":2}'),
    ('{"type":"other","request_id":"sdk_1","subtype":"x","type":"control"}', "{}"),
    # Escapes decoded and written again as the writer spells them; text beyond ASCII as it is.
    ('{"type":"\\u0063ontrol","request_id":"sdk_1","subtype":"x","data":{"s":"a\\"b\\u00e9\\n\\u0001\\/","t":"日本😀"}}',
     '{"s":"a\\"bé\\n\\u0001/","t":"日本😀"}'),
    # Numbers: exponents and -0.0 as doubles, integers beyond 64 bits read as doubles.
    ('{"type":"control","request_id":"sdk_1","subtype":"x","data":[1E2,-0.0,-0,18446744073709551615,-9223372036854775808]}',
     '[100.0,-0.0,0,18446744073709551615,-9223372036854775808]'),
    ('{"type":"control","request_id":"sdk_1","subtype":"x","data":123456789012345678901234567890}',
     "1.2345678901234568e+29"),
    ('{"type":"control","request_id":"sdk_1","subtype":"x","data":' + "[" * 127 + "]" * 127 + "}",
     "[" * 127 + "]" * 127),
    ('{"type":"control","request_id":"sdk_1","subtype":"x","data":' + "[" * 127 + '"a"' + "]" * 127 + "}",
     "[" * 127 + '"a"' + "]" * 127),
]  # fmt: skip

CONVERSATION_LINES = [
    '{"type":"control_response","request_id":"sdk_1","subtype":"x","data":{}}',
    '{"type":"control","request_id":7,"subtype":"x"}',
    '{"type":"control","subtype":"x"}',
    '{"type":"control","request_id":"sdk_1"}',
    '{"type":"control","request_id":"sdk_1","subtype":null}',
    '{"type":"Control","request_id":"sdk_1","subtype":"x"}',
    '{"type":["control"],"request_id":"sdk_1","subtype":"x"}',
    '{"type":"control","request_id":"sdk_1","subtype":"x"} trailing',
    '{"type":"control","request_id":"sdk_1","subtype":"x"}{}',
    '[{"type":"control","request_id":"sdk_1","subtype":"x"}]',
    "plain text",
    '"control"',
    # A byte-order mark in front is not JSON, and nesting deeper than the parser's limit is not
    # taken apart: both pass through as text.
    '\ufeff{"type":"control","request_id":"sdk_1","subtype":"x"}',
    '{"type":"control","request_id":"sdk_1","subtype":"x","data":' + "[" * 200_000 + "]" * 200_000 + "}",
    '{"type":"control","request_id":"sdk_1","subtype":"x","data":' + "[" * 128 + "]" * 128 + "}",
    # Of repeated names the last one counts; numbers beyond a double, NaN and lone surrogates are
    # not JSON to the classifier (json.loads takes the last two).
    '{"type":"control","request_id":"sdk_1","subtype":"x","type":"other"}',
    '{"type":"control","request_id":"sdk_1","subtype":"x","data":1e400}',
    '{"type":"control","request_id":"sdk_1","subtype":"x","data":NaN}',
    '{"type":"control","request_id":"sdk_1","subtype":"x","data":"\\ud800"}',
    '{"type":"control","request_id":"sdk_1","subtype":"x","data":"\x01"}',
]  # fmt: skip


@pytest.mark.parametrize("line,payload", CONTROL_LINES)
async def test_control_messages_resolve_the_pending_request(pair, line, payload):
    proto, agent = pair
    task = asyncio.ensure_future(request(proto))
    assert (await agent.read_json())["request_id"] == "sdk_1"
    await agent.write(line + "\nafter\n")
    assert await task == payload
    assert await recv(proto) == "after"  # the control line itself never reaches Python


async def test_control_messages_are_found_wherever_their_type_stands(pair):
    # The read loop parses only lines that spell "control" or a \u escape somewhere; its search
    # goes sixteen bytes at a time, so the word is put at every offset of a block, and in the
    # short tail after the last block, spelled plainly and with an escape. A control message that
    # the search missed would come out of recv_message() (it answers nothing: dropped otherwise).
    proto, agent = pair
    lines = []
    for pad in range(40):
        for kind in ("control", "\\u0063ontrol", "contro\\u006c"):
            lines.append(f'{{"p":"{"x" * pad}","type":"{kind}","request_id":"nobody","subtype":"x"}}')
            lines.append(f'{{"request_id":"nobody","subtype":"x","p":"{"c" * pad}","type":"{kind}"}}')
    await agent.write("".join(f"{line}\nconversation {i}\n" for i, line in enumerate(lines)))
    assert [await recv(proto) for _ in lines] == [f"conversation {i}" for i in range(len(lines))]


@pytest.mark.parametrize("line", CONVERSATION_LINES, ids=range(len(CONVERSATION_LINES)))
async def test_conversation_lines_pass_through_unchanged(pair, line):
    proto, agent = pair
    await agent.write(line + "\n")
    assert await recv(proto) == line


# ---------------------------------------------------------------- outgoing lines

PAYLOADS = [
    ('{"allow": true}', '{"allow":true}'),
    ('{"b": 1, "a": 2}', '{"a":2,"b":1}'),
    ('{"z": {"y": [3, {"d": 1, "c": 2}]}, "a": null}', '{"a":null,"z":{"y":[3,{"c":2,"d":1}]}}'),
    ("  [1, 2] ", "[1,2]"),
    ("hello", '"hello"'),
    ("not json", '"not json"'),
    ("{bad", '"{bad"'),
    ("", '""'),
    ("1 2", '"1 2"'),
    ('"quoted"', '"quoted"'),
    ("null", "null"),
    ("é\n\"", '"é\\n\\""'),
]  # fmt: skip


@pytest.mark.parametrize("payload,encoded", PAYLOADS)
async def test_response_lines(pair, payload, encoded):
    proto, agent = pair
    assert await proto.send_control_response("req-7", "can_use_tool", payload) is None
    expected = '{"data":' + encoded + ',"request_id":"req-7","subtype":"can_use_tool","type":"control_response"}'
    assert (await agent.read_line()).decode() == expected


async def test_request_line_and_answer(pair):
    proto, agent = pair
    task = asyncio.ensure_future(request(proto, "interrupt", "{}"))
    assert await agent.read_line() == b'{"data":{},"request_id":"sdk_1","subtype":"interrupt","type":"control"}'
    await agent.write('{"type":"control","request_id":"sdk_1","subtype":"interrupt","data":{"ok": true}}\n')
    assert await task == '{"ok":true}'

    task = asyncio.ensure_future(request(proto, "s", "hello"))
    assert await agent.read_line() == b'{"data":"hello","request_id":"sdk_2","subtype":"s","type":"control"}'
    await agent.answer("sdk_2")
    assert await task == "{}"


@pytest.mark.parametrize("depth", [1, 127, 128, 129])
async def test_request_lines_read_back_whatever_the_payload_depth(pair, depth):
    # An agent that echoes a request line verbatim answers the request with its own payload: no
    # payload, however deep, makes the SDK write a line it would not read as a control message.
    proto, agent = pair
    payload = "[" * depth + "]" * depth
    task = asyncio.ensure_future(request(proto, "echo", payload))
    line = await agent.read_line()
    await agent.write(line + b"\n")
    answer = await task
    assert json.loads(answer) == (json.loads(payload) if depth < 128 else payload)
    assert await proto.is_running() is True


async def test_a_failed_call_consumes_its_number(fd_baseline):
    proto, agent = m.NativeControlProtocol(), Agent()
    not_started = "protocol error: control protocol not started"
    with pytest.raises(exceptions.ProtocolError) as info:
        await proto.send_control_request("x", "{}")
    assert info.value.args == (not_started,)
    with pytest.raises(exceptions.ProtocolError) as info:
        await proto.send_control_response("r", "s", "{}")
    assert info.value.args == (not_started,)
    await proto.start(*agent.sdk_fds)
    task = asyncio.ensure_future(request(proto))
    assert (await agent.read_json())["request_id"] == "sdk_2"
    await agent.answer("sdk_2", {"n": 2})
    assert await task == '{"n":2}'
    await proto.stop()
    agent.close()


async def test_answers_in_any_order(pair):
    proto, agent = pair
    first = asyncio.ensure_future(request(proto, "first"))
    assert (await agent.read_json())["request_id"] == "sdk_1"
    second = asyncio.ensure_future(request(proto, "second"))
    assert (await agent.read_json())["request_id"] == "sdk_2"
    await agent.answer("sdk_2", {"for": 2})
    await agent.answer("nobody", {"for": "?"})  # unknown ids are dropped
    await agent.answer("sdk_2", {"for": "again"})  # so is a second answer
    assert await second == '{"for":2}'
    assert not first.done()
    await agent.answer("sdk_1", {"for": 1})
    assert await first == '{"for":1}'
    assert agent.nothing_written()  # nothing is ever written back for a control message


async def test_timeout_then_a_late_answer(pair, short_timeout):
    proto, agent = pair
    task = asyncio.ensure_future(asyncio.wait_for(proto.send_control_request("x", "{}"), WAIT))
    assert (await agent.read_json())["request_id"] == "sdk_1"
    with pytest.raises(exceptions.TimeoutError) as info:
        await task
    assert info.value.args == ('timeout: control request "sdk_1" timed out',)
    await agent.answer("sdk_1", {"late": True})
    task = asyncio.ensure_future(request(proto))
    assert (await agent.read_json())["request_id"] == "sdk_2"
    await agent.answer("sdk_2", {"n": 2})
    assert await task == '{"n":2}'


@pytest.mark.slow
async def test_default_timeout_is_thirty_seconds(pair):
    proto, agent = pair
    started = time.monotonic()
    with pytest.raises(exceptions.TimeoutError) as info:
        await asyncio.wait_for(proto.send_control_request("x", "{}"), 40)
    assert 29.5 < time.monotonic() - started < 35
    assert info.value.args == ('timeout: control request "sdk_1" timed out',)


# ---------------------------------------------------------------- the read loop


async def test_lines_are_trimmed_and_blank_lines_skipped(pair):
    proto, agent = pair
    response = '{"type": "control_response", "request_id": "sdk_1", "subtype": "x", "data": {}}'
    await agent.write(
        " \t \n\n  hello  \r\n\u3000wide\u2003\u00a0\r\n\r\na\rb\n" + response + "\r\n" + "é last"
    )
    agent.close_stdout()
    for expected in ["hello", "wide", "a\rb", response, "é last", None, None]:
        assert await recv(proto) == expected
    assert await proto.is_running() is True  # the loops ending by themselves do not change it


async def test_invalid_utf8_ends_the_read_loop(pair):
    proto, agent = pair
    await agent.write(b"ok\n\xff\xfe\nnever\n")
    assert await recv(proto) == "ok"
    assert await recv(proto) is None


def write_long_line(agent: Agent, size: int, before: bytes, after: bytes) -> None:
    """Writes `before`, a line of `size` bytes "x" and `after`, never holding the long line whole."""
    chunk = b"x" * 65536
    os.write(agent.stdout_w, before)
    for left in range(size, 0, -len(chunk)):
        view = memoryview(chunk)[: min(left, len(chunk))]
        while view:
            view = view[os.write(agent.stdout_w, view) :]
    os.write(agent.stdout_w, b"\n" + after)


@pytest.mark.parametrize("size,delivered", [(30 * MIB, True), (33 * MIB, False), (100 * MIB, False)])
async def test_lines_up_to_the_limit_are_read_and_longer_ones_dropped(pair, size, delivered):
    # The limit is a little under 32 MiB: a line past it is skipped up to its line feed, and the
    # line after it is the next to arrive.
    proto, agent = pair
    writing = asyncio.ensure_future(asyncio.to_thread(write_long_line, agent, size, b"before\n", b"after\n"))
    assert await recv(proto) == "before"
    if delivered:
        line = await recv(proto)
        assert len(line) == size and line.strip("x") == ""
        del line
    assert await recv(proto) == "after"
    await asyncio.wait_for(writing, WAIT)


@ASAN_SKIPS_MEMORY
async def test_a_100_mib_line_keeps_memory_bounded(pair, peak_memory):
    proto, agent = pair
    await asyncio.wait_for(asyncio.to_thread(write_long_line, agent, 100 * MIB, b"", b"after\n"), WAIT)
    assert await recv(proto) == "after"
    assert peak_memory() < MEMORY_MARGIN, f"peak grew by {peak_memory() / MIB:.0f} MiB"


async def test_full_conversation_queue_holds_back_control_messages(pair):
    proto, agent = pair
    first = asyncio.ensure_future(request(proto))
    assert (await agent.read_json())["request_id"] == "sdk_1"
    second = asyncio.ensure_future(request(proto))
    assert (await agent.read_json())["request_id"] == "sdk_2"
    # 256 lines fill the queue exactly; the answer after them shows the reader got that far.
    await agent.write("".join(f"line-{i}\n" for i in range(256)))
    await agent.answer("sdk_1", {"done": 1})
    await agent.write("line-256\n")
    await agent.answer("sdk_2", {"done": 2})
    assert await first == '{"done":1}'
    assert not second.done()  # the 257th line waits for room, and the answer behind it too
    assert await recv(proto) == "line-0"
    assert await second == '{"done":2}'
    assert [await recv(proto) for _ in range(256)] == [f"line-{i}" for i in range(1, 257)]


async def test_regular_files_as_descriptors(tmp_path, fd_baseline):
    src, dst = tmp_path / "agent-out", tmp_path / "agent-in"
    src.write_bytes(b"first\n  second \r\n\nthird")
    proto = m.NativeControlProtocol()
    await proto.start(os.open(dst, os.O_WRONLY | os.O_CREAT), os.open(src, os.O_RDONLY))
    assert [await recv(proto) for _ in range(4)] == ["first", "second", "third", None]
    await proto.send_control_response("r", "s", "[1]")
    await until(dst.read_text, "the response written to the file")
    await proto.stop()
    assert dst.read_text() == '{"data":[1],"request_id":"r","subtype":"s","type":"control_response"}\n'


async def test_one_socket_for_both_directions(fd_baseline):
    ours, theirs = socket.socketpair()
    proto = m.NativeControlProtocol()
    fd = ours.detach()
    await proto.start(fd, fd)
    task = asyncio.ensure_future(request(proto))
    with theirs:
        theirs.settimeout(WAIT)
        line = await asyncio.to_thread(theirs.recv, 4096)
        assert json.loads(line)["request_id"] == "sdk_1"
        theirs.sendall(b'{"type":"control","request_id":"sdk_1","subtype":"x","data":1}\nhi\n')
        assert await task == "1"
        assert await recv(proto) == "hi"
        await proto.stop()


# ---------------------------------------------------------------- lifecycle


async def test_new_object():
    proto = m.NativeControlProtocol()
    assert await proto.recv_message() is None
    assert await proto.is_running() is False
    await proto.stop()  # stopping what never ran only clears the flag
    assert await proto.is_running() is False


async def test_stop(pair):
    proto, agent = pair
    assert await proto.is_running() is True
    task = asyncio.ensure_future(request(proto))
    await agent.read_line()
    await agent.write("one\ntwo\n")
    await agent.answer("sdk_1")
    await task  # the answer came after the two lines: both are queued now
    await proto.stop()
    assert await proto.is_running() is False
    assert [await recv(proto) for _ in range(3)] == ["one", "two", None]
    for call in (proto.send_control_request("x", "{}"), proto.send_control_response("r", "s", "{}")):
        with pytest.raises(exceptions.ProtocolError) as info:
            await call
        assert info.value.args == ("protocol error: control protocol not started",)
    # Both loops closed their descriptors: the agent sees end of input, and its output is refused.
    assert os.read(agent.stdin_r, 10) == b""
    with pytest.raises(BrokenPipeError):
        os.write(agent.stdout_w, b"late\n")


async def test_stop_releases_a_waiting_recv_and_a_blocked_write(pair):
    proto, agent = pair
    waiting = asyncio.ensure_future(proto.recv_message())
    # Nobody reads the agent's stdin: the pipe fills and the write loop blocks in the middle.
    big = "x" * 100_000
    for _ in range(3):
        await asyncio.wait_for(proto.send_control_response("r", "s", big), WAIT)
    capacity = fcntl.fcntl(agent.stdin_r, F_GETPIPE_SZ)
    await until(lambda: queued_bytes(agent.stdin_r) >= capacity, "the write loop to fill the pipe")
    await asyncio.wait_for(proto.stop(), WAIT)
    assert await asyncio.wait_for(waiting, WAIT) is None


async def test_cancelled_recv_loses_no_line(pair):
    # Each wait is cancelled around the moment its line arrives: whichever wins, the line is
    # there for the next receiver.
    proto, agent = pair
    for i in range(30):
        waiting = asyncio.ensure_future(proto.recv_message())
        await agent.write(f"line-{i}\n")
        await asyncio.sleep((i % 6) * 0.0005)  # spreads the cancels over the arrival
        waiting.cancel()
        try:
            line = await waiting
        except asyncio.CancelledError:
            line = await recv(proto)
        assert line == f"line-{i}"


async def test_a_recv_cancelled_as_its_line_arrives_leaves_it_queued(pair, cancel_on_wakeup):
    # The cancel lands after the native wait has finished but before the receiving task resumes.
    proto, agent = pair
    waiting = asyncio.ensure_future(proto.recv_message())
    inner = await asyncio.wait_for(cancel_on_wakeup(waiting), WAIT)  # the receive has started waiting
    await agent.write("kept\n")
    done, _ = await asyncio.wait([waiting], timeout=WAIT)
    assert done and waiting.cancelled()
    assert inner.done() and not inner.cancelled(), "the native wait had finished before the cancel"
    assert await recv(proto) == "kept"


async def test_concurrent_receivers_get_different_lines(pair):
    # Three receivers wait; each line that arrives goes to exactly one of them, a different one
    # each time, whichever of them began waiting first.
    proto, agent = pair
    waiting = [asyncio.ensure_future(proto.recv_message()) for _ in range(3)]
    lines = ["a", "b", "c"]
    for n, line in enumerate(lines, 1):
        await agent.write(line + "\n")
        await until(lambda: sum(w.done() for w in waiting) >= n, f"a receiver to take {line!r}", WAIT)
        assert sorted(w.result() for w in waiting if w.done()) == lines[:n]


async def test_write_loop_end_makes_sends_fail(pair):
    proto, agent = pair
    os.close(agent.stdin_r)  # the agent's stdin is gone: the next write fails
    agent.stdin_r = -1
    deadline = time.monotonic() + WAIT
    with pytest.raises(exceptions.ProtocolError) as info:
        while time.monotonic() < deadline:
            await proto.send_control_response("r", "s", "{}")
            await asyncio.sleep(0.01)
    assert info.value.args == ("protocol error: failed to send control response",)
    with pytest.raises(exceptions.ProtocolError) as info:
        await proto.send_control_request("x", "{}")
    assert info.value.args == ("protocol error: failed to send control request",)
    assert await proto.is_running() is True


async def test_second_start_ends_the_first_loops(pair):
    proto, first = pair
    waiting = asyncio.ensure_future(proto.recv_message())
    await until(lambda: m._testing.waiting_receivers(proto) == 1, "the receiver to wait on the first queue")
    second = Agent()
    try:
        await proto.start(*second.sdk_fds)
        assert await asyncio.wait_for(waiting, WAIT) is None  # the earlier queue was closed
        # The first loops have ended and closed their descriptors by the time start() returns:
        # the first agent sees the end of its input, and its output has no reader left.
        assert os.read(first.stdin_r, 10) == b""
        with pytest.raises(BrokenPipeError):
            os.write(first.stdout_w, b"dropped\n")
        task = asyncio.ensure_future(request(proto))
        assert (await second.read_json())["request_id"] == "sdk_1"
        await second.answer("sdk_1", {"via": "second"})
        assert await task == '{"via":"second"}'
        await second.write("fresh\n")
        assert await recv(proto) == "fresh"
    finally:
        await proto.stop()
        second.close()


async def test_start_again_with_the_same_descriptors(fd_baseline):
    # One reader per descriptor: lines are neither lost to an earlier loop nor split between two,
    # and each descriptor is closed once, when the last loop using it ends.
    proto, agent = m.NativeControlProtocol(), Agent()
    await proto.start(*agent.sdk_fds)
    await proto.start(*agent.sdk_fds)
    await proto.start(*agent.sdk_fds)
    lines = [f"line-{i}" for i in range(300)]
    await agent.write("".join(line + "\n" for line in lines))
    assert [await recv(proto) for _ in lines] == lines
    task = asyncio.ensure_future(request(proto))
    assert (await agent.read_json())["request_id"] == "sdk_1"
    await agent.answer("sdk_1", 1)
    assert await task == "1"
    await proto.stop()
    assert os.read(agent.stdin_r, 10) == b""
    with pytest.raises(BrokenPipeError):
        os.write(agent.stdout_w, b"late\n")
    agent.close()


async def test_concurrent_starts_leave_one_pair_of_loops(fd_baseline):
    proto, agents = m.NativeControlProtocol(), [Agent() for _ in range(4)]
    await asyncio.wait_for(asyncio.gather(*(proto.start(*a.sdk_fds) for a in agents)), WAIT)
    await proto.stop()
    # Every loop has ended and closed its descriptors: no agent has a reader or a writer left.
    for a in agents:
        assert os.read(a.stdin_r, 10) == b""
        with pytest.raises(BrokenPipeError):
            os.write(a.stdout_w, b"late\n")
        a.close()


async def test_bad_descriptors_fail_at_once(fd_baseline):
    proto = m.NativeControlProtocol()
    r, w = os.pipe()
    spare_r, spare_w = os.pipe()
    os.close(w)
    for stdin_fd, name, shown in [(-1, "stdin_fd", -1), (2**32 - 1, "stdin_fd", -1), (w, "stdin_fd", w)]:
        with pytest.raises(exceptions.TransportError) as info:
            proto.start(stdin_fd, r)
        assert info.value.args == (f"transport error: invalid {name} {shown}: Bad file descriptor (os error 9)",)
    with pytest.raises(exceptions.TransportError, match="invalid stdout_fd"):
        proto.start(spare_w, w)
    os.fstat(r)  # never taken: still open and still the caller's
    for fd in (r, spare_r, spare_w):
        os.close(fd)
    with pytest.raises(TypeError, match="'stdin_fd'"):
        proto.start("0", 1)
    with pytest.raises(OverflowError, match="'stdout_fd'"):
        proto.start(0, 2**63)
    assert await proto.is_running() is False


@pytest.mark.parametrize("wrong", ["stdin_fd", "stdout_fd"])
async def test_descriptors_open_the_wrong_way_fail_at_once(fd_baseline, wrong):
    # stdin_fd is written to and stdout_fd is read from: a pipe end open the other way round is
    # unusable, refused like a closed one, and stays the caller's.
    proto, agent = m.NativeControlProtocol(), Agent()
    sdk_stdin, sdk_stdout = agent.sdk_fds
    args = (agent.stdin_r, sdk_stdout) if wrong == "stdin_fd" else (sdk_stdin, agent.stdout_w)
    with pytest.raises(exceptions.TransportError) as info:
        proto.start(*args)
    bad = args[0] if wrong == "stdin_fd" else args[1]
    assert info.value.args == (f"transport error: invalid {wrong} {bad}: Bad file descriptor (os error 9)",)
    assert await proto.is_running() is False
    for fd in (sdk_stdin, sdk_stdout):
        os.close(fd)
    agent.close()


# ---------------------------------------------------------------- callbacks


def test_callback_slots_hold_and_release_references():
    proto = m.NativeControlProtocol()

    class Callback:
        def __call__(self):
            pass

    first, second = Callback(), Callback()
    base = sys.getrefcount(first)
    assert proto.set_permission_callback(first) is None
    assert sys.getrefcount(first) == base + 1
    proto.set_permission_callback(callback=second)  # replaces and releases the first
    assert sys.getrefcount(first) == base
    assert proto.set_hook_callback(None) is None
    proto.set_mcp_callback(42)  # nothing checks that it is callable
    with pytest.raises(TypeError):
        proto.set_mcp_callback()

    # A callback that refers back to its protocol makes a cycle the collector must break.
    cyclic = Callback()
    cyclic.proto = proto
    proto.set_hook_callback(cyclic)
    gone = weakref.ref(cyclic)
    gone_second = weakref.ref(second)
    del proto, cyclic, second
    gc.collect()
    assert gone() is None and gone_second() is None


# ---------------------------------------------------------------- decoded conversation lines


from json_lines import loads_or_text, same  # noqa: E402


# (line, decoded by the native walk): the other lines are left to json.loads, whose value the
# walk could not make or which is not JSON to the classifier.
DECODE_CASES = [
    ('{"type":"message","seq":1,"content":[{"type":"text","text":"hi"}]}', True),
    ('{"a":1,"b":2,"a":3}', True),  # the last value, at the first one's place
    ('{"":0,"a key longer than the cache holds":1,"\\u0061":2}', True),
    ("[ 1 ,\t2 , {} , [] ]", True),
    ("18446744073709551615", True),
    ("-9223372036854775808", True),
    ("18446744073709551616", False),  # beyond 64 bits: json.loads' exact int
    ("-9223372036854775809", False),
    ("[123456789012345678901234567890, 1]", False),
    ("-0", True),  # the integer 0, as json.loads reads it
    ("-0.0", True),
    ("[0e0, 1E2, 1e+2, 123.456e-7, 0.1, 9007199254740993.0, 9007199254740993]", True),
    ("[1.7976931348623157e308, 5e-324, 2.2250738585072011e-308, 1e-400]", True),
    ("1e400", False),  # inf to json.loads; not JSON to the classifier
    ("[-1e400]", False),
    ('"\\u00e9\\ud83d\\ude00 \\/\\b\\f\\n\\r\\t\\"\\\\ a\\u0000b"', True),
    ('"日本語 😀 naïve"', True),
    ('"\\ud800"', False),  # a lone surrogate: json.loads keeps it in the str
    ('["\\udc00", "\\ud800x", "\\ud800\\ud800"]', False),
    ("[" * 128 + "]" * 128, True),
    ('{"a":' * 127 + "1" + "}" * 127, True),
    # 128 levels holding a value: too deep for simdjson, not for the classifier (json.loads reads it)
    ("[" * 128 + "1" + "]" * 128, False),
    ('{"a":' * 128 + "1" + "}" * 128, False),
    ("[" * 129 + "]" * 129, False),  # beyond the classifier's depth: json.loads still reads it
    ("NaN", False),
    ("[Infinity, -Infinity]", False),
    ("nan", False),
    ("True", False),
    ("plain text", False),
    ("\ufeff{}", False),  # json.loads refuses the byte-order mark: the text
    ('{"a":"\x01"}', False),
    ("[1,]", False),
    ("01", False),
    ("[1] x", False),
    ("{} {}", False),
    ("null", True),
    ("[true, false, null]", True),
]  # fmt: skip


@pytest.mark.parametrize("line,native", DECODE_CASES, ids=range(len(DECODE_CASES)))
def test_decoding_matches_json_loads(line, native):
    value, by_walk = m._testing.decode_control_line(line)
    expected = loads_or_text(line)
    assert same(value, expected)
    assert by_walk == native
    if isinstance(expected, float) and expected == 0:
        assert str(value) == str(expected)  # the sign of zero


def test_decoding_caches_keys_without_mixing_them():
    # Keys enough to make slots of the cache collide, each seen on many lines.
    keys = [f"k{i}" for i in range(2000)] + ["é", "日本", "a\u0000b"]
    for round_ in range(3):
        line = json.dumps({k: i + round_ for i, k in enumerate(keys)}, ensure_ascii=round_ == 1)
        value, native = m._testing.decode_control_line(line)
        assert native and same(value, json.loads(line))


async def test_recv_values_decodes_what_the_agent_writes(pair):
    proto, agent = pair
    lines = [line for line, _ in DECODE_CASES if line.strip() == line]
    control = '{"type":"control","request_id":"nobody","subtype":"x","data":{"a":1}}'
    await agent.write("".join(f"{line}\n{control}\n" for line in lines) + "  [1, 2]  \r\n")
    agent.close_stdout()
    got = []
    while values := await asyncio.wait_for(proto.recv_values(), WAIT):
        assert len(values) <= 64
        got += values
    assert len(got) == len(lines) + 1
    for value, line in zip(got, lines + ["[1, 2]"]):
        assert same(value, loads_or_text(line)), line
    assert await asyncio.wait_for(proto.recv_values(), WAIT) == []  # and again at the end
    assert await recv(proto) is None


async def test_recv_values_decodes_from_the_read_loops_parse(pair):
    # A receiver waits before the lines come: the read loop parses each as it queues it (its
    # tape) and recv_values() builds the values from that, with the lines json.loads must read
    # (or that are text) marked so; values equal json.loads' whichever way a line went.
    proto, agent = pair
    waiting = asyncio.ensure_future(proto.recv_values())
    await until(lambda: m._testing.waiting_receivers(proto) == 1, "recv_values() waiting", WAIT)
    lines = [line for line, _ in DECODE_CASES if line.strip() == line] + [
        json.dumps({"k": "é" * n, "n": [n, -n, n / 3], "x": None}, ensure_ascii=n % 2 == 0) for n in range(300)
    ]
    # Lines longer than the parse keeps values of (left to json.loads whole), JSON and text.
    lines += [json.dumps(list(range(100_000))), "x" * 300_000, json.dumps({"type": "control", "p": "c" * 300_000})]

    async def write_all() -> None:
        # More than the pipe and the reader's read-ahead hold: the write ends only as lines are taken.
        await agent.write("".join(f"{line}\n" for line in lines))
        agent.close_stdout()

    writing = asyncio.ensure_future(write_all())
    got = await asyncio.wait_for(waiting, WAIT)
    while values := await asyncio.wait_for(proto.recv_values(), WAIT):
        got += values
    await asyncio.wait_for(writing, WAIT)
    assert len(got) == len(lines)
    for value, line in zip(got, lines):
        assert same(value, loads_or_text(line)), line


async def test_recv_values_batches_and_a_line_that_raises(pair):
    proto, agent = pair
    # json.loads raises RecursionError for this nesting: the line is taken by the call it comes
    # first to, which raises; the lines before it come first, the lines after it next.
    deep = "[" * 100_000 + "]" * 100_000
    await agent.write("".join(f"[{i}]\n" for i in range(100)) + deep + "\n" + "after\n")
    agent.close_stdout()
    got = []
    while len(got) < 100:
        values = await asyncio.wait_for(proto.recv_values(), WAIT)
        assert 1 <= len(values) <= 64
        got += values
    assert got == [[i] for i in range(100)]
    with pytest.raises(RecursionError):
        await asyncio.wait_for(proto.recv_values(), WAIT)
    assert await asyncio.wait_for(proto.recv_values(), WAIT) == ["after"]
    assert await asyncio.wait_for(proto.recv_values(), WAIT) == []


async def test_recv_values_waits_and_ends(pair):
    proto, agent = pair
    waiting = asyncio.ensure_future(proto.recv_values())
    await until(lambda: m._testing.waiting_receivers(proto) == 1, "recv_values() waiting", WAIT)
    await agent.write('{"x": [1, "é"]}\n')
    assert await asyncio.wait_for(waiting, WAIT) == [{"x": [1, "é"]}]
    ended = asyncio.ensure_future(proto.recv_values())
    await until(lambda: m._testing.waiting_receivers(proto) == 1, "recv_values() waiting", WAIT)
    agent.close_stdout()
    assert await asyncio.wait_for(ended, WAIT) == []
    assert await m.NativeControlProtocol().recv_values() == []  # never started


async def test_messages_hands_out_the_values_and_goes_on_after_an_error(pair):
    proto, agent = pair
    deep = "[" * 100_000 + "]" * 100_000  # json.loads raises RecursionError for this nesting
    await agent.write("".join(f"[{i}]\n" for i in range(100)) + deep + "\n" + "after\n")
    agent.close_stdout()
    it = proto.messages()
    assert it.__aiter__() is it
    first, second = it.__anext__(), it.__anext__()  # steps held at the same time are distinct
    assert first is not second
    got = [await asyncio.wait_for(first, WAIT), await asyncio.wait_for(second, WAIT)]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        await first
    with pytest.raises(RecursionError):
        async for value in it:
            got.append(value)
    assert got == [[i] for i in range(100)]
    # The error ended its own step only: the iteration goes on with the next line, to the end.
    assert [value async for value in it] == ["after"]
    for _ in range(2):
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(it.__anext__(), WAIT)


async def test_messages_waits_and_a_cancelled_step_takes_nothing(pair):
    proto, agent = pair
    it = proto.messages()
    step = asyncio.ensure_future(it.__anext__())
    await until(lambda: m._testing.waiting_receivers(proto) == 1, "messages() waiting", WAIT)
    with pytest.raises(RuntimeError, match="already running"):
        await it.__anext__()  # one step waits at a time
    step.cancel()
    with pytest.raises(asyncio.CancelledError):
        await step
    assert m._testing.waiting_receivers(proto) == 0
    await agent.write('{"a": 1}\n[2]\n')
    assert [await asyncio.wait_for(it.__anext__(), WAIT) for _ in range(2)] == [{"a": 1}, [2]]
    with pytest.raises(asyncio.TimeoutError):  # nothing was written: the step times out
        await asyncio.wait_for(it.__anext__(), 0.2)
    await agent.write("3\n")
    assert await asyncio.wait_for(it.__anext__(), WAIT) == 3
    await it.aclose()
    await agent.write("4\n")
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    assert await recv(proto) == "4"  # a closed iterator takes nothing
    agent.close_stdout()
    assert [value async for value in proto.messages()] == []


@settings(max_examples=int(os.environ.get("PALISK_DECODE_EXAMPLES", "200")), deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
@given(json_lines.lines)
def test_decoding_and_classification_against_python_json(line):
    json_lines.check(line)
