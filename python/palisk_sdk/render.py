"""Showing a turn as it streams: plain text, JSON Lines, or a live terminal view (with Rich).

Each renderer takes the turn's updates (`update`), the permission decisions (`permission`) and
the end of the turn (`finish`). `PlainRenderer` writes a line-oriented transcript that scripts and
logs can read; `JsonRenderer` one JSON object per event; `RichRenderer` (needs the `rich`
package, the `palisk-sdk[cli]` extra) a live view with a spinner, a plan that updates in place
and tool calls with their status.
"""

from __future__ import annotations

import difflib
import json
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, Any

from ._palisk_sdk import SessionUpdate, UpdateKind
from .agent import Usage
from .content import AudioContent, Content, ImageContent, ResourceContent, ResourceLink, TextContent, from_block
from .policy import Decision, PermissionRequest

__all__ = [
    "Renderer",
    "PlainRenderer",
    "JsonRenderer",
    "RichRenderer",
    "rich_available",
    "update_to_json",
    "snake",
    "plan_entries",
    "tool_content_lines",
    "diff_lines",
    "content_segments",
    "content_label",
    "chunk_label",
    "event_line",
]

_KIND_NAMES = {int(getattr(UpdateKind, name)): name for name in dir(UpdateKind) if not name.startswith("_")
               and isinstance(getattr(UpdateKind, name), UpdateKind)}  # fmt: skip
_FIELDS = ("text", "tool_name", "tool_input", "tool_use_id", "error", "stop_reason", "tool_kind", "tool_status",
           "tool_content", "tool_locations", "mode_id", "plan_json", "config_json", "commands_json", "usage_json",
           "session_info_json", "rate_limit_json", "content_json", "tool_output", "update_type",
           "update_json", "compaction_id", "compaction_status", "summary_json", "notice_severity", "notice_title",
           "notice_description", "plan_id", "cursor_id", "cursor_anchor_json", "capabilities_json", "plan_markdown",
           "plan_path", "suggestions_json", "subagent_session_id", "subagent_title", "subagent_description",
           "subagent_state_json", "subagent_cwd", "subagent_directories_json", "message_id", "sender_session_id",
           "recipient_session_id", "sender_message_id", "recipient_message_id", "message_content_json",
           "cleared_json")  # fmt: skip
_JSON_FIELDS = {"tool_content", "tool_locations", "tool_output"}


def kind_name(update: SessionUpdate) -> str:
    """The update kind's name, for example "TextDelta"."""
    return _KIND_NAMES.get(int(update.kind), str(int(update.kind)))


def _words(native: str | None) -> str:
    """"InProgress" -> "in progress"."""
    if not native:
        return ""
    out: list[str] = []
    for ch in native:
        if ch.isupper() and out:
            out.append(" ")
        out.append(ch.lower())
    return "".join(out)


def snake(native: str) -> str:
    """A native enumeration name in the protocol's words: "InProgress" -> "in_progress"."""
    return _words(native).replace(" ", "_")


_SNAKE_FIELDS = {"tool_kind", "tool_status", "stop_reason"}


def update_to_json(update: SessionUpdate) -> dict[str, Any]:
    """An update as a JSON-ready dict: its kind and every field it has, JSON fields decoded
    (`plan_json` becomes `plan`, `tool_content` a list, ...), tool kinds, tool statuses and stop
    reasons in the protocol's words ("execute", "in_progress", "end_turn")."""
    out: dict[str, Any] = {"kind": kind_name(update)}
    for name in _FIELDS:
        value = getattr(update, name)
        if value is None:
            continue
        if name in _SNAKE_FIELDS:
            out[name] = snake(value)
        elif name.endswith("_json") or name in _JSON_FIELDS:
            key = name[:-5] if name.endswith("_json") else name
            try:
                out[key] = json.loads(value)
            except ValueError:
                out[key] = value
        else:
            out[name] = value
    return out


