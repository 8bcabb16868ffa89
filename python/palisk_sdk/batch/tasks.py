"""Batch tasks: one JSON object per line of a TASKS.jsonl file.

    {"id": "fix-1", "prompt": "Fix the failing test", "agent": "my-agent --acp", "cwd": "repo",
     "permissions": "read-only", "timeout": 600, "followups": ["Now run the tests"], "workspace": "copy"}

Members: `id` (required, unique), `prompt` (text or a list of ACP content blocks, required),
`agent` (command line, a string or a list; else the batch's), `cwd` (relative to the tasks
file's folder), `permissions` ("allow", "deny" or "read-only"), `timeout` (seconds for the whole
task), `turns` (how many turns; those after the prompt and the follow-ups say "Continue."),
`followups` (prompts sent after the first, in the same session) and `workspace` ("repo": the
working directory as it is; "copy": a fresh copy of it, whose changes are recorded as a diff).
"""

from __future__ import annotations

import json
import os
import shlex
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

__all__ = ["Task", "TaskError", "load_tasks", "parse_task", "PERMISSIONS", "WORKSPACES", "CONTINUE_PROMPT"]

PERMISSIONS = ("allow", "deny", "read-only")
WORKSPACES = ("repo", "copy", "overlay")
CONTINUE_PROMPT = "Continue."
_KNOWN = {"id", "prompt", "agent", "cwd", "permissions", "timeout", "turns", "followups", "workspace"}


class TaskError(ValueError):
    """A task that cannot be run as written (the message names it and what is wrong)."""


@dataclass(frozen=True)
class Task:
    """One unit of a batch: a prompt (and its follow-ups) for one agent process."""

    id: str
    prompt: Any  # str, or a list of text pieces and content blocks
    agent: list[str] | None = None
    cwd: str | None = None
    permissions: str = "allow"
    timeout: float | None = None
    turns: int | None = None
    followups: tuple[Any, ...] = ()
    workspace: str = "repo"
    raw: Mapping[str, Any] = field(default_factory=dict, repr=False, compare=False)

    def prompts(self) -> list[Any]:
        """Every prompt of the task in order: the first, the follow-ups, then "Continue." up to `turns`."""
        prompts = [self.prompt, *self.followups]
        if self.turns is not None:
            prompts = prompts[: self.turns]
            prompts += [CONTINUE_PROMPT] * (self.turns - len(prompts))
        return prompts

    def to_json(self) -> dict[str, Any]:
        """The task as a JSON object (what `parse_task` reads back)."""
        data: dict[str, Any] = {"id": self.id, "prompt": self.prompt}
        if self.agent is not None:
            data["agent"] = list(self.agent)
        if self.cwd is not None:
            data["cwd"] = self.cwd
        if self.permissions != "allow":
            data["permissions"] = self.permissions
        if self.timeout is not None:
            data["timeout"] = self.timeout
        if self.turns is not None:
            data["turns"] = self.turns
        if self.followups:
            data["followups"] = list(self.followups)
        if self.workspace != "repo":
            data["workspace"] = self.workspace
        return data


def _check_prompt(where: str, prompt: Any) -> Any:
    if isinstance(prompt, str):
        if not prompt.strip():
            raise TaskError(f"{where}: the prompt is empty")
        return prompt
    if isinstance(prompt, list) and prompt and all(isinstance(p, (str, dict)) for p in prompt):
        for p in prompt:
            if isinstance(p, dict) and not isinstance(p.get("type"), str):
                raise TaskError(f"{where}: a content block needs a \"type\"")
        return prompt
    raise TaskError(f"{where}: a prompt is text or a non-empty list of content blocks")


def parse_task(data: Any, *, where: str = "task", base_dir: str | None = None) -> Task:
    """A `Task` from its JSON object; TaskError says what is wrong. `cwd` is made absolute
    against `base_dir` (the tasks file's folder)."""
    if not isinstance(data, dict):
        raise TaskError(f"{where}: a task is a JSON object")
    task_id = data.get("id")
    if isinstance(task_id, int) and not isinstance(task_id, bool):
        task_id = str(task_id)
    if not isinstance(task_id, str) or not task_id:
        raise TaskError(f"{where}: the task has no \"id\" (a non-empty string)")
    where = f"{where} ({task_id!r})"
    unknown = sorted(set(data) - _KNOWN)
    if unknown:
        raise TaskError(f"{where}: unknown member(s) {', '.join(unknown)}")
    if "prompt" not in data:
        raise TaskError(f"{where}: the task has no \"prompt\"")
    prompt = _check_prompt(where, data["prompt"])
    agent = data.get("agent")
    if agent is not None:
        if isinstance(agent, str):
            agent = shlex.split(agent)
        if not isinstance(agent, list) or not agent or not all(isinstance(a, str) for a in agent):
            raise TaskError(f"{where}: \"agent\" is a command line (a string or a list of strings)")
    cwd = data.get("cwd")
    if cwd is not None:
        if not isinstance(cwd, str) or not cwd:
            raise TaskError(f"{where}: \"cwd\" is a path")
        cwd = os.path.abspath(os.path.join(base_dir or os.getcwd(), os.path.expanduser(cwd)))
    permissions = data.get("permissions", "allow")
    if permissions not in PERMISSIONS:
        raise TaskError(f"{where}: \"permissions\" is one of {', '.join(PERMISSIONS)}, not {permissions!r}")
    timeout = data.get("timeout")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0):
        raise TaskError(f"{where}: \"timeout\" is a positive number of seconds")
    turns = data.get("turns")
    if turns is not None and (isinstance(turns, bool) or not isinstance(turns, int) or turns < 1):
        raise TaskError(f"{where}: \"turns\" is a positive whole number")
    followups = data.get("followups", [])
    if not isinstance(followups, list):
        raise TaskError(f"{where}: \"followups\" is a list of prompts")
    followups = [_check_prompt(f"{where} follow-up {i + 1}", p) for i, p in enumerate(followups)]
    workspace = data.get("workspace", "repo")
    if workspace not in WORKSPACES:
        raise TaskError(f"{where}: \"workspace\" is one of {', '.join(WORKSPACES)}, not {workspace!r}")
    return Task(task_id, prompt, agent, cwd, permissions, float(timeout) if timeout is not None else None, turns,
                tuple(followups), workspace, raw=data)


def load_tasks(source: str | os.PathLike[str] | Iterable[Any]) -> list[Task]:
    """The tasks of a TASKS.jsonl file (or of an iterable of dicts / `Task`s), ids checked unique."""
    tasks: list[Task] = []
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        base = os.path.dirname(os.path.abspath(path))
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if not line.strip() or line.lstrip().startswith("//"):
                    continue
                where = f"{path}:{number}"
                try:
                    data = json.loads(line)
                except ValueError as exc:
                    raise TaskError(f"{where}: not JSON ({exc})") from None
                tasks.append(parse_task(data, where=where, base_dir=base))
    else:
        for i, item in enumerate(source):
            tasks.append(item if isinstance(item, Task) else parse_task(item, where=f"task {i + 1}"))
    seen: set[str] = set()
    for task in tasks:
        if task.id in seen:
            raise TaskError(f"task id {task.id!r} is given twice")
        seen.add(task.id)
    return tasks
