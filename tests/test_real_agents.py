"""The client against ACP agents nobody here wrote, installed from PyPI by
scripts/setup_real_agents.sh into build/agents/ and run offline:

- fast-agent (`fast-agent-mcp`) with its `passthrough` model, which echoes each prompt, and its
  `slow` model, which answers after a few seconds; given the MCP server tests/mcp_tool_server.py,
  the prompt `***CALL_TOOL tools__<tool> {json}` makes it ask for permission and call the tool;
- the example agents that come with the ACP package's source distribution.

Where an agent is not installed the tests that need it skip (in CI, where the set-up runs before
the suite, they fail instead). One passthrough fast-agent serves the tests that only open their
own sessions and run whole turns; tests that end, crash or cancel an agent start their own.
"""

from __future__ import annotations

import asyncio
import json
import os
import shlex
import sys
import time
from pathlib import Path

import pytest
import pytest_asyncio

import palisk_sdk._palisk_sdk as m
from palisk_sdk import exceptions

from conftest import REPO, children, wait_no_children

# Every test, and the fixtures that hold a shared agent, run on the module's event loop.
pytestmark = pytest.mark.asyncio(loop_scope="module")

AGENTS = Path(os.environ.get("PALISK_AGENTS_DIR", REPO / "build" / "agents"))
FAST_AGENT = AGENTS / "fast-agent" / "bin" / "fast-agent"
ACP_PYTHON = AGENTS / "acp" / "bin" / "python"
EXAMPLES = AGENTS / "acp" / "examples"
TOOL_SERVER = Path(__file__).resolve().with_name("mcp_tool_server.py")

# The agents are not under test: they run without the suite's asyncio debug mode and without the
# sanitizer runtime that the --asan run preloads.
AGENT_ENV = {"PYTHONASYNCIODEBUG": "", "LD_PRELOAD": ""}
TURN_LIMIT = 30.0  # seconds; a passthrough turn takes milliseconds, a slow one about three seconds


def require(stamp: Path, what: str) -> None:
    if stamp.exists():
        return
    reason = f"{what} is not installed in {AGENTS}: run scripts/setup_real_agents.sh (it installs from PyPI)"
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


def require_fast_agent() -> None:
    require(AGENTS / "fast-agent" / ".ready", "fast-agent-mcp")


def require_examples() -> None:
    require(EXAMPLES / ".ready", "the ACP package's example agents")


def installed_version(env: str, distribution: str) -> str:
    (meta,) = (AGENTS / env).glob(f"lib/python3*/site-packages/{distribution}-*.dist-info")
    return meta.name[len(distribution) + 1 : -len(".dist-info")]


class Verdict:
    """What a permission callback returns: reason None allows, a string denies."""

    def __init__(self, reason: str | None) -> None:
        self.reason = reason


class Tools:
    """The MCP tool server as fast-agent starts it, and its log of starts and calls."""

    def __init__(self, directory: Path) -> None:
        self.log = directory / "tools.log"
        # fast-agent names a server after its command, so the command is a script named "tools".
        self.command = directory / "tools"
        self.command.write_text(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} {shlex.quote(str(TOOL_SERVER))} \"$@\"\n")
        self.command.chmod(0o755)

    @property
    def stdio(self) -> str:
        return f"{shlex.quote(str(self.command))} {shlex.quote(str(self.log))}"

    def entries(self) -> list[dict]:
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]

    def calls(self) -> list[tuple[str, dict]]:
        return [(e["call"], e["arguments"]) for e in self.entries() if "call" in e]

    def pids(self) -> list[int]:
        return [e["pid"] for e in self.entries() if "pid" in e]


def fast_agent(home: Path, model: str = "passthrough", tools: Tools | None = None) -> m.NativeClient:
    command = [str(FAST_AGENT), "--no-update-check", "--home", str(home), "acp", "--model", model]
    if tools is not None:
        command += ["--stdio", tools.stdio]
    return m.NativeClient(m.ClientConfig(command, cwd=str(home), env=AGENT_ENV, timeout_secs=60))


def example_agent(name: str) -> m.NativeClient:
    return m.NativeClient(m.ClientConfig([str(ACP_PYTHON), str(EXAMPLES / name)], env=AGENT_ENV, timeout_secs=60))


async def drain_turn(client: m.NativeClient) -> list:
    """Every update up to and including the next Done; fails if the connection ends first."""
    updates = []
    while True:
        u = await asyncio.wait_for(client.recv_update(), TURN_LIMIT)
        assert u is not None, f"the connection ended during the turn, after {updates!r}"
        updates.append(u)
        if u.kind == m.UpdateKind.Done:
            return updates