def plan_entries(update: SessionUpdate) -> list[tuple[str, str]]:
    """(status, content) of each entry of a Plan update."""
    try:
        entries = json.loads(update.plan_json or "[]")
    except ValueError:
        return []
    return [(str(e.get("status", "pending")), str(e.get("content", ""))) for e in entries if isinstance(e, dict)]


def tool_content_lines(content_json: str | None) -> list[str]:
    """A tool's output (`SessionUpdate.tool_content`) as lines of text to show (an edit as its
    unified diff)."""
    return [line for _, lines in content_segments(content_json) for line in lines]


def content_segments(content_json: str | None) -> list[tuple[str, list[str]]]:
    """A tool's content as ("output" | "diff", lines) pieces, in order."""
    if not content_json:
        return []
    try:
        items = json.loads(content_json)
    except ValueError:
        return [("output", [content_json])]
    segments: list[tuple[str, list[str]]] = []

    def output(*lines: str) -> None:
        if segments and segments[-1][0] == "output":
            segments[-1][1].extend(lines)
        else:
            segments.append(("output", list(lines)))

    for item in items if isinstance(items, list) else []:
        if not isinstance(item, dict):
            continue
        if item.get("type") == "content":
            block = item.get("content") or {}
            if isinstance(block, dict) and block.get("type") == "text":
                output(*str(block.get("text", "")).splitlines())
            else:
                output(_block_label(block))
        elif item.get("type") == "diff":
            segments.append(("diff", diff_lines(item)))
        elif item.get("type") == "terminal":
            output(f"[terminal {item.get('terminalId', '')}]")
    return segments


def _size(data: str) -> str:
    """The size of base64 `data` once decoded, for people: "512 bytes", "12 KB", "3.4 MB"."""
    n = len(data) * 3 // 4 - data[-2:].count("=")
    if n < 1024:
        return f"{n} bytes"
    if n < 1024 * 1024:
        return f"{round(n / 1024)} KB"
    return f"{n / (1024 * 1024):.1f} MB"


def content_label(content: Content) -> str | None:
    """Content that is not text, named in one line: "[image image/png, 12 KB]", "[audio audio/wav,
    3 KB]", "[resource file:///notes.md]", "[link doc.pdf]"; None for text."""
    if isinstance(content, TextContent):
        return None
    if isinstance(content, (ImageContent, AudioContent)):
        return f"[{content.type} {content.mime_type}, {_size(content.data)}]"
    if isinstance(content, ResourceContent):
        return f"[resource {content.uri}]"
    if isinstance(content, ResourceLink):
        return f"[link {content.name or content.uri}]"
    return f"[{getattr(content, 'type', 'content')}]"  # pragma: no cover - every Content is named above


def _block_label(block: Any) -> str:
    """A content block (its protocol form) that is not text, named; one this SDK cannot read by
    its type alone."""
    try:
        label = content_label(from_block(block))
    except (ValueError, KeyError, TypeError, AttributeError):
        label = None
    if label is None:
        kind = block.get("type") if isinstance(block, dict) else None
        label = f"[{kind if isinstance(kind, str) and kind else 'content'}]"
    return label


def chunk_label(update: SessionUpdate) -> str | None:
    """A message, thought or user chunk whose content is not text, named ("[image image/png,
    12 KB]"); None for text (or when the content cannot be read: then its text is shown)."""
    if update.content_json is None:
        return None
    try:
        content = update.content
    except (ValueError, KeyError, TypeError):
        return _block_label(_loads(update.content_json))
    return content_label(content) if content is not None else None


def _blocks_text(blocks: Any) -> str:
    """Content blocks (their protocol form) in one line: the text ones' text, the others named."""
    if not isinstance(blocks, list):
        return ""
    parts = [str(b.get("text", "")) if isinstance(b, dict) and b.get("type") == "text" else _block_label(b)
             for b in blocks]  # fmt: skip
    return " ".join(p for p in parts if p)


