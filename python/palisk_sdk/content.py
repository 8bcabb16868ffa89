"""Content the agent sends in message, thought and user chunks, as typed values.

`SessionUpdate.content` gives the content of a `TextDelta`, `ThoughtDelta`, `UserMessage`,
`CompactionChunk` or `SessionMessageChunk` update as one of the classes here, whatever its type;
`text` stays the update's text (empty for content that is not text).

    async for update in session.stream("draw me a cat"):
        if isinstance(update.content, ImageContent):
            Path("cat.png").write_bytes(update.content.bytes())
"""

from __future__ import annotations

import base64
import json
from dataclasses import dataclass, field
from typing import Any, Union

from ._palisk_sdk import UpdateKind

__all__ = [
    "Content",
    "TextContent",
    "ImageContent",
    "AudioContent",
    "ResourceContent",
    "ResourceLink",
    "from_block",
    "from_update",
]

_CHUNKS = (UpdateKind.TextDelta, UpdateKind.ThoughtDelta, UpdateKind.UserMessage, UpdateKind.CompactionChunk,
           UpdateKind.SessionMessageChunk)


@dataclass(frozen=True)
class TextContent:
    """Text, with the block's annotations when it had some."""

    text: str
    annotations: dict[str, Any] | None = None
    raw: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)
    type: str = "text"


class _Encoded:
    """Content held as base64 text in `data`."""

    data: str

    def bytes(self) -> bytes:
        """The content's bytes (its `data` decoded)."""
        return base64.b64decode(self.data)


@dataclass(frozen=True)
class ImageContent(_Encoded):
    """An image: base64 `data` of `mime_type`."""

    data: str
    mime_type: str
    uri: str | None = None
    annotations: dict[str, Any] | None = None
    raw: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)
    type: str = "image"


@dataclass(frozen=True)
class AudioContent(_Encoded):
    """Audio: base64 `data` of `mime_type`."""

    data: str
    mime_type: str
    annotations: dict[str, Any] | None = None
    raw: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)
    type: str = "audio"


@dataclass(frozen=True)
class ResourceContent:
    """An embedded resource: its `uri` and either its `text` or its base64 `blob`."""

    uri: str
    text: str | None = None
    blob: str | None = None
    mime_type: str | None = None
    annotations: dict[str, Any] | None = None
    raw: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)
    type: str = "resource"


@dataclass(frozen=True)
class ResourceLink:
    """A link to a resource the agent did not embed."""

    uri: str
    name: str
    mime_type: str | None = None
    title: str | None = None
    description: str | None = None
    size: int | None = None
    annotations: dict[str, Any] | None = None
    raw: dict[str, Any] = field(default_factory=dict, compare=False, repr=False)
    type: str = "resource_link"


Content = Union[TextContent, ImageContent, AudioContent, ResourceContent, ResourceLink]


def from_block(block: dict[str, Any]) -> Content:
    """The typed value of one ACP content block (its protocol form, a dict)."""
    kind = block.get("type")
    notes = block.get("annotations")
    if kind == "text":
        return TextContent(block["text"], notes, block)
    if kind == "image":
        return ImageContent(block["data"], block["mimeType"], block.get("uri"), notes, block)
    if kind == "audio":
        return AudioContent(block["data"], block["mimeType"], notes, block)
    if kind == "resource":
        res = block["resource"]
        return ResourceContent(res["uri"], res.get("text"), res.get("blob"), res.get("mimeType"), notes, block)
    if kind == "resource_link":
        return ResourceLink(block["uri"], block["name"], block.get("mimeType"), block.get("title"),
                            block.get("description"), block.get("size"), notes, block)  # fmt: skip
    raise ValueError(f"not a content block: {block!r}")


def from_update(update: Any) -> Content | None:
    """The content of a chunk update (what `SessionUpdate.content` gives); None for other kinds."""
    if update.kind not in _CHUNKS:
        return None
    if update.content_json is not None:
        return from_block(json.loads(update.content_json))
    return TextContent(update.text or "")