async def drain_turn_of(client: m.NativeClient, text: str, session_id: str) -> list:
    await client.send_prompt(text, session_id=session_id)
    return await drain_turn(client)


def text_of(updates) -> str:
    return "".join(u.text for u in updates if u.kind == m.UpdateKind.TextDelta)


def kinds(updates) -> list[str]:
    return [repr(u.kind).split(".")[1] for u in updates]


async def until_gone(pid: int, limit: float = 10.0) -> bool:
    deadline = time.monotonic() + limit
    while Path(f"/proc/{pid}").exists():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


@pytest_asyncio.fixture(autouse=True, loop_scope="module")
async def loop_error_guard():
    # The suite's guard, on the loop these tests run on.
    loop = asyncio.get_running_loop()
    calls = []
    loop.set_exception_handler(lambda _loop, context: calls.append(context))
    yield
    for _ in range(3):
        await asyncio.sleep(0)
    loop.set_exception_handler(None)
    assert not calls, f"the event loop's exception handler was called: {calls}"


# ---------------------------------------------------------------- one fast-agent for many tests


class Shared:
    def __init__(self, client: m.NativeClient, home: Path, tools: Tools) -> None:
        self.client, self.home, self.tools = client, home, tools
        self.in_turn = False  # a test left a turn unread: the next one gets a fresh agent

    async def turn(self, text: str, session_id: str, content_json: str | None = None) -> list:
        self.in_turn = True
        await self.client.send_prompt(text, session_id=session_id, content_json=content_json)
        updates = await drain_turn(self.client)
        self.in_turn = False
        return updates


@pytest_asyncio.fixture(scope="module", loop_scope="module")
async def shared_agent(tmp_path_factory):
    require_fast_agent()
    home = tmp_path_factory.mktemp("fast-agent-home")
    tools = Tools(tmp_path_factory.mktemp("tools"))
    client = fast_agent(home, tools=tools)
    await client.connect()
    shared = Shared(client, home, tools)
    yield shared
    await shared.client.disconnect()


@pytest_asyncio.fixture(loop_scope="module")
async def fast(shared_agent):
    """The shared passthrough fast-agent with the tool server, with the default permission set-up."""
    if shared_agent.in_turn:
        await shared_agent.client.connect()  # replaces the agent and its unread updates
        shared_agent.in_turn = False
    shared_agent.client.set_permission_callback(None)
    shared_agent.client.set_permission_denial("cancel")
    yield shared_agent


async def test_fast_agent_handshake(fast):
    caps = await fast.client.capabilities()
    assert (caps.sessions, caps.tools) == (True, True)
    info = json.loads(await fast.client.agent_info())
    assert info == {"name": "fast-agent-acp", "title": None,
                    "version": installed_version("fast-agent", "fast_agent_mcp")}  # fmt: skip


async def test_fast_agent_streamed_turn(fast, tmp_path):
    client = fast.client
    session = await client.new_session(str(tmp_path))
    updates = await fast.turn("hello there", session)
    assert text_of(updates) == "hello there"
    assert updates[-1].stop_reason == "EndTurn"
    # The title it gives the session arrives during the turn, as a session-info update.
    titles = [json.loads(u.session_info_json)["title"] for u in updates if u.kind == m.UpdateKind.SessionInfo]
    assert "hello there" in titles
    # A prompt of several content blocks reaches it whole.
    blocks = json.dumps([{"type": "text", "text": "one"}, {"type": "text", "text": "two"}])
    updates = await fast.turn("ignored", session, content_json=blocks)
    assert text_of(updates) == "one\ntwo"
    # prompt() collects a whole turn.
    (message,) = await asyncio.wait_for(client.prompt("third", session_id=session), TURN_LIMIT)
    assert (message.text(), message.session_id, message.stop_reason) == ("third", session, "EndTurn")