def _newer_line(update: SessionUpdate) -> str | None:
    """A cursor, a plan by id, prompt suggestions, a subagent or a message between sessions in one
    line; None for other kinds."""
    kind = update.kind
    if kind == UpdateKind.Cursor:
        anchor = _loads(update.cursor_anchor_json)
        where = ""
        if isinstance(anchor, dict):
            beside = anchor.get("messageId") or anchor.get("toolCallId") or anchor.get("compactionId")
            words = (anchor.get("position"), str(anchor.get("type", "")).replace("_", " "), beside)
            where = " ".join(str(w) for w in words if w)
        return f"[cursor {update.cursor_id}] {where}".rstrip()
    if kind == UpdateKind.PlanUpdate:
        if update.plan_markdown is not None:
            title = next((line.strip() for line in update.plan_markdown.splitlines() if line.strip()), "")
            path = f" ({update.plan_path})" if update.plan_path else ""
            return f"[plan {update.plan_id}] {title}{path}".rstrip()
        entries = plan_entries(update)
        done = sum(1 for status, _ in entries if status == "completed")
        return f"[plan {update.plan_id}] {done} of {len(entries)} done"
    if kind == UpdateKind.PromptSuggestions:
        suggestions = _loads(update.suggestions_json)
        prompts = [_blocks_text(s.get("prompt")) for s in suggestions if isinstance(s, dict)] if isinstance(
            suggestions, list) else []  # fmt: skip
        return f"[suggestions] {' | '.join(prompts) if prompts else 'none'}"
    if kind == UpdateKind.Subagent:
        line = f"[subagent {update.subagent_session_id}]"
        if update.subagent_title:
            line += f" {update.subagent_title}"
        state = _loads(update.subagent_state_json)
        return f"{line}: {state['state']}" if isinstance(state, dict) and state.get("state") else line
    if kind == UpdateKind.SessionMessage:
        line = f"[message {update.message_id}]"
        if update.sender_session_id:
            line += f" from {update.sender_session_id}"
        if update.recipient_session_id:
            line += f" to {update.recipient_session_id}"
        text = _blocks_text(_loads(update.message_content_json))
        return f"{line} {text}" if text else line
    if kind == UpdateKind.SessionMessageChunk:
        return f"[message {update.message_id}] {chunk_label(update) or update.text or ''}"
    return None


def event_line(update: SessionUpdate) -> str | None:
    """A compaction's chunk or progress, a notice, a plan's removal or replacement, a cursor, prompt
    suggestions, a subagent or a message between sessions in one line ("[compaction c1]
    completed", "[warning] Low disk: 1 GB left", "[plan removed] p1", "[subagent s2] Tests:
    running"); None for other kinds."""
    kind = update.kind
    if kind == UpdateKind.CompactionChunk:
        return f"[compaction {update.compaction_id}] {chunk_label(update) or update.text or ''}"
    if kind == UpdateKind.Compaction:
        line = f"[compaction {update.compaction_id}] {update.compaction_status}"
        return f"{line}: {update.error}" if update.error else line
    if kind == UpdateKind.Notice:
        line = f"[{update.notice_severity}] {update.notice_title}"
        return f"{line}: {update.notice_description}" if update.notice_description else line
    if kind == UpdateKind.PlanRemoved:
        return f"[plan removed] {update.plan_id}"
    return _newer_line(update)


def diff_lines(item: dict[str, Any]) -> list[str]:
    """An edit (a tool content item of type "diff") as a unified diff: "diff PATH", then the
    "---"/"+++" header and hunks; a new file (no old text) is all added lines."""
    path = str(item.get("path", ""))
    old, new = item.get("oldText"), item.get("newText")
    old_lines = str(old).splitlines() if isinstance(old, str) else []
    new_lines = str(new).splitlines() if isinstance(new, str) else []
    body = list(difflib.unified_diff(old_lines, new_lines, path if isinstance(old, str) else "/dev/null", path,
                                     lineterm=""))  # fmt: skip
    return [f"diff {path}", *body]


