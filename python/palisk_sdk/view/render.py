"""Wire traces as static HTML pages: a timeline of the session, and an index of a results database.

The page is one file with its style and a few lines of script inline: no server, nothing
fetched when it is viewed. Everything from the trace is escaped (it is the agent's text).
"""

from __future__ import annotations

import difflib
import html
import json
import os
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from importlib import resources
from typing import Any

from ..replay import TraceEntry, TraceError, read_trace

__all__ = ["Timeline", "Step", "Section", "build_timeline", "render_trace", "render_page", "render_index",
           "parse_trace_text", "write_trace_page", "write_database_pages", "TEXT_LIMIT"]  # fmt: skip

TEXT_LIMIT = 20_000  # characters of one text, input or output shown before it is cut


def _esc(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _cut(text: str, limit: int = TEXT_LIMIT) -> str:
    if len(text) <= limit:
        return text
    return text[:limit] + f"\n… ({len(text) - limit:,} more characters)"


def _json_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    return json.dumps(value, indent=2, ensure_ascii=False)


@dataclass
class Step:
    """One row of the timeline."""

    kind: str  # text, thought, user, tool, permission, plan, usage, mode, request, error, other
    t: float
    data: dict[str, Any] = field(default_factory=dict)
    pieces: list[str] = field(default_factory=list)  # text / thought chunks
    end: float | None = None  # when it was answered or finished (requests, permissions, tools)


@dataclass
class Section:
    """The steps before the first prompt ("setup"), or one prompt turn."""

    index: int  # 0: setup
    t: float
    prompt: str = ""
    session_id: str | None = None
    stop_reason: str | None = None
    error: str | None = None
    end: float | None = None
    steps: list[Step] = field(default_factory=list)


@dataclass
class Timeline:
    """A trace read as a session: its sections (setup, then one per turn) and what it said."""

    sections: list[Section]
    agent: str | None = None
    start: float = 0.0
    end: float = 0.0
    updates: int = 0

    @property
    def turns(self) -> list[Section]:
        """The prompt turns (the sections after the setup)."""
        return [s for s in self.sections if s.index > 0]


def _content_text(content: Any) -> str:
    if isinstance(content, dict):
        if content.get("type") == "text":
            return str(content.get("text", ""))
        if content.get("type") == "resource_link":
            return f"[{content.get('name') or content.get('uri')}]"
        return f"[{content.get('type', 'content')}]"
    return str(content)


def _prompt_text(prompt: Any) -> str:
    if isinstance(prompt, list):
        return " ".join(_content_text(b) for b in prompt)
    return str(prompt or "")


def _obj(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def parse_trace_text(text: str) -> list[TraceEntry]:
    """Entries of a trace given as text (as the results database keeps it)."""
    entries = []
    for number, raw in enumerate(text.splitlines(), 1):
        if not raw.strip():
            continue
        try:
            obj = json.loads(raw)
            entries.append(TraceEntry(float(obj["t"]), str(obj["dir"]), str(obj["line"])))
        except (ValueError, KeyError, TypeError):
            raise TraceError(f"line {number}: not a trace entry") from None
    return entries


def build_timeline(entries: Sequence[TraceEntry]) -> Timeline:
    """The sections and steps of a trace."""
    start = entries[0].t if entries else 0.0
    setup = Section(0, start)
    sections = [setup]
    current = setup
    pending: dict[tuple[str, str], tuple[str, Step | Section | None, float]] = {}  # (dir, id) -> (method, step, t)
    tools: dict[str, Step] = {}
    timeline = Timeline(sections, start=start, end=entries[-1].t if entries else 0.0)

    def add(step: Step) -> Step:
        current.steps.append(step)
        return step

    for entry in entries:
        try:
            msg = json.loads(entry.line)
        except ValueError:
            add(Step("other", entry.t, {"label": "unreadable line", "json": entry.line}))
            continue
        if not isinstance(msg, dict):
            add(Step("other", entry.t, {"label": "unexpected line", "json": entry.line}))
            continue
        method, rid = msg.get("method"), msg.get("id")
        key = (entry.dir, json.dumps(rid))
        params = _obj(msg.get("params"))
        if isinstance(method, str) and rid is not None:  # a request
            if entry.dir == "send" and method == "session/prompt":
                current = Section(len(sections), entry.t, prompt=_prompt_text(params.get("prompt")),
                                  session_id=params.get("sessionId"))  # fmt: skip
                sections.append(current)
                pending[key] = (method, current, entry.t)
            elif entry.dir == "recv" and method == "session/request_permission":
                call = _obj(params.get("toolCall"))
                step = add(Step("permission", entry.t, {"tool": call.get("title") or call.get("toolCallId") or "",
                                                        "kind": call.get("kind"), "options": params.get("options"),
                                                        "input": call.get("rawInput")}))  # fmt: skip
                pending[key] = (method, step, entry.t)
            else:
                step = add(Step("request", entry.t, {"method": method, "dir": entry.dir, "params": params}))
                pending[key] = (method, step, entry.t)
            continue
        if isinstance(method, str):  # a notification
            if method == "session/update":
                timeline.updates += 1
                _update(current, _obj(params.get("update")), entry.t, tools, add)
            else:
                add(Step("request", entry.t, {"method": method, "dir": entry.dir, "params": params}))
            continue
        # a response: to the other side's request
        other = ("recv" if entry.dir == "send" else "send", json.dumps(rid))
        method, target, _t = pending.pop(other, (None, None, entry.t))
        error = msg.get("error")
        result = msg.get("result")
        if isinstance(target, Section):
            target.end = entry.t
            if isinstance(result, dict):
                target.stop_reason = result.get("stopReason")
            if error is not None:
                target.error = _json_text(error.get("message", error) if isinstance(error, dict) else error)
            if target is current:
                pass
        elif isinstance(target, Step):
            target.end = entry.t
            if target.kind == "permission":
                outcome = (result or {}).get("outcome") if isinstance(result, dict) else None
                target.data["outcome"] = outcome if isinstance(outcome, dict) else {"outcome": "error"}
            else:
                target.data["result"] = result
                if method == "initialize" and isinstance(result, dict) and isinstance(result.get("agentInfo"), dict):
                    info = result["agentInfo"]
                    timeline.agent = f"{info.get('title') or info.get('name', '')} {info.get('version', '')}".strip()
            if error is not None:
                target.data["error"] = error
        elif error is not None:
            add(Step("error", entry.t, {"error": error}))
    return timeline


def _update(section: Section, update: dict[str, Any], t: float, tools: dict[str, Step], add: Any) -> None:
    kind = update.get("sessionUpdate")
    if kind in ("agent_message_chunk", "agent_thought_chunk", "user_message_chunk"):
        step_kind = {"agent_message_chunk": "text", "agent_thought_chunk": "thought"}.get(kind, "user")
        text = _content_text(update.get("content"))
        last = section.steps[-1] if section.steps else None
        mid = update.get("messageId")
        if last is not None and last.kind == step_kind and last.data.get("messageId") == mid:
            last.pieces.append(text)
            last.end = t
        else:
            add(Step(step_kind, t, {"messageId": mid}, [text], end=t))
    elif kind in ("tool_call", "tool_call_update"):
        call_id = str(update.get("toolCallId", ""))
        step = tools.get(call_id)
        if step is None or kind == "tool_call" and step not in section.steps:
            step = add(Step("tool", t, {"id": call_id, "history": []}))
            tools[call_id] = step
        for name in ("title", "kind", "status", "rawInput", "rawOutput", "content", "locations"):
            if update.get(name) is not None:
                step.data[name] = update[name]
        if update.get("status") is not None:
            step.data["history"].append((update["status"], t))
        step.end = t
    elif kind == "plan":
        add(Step("plan", t, {"entries": update.get("entries") or []}))
    elif kind == "usage_update":
        add(Step("usage", t, {"used": update.get("used"), "size": update.get("size"), "cost": update.get("cost")}))
    elif kind == "current_mode_update":
        add(Step("mode", t, {"mode": update.get("currentModeId")}))
    else:
        add(Step("other", t, {"label": str(kind or "update"), "json": update}))


# -- HTML ----------------------------------------------------------------------------------------


def _ms(seconds: float) -> str:
    ms = seconds * 1000
    return f"{ms:,.0f} ms" if ms >= 10 else f"{ms:.1f} ms"


def _pre(text: Any, cls: str = "") -> str:
    c = f' class="{cls}"' if cls else ""
    return f"<pre{c}>{_esc(_cut(_json_text(text)))}</pre>"


def _diff_html(path: str, old: str | None, new: str | None) -> str:
    lines = difflib.unified_diff((old or "").splitlines(), (new or "").splitlines(), "a/" + path, "b/" + path,
                                 lineterm="")  # fmt: skip
    return _diff_lines(list(lines))


def _diff_lines(lines: Iterable[str]) -> str:
    out = []
    total = 0
    for line in lines:
        total += len(line)
        if total > TEXT_LIMIT:
            out.append('<span class="sub">… (cut)</span>')
            break
        cls = ("hunk" if line.startswith("@@") else "add" if line.startswith("+") and not line.startswith("+++")
               else "del" if line.startswith("-") and not line.startswith("---") else "")  # fmt: skip
        out.append(f'<span class="{cls}">{_esc(line)}</span>' if cls else _esc(line))
    return '<pre class="diff">' + "\n".join(out) + "</pre>"


def _tool_content(items: Any) -> str:
    if not isinstance(items, list):
        return _pre(items)
    parts = []
    for item in items:
        if not isinstance(item, dict):
            parts.append(_pre(item))
        elif item.get("type") == "diff":
            parts.append(f'<div class="sub">diff of {_esc(item.get("path", ""))}</div>'
                         + _diff_html(str(item.get("path", "")), item.get("oldText"), item.get("newText")))  # fmt: skip
        elif item.get("type") == "content":
            parts.append(_pre(_content_text(item.get("content"))))
        elif item.get("type") == "terminal":
            parts.append(f'<div class="sub">terminal {_esc(item.get("terminalId", ""))}</div>')
        else:
            parts.append(_pre(item))
    return "".join(parts)


def _status(value: Any) -> str:
    s = str(value)
    return f'<span class="pill status-{_esc(re.sub(r"[^a-z_]", "", s.lower()))}">{_esc(s)}</span>'


def _step_html(step: Step, base: float) -> str:
    at = f'<div class="at" title="seconds since the turn began">+{step.t - base:.3f}s</div>'
    lat = f'<span class="lat">{_ms(step.end - step.t)}</span>' if step.end is not None and step.end > step.t else ""
    d = step.data
    kind_label = step.kind
    if step.kind in ("text", "thought", "user"):
        body = f'<div class="body">{_esc(_cut("".join(step.pieces)))}{lat}</div>'
        kind_label = {"text": "message", "thought": "thought", "user": "user"}[step.kind]
    elif step.kind == "tool":
        history = " → ".join(f"{_esc(s)} +{_ms(t - step.t)}" for s, t in d.get("history", []))
        inner = []
        if d.get("rawInput") is not None:
            inner.append('<div class="sub">input</div>' + _pre(d["rawInput"]))
        if d.get("content") is not None:
            inner.append('<div class="sub">output</div>' + _tool_content(d["content"]))
        if d.get("rawOutput") is not None:
            inner.append('<div class="sub">raw output</div>' + _pre(d["rawOutput"]))
        if d.get("locations"):
            inner.append('<div class="sub">locations</div>' + _pre(d["locations"]))
        kind = f' <span class="sub">{_esc(d["kind"])}</span>' if d.get("kind") else ""
        body = (f'<details class="tool body" data-tool-id="{_esc(d.get("id", ""))}" open><summary>'
                f'<span class="title">{_esc(d.get("title", d.get("id", "")))}</span>{kind}'
                f'{_status(d.get("status", "pending"))}{lat}</summary>'
                f'<div class="sub">{history}</div>{"".join(inner)}</details>')  # fmt: skip
    elif step.kind == "permission":
        outcome = d.get("outcome")
        if outcome is None:
            decision = "unanswered"
        elif outcome.get("outcome") == "selected":
            option = next((o for o in d.get("options") or [] if isinstance(o, dict)
                           and o.get("optionId") == outcome.get("optionId")), {})  # fmt: skip
            decision = str(option.get("kind") or outcome.get("optionId"))
        else:
            decision = str(outcome.get("outcome"))
        verdict = "allowed" if decision.startswith("allow") else "rejected"
        options = ", ".join(str(o.get("name", o.get("optionId"))) for o in d.get("options") or [] if isinstance(o, dict))
        body = (f'<div class="body permission-request">asks to run <b>{_esc(d.get("tool", ""))}</b>'
                f'{_status(verdict)} <span class="sub">{_esc(decision)}</span>{lat}'
                f'<div class="sub">options: {_esc(options)}</div></div>')  # fmt: skip
    elif step.kind == "plan":
        rows = "".join(f'<li>{_esc(e.get("content", ""))} {_status(e.get("status", ""))}</li>'
                       for e in d.get("entries", []) if isinstance(e, dict))  # fmt: skip
        body = f'<div class="body"><ul style="margin:0;padding-left:18px">{rows}</ul></div>'
    elif step.kind == "usage":
        cost = d.get("cost") if isinstance(d.get("cost"), dict) else {}
        money = f", cost {_esc(cost.get('amount'))} {_esc(cost.get('currency', ''))}" if cost else ""
        body = f'<div class="body">{_esc(d.get("used"))} of {_esc(d.get("size"))} tokens{money}</div>'
    elif step.kind == "mode":
        body = f'<div class="body">mode is now <b>{_esc(d.get("mode"))}</b></div>'
    elif step.kind == "request":
        arrow = "client → agent" if d.get("dir") == "send" else "agent → client"
        extra = _pre(d["error"]) if d.get("error") is not None else ""
        body = (f'<div class="body"><code>{_esc(d.get("method"))}</code> <span class="sub">{arrow}</span>{lat}'
                f'<details><summary class="sub">params / result</summary>{_pre(d.get("params"))}'
                f'{_pre(d.get("result")) if "result" in d else ""}</details>{extra}</div>')  # fmt: skip
    elif step.kind == "error":
        body = f'<div class="body">{_pre(d.get("error"))}</div>'
    else:
        body = f'<div class="body"><span class="sub">{_esc(d.get("label", ""))}</span>{_pre(d.get("json"))}</div>'
    return f'<div class="step {step.kind}">{at}<div class="kind">{_esc(kind_label)}</div>{body}</div>'


def _section_html(section: Section) -> str:
    steps = "".join(_step_html(s, section.t) for s in section.steps)
    if section.index == 0:
        if not section.steps:
            return ""
        return f'<section class="turn setup"><h2>Connection and session</h2><div class="steps">{steps}</div></section>'
    took = f'<span class="lat">{_ms(section.end - section.t)}</span>' if section.end is not None else ""
    if section.error is not None:
        stop = f'<span class="stop stop-bad">error: {_esc(section.error)}</span>'
    elif section.stop_reason is None:
        stop = '<span class="stop stop-bad">did not end</span>'
    else:
        cls = "stop-ok" if section.stop_reason == "end_turn" else "stop-bad"
        stop = f'<span class="stop {cls}">{_esc(section.stop_reason)}</span>'
    return (f'<section class="turn" id="turn-{section.index}" data-turn="{section.index}"><h2>'
            f'<span>Turn {section.index}</span>{took}{stop}</h2><div class="steps">'
            f'<div class="step user prompt"><div class="at">+0.000s</div><div class="kind">prompt</div>'
            f'<div class="body">{_esc(_cut(section.prompt))}</div></div>{steps}</div></section>')  # fmt: skip


def _template() -> str:
    return resources.files(__package__).joinpath("template.html").read_text(encoding="utf-8")


def render_page(title: str, header: str, body: str) -> str:
    """A page of the viewer: the template with its title, header and body (already HTML)."""
    page = _template()
    # The body last: nothing in it is looked at again.
    return page.replace("<!--TITLE-->", _esc(title)).replace("<!--HEADER-->", header).replace("<!--BODY-->", body)


def render_trace(entries: Sequence[TraceEntry], *, title: str = "trace", back: str | None = None,
                 summary: str = "") -> str:  # fmt: skip
    """The timeline page of a trace."""
    timeline = build_timeline(entries)
    tools = sum(1 for s in timeline.sections for st in s.steps if st.kind == "tool")
    meta = [f"{len(timeline.turns)} turn(s)", f"{tools} tool call(s)", f"{timeline.updates} update(s)",
            f"{timeline.end - timeline.start:.3f} s"]  # fmt: skip
    if timeline.agent:
        meta.insert(0, timeline.agent)
    link = f'<a href="{_esc(back)}">← all tasks</a> · ' if back else ""
    header = (f'<h1>{_esc(title)}</h1><div class="meta">{link}{_esc(" · ".join(meta))}{summary}</div>'
              '<div class="meta"><label><input type="checkbox" id="hide-thoughts"> hide thoughts</label>'
              '<label><input type="checkbox" id="hide-setup"> hide connection</label></div>')  # fmt: skip
    body = "".join(_section_html(s) for s in timeline.sections) or '<p class="sub">The trace is empty.</p>'
    return render_page(title, header, body)


def write_trace_page(trace: str | os.PathLike[str], out: str | os.PathLike[str], *, title: str | None = None) -> str:
    """Write the timeline page of the trace file `trace` to `out`; returns the page's path."""
    entries = read_trace(trace)
    page = render_trace(entries, title=title or os.path.basename(os.fspath(trace)))
    with open(out, "w", encoding="utf-8") as f:
        f.write(page)
    return os.fspath(out)


def _slug(task_id: str, number: int) -> str:
    clean = re.sub(r"[^A-Za-z0-9._-]+", "-", task_id).strip("-.")[:60]
    return f"task-{number:05d}-{clean or 'task'}.html"


def render_index(rows: Sequence[dict[str, Any]], *, title: str) -> str:
    """The index page of a results database: one row per task, linking to its timeline."""
    head = ("<tr><th>task</th><th>status</th><th>stop reason</th><th>turns</th><th>tokens</th><th>cost</th>"
            "<th>duration</th><th>error</th></tr>")  # fmt: skip
    body = []
    for r in rows:
        name = _esc(r["id"])
        link = f'<a href="{_esc(r["page"])}">{name}</a>' if r.get("page") else name
        cost = "" if r.get("cost") is None else f'{r["cost"]:.4f} {r.get("currency") or ""}'
        duration = "" if r.get("duration") is None else f'{r["duration"]:.2f} s'
        body.append(f'<tr class="task" data-task-id="{name}"><td>{link}</td><td>{_status(r["status"])}</td>'
                    f'<td>{_esc(r.get("stop_reason") or "")}</td><td class="num">{_esc(r.get("turns", 0))}</td>'
                    f'<td class="num">{_esc(r.get("tokens") if r.get("tokens") is not None else "")}</td>'
                    f'<td class="num">{_esc(cost)}</td><td class="num">{_esc(duration)}</td>'
                    f'<td>{_esc(_cut(r.get("error") or "", 300))}</td></tr>')  # fmt: skip
    counts: dict[str, int] = {}
    for r in rows:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    meta = " · ".join(f"{n} {s}" for s, n in sorted(counts.items())) or "no results"
    header = f'<h1>{_esc(title)}</h1><div class="meta">{len(rows)} task(s) · {_esc(meta)}</div>'
    return render_page(title, header, f'<table class="tasks"><thead>{head}</thead><tbody>{"".join(body)}</tbody></table>')


def write_database_pages(db: str | os.PathLike[str], out_dir: str | os.PathLike[str]) -> str:
    """Write index.html and one timeline page per task of the results database `db` into
    `out_dir`; returns the index's path."""
    from ..batch.store import Store

    out = os.fspath(out_dir)
    os.makedirs(out, exist_ok=True)
    rows = []
    with Store(db) as store:
        ids = [r.id for r in store.results()]
        for number, task_id in enumerate(ids, 1):
            result = store.get(task_id)
            assert result is not None
            row = result.to_json()
            if result.trace:
                page = _slug(task_id, number)
                status = (f' · <span class="pill status-{_esc(result.status)}">{_esc(result.status)}</span>'
                          + (f' <span class="sub">{_esc(_cut(result.error, 300))}</span>' if result.error else ""))
                text = render_trace(parse_trace_text(result.trace), title=f"task {task_id}", back="index.html",
                                    summary=status)  # fmt: skip
                with open(os.path.join(out, page), "w", encoding="utf-8") as f:
                    f.write(text)
                row["page"] = page
            rows.append(row)
    index = os.path.join(out, "index.html")
    with open(index, "w", encoding="utf-8") as f:
        f.write(render_index(rows, title=f"results of {os.path.basename(os.fspath(db))}"))
    return index