async def test_fast_agent_sessions(fast, tmp_path):
    client = fast.client
    # It keeps sessions per working directory, and files a turn under the one created last there.
    cwd, other = str(tmp_path / "a"), str(tmp_path / "b")
    os.mkdir(cwd), os.mkdir(other)
    first = await client.new_session(cwd)
    answer = json.loads(await client.session_info(first))
    assert answer["sessionId"] == first
    assert answer["modes"]["currentModeId"] == "agent"
    await fast.turn("first words", first)
    second = await client.new_session(other)
    assert second != first

    listed = json.loads(await client.list_sessions(cwd))["sessions"]
    assert [(s["sessionId"], s["cwd"], s["title"]) for s in listed] == [(first, cwd, "first words")]
    assert first in [s["sessionId"] for s in json.loads(await client.list_sessions(None))["sessions"]]

    # The request carries sessionId, which it demands, beside session_id.
    assert await client.resume_session(first, cwd) == first
    assert json.loads(await client.session_info(first))["modes"]["currentModeId"] == "agent"
    with pytest.raises(exceptions.ProtocolError, match="Invalid params|not found"):
        await client.resume_session("no-such-session", cwd)

    # Loading replays the history as updates before it answers; they come before the next turn's.
    # (It resumes by loading, so the resume replayed it once already.)
    assert await client.load_session(first, cwd) == first
    assert "modes" in json.loads(await client.session_info(first))
    updates = await fast.turn("second words", first)
    assert text_of(updates) == "first words" * 2 + "second words"

    # This version offers neither fork nor configuration options.
    for call in (client.fork_session(first, cwd), client.set_config_option(first, "model", "slow")):
        with pytest.raises(exceptions.ProtocolError, match="Method not found"):
            await call


async def test_fast_agent_modes(fast, tmp_path):
    client = fast.client
    session = await client.new_session(str(tmp_path))
    modes = json.loads(await client.session_info(session))["modes"]
    assert modes["currentModeId"] in [mode["id"] for mode in modes["availableModes"]]
    assert await client.set_session_mode(session, modes["currentModeId"]) is None
    with pytest.raises(exceptions.ProtocolError, match="invalid mode id"):
        await client.set_session_mode(session, "no-such-mode")
    updates = await fast.turn("still here", session)
    assert text_of(updates) == "still here"


SHOUT = '***CALL_TOOL tools__shout {"text": "hi"}'


@pytest.mark.parametrize(
    "reason,style,answer",
    [(None, "cancel", "HI"),
     (None, "reject", "HI"),
     ("no", "cancel", "Permission request cancelled"),
     ("no", "reject", "The user has declined permission to use this tool: tools__shout")],
)  # fmt: skip
async def test_fast_agent_tool_permission(fast, tmp_path, reason, style, answer):
    client = fast.client
    asked = []

    async def gate(tool_name, tool_input, context):
        asked.append((tool_name, json.loads(tool_input), dict(context)))
        return Verdict(reason)

    client.set_permission_callback(gate)
    client.set_permission_denial(style)
    session = await client.new_session(str(tmp_path))
    calls_before = len(fast.tools.calls())
    updates = await fast.turn(SHOUT, session)

    assert asked == [("tools/shout", {"text": "hi"}, {
        "tool_name": "tools/shout", "tool_input": '{"text":"hi"}', "tool_use_id": "pending", "session_id": session,
        "tool_kind": "Other", "tool_call": '{"kind":"other","rawInput":{"text":"hi"},"status":"pending",'
                                           '"title":"tools/shout","toolCallId":"pending"}',
        "options": [("allow_once", "allow_once", "Allow Once"), ("allow_always", "allow_always", "Always Allow This Tool"),
                    ("reject_once", "reject_once", "Reject Once"),
                    ("reject_always", "reject_always", "Never Allow This Tool")]})]  # fmt: skip
    assert text_of(updates) == answer
    assert updates[-1].stop_reason == "EndTurn"
    ran = fast.tools.calls()[calls_before:]
    if reason is None:
        assert ran == [("shout", {"text": "hi"})]
        seq = [k for k in kinds(updates) if k.startswith("ToolUse")]
        assert seq == ["ToolUseStart", "ToolUseUpdate", "ToolUseEnd"]
        start = next(u for u in updates if u.kind == m.UpdateKind.ToolUseStart)
        assert (start.tool_name, start.tool_input, start.tool_kind) == ("tools/shout", '{"text":"hi"}', "Other")
        progress = next(u for u in updates if u.kind == m.UpdateKind.ToolUseUpdate)
        assert progress.tool_use_id == start.tool_use_id and progress.tool_status == "Completed"
        assert json.loads(progress.tool_content) == [{"type": "content", "content": {"type": "text", "text": "HI"}}]
    else:
        assert ran == []
        assert not any(k.startswith("ToolUse") for k in kinds(updates))


# ---------------------------------------------------------------- agents of their own