def _usage_text(usage: Usage) -> str:
    text = f"{usage.used:,} / {usage.size:,} tokens"
    if usage.cost is not None:
        text += f", cost {usage.cost:g} {usage.currency or ''}".rstrip()
    return text


@dataclass
class _Tool:
    title: str
    kind: str
    status: str
    shown: bool = False  # its start has been shown
    decision: Decision | None = None
    content: str | None = None  # its content last shown (or, in the live view, last sent)


class Renderer:
    """What every renderer does with a turn. Subclasses draw; this class keeps the state."""

    PREVIEW_LINES = 8  # of a tool's output
    DIFF_LINES = 60  # of an edit's diff

    def preview(self, content_json: str | None, more: str = "...") -> list[tuple[str, list[str]]]:
        """The pieces of a tool's content to show: output cut at PREVIEW_LINES, a diff at
        DIFF_LINES, each cut saying how many lines it left out."""
        shown = []
        for kind, lines in content_segments(content_json):
            limit = self.DIFF_LINES if kind == "diff" else self.PREVIEW_LINES
            cut = lines[:limit]
            if len(lines) > limit:
                cut.append(f"{more} {len(lines) - limit} more lines")
            shown.append((kind, cut))
        return shown

    def __init__(self) -> None:
        self.tools: dict[str, _Tool] = {}
        self.usage: Usage | None = None
        self._held: dict[str, tuple[PermissionRequest, Decision]] = {}

    # -- events --------------------------------------------------------------------------------

    def update(self, update: SessionUpdate) -> None:
        """Show one update of the turn."""
        kind = update.kind
        if kind == UpdateKind.Usage and update.usage_json:
            try:
                self.usage = Usage.from_json(update.usage_json)
            except (ValueError, TypeError, AttributeError):
                pass
        if kind == UpdateKind.ToolUseStart:
            tool_id = update.tool_use_id or ""
            self.tools[tool_id] = _Tool(update.tool_name or "", _words(update.tool_kind), _words(update.tool_status))
            self.on_update(update)
            self.tools[tool_id].shown = True
            held = self._held.pop(tool_id, None)
            if held is not None:
                self._decided(*held)
            return
        self.on_update(update)

    def permission(self, request: PermissionRequest, decision: Decision) -> None:
        """Show a permission decision; it is shown after the start of its tool call."""
        tool = self.tools.get(request.tool_use_id or "")
        if request.tool_use_id and (tool is None or not tool.shown):
            # The tool call's start may still be on its way through the update stream: show the
            # decision after it, so the transcript reads in order.
            self._held[request.tool_use_id] = (request, decision)
            return
        self._decided(request, decision)

    def _decided(self, request: PermissionRequest, decision: Decision) -> None:
        tool = self.tools.get(request.tool_use_id or "")
        if tool is not None:
            tool.decision = decision
        self.on_permission(request, decision)

    def finish(self, stop_reason: str | None, error: BaseException | None = None, result_text: str | None = None
               ) -> None:  # fmt: skip
        """Show how the turn ended."""
        for request, decision in self._held.values():
            self.on_permission(request, decision)
        self._held.clear()
        self.on_finish(stop_reason, error, result_text)

    @contextmanager
    def paused(self) -> Iterator[None]:
        """Stop drawing for a while (to ask the user something)."""
        yield

    def show_changes(self, diff: str) -> None:
        """Show what a dry run's overlay holds: its unified diff ("" when the agent changed nothing)."""

    def tick(self) -> None:
        """Redraw what changes with time (the live view's spinner); nothing for line renderers."""

    def close(self) -> None:
        """Release the terminal."""

    # -- drawing, per renderer ------------------------------------------------------------------

    def on_update(self, update: SessionUpdate) -> None:
        """Draw one update (the tool-call state in `tools` is already current)."""
        raise NotImplementedError

    def on_permission(self, request: PermissionRequest, decision: Decision) -> None:
        """Draw a permission decision (after its tool call's start, when that is known)."""
        raise NotImplementedError

    def on_finish(self, stop_reason: str | None, error: BaseException | None, result_text: str | None) -> None:
        """Draw the end of the turn: its stop reason, or the error that ended it."""
        raise NotImplementedError


