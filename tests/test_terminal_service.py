"""The client's terminals: `LocalTerminals` run the agent's commands (no shell, a process group
each, output kept within its limit) and `ClientServices` answers `terminal/*` with them. Hostile
commands included: one that floods, one that ignores SIGTERM, one that leaves a child behind, and
a thousand never released."""

from __future__ import annotations

import asyncio
import os
import sys
from pathlib import Path

import pytest
from acp_schema import validate
from conftest import ASAN_SKIPS_MEMORY, MEMORY_MARGIN, MIB, children
from waits import until

from palisk_sdk.services import ClientServices, RequestRefused
from palisk_sdk.terminals import LocalTerminals
from palisk_sdk.workspace import LocalWorkspace

PY = sys.executable


@pytest.fixture
async def make_terminals():
    """make(**options) -> LocalTerminals, every one closed when the test ends."""
    made: list[LocalTerminals] = []

    def make(**options):
        terminals = LocalTerminals(**options)
        made.append(terminals)
        return terminals

    yield make
    for terminals in made:
        await asyncio.wait_for(terminals.aclose(), 30)


@pytest.fixture
def services(make_terminals, tmp_path):
    """ClientServices with a workspace at tmp_path and terminals with a short kill grace."""
    return ClientServices(workspace=LocalWorkspace(tmp_path), terminals=make_terminals(kill_grace=0.3))


async def create(services, command, *args, session="s1", **members):
    result = await services.serve("terminal/create", {"sessionId": session, "command": command, "args": list(args), **members})
    validate("CreateTerminalResponse", result)
    return result["terminalId"]


async def call(services, method, terminal_id, session="s1"):
    return await services.serve(method, {"sessionId": session, "terminalId": terminal_id})