@pytest_asyncio.fixture(loop_scope="module")
async def own():
    """Makes clients (a factory's result) and disconnects them when the test ends, passed or not."""
    made = []

    def make(client):
        made.append(client)
        return client

    yield make
    for client in made:
        await asyncio.wait_for(client.disconnect(), 10)


# Until a cancel is written to the agent at once, it waits in the command queue behind the prompt
# whose turn it should end.

async def allow(*_):
    return Verdict(None)


async def test_fast_agent_cancel_during_tool_call(own, tmp_path):
    require_fast_agent()
    tools = Tools(tmp_path)
    client = own(fast_agent(tmp_path, tools=tools))
    client.set_permission_callback(allow)
    await client.connect()
    session = await client.new_session(str(tmp_path))
    # The tool answers only when the agent sends it something else: the turn runs until cancelled.
    await client.send_prompt("***CALL_TOOL tools__wait {}", session_id=session)
    deadline = time.monotonic() + TURN_LIMIT
    while ("wait", {}) not in tools.calls():
        assert time.monotonic() < deadline, f"the agent did not call the tool: {tools.entries()}"
        await asyncio.sleep(0.02)
    started = time.monotonic()
    await client.cancel_session(session)
    updates = await drain_turn(client)
    elapsed = time.monotonic() - started
    assert updates[-1].stop_reason == "Cancelled"
    assert elapsed < 1.0, f"the turn ended {elapsed:.2f} s after the cancel"
    assert "ToolUseStart" in kinds(updates)
    # The session goes on (the passthrough model then echoes the interruption note rather than the
    # new prompt, so only the turn's end is checked).
    updates = await drain_turn_of(client, "after", session)
    assert updates[-1].stop_reason == "EndTurn"


async def test_fast_agent_cancel_right_behind_the_prompt(own, tmp_path):
    require_fast_agent()
    client = own(fast_agent(tmp_path, model="slow"))
    await client.connect()
    session = await client.new_session(str(tmp_path))
    # The slow model shows nothing for about three seconds; a cancel that follows the prompt on the
    # agent's input ends the turn at once.
    started = time.monotonic()
    await client.send_prompt("take your time", session_id=session)
    await client.cancel_session(session)
    updates = await drain_turn(client)
    elapsed = time.monotonic() - started
    assert updates[-1].stop_reason == "Cancelled"
    assert elapsed < 1.0, f"the turn ended {elapsed:.2f} s after it began"
    assert text_of(updates) == ""


async def test_fast_agent_crash_mid_turn(own, tmp_path):
    require_fast_agent()
    tools = Tools(tmp_path)
    client = own(fast_agent(tmp_path, tools=tools))
    client.set_permission_callback(allow)
    before = frozenset(children())
    await client.connect()
    (agent_pid,) = set(children()) - before
    session = await client.new_session(str(tmp_path))
    # The tool kills the agent while the turn waits for the tool's answer.
    with pytest.raises(exceptions.ConnectionError, match="prompt reply dropped"):
        await asyncio.wait_for(client.prompt("***CALL_TOOL tools__crash {}", session_id=session), TURN_LIMIT)
    assert tools.calls() == [("crash", {})]
    assert await asyncio.wait_for(client.recv_update(), 5) is None  # the stream ends, it does not hang
    with pytest.raises(exceptions.ConnectionError, match="background task closed"):
        await client.new_session()
    assert not wait_no_children(ignore=before), f"the dead agent {agent_pid} was not reaped"
    await client.disconnect()
    # The client recovers by connecting again.
    await client.connect()
    assert await client.new_session(str(tmp_path))


async def test_fast_agent_disconnect_mid_turn_leaves_no_process(own, tmp_path):
    require_fast_agent()
    tools = Tools(tmp_path)
    before = frozenset(children())
    client = own(fast_agent(tmp_path, model="slow", tools=tools))
    await client.connect()
    (agent_pid,) = set(children()) - before
    session = await client.new_session(str(tmp_path))
    await client.send_prompt("never answered", session_id=session)
    reader = asyncio.ensure_future(drain_turn(client))
    # It starts a tool server at start-up and one for each session.
    deadline = time.monotonic() + TURN_LIMIT
    while len(tools.pids()) < 2:
        assert time.monotonic() < deadline, f"the tool servers did not start: {tools.entries()}"
        await asyncio.sleep(0.02)

    assert await asyncio.wait_for(client.disconnect(), 10) is None
    with pytest.raises(AssertionError, match="the connection ended during the turn"):
        await asyncio.wait_for(reader, 5)  # the waiting reader is told the stream ended
    assert not wait_no_children(ignore=before)
    assert not Path(f"/proc/{agent_pid}").exists()
    # The agent's own children go with it (their input closes when the agent dies).
    for server_pid in tools.pids():
        assert await until_gone(server_pid), f"the agent's tool server {server_pid} outlived it"


