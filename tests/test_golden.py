"""Every update, content block and tool-call content shape of the ACP Python package's own golden
files reaches Python whole: each value the file holds is found in what the client produces.

The golden files come with the package's source distribution (version 1.1.0), fetched from PyPI
by the set-up below into build/acp-golden/ (not kept in the repository).
"""

from __future__ import annotations

import json
import subprocess
import sys
import tarfile
from pathlib import Path
from typing import Any

import pytest

from agent_scenarios import handshake, new_session, permission_request, prompt_turn, send, update, write_scenario
from conftest import REPO
from palisk_sdk import Agent, UpdateKind

VERSION = "1.1.0"
CACHE = REPO / "build" / "acp-golden"
S = "sess_abc123def456"


def golden_dir() -> Path:
    """The golden files of the package's sdist, fetched once (pip download, from PyPI)."""
    target = CACHE / VERSION
    if (target / ".ready").exists():
        return target
    CACHE.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check", "--no-deps",
                    "--no-binary", ":all:", f"agent-client-protocol=={VERSION}", "-d", str(CACHE)],
                   check=True, timeout=300, capture_output=True)  # fmt: skip
    (sdist,) = CACHE.glob(f"agent_client_protocol-{VERSION}.tar.gz")
    target.mkdir(exist_ok=True)
    prefix = f"agent_client_protocol-{VERSION}/tests/golden/"
    with tarfile.open(sdist) as tar:
        for member in tar.getmembers():
            if member.isfile() and member.name.startswith(prefix) and member.name.endswith(".json"):
                data = tar.extractfile(member)
                assert data is not None
                (target / member.name[len(prefix):]).write_bytes(data.read())
    (target / ".ready").write_text(VERSION)
    return target


@pytest.fixture(scope="module")
def golden() -> Path:
    try:
        return golden_dir()
    except (subprocess.SubprocessError, OSError, ValueError) as exc:
        pytest.fail(f"could not fetch the ACP package's golden files from PyPI: {exc}")


def load(golden: Path, name: str) -> Any:
    return json.loads((golden / name).read_text())


def names(prefix: str) -> list[str]:
    # The file names are known in advance so that each is a test of its own; the golden fixture
    # then checks that none is missing and none is left out.
    return [n for n in GOLDEN_NAMES if n.startswith(prefix)]


GOLDEN_NAMES = [
    "session_update_agent_message_chunk.json", "session_update_agent_thought_chunk.json",
    "session_update_compaction_summary_chunk.json", "session_update_compaction_update.json",
    "session_update_config_option_update.json", "session_update_plan.json", "session_update_tool_call.json",
    "session_update_tool_call_edit.json", "session_update_tool_call_locations_rawinput.json",
    "session_update_tool_call_read.json", "session_update_tool_call_update_content.json",
    "session_update_tool_call_update_more_fields.json", "session_update_user_message_chunk.json",
    "content_audio.json", "content_image.json", "content_resource_blob.json", "content_resource_link.json",
    "content_resource_text.json", "content_text.json",
    "tool_content_content_text.json", "tool_content_diff.json", "tool_content_diff_no_old.json",
    "tool_content_terminal.json",
]  # fmt: skip


def test_the_shapes_tested_are_all_the_golden_files_have(golden):
    present = {p.name for p in golden.glob("*.json")}
    shapes = {n for n in present if n.startswith(("session_update_", "content_", "tool_content_"))}
    assert shapes == set(GOLDEN_NAMES)


def leaves(value: Any, skip: frozenset[str] = frozenset()) -> list[Any]:
    """The scalar values a JSON value holds (members named in `skip` left out)."""
    if isinstance(value, dict):
        return [x for k, v in value.items() if k not in skip for x in leaves(v, skip)]
    if isinstance(value, list):
        return [x for v in value for x in leaves(v, skip)]
    return [value]


def norm(value: Any) -> Any:
    # Enumerations reach Python by their capitalised names ("in_progress" as "InProgress").
    return value.replace("_", "").lower() if isinstance(value, str) else value