class PlainRenderer(Renderer):
    """A plain-text transcript: text as it arrives, everything else on lines of its own.

    Thoughts start with "(thinking)", other events with a tag in brackets ("[tool]", "[plan]",
    "[permission]", "[usage]", "[done]", ...). No colour, no cursor movement.
    """

    def __init__(self, out: IO[str]) -> None:
        super().__init__()
        self.out = out
        self._open: str | None = None  # "text" or "thought" while a streamed line is open

    def _write(self, text: str) -> None:
        self.out.write(text)
        self.out.flush()

    def _close_line(self) -> None:
        if self._open is not None:
            self._open = None
            self._write("\n")

    def _line(self, text: str) -> None:
        self._close_line()
        self._write(text + "\n")

    _OPENERS = {"text": "", "thought": "(thinking) ", "user": "[user] "}

    def _stream(self, name: str, update: SessionUpdate) -> None:
        label = chunk_label(update)
        if label is not None:  # an image, a resource...: named on a line of its own
            self._line(f"{self._OPENERS[name]}{label}")
            return
        if self._open != name:
            self._close_line()
            self._open = name
            self._write(self._OPENERS[name])
        self._write(update.text or "")

    def _tool_content(self, tool: _Tool, content_json: str | None) -> None:
        if not content_json or content_json == tool.content:  # nothing new to show
            return
        tool.content = content_json
        for _, lines in self.preview(content_json):
            for line in lines:
                self._line(f"    {line}")

    def on_update(self, update: SessionUpdate) -> None:
        kind = update.kind
        if kind == UpdateKind.TextDelta:
            self._stream("text", update)
        elif kind == UpdateKind.ThoughtDelta:
            self._stream("thought", update)
        elif kind == UpdateKind.UserMessage:
            self._stream("user", update)
        elif kind == UpdateKind.ToolUseStart:
            started = self.tools[update.tool_use_id or ""]
            self._line(f"[tool] {started.title} ({started.kind}): {started.status}")
            self._tool_content(started, update.tool_content)
        elif kind == UpdateKind.ToolUseUpdate:
            tool = self.tools.get(update.tool_use_id or "")
            if tool is None:
                tool = self.tools[update.tool_use_id or ""] = _Tool(update.tool_use_id or "", "", "", shown=True)
            status = _words(update.tool_status)
            if status and status != tool.status:
                tool.status = status
                self._line(f"[tool] {tool.title}: {status}")
            self._tool_content(tool, update.tool_content)
        elif kind == UpdateKind.Plan:
            marks = {"completed": "[x]", "in_progress": "[>]"}
            self._line("[plan]")
            for status, content in plan_entries(update):
                self._line(f"  {marks.get(status, '[ ]')} {content}")
        elif kind == UpdateKind.ModeChange:
            self._line(f"[mode] {update.mode_id}")
        elif kind == UpdateKind.SessionInfo:
            info = _loads(update.session_info_json)
            if isinstance(info, dict) and info.get("title"):
                self._line(f"[session] {info['title']}")
        elif kind == UpdateKind.CommandsUpdate:
            commands = _loads(update.commands_json)
            names = [f"/{c.get('name')}" for c in commands if isinstance(c, dict)] if isinstance(commands, list) else []
            self._line(f"[commands] {', '.join(names)}")
        elif kind == UpdateKind.ConfigUpdate:
            options = _loads(update.config_json)
            shown = [f"{o.get('name', o.get('id'))}={o.get('currentValue')}" for o in options
                     if isinstance(o, dict)] if isinstance(options, list) else []  # fmt: skip
            self._line(f"[config] {', '.join(shown)}")
        elif kind == UpdateKind.Error:
            self._line(f"[error] {update.error or update.text or ''}")
        elif kind == UpdateKind.Other and update.update_type:
            self._line(f"[{update.update_type}]")
        elif (line := event_line(update)) is not None:
            self._line(line)

    def show_changes(self, diff: str) -> None:
        self._line(_changes_line(diff))
        if diff:
            self._write(diff)

    def on_permission(self, request: PermissionRequest, decision: Decision) -> None:
        self._line(f"[permission] {request.tool_name}: {decision}")

    def on_finish(self, stop_reason: str | None, error: BaseException | None, result_text: str | None) -> None:
        if self.usage is not None:
            self._line(f"[usage] {_usage_text(self.usage)}")
        if error is None:  # a failure is told on stderr, by the caller
            self._line(f"[done] {stop_reason}")
        else:
            self._close_line()