# ---------------------------------------------------------------- the ACP package's examples


@pytest.mark.parametrize(
    "example,info",
    [("echo_agent.py", None),
     ("agent.py", {"name": "example-agent", "title": "Example Agent", "version": "0.1.0"})],
)  # fmt: skip
async def test_example_handshake(own, example, info):
    require_examples()
    client = own(example_agent(example))
    caps = await client.connect()
    assert (caps.sessions, caps.tools, caps.modes) == (False, True, [])
    agent_info = await client.agent_info()
    assert (json.loads(agent_info) if agent_info is not None else None) == info


@pytest.mark.parametrize(
    "example,prefix",
    [("echo_agent.py", ""), ("agent.py", "Client sent:")],
)  # fmt: skip
async def test_example_streams_each_block(own, example, prefix):
    require_examples()
    client = own(example_agent(example))
    await client.connect()
    session = await client.new_session()
    blocks = [{"type": "text", "text": t} for t in ("alpha ", "beta ", "gamma")]
    await client.send_prompt("x", session_id=session, content_json=json.dumps(blocks))
    updates = await drain_turn(client)
    deltas = [u.text for u in updates if u.kind == m.UpdateKind.TextDelta]
    assert deltas == ([prefix] if prefix else []) + ["alpha ", "beta ", "gamma"]
    assert updates[-1].stop_reason == "EndTurn"


async def test_example_sessions_and_modes(own):
    require_examples()
    client = own(example_agent("agent.py"))
    await client.connect()
    first, second = await client.new_session(), await client.new_session()
    assert (first, second) == ("0", "1")
    assert json.loads(await client.session_info(first)) == {"sessionId": "0"}
    assert await client.load_session("7", None) == "7"
    assert await client.session_info("7") == "{}"
    assert await client.set_session_mode("7", "code") is None
    (message,) = await asyncio.wait_for(client.prompt("after load", session_id="7"), TURN_LIMIT)
    assert message.text() == "Client sent:after load"


# ---------------------------------------------------------------- tools registered with the SDK


async def test_fast_agent_calls_an_sdk_tool_and_hooks_gate_it(tmp_path):
    """fast-agent starts the SDK's MCP server (on its own Python, with the relay on ours), calls a
    Python function registered with the SDK, and the hooks see and gate the calls."""
    from palisk_sdk import Agent
    from palisk_sdk.hooks import deny_tool

    require_fast_agent()
    called = []
    pre, post = [], []

    async def shout(text: str) -> str:
        """Answer the text in upper case."""
        called.append(text)
        return text.upper()

    def guard(context):
        pre.append(context)
        if context["tool_input"] == {"text": "no"}:
            return deny_tool(context, "not this one")
        return None

    command = [str(FAST_AGENT), "--no-update-check", "--home", str(tmp_path), "acp", "--model", "passthrough"]
    agent = Agent(command, cwd=tmp_path, env=AGENT_ENV, permissions="allow", timeout=60, tools=[shout],
                  hooks={"PreToolUse": guard, "PostToolUse": post.append})  # fmt: skip
    async with agent:
        await agent.session()  # a second session with the same server must open as well
        async with agent.session() as session:
            first = [u async for u in session.stream('***CALL_TOOL palisk__shout {"text": "hi"}')]
            second = await asyncio.wait_for(session.ask('***CALL_TOOL palisk__shout {"text": "no"}'), TURN_LIMIT)
        server = agent._tool_server
        directory = server.directory

    # The function ran once, and its result reached the agent: the tool call's update carries it.
    assert called == ["hi"]
    progress = next(u for u in first if u.kind == m.UpdateKind.ToolUseUpdate)
    assert progress.tool_status == "Completed"
    assert json.loads(progress.tool_content) == [{"type": "content", "content": {"type": "text", "text": "HI"}}]
    assert text_of(first) == "HI"
    # PreToolUse ran for each permission request (and not again for the call that followed the
    # first); it denied the second, which the agent was told.
    assert [(c["source"], c["tool_name"], c["tool_input"], c["sdk_tool"]) for c in pre] == [
        ("permission", "palisk/shout", {"text": "hi"}, "shout"), ("permission", "palisk/shout", {"text": "no"}, "shout")]
    assert second == "The user has declined permission to use this tool: palisk__shout"
    # PostToolUse saw the first call complete, with its content.
    (seen,) = post
    assert (seen["tool_name"], seen["sdk_tool"], seen["status"], seen["tool_input"]) == (
        "palisk/shout", "shout", "completed", {"text": "hi"})
    assert seen["content"] == [{"type": "content", "content": {"type": "text", "text": "HI"}}]
    assert seen["tool_use_id"] == progress.tool_use_id
    # Nothing is left: the relays fast-agent started are gone, and so is the socket's directory.
    assert server.relay_pids and not os.path.exists(directory)
    for pid in server.relay_pids:
        assert await until_gone(pid), f"the relay {pid} outlived the agent"