def gone(pid: int) -> bool:
    """Whether `pid` no longer runs: absent, or a zombie some other parent has yet to reap."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat.rsplit(")", 1)[1].split()[0] in ("Z", "X")


async def test_a_command_runs_without_a_shell_with_merged_output_and_its_exit_code(services):
    terminal_id = await create(services, "sh", "-c", 'echo out; echo err >&2; echo "$0 $1"; exit 3', "$HOME", "a;b")
    status = await asyncio.wait_for(call(services, "terminal/wait_for_exit", terminal_id), 20)
    assert status == {"exitCode": 3, "signal": None}
    validate("WaitForTerminalExitResponse", status)
    output = await call(services, "terminal/output", terminal_id)
    assert output == {"output": "out\nerr\n$HOME a;b\n", "truncated": False, "exitStatus": {"exitCode": 3, "signal": None}}
    validate("TerminalOutputResponse", output)
    assert await call(services, "terminal/release", terminal_id) == {}


async def test_arguments_reach_the_command_as_given(services):
    terminal_id = await create(services, "printf", "%s|", "$HOME", "a b", "*", "`id`")
    await asyncio.wait_for(call(services, "terminal/wait_for_exit", terminal_id), 20)
    assert (await call(services, "terminal/output", terminal_id))["output"] == "$HOME|a b|*|`id`|"


async def test_stdin_is_empty_env_is_added_and_cwd_is_the_workspace_root(services, tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    monkeypatch.setenv("PALISK_HOST", "host")
    monkeypatch.setenv("PALISK_REPLACED", "old")
    env = [{"name": "PALISK_ADDED", "value": "yes"}, {"name": "PALISK_REPLACED", "value": "new"}]
    script = 'cat; echo "[$PALISK_ADDED] [$PALISK_HOST] [$PALISK_REPLACED]"; pwd'
    default_cwd = await create(services, "sh", "-c", script, env=env)
    in_sub = await create(services, "sh", "-c", "pwd", cwd=str(tmp_path / "sub"))
    for terminal_id in (default_cwd, in_sub):
        await asyncio.wait_for(call(services, "terminal/wait_for_exit", terminal_id), 20)
    assert (await call(services, "terminal/output", default_cwd))["output"] == f"[yes] [host] [new]\n{tmp_path}\n"
    assert (await call(services, "terminal/output", in_sub))["output"] == f"{tmp_path}/sub\n"


async def test_the_terminals_own_directory_comes_before_the_workspace_root(make_terminals, tmp_path):
    (tmp_path / "ws").mkdir()
    (tmp_path / "elsewhere").mkdir()
    services = ClientServices(workspace=LocalWorkspace(tmp_path / "ws"), terminals=make_terminals(cwd=tmp_path / "elsewhere"))
    terminal_id = await create(services, "pwd")
    await asyncio.wait_for(call(services, "terminal/wait_for_exit", terminal_id), 20)
    assert (await call(services, "terminal/output", terminal_id))["output"] == f"{tmp_path}/elsewhere\n"


@pytest.mark.parametrize(
    "members, message",
    [
        ({"command": None}, "missing member: command"),
        ({"command": ""}, "member command must not be empty"),
        ({"command": ["ls"]}, "member command must be a string, not an array"),
        ({"args": "-la"}, "member args must be an array, not a string"),
        ({"args": ["-l", 3]}, "member args[1] must be a string, not an integer"),
        ({"env": {"A": "1"}}, "member env must be an array, not an object"),
        ({"env": [{"name": "A"}]}, "missing member: env[0].value"),
        ({"env": [{"name": "A", "value": 1}]}, "member env[0].value must be a string, not an integer"),
        ({"env": [{"name": "A=B", "value": "1"}]}, "member env[0] is not a valid environment variable: 'A=B'"),
        ({"cwd": "relative/dir"}, "cwd must be absolute: relative/dir"),
        ({"cwd": "/nonexistent-palisk-dir"}, "cwd is not a directory: /nonexistent-palisk-dir"),
        ({"outputByteLimit": -1}, "member outputByteLimit must be between 0 and 18446744073709551615, not -1"),
        ({"outputByteLimit": "10"}, "member outputByteLimit must be an integer, not a string"),
        ({"command": "/nonexistent-palisk-command"}, "command not found: /nonexistent-palisk-command"),
        ({"command": "/dev/null"}, "cannot run /dev/null: permission denied"),
        ({"sessionId": None}, "missing member: sessionId"),
    ],
)
async def test_an_ill_formed_create_is_refused_naming_the_member(services, members, message):
    params = {"sessionId": "s1", "command": "true", **members}
    with pytest.raises(RequestRefused) as refused:
        await services.serve("terminal/create", params)
    assert refused.value.code == -32602
    assert refused.value.message == message
    assert len(services.terminals) == 0


@pytest.mark.parametrize("method", ["terminal/output", "terminal/wait_for_exit", "terminal/kill", "terminal/release"])
async def test_an_unknown_terminal_or_another_sessions_is_not_found(services, method):
    theirs = await create(services, "sleep", "60", session="theirs")
    for session, terminal_id in (("s1", "term-999"), ("s1", theirs)):
        with pytest.raises(RequestRefused) as refused:
            await call(services, method, terminal_id, session=session)
        assert (refused.value.code, refused.value.message) == (-32002, f"no such terminal: {terminal_id}")
    assert services.terminals.get(theirs).exit_status is None  # untouched by the other session's kill


# Every character of this text takes a different number of bytes: 1, 2, 3 and 4.
MIXED = "aé€😀" * 1000
MIXED_BYTES = len(MIXED.encode())


@pytest.mark.parametrize("limit", [0, 1, 2, 3, 4, 5, 6, 7, 1001, MIXED_BYTES - 1, MIXED_BYTES, MIXED_BYTES + 10])
async def test_output_is_cut_from_the_start_at_a_character_boundary(services, limit):
    script = f"import sys; sys.stdout.buffer.write({MIXED!r}.encode())"
    terminal_id = await create(services, PY, "-c", script, outputByteLimit=limit)
    await asyncio.wait_for(call(services, "terminal/wait_for_exit", terminal_id), 20)
    result = await call(services, "terminal/output", terminal_id)
    kept = result["output"].encode()
    assert MIXED.endswith(result["output"])  # a whole-character suffix: nothing garbled
    assert limit - 3 <= len(kept) <= limit or len(kept) == MIXED_BYTES <= limit
    assert result["truncated"] is (limit < MIXED_BYTES)


async def test_a_character_still_being_written_is_left_out_until_complete(services):
    script = (
        "import sys, time, os\n"
        "sys.stdout.buffer.write(b'ab\\xe2\\x82'); sys.stdout.flush()\n"
        "deadline = time.monotonic() + 30\n"
        "while not os.path.exists(sys.argv[1]) and time.monotonic() < deadline: time.sleep(0.01)\n"
        "sys.stdout.buffer.write(b'\\xac!'); sys.stdout.flush()\n"
    )
    flag = Path(services.workspace.root) / "go"
    terminal_id = await create(services, PY, "-c", script, str(flag))
    terminal = services.terminals.get(terminal_id)
    await until(lambda: terminal.bytes_read == 4, "the first four bytes")
    assert terminal.output == "ab"
    assert (await call(services, "terminal/output", terminal_id))["output"] == "ab"
    flag.touch()
    assert await asyncio.wait_for(terminal.wait(), 20) == {"exitCode": 0, "signal": None}
    assert terminal.output == "ab€!"


async def test_the_exit_status_waits_for_the_output_written_before_the_exit(services):
    terminal_id = await create(services, PY, "-c", "import sys; sys.stdout.write('z' * 300000)")
    await asyncio.wait_for(call(services, "terminal/wait_for_exit", terminal_id), 20)
    result = await call(services, "terminal/output", terminal_id)
    assert (len(result["output"]), result["truncated"]) == (300000, False)


@ASAN_SKIPS_MEMORY
@pytest.mark.parametrize("requested", [64 * 1024, 1 << 60], ids=["64KiB", "2**60-capped"])
async def test_a_flood_of_output_stays_within_its_limit(make_terminals, peak_memory, requested):
    terminals = make_terminals(max_output_limit=1 * MIB, kill_grace=0.3)
    services = ClientServices(terminals=terminals)
    terminal_id = await create(services, "yes", "flood", outputByteLimit=requested)
    terminal = terminals.get(terminal_id)
    await until(lambda: terminal.bytes_read > 256 * MIB, "256 MiB of output", timeout=60)
    result = await call(services, "terminal/output", terminal_id)
    assert result["truncated"] is True and "exitStatus" not in result
    kept = len(result["output"].encode())
    assert min(requested, MIB) - 6 <= kept <= min(requested, MIB)
    assert result["output"].endswith(("flood\n", "flood", "floo", "flo", "fl", "f", "\n"))
    assert peak_memory() < MEMORY_MARGIN, f"peak grew by {peak_memory() / MIB:.0f} MiB"
    await call(services, "terminal/release", terminal_id)


async def test_kill_then_wait_reports_the_signal_and_the_terminal_stays(services):
    terminal_id = await create(services, "sh", "-c", "echo started; exec sleep 60")
    terminal = services.terminals.get(terminal_id)
    await until(lambda: terminal.output == "started\n", "the command to start")
    assert await call(services, "terminal/kill", terminal_id) == {}
    status = await asyncio.wait_for(call(services, "terminal/wait_for_exit", terminal_id), 20)
    assert status == {"exitCode": None, "signal": "SIGTERM"}
    output = await call(services, "terminal/output", terminal_id)
    assert output == {"output": "started\n", "truncated": False, "exitStatus": status}
    assert await call(services, "terminal/kill", terminal_id) == {}  # again, after the exit: nothing to do
    await call(services, "terminal/release", terminal_id)
    with pytest.raises(RequestRefused, match="no such terminal"):
        await call(services, "terminal/output", terminal_id)


@pytest.mark.parametrize("end", ["terminal/kill", "terminal/release"])
async def test_a_command_ignoring_sigterm_is_killed_after_the_grace(services, end):
    terminal_id = await create(services, "sh", "-c", "trap '' TERM; echo ready; exec sleep 60")
    terminal = services.terminals.get(terminal_id)
    await until(lambda: terminal.output == "ready\n", "the trap to be set")
    await asyncio.wait_for(call(services, end, terminal_id), 20)
    assert terminal.exit_status == {"exitCode": None, "signal": "SIGKILL"}
    assert gone(terminal.pid)


async def test_release_ends_what_the_command_left_behind_in_its_group(services):
    terminal_id = await create(services, "sh", "-c", "sleep 60 & echo $!; exit 5")
    terminal = services.terminals.get(terminal_id)
    # The exit is reported though the child left behind still holds the output pipe.
    assert await asyncio.wait_for(terminal.wait(), 20) == {"exitCode": 5, "signal": None}
    orphan = int(terminal.output)
    assert not gone(orphan)
    await call(services, "terminal/release", terminal_id)
    await until(lambda: gone(orphan), f"the orphan {orphan} to end")


async def test_a_follower_sees_output_as_it_comes_and_the_exit(services, tmp_path):
    script = 'echo first; n=0; while [ ! -e "$0" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; echo second'
    terminal_id = await create(services, "sh", "-c", script, str(tmp_path / "flag"))
    terminal = services.terminals.get(terminal_id)
    await until(lambda: terminal.output == "first\n", "the first line")
    assert terminal.exit_status is None and terminal.truncated is False
    (tmp_path / "flag").touch()
    assert await asyncio.wait_for(terminal.wait(), 20) == {"exitCode": 0, "signal": None}
    assert terminal.output == "first\nsecond\n" and terminal.exit_status == {"exitCode": 0, "signal": None}
    await call(services, "terminal/release", terminal_id)
    with pytest.raises(KeyError):
        services.terminals.get(terminal_id)


async def test_release_session_ends_that_sessions_terminals_only(services):
    mine = [await create(services, "sleep", "60", session="mine") for _ in range(3)]
    theirs = await create(services, "sleep", "60", session="theirs")
    pids = [services.terminals.get(t).pid for t in mine]
    await asyncio.wait_for(services.release_session("mine"), 20)
    assert all(gone(pid) for pid in pids)
    for terminal_id in mine:
        with pytest.raises(RequestRefused):
            await call(services, "terminal/output", terminal_id, session="mine")
    assert "exitStatus" not in await call(services, "terminal/output", theirs, session="theirs")


async def test_too_many_terminals_are_refused_until_one_is_released(make_terminals):
    services = ClientServices(terminals=make_terminals(max_terminals=2, kill_grace=0.3))
    first = await create(services, "sleep", "60")
    await create(services, "sleep", "60")
    with pytest.raises(RequestRefused, match="too many terminals: 2 open; release one first"):
        await create(services, "sleep", "60")
    await call(services, "terminal/release", first)
    await create(services, "true")


async def test_a_thousand_unreleased_terminals_are_all_killed_and_reaped_by_aclose(make_terminals):
    terminals = make_terminals(max_terminals=1000, kill_grace=1.0)
    services = ClientServices(terminals=terminals)
    ids = []
    for i in range(990):
        ids.append(await create(services, "sleep", "600", session=f"s{i % 7}"))
    stubborn = [await create(services, "sh", "-c", "trap '' TERM; echo ready; exec sleep 600") for _ in range(10)]
    for terminal_id in stubborn:
        terminal = terminals.get(terminal_id)
        await until(lambda: terminal.output == "ready\n", "the trap to be set")
    ids += stubborn
    pids = [terminals.get(t).pid for t in ids]
    assert len(set(pids)) == 1000 and set(pids) <= set(children())

    await asyncio.wait_for(services.aclose(), 60)  # generous: the grace is 1 s, the rest is reaping

    assert not set(pids) & set(children())  # neither running nor left unreaped
    for pid in pids:
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)
    assert len(terminals) == 0
    with pytest.raises(RequestRefused, match="the client's terminals are closed"):
        await create(services, "true")


class RecordingTerminals:
    """Terminals of the user's own: any object with LocalTerminals' methods."""

    cwd = "/from/the/terminals"

    def __init__(self):
        self.calls = []

    async def create(self, session_id, command, args=(), env=(), cwd=None, output_byte_limit=None):
        self.calls.append(("create", session_id, command, list(args), list(env), cwd, output_byte_limit))
        return "mine-1"

    async def output(self, session_id, terminal_id):
        self.calls.append(("output", session_id, terminal_id))
        return {"output": "hi", "truncated": False}

    async def wait_for_exit(self, session_id, terminal_id):
        raise OSError("the remote end went away")

    async def kill(self, session_id, terminal_id):
        self.calls.append(("kill", session_id, terminal_id))

    async def release(self, session_id, terminal_id):
        self.calls.append(("release", session_id, terminal_id))

    async def release_session(self, session_id):
        self.calls.append(("release_session", session_id))

    async def aclose(self):
        self.calls.append(("aclose",))


async def test_terminals_of_ones_own_get_the_requests_members(tmp_path):
    mine = RecordingTerminals()
    services = ClientServices(workspace=LocalWorkspace(tmp_path), terminals=mine)
    params = {"sessionId": "s", "command": "make", "args": ["-j2"], "env": [{"name": "A", "value": "1"}], "outputByteLimit": 10}
    assert await services.serve("terminal/create", params) == {"terminalId": "mine-1"}
    assert await call(services, "terminal/output", "mine-1", session="s") == {"output": "hi", "truncated": False}
    await call(services, "terminal/kill", "mine-1", session="s")
    await call(services, "terminal/release", "mine-1", session="s")
    with pytest.raises(RequestRefused) as refused:
        await call(services, "terminal/wait_for_exit", "mine-1", session="s")
    assert refused.value.code == -32603
    assert refused.value.message == "internal error in terminal/wait_for_exit: OSError: the remote end went away"
    await services.release_session("s")
    await services.aclose()
    assert mine.calls == [
        ("create", "s", "make", ["-j2"], [("A", "1")], None, 10),  # its own cwd: no workspace root forced on it
        ("output", "s", "mine-1"),
        ("kill", "s", "mine-1"),
        ("release", "s", "mine-1"),
        ("release_session", "s"),
        ("aclose",),
    ]