class JsonRenderer(Renderer):
    """One JSON object per line: each update (see `update_to_json`), each permission decision
    (kind "Permission") and the end of the turn (kind "Done", or "Failed" with the error)."""

    def __init__(self, out: IO[str]) -> None:
        super().__init__()
        self.out = out

    def _emit(self, obj: dict[str, Any]) -> None:
        self.out.write(json.dumps(obj, ensure_ascii=False) + "\n")
        self.out.flush()

    def on_update(self, update: SessionUpdate) -> None:
        self._emit(update_to_json(update))

    def on_permission(self, request: PermissionRequest, decision: Decision) -> None:
        self._emit({"kind": "Permission", "tool_name": request.tool_name, "tool_use_id": request.tool_use_id,
                    "session_id": request.session_id, "allowed": decision.allowed, "reason": decision.reason})

    def show_changes(self, diff: str) -> None:
        self._emit({"kind": "Changes", "diff": diff})

    def on_finish(self, stop_reason: str | None, error: BaseException | None, result_text: str | None) -> None:
        if error is not None:
            self._emit({"kind": "Failed", "error": str(error), "error_type": type(error).__name__})
        else:
            self._emit({"kind": "Done", "stop_reason": stop_reason, "text": result_text or ""})


def _changes_line(diff: str) -> str:
    if not diff:
        return "[dry run] no changes; nothing was written"
    files = sum(1 for line in diff.splitlines() if line.startswith("+++ "))
    return f"[dry run] nothing was written; the changes to {files} file{'s' if files != 1 else ''}:"


def _loads(text: str | None) -> Any:
    try:
        return json.loads(text) if text else None
    except ValueError:
        return None


def rich_available() -> bool:
    """Whether the `rich` package can be imported."""
    try:
        import rich  # noqa: F401
    except ImportError:
        return False
    return True