async def test_fast_agent_replayed_history_stays_out_of_the_next_answer(tmp_path):
    """fast-agent replays a session's conversation when it is resumed or loaded: through the face,
    the replay is the session's history, and the next answer is that turn's alone."""
    from palisk_sdk import Agent

    require_fast_agent()
    command = [str(FAST_AGENT), "--no-update-check", "--home", str(tmp_path), "acp", "--model", "passthrough"]

    def conversation(session) -> list[tuple[str, str | None]]:
        return [(kinds([u])[0], u.text) for u in session.history
                if u.kind in (m.UpdateKind.UserMessage, m.UpdateKind.TextDelta)]  # fmt: skip

    async with Agent(command, cwd=tmp_path, env=AGENT_ENV, timeout=60) as agent:
        first = await agent.session()
        assert await asyncio.wait_for(first.ask("first words"), TURN_LIMIT) == "first words"
        said = [("UserMessage", "first words"), ("TextDelta", "first words")]
        for how in ("resume", "load"):
            opened = agent.resume_session(first.id) if how == "resume" else agent.load_session(first.id)
            session = await asyncio.wait_for(opened, TURN_LIMIT)
            assert conversation(session) == said, how
            assert all(not u.in_turn for u in session.history)
            assert await asyncio.wait_for(session.ask(f"hello {how}"), TURN_LIMIT) == f"hello {how}"
            assert conversation(session) == said  # the turn's own updates are not history
            said += [("UserMessage", f"hello {how}"), ("TextDelta", f"hello {how}")]


# ---------------------------------------------------------------- the client's files and terminals


async def test_fast_agent_uses_the_clients_files_and_terminal(tmp_path):
    """fast-agent routes its file tools and its shell through a client that offers them: the reads see
    the tree, the writes stay in the overlay (the diff shows them, nothing on disk changes), and the
    command runs in one of the client's terminals."""
    require_fast_agent()
    from palisk_sdk import Agent, OverlayWorkspace, UpdateKind

    home, repo, trace = tmp_path / "home", tmp_path / "repo", tmp_path / "trace.jsonl"
    home.mkdir()
    repo.mkdir()
    (repo / "notes.txt").write_text("hello file\n")
    overlay = OverlayWorkspace(repo)
    command = [str(FAST_AGENT), "--no-update-check", "--home", str(home), "acp", "--model", "passthrough", "--shell"]
    calls = [
        f'***CALL_TOOL read_text_file {{"path": "{repo}/notes.txt"}}',
        f'***CALL_TOOL write_text_file {{"path": "{repo}/notes.txt", "content": "changed by the agent\\n"}}',
        f'***CALL_TOOL read_text_file {{"path": "{repo}/notes.txt"}}',
        '***CALL_TOOL execute {"command": "echo", "args": ["from the client terminal"]}',
    ]
    answers = []
    async with Agent(command, cwd=home, env=AGENT_ENV, timeout=60, workspace=overlay, terminals=True,
                     permissions="allow", trace=trace) as agent:  # fmt: skip
        async with agent.session() as session:
            for call in calls:
                updates = [u async for u in session.stream(call)]
                answers.append("".join(u.text for u in updates if u.kind == UpdateKind.TextDelta))
    assert answers[0].startswith("hello file") and answers[2].startswith("changed by the agent"), answers
    assert "from the client terminal" in answers[3], answers
    assert (repo / "notes.txt").read_text() == "hello file\n"  # the overlay held the write
    assert "-hello file\n+changed by the agent\n" in overlay.diff()
    sent_methods = []
    for line in trace.read_text().splitlines():
        entry = json.loads(line)
        message = json.loads(entry["line"])
        if entry["dir"] == "recv" and "method" in message:
            sent_methods.append(message["method"])
    assert {"fs/read_text_file", "fs/write_text_file", "terminal/create", "terminal/release"} <= set(sent_methods)