FIELDS = ["text", "tool_name", "tool_input", "tool_use_id", "tool_kind", "tool_status", "tool_content",
          "tool_locations", "mode_id", "plan_json", "config_json", "commands_json", "usage_json",
          "session_info_json", "content_json", "tool_output", "update_type", "update_json", "error", "compaction_id",
          "compaction_status", "summary_json", "notice_severity", "notice_title", "notice_description",
          "plan_id", "cursor_id", "cursor_anchor_json", "capabilities_json", "plan_markdown", "plan_path",
          "suggestions_json", "subagent_session_id", "subagent_title", "subagent_description", "subagent_state_json",
          "subagent_cwd", "subagent_directories_json", "message_id", "sender_session_id", "recipient_session_id",
          "sender_message_id", "recipient_message_id", "message_content_json", "cleared_json"]  # fmt: skip


def produced(updates) -> set[Any]:
    """Every scalar the updates hold, in their fields, the JSON ones parsed."""
    out: set[Any] = set()
    for u in updates:
        if u.content is not None:  # a chunk's typed content, plain text included
            out.add(norm(u.content.type))
        for name in FIELDS:
            value = getattr(u, name)
            if value is None:
                continue
            out.add(norm(value))
            if name.endswith(("_json", "_content", "_locations", "_input", "_output")):
                try:
                    out.update(norm(x) for x in leaves(json.loads(value)))
                except ValueError:
                    pass
    return out


async def updates_for(tmp_path: Path, notification: dict) -> list:
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *prompt_turn(S, update(S, notification))])
    async with Agent(command) as agent, agent.session() as session:
        return [u async for u in session.stream("go") if u.kind != UpdateKind.Done]


def assert_whole(sent: Any, updates: list) -> None:
    found = produced(updates)
    missing = [v for v in leaves(sent, frozenset({"sessionUpdate"})) if norm(v) not in found]
    assert not missing, f"not in the updates {[repr(u) for u in updates]}: {missing}"


@pytest.mark.parametrize("name", names("session_update_"))
async def test_session_updates_reach_python_whole(golden, tmp_path, name):
    sent = load(golden, name)
    updates = await updates_for(tmp_path, sent)
    assert updates, f"{name}: nothing came through"
    assert_whole(sent, updates)


@pytest.mark.parametrize("name", names("content_"))
async def test_content_blocks_reach_python_whole(golden, tmp_path, name):
    block = load(golden, name)
    updates = await updates_for(tmp_path, {"sessionUpdate": "agent_message_chunk", "content": block})
    (chunk,) = updates
    assert chunk.kind == UpdateKind.TextDelta
    assert_whole(block, updates)
    assert chunk.content.type == block["type"] and (chunk.content.raw or {"type": "text", "text": chunk.text}) == block


@pytest.mark.parametrize("name", names("tool_content_"))
@pytest.mark.parametrize("kind", ["tool_call", "tool_call_update"])
async def test_tool_content_reaches_python_whole(golden, tmp_path, name, kind):
    item = load(golden, name)
    call = {"sessionUpdate": kind, "toolCallId": "call_1", "content": [item]}
    if kind == "tool_call":
        call["title"] = "A tool"
    updates = await updates_for(tmp_path, call)
    assert_whole(call, updates)
    (content,) = json.loads(updates[0].tool_content)
    assert {k: v for k, v in content.items() if v is not None} == item


async def test_a_permission_request_reaches_the_policy_whole(golden, tmp_path):
    params = load(golden, "request_permission_request.json")
    message = permission_request(params["sessionId"], params["toolCall"], params["options"])
    command, _ = write_scenario(tmp_path, [handshake(), *new_session(S), *prompt_turn(S, message)])
    seen = []
    async with Agent(command, permissions=lambda r: seen.append(r) or True) as agent:
        async with agent.session() as session:
            await session.ask("go")
    (request,) = seen
    assert request.tool_call == params["toolCall"] and request.session_id == params["sessionId"]
    assert [(o.option_id, o.name, o.kind) for o in request.options] == [
        (o["optionId"], o["name"], o["kind"]) for o in params["options"]]