class RichRenderer(Renderer):
    """A live terminal view drawn with Rich.

    Finished pieces (a paragraph of text, a thought, a tool call that ended) are printed once and
    stay; the piece being streamed, the running tool calls, the plan and a spinner are redrawn in
    place below them. The agent's text is rendered as Markdown (`markdown=False`: as it is), an
    edit's diff is shown coloured. With `live=False` nothing is redrawn: the pieces are printed as they finish
    and the plan at the end (for rendering to a file or a string).
    """

    def __init__(self, console: Any = None, live: bool = True, spinner: bool = True, markdown: bool = True) -> None:
        super().__init__()
        from rich.console import Console

        self.console = console if console is not None else Console()
        self.spinner = spinner
        self.markdown = markdown  # the agent's text is Markdown: rendered (headings, lists, code...)
        self._block: tuple[str, list[str]] | None = None  # ("text" | "thought", pieces)
        self._plan: list[tuple[str, str]] = []
        self._started = time.monotonic()
        self._spinner: Any = None
        self._live: Any = None
        if live:
            self._start_live()

    def _start_live(self) -> None:
        from rich.live import Live

        # Redrawn from the event loop only (see tick()): the view reads state the loop changes. A
        # fresh Live each time: a restarted one would erase lines printed while it was stopped.
        self._live = Live(self.view(), console=self.console, auto_refresh=False, transient=True,
                          get_renderable=self.view)  # fmt: skip
        self._live.start()

    # -- what is drawn ---------------------------------------------------------------------------

    def view(self) -> Any:
        """The part of the screen that is redrawn: streamed piece, running tools, plan, spinner."""
        from rich.console import Group
        from rich.spinner import Spinner
        from rich.text import Text

        parts: list[Any] = []
        if self._block is not None:
            parts.append(self._block_text(*self._block))
        for tool in self.tools.values():
            if tool.status not in ("completed", "failed"):
                parts.append(self._tool_line(tool))
        if self._plan:
            parts.append(self._plan_text())
        if self.spinner:
            if self._spinner is None:  # one spinner for the whole turn: its frame follows its age
                self._spinner = Spinner("dots")
            self._spinner.update(text=Text(f"working… {time.monotonic() - self._started:.0f}s", style="dim"))
            parts.append(self._spinner)
        return Group(*parts)

    def _block_text(self, kind: str, pieces: list[str]) -> Any:
        from rich.text import Text

        if kind == "thought":
            return Text.assemble(("thinking ", "bold magenta"), ("".join(pieces), "dim italic"))
        if kind == "user":
            return Text.assemble(("you ", "bold cyan"), "".join(pieces))
        if self.markdown:
            from rich.markdown import Markdown

            return Markdown("".join(pieces))
        return Text("".join(pieces))

    def _tool_line(self, tool: _Tool) -> Any:
        from rich.text import Text

        icon, style = {"completed": ("✓", "green"), "failed": ("✗", "red"),
                       "in progress": ("▸", "yellow")}.get(tool.status, ("•", "cyan"))  # fmt: skip
        line = Text.assemble((f"{icon} ", style), (tool.title, "bold"), (f"  {tool.kind}", "dim"),
                             (f"  {tool.status}", style))  # fmt: skip
        decision = tool.decision
        if decision is not None:
            line.append("  (allowed)" if decision.allowed else f"  (denied: {decision.reason})",
                        style="green" if decision.allowed else "red")  # fmt: skip
        return line

    def _content_text(self, pieces: list[tuple[str, list[str]]], indent: str = "    ") -> Any:
        """A tool's content: output dimmed, a diff coloured (added green, removed red); a diff's
        first line is its "diff PATH" heading."""
        from rich.text import Text

        text = Text()
        first = True
        for kind, lines in pieces:
            for i, line in enumerate(lines):
                style = "dim"
                if kind in ("diff", "patch"):  # a patch: a diff without the "diff PATH" heading
                    heading = i == 0 and kind == "diff"
                    style = ("bold" if heading else "bold dim" if line.startswith(("+++", "---")) else
                             "cyan" if line.startswith("@@") else "green" if line.startswith("+") else
                             "red" if line.startswith("-") else "")  # fmt: skip
                if not first:
                    text.append("\n")
                first = False
                text.append(f"{indent}{line}", style=style)
        return text

    def _plan_text(self) -> Any:
        from rich.text import Text

        text = Text("Plan\n", style="bold")
        marks = {"completed": ("☑ ", "green"), "in_progress": ("▸ ", "bold yellow")}
        for i, (status, content) in enumerate(self._plan):
            mark, style = marks.get(status, ("☐ ", "dim"))
            text.append(mark, style=style)
            text.append(content, style="strike dim" if status == "completed" else style)
            if i < len(self._plan) - 1:
                text.append("\n")
        return text

    def _print(self, renderable: Any) -> None:
        self.console.print(renderable)

    def _end_block(self) -> None:
        if self._block is not None:
            block, self._block = self._block, None
            self._print(self._block_text(*block))

    # -- events --------------------------------------------------------------------------------

    def on_update(self, update: SessionUpdate) -> None:
        from rich.text import Text

        kind = update.kind
        if kind in (UpdateKind.TextDelta, UpdateKind.ThoughtDelta, UpdateKind.UserMessage):
            name = "text" if kind == UpdateKind.TextDelta else "thought" if kind == UpdateKind.ThoughtDelta else "user"
            label = chunk_label(update)
            if label is not None:  # an image, a resource...: named on a line of its own
                self._end_block()
                self._print(self._block_text(name, [label]) if name != "text" else Text(label, style="cyan"))
            else:
                if self._block is None or self._block[0] != name:
                    self._end_block()
                    self._block = (name, [])
                self._block[1].append(update.text or "")
        elif kind == UpdateKind.ToolUseStart:
            self._end_block()
            self.tools[update.tool_use_id or ""].content = update.tool_content
        elif kind == UpdateKind.ToolUseUpdate:
            tool = self.tools.get(update.tool_use_id or "")
            if tool is None:
                tool = self.tools[update.tool_use_id or ""] = _Tool(update.tool_use_id or "", "", "", shown=True)
            status = _words(update.tool_status)
            if status:
                tool.status = status
            if update.tool_content:
                tool.content = update.tool_content
            if status in ("completed", "failed"):
                self._end_block()
                self._print(self._tool_line(tool))
                pieces = self.preview(tool.content, more="…")  # what it sent last, at its start or since
                if pieces:
                    self._print(self._content_text(pieces))
        elif kind == UpdateKind.Plan:
            self._plan = plan_entries(update)
        elif kind == UpdateKind.ModeChange:
            self._end_block()
            self._print(f"[dim]mode:[/dim] {update.mode_id}")
        elif kind == UpdateKind.Error:
            self._end_block()
            self._print(f"[red]error:[/red] {update.error or update.text or ''}")
        elif kind == UpdateKind.Other and update.update_type:
            self._end_block()
            self._print(Text(f"[{update.update_type}]", style="dim"))
        elif (line := event_line(update)) is not None:
            self._end_block()
            self._print(Text(line, style="dim"))
        if self._live is not None:
            self._live.refresh()

    def show_changes(self, diff: str) -> None:
        from rich.text import Text

        self._end_block()
        self._print(Text(_changes_line(diff), style="bold"))
        if diff:
            self._print(self._content_text([("patch", diff.splitlines())], indent=""))

    def on_permission(self, request: PermissionRequest, decision: Decision) -> None:
        if request.tool_use_id not in self.tools:
            self._end_block()
            style = "green" if decision.allowed else "red"
            self._print(f"[{style}]permission[/{style}] {request.tool_name}: {decision}")
        if self._live is not None:
            self._live.refresh()

    def on_finish(self, stop_reason: str | None, error: BaseException | None, result_text: str | None) -> None:
        self._end_block()
        for tool in self.tools.values():
            if tool.status not in ("completed", "failed"):
                self._print(self._tool_line(tool))
        if self._plan:
            self._print(self._plan_text())
        self.close()
        from rich.text import Text

        if error is not None:  # a failure is told on stderr, by the caller
            return
        ok = stop_reason == "end_turn"
        summary = Text.assemble(("✓ " if ok else "■ ", "bold green" if ok else "bold yellow"), str(stop_reason))
        if self.spinner:
            summary.append(f"  {time.monotonic() - self._started:.1f}s", style="dim")
        if self.usage is not None:
            summary.append(f"  {_usage_text(self.usage)}", style="dim")
        self.console.print(summary)

    @contextmanager
    def paused(self) -> Iterator[None]:
        live = self._live
        if live is None:
            yield
            return
        live.stop()
        self._live = None
        try:
            yield
        finally:
            self._start_live()

    def tick(self) -> None:
        """Redraw the live view (call it a dozen times a second to move the spinner)."""
        if self._live is not None:
            self._live.refresh()

    def close(self) -> None:
        if self._live is not None:
            live, self._live = self._live, None
            live.stop()
