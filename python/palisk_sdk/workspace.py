"""Workspaces: the files an agent reads and writes through the client (`fs/*`).

`LocalWorkspace` confines the agent to one directory tree on disk; `OverlayWorkspace` is a dry run
over such a tree: the agent's writes stay in memory, to be reviewed (`diff()`) and then written
(`apply()`) or dropped. Any object with the two `Workspace` methods can stand in for them.

Confinement is checked on the path the agent sent, normalised lexically (`..` folded), and then
component by component from the root through directory descriptors: a symbolic link anywhere on the
way (a dangling one too) or a component on another file system refuses the request, and the file
opened is the one that was checked.
"""

from __future__ import annotations

import asyncio
import difflib
import errno
import os
import secrets
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Protocol, runtime_checkable

from .services import INTERNAL_ERROR, INVALID_PARAMS, RESOURCE_NOT_FOUND, RequestRefused

__all__ = ["Workspace", "LocalWorkspace", "OverlayWorkspace", "Change", "DEFAULT_MAX_FILE_BYTES"]

MIB = 1 << 20
DEFAULT_MAX_FILE_BYTES = 16 * MIB
"""The largest file a workspace reads or writes unless told otherwise: 16 MiB."""
DEFAULT_MAX_OVERLAY_BYTES = 64 * MIB
"""The most text an `OverlayWorkspace` holds in memory unless told otherwise: 64 MiB."""

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_ENCODE_CHUNK = 1 << 20  # characters encoded at a time when only the size is wanted


@runtime_checkable
class Workspace(Protocol):
    """The files an agent may read and write: any object with these two async methods.

    Both take absolute paths and raise `RequestRefused` for anything the agent should hear about
    (a path outside the workspace, a missing file, ...).
    """

    async def read_text_file(self, path: str, line: int | None = None, limit: int | None = None) -> str:
        """The text of the file at `path`: from 1-based `line`, at most `limit` lines."""
        ...

    async def write_text_file(self, path: str, content: str) -> None:
        """Replaces (or creates) the file at `path` with `content`."""
        ...


def slice_lines(text: str, line: int | None, limit: int | None) -> str:
    """`limit` lines of `text` from the 1-based `line` (0 reads as 1); lines end at "\\n" only."""
    if line is None and limit is None:
        return text
    if line is not None and line < 0 or limit is not None and limit < 0:
        raise RequestRefused("line and limit must not be negative")
    start = max(line or 1, 1) - 1
    if start == 0 and limit is None:
        return text
    end = None if limit is None else start + limit
    return "".join(_split_newlines(text)[start:end])


def _split_newlines(text: str) -> list[str]:
    """The lines of `text`, each with its "\n" (the last one without, when the text lacks it)."""
    pieces = text.split("\n")
    lines = [p + "\n" for p in pieces[:-1]]
    if pieces[-1]:
        lines.append(pieces[-1])
    return lines


def encoded_size(content: str, limit: int) -> int:
    """The UTF-8 size of `content`, refusing it (before any copy of it is made) over `limit` bytes
    and when it holds a lone surrogate, which no UTF-8 file can."""
    if len(content) > limit:  # every character takes at least one byte
        raise RequestRefused(f"file is too large: {_size_of(content)} bytes, limit {limit}")
    size = _size_of(content)
    if size > limit:
        raise RequestRefused(f"file is too large: {size} bytes, limit {limit}")
    return size


def _size_of(content: str) -> int:
    if content.isascii():
        return len(content)
    size = 0
    for i in range(0, len(content), _ENCODE_CHUNK):
        piece = content[i : i + _ENCODE_CHUNK]
        try:
            size += len(piece.encode("utf-8"))
        except UnicodeEncodeError as e:
            raise RequestRefused(f"content is not valid text: a lone surrogate at character {i + e.start}") from None
    return size


class LocalWorkspace:
    """A directory tree on disk that the agent's `fs/*` requests are confined to.

    Args:
        root: The tree's root, resolved now (symbolic links in it followed once); it must exist and
            be a directory. Paths may name it as given or as resolved.
        max_file_bytes: The largest file read or written (default 16 MiB); larger ones are refused.

    Paths must be absolute and inside the root, with no symbolic link on the way and no component
    on another file system. Reads refuse files that are not UTF-8 text (NUL bytes, invalid
    sequences). Writes create missing parent directories inside the root and replace the file
    atomically (a temporary file in the same directory, synced, then renamed over it), keeping an
    existing file's mode. Every refusal is a `RequestRefused` that says why.
    """

    def __init__(self, root: str | os.PathLike[str], *, max_file_bytes: int = DEFAULT_MAX_FILE_BYTES) -> None:
        given = os.path.abspath(os.fspath(root))
        try:
            resolved = os.path.realpath(given, strict=True)
        except OSError:
            raise FileNotFoundError(f"workspace root does not exist: {root}") from None
        st = os.stat(resolved)
        if not stat.S_ISDIR(st.st_mode):
            raise NotADirectoryError(f"workspace root is not a directory: {root}")
        if max_file_bytes < 0:
            raise ValueError("max_file_bytes must not be negative")
        self.root = Path(resolved)
        """The resolved root directory."""
        self.max_file_bytes = max_file_bytes
        self._root_id = (st.st_dev, st.st_ino)
        self._prefixes = tuple(dict.fromkeys((resolved, given)))

    def __repr__(self) -> str:
        return f"LocalWorkspace({str(self.root)!r})"

    async def read_text_file(self, path: str, line: int | None = None, limit: int | None = None) -> str:
        """The text of the file at `path`, from the 1-based `line` (default 1), at most `limit` lines."""
        text = await asyncio.to_thread(self._read, path)
        return slice_lines(text, line, limit)

    async def write_text_file(self, path: str, content: str) -> None:
        """Writes `content` to `path` atomically, creating parent directories inside the root."""
        await asyncio.to_thread(self._write, path, content)

    # -- paths

    def parts(self, path: str) -> list[str]:
        """The components of `path` below the root, refused unless it is absolute and inside it."""
        if not isinstance(path, str):
            raise RequestRefused(f"path must be a string, not {type(path).__name__}")
        if "\0" in path:
            raise RequestRefused(f"path contains a NUL character: {path!r}")
        if not os.path.isabs(path):
            raise RequestRefused(f"path must be absolute: {path}")
        # Lexical: the file opened below is the one these components name, checked one by one.
        norm = "/" + os.path.normpath(path).lstrip("/")
        for prefix in self._prefixes:
            base = prefix.rstrip("/")
            if norm == prefix or norm == base:
                return []
            if norm.startswith(base + "/"):
                return norm[len(base) + 1 :].split("/")
        raise RequestRefused(f"path is outside the workspace: {path}")

    def path_of(self, parts: list[str]) -> str:
        """The absolute path of `parts` below the resolved root."""
        return os.path.join(self.root, *parts)

    def _checked(self, st: os.stat_result, path: str, where: list[str]) -> os.stat_result:
        if stat.S_ISLNK(st.st_mode):
            raise RequestRefused(f"path is outside the workspace: {path} ({self.path_of(where)} is a symbolic link)")
        if st.st_dev != self._root_id[0]:
            raise RequestRefused(f"path is outside the workspace: {path} ({self.path_of(where)} is on another file system)")
        return st

    def _open_root(self) -> int:
        fd = os.open(self.root, _DIR_FLAGS)
        st = os.fstat(fd)
        if (st.st_dev, st.st_ino) != self._root_id:
            os.close(fd)
            raise RequestRefused(f"the workspace root was replaced: {self.root}", INTERNAL_ERROR)
        return fd

    def _open_dir(self, parts: list[str], path: str, create: bool) -> int:
        """A descriptor of the directory `parts` names, walked from the root without following links."""
        fd = self._open_root()
        try:
            for i, name in enumerate(parts):
                where = parts[: i + 1]
                try:
                    st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                except FileNotFoundError:
                    if not create:
                        raise RequestRefused(f"no such file: {path}", RESOURCE_NOT_FOUND) from None
                    try:
                        os.mkdir(name, dir_fd=fd)
                    except FileExistsError:
                        pass  # made meanwhile: checked below like any other
                    st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                self._checked(st, path, where)
                if not stat.S_ISDIR(st.st_mode):
                    if create:
                        raise RequestRefused(f"not a directory: {self.path_of(where)} (in {path})")
                    raise RequestRefused(f"no such file: {path} ({self.path_of(where)} is not a directory)", RESOURCE_NOT_FOUND)
                try:
                    child = os.open(name, _DIR_FLAGS, dir_fd=fd)
                except OSError as e:
                    if e.errno not in (errno.ELOOP, errno.ENOTDIR):
                        raise
                    # A directory a moment ago: replaced (by a link, say) between the look and the open.
                    raise RequestRefused(f"path is outside the workspace: {path} ({self.path_of(where)} changed)") from None
                os.close(fd)
                fd = child
                now = os.fstat(fd)
                if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):  # swapped between the look and the open
                    raise RequestRefused(f"path is outside the workspace: {path} ({self.path_of(where)} changed)")
            return fd
        except BaseException:
            os.close(fd)
            raise

    def probe(self, path: str) -> tuple[list[str], os.stat_result | None]:
        """Checks `path` as a write would, creating nothing: its parts and the file's status (None:
        absent). Missing directories on the way are fine; what exists must be a directory."""
        parts = self.parts(path)
        if not parts:
            raise RequestRefused(f"is a directory: {path}")
        for i in range(1, len(parts) + 1):
            try:
                st = os.stat(self.path_of(parts[:i]), follow_symlinks=False)
            except FileNotFoundError:
                return parts, None
            except OSError as e:
                raise _refusal(e, path) from None
            self._checked(st, path, parts[:i])
            if i < len(parts) and not stat.S_ISDIR(st.st_mode):
                raise RequestRefused(f"not a directory: {self.path_of(parts[:i])} (in {path})")
        if stat.S_ISDIR(st.st_mode):
            raise RequestRefused(f"is a directory: {path}")
        if not stat.S_ISREG(st.st_mode):
            raise RequestRefused(f"not a regular file: {path}")
        return parts, st

    # -- reading and writing (blocking: run off the event loop)

    def _read(self, path: str) -> str:
        parts = self.parts(path)
        if not parts:
            raise RequestRefused(f"is a directory: {path}")
        try:
            return self._read_parts(parts, path)
        except OSError as e:
            raise _refusal(e, path) from None

    def _read_parts(self, parts: list[str], path: str) -> str:
        limit = self.max_file_bytes
        dir_fd = self._open_dir(parts[:-1], path, create=False)
        try:
            try:
                st = os.stat(parts[-1], dir_fd=dir_fd, follow_symlinks=False)
            except FileNotFoundError:
                raise RequestRefused(f"no such file: {path}", RESOURCE_NOT_FOUND) from None
            self._checked(st, path, parts)
            if stat.S_ISDIR(st.st_mode):
                raise RequestRefused(f"is a directory: {path}")
            if not stat.S_ISREG(st.st_mode):
                raise RequestRefused(f"not a regular file: {path}")
            if st.st_size > limit:
                raise RequestRefused(f"file is too large: {st.st_size} bytes, limit {limit}")
            fd = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=dir_fd)
        finally:
            os.close(dir_fd)
        try:
            now = os.fstat(fd)
            if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
                raise RequestRefused(f"path is outside the workspace: {path} (it changed while opened)")
            data = bytearray()
            while len(data) <= limit:  # the file may grow after the look at its size
                chunk = os.read(fd, min(limit + 1 - len(data), MIB))
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(fd)
        if len(data) > limit:
            raise RequestRefused(f"file is too large: more than {limit} bytes, limit {limit}")
        if b"\0" in data:
            raise RequestRefused(f"not a text file (it contains NUL bytes): {path}")
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            raise RequestRefused(f"not a text file (not UTF-8): {path}") from None

    def _write(self, path: str, content: str) -> None:
        if not isinstance(content, str):
            raise RequestRefused(f"content must be a string, not {type(content).__name__}")
        encoded_size(content, self.max_file_bytes)
        data = content.encode("utf-8")
        parts = self.parts(path)
        if not parts:
            raise RequestRefused(f"is a directory: {path}")
        try:
            self._write_parts(parts, path, data)
        except OSError as e:
            raise _refusal(e, path) from None

    def _write_parts(self, parts: list[str], path: str, data: bytes) -> None:
        dir_fd = self._open_dir(parts[:-1], path, create=True)
        try:
            name = parts[-1]
            mode = None
            try:
                st = self._checked(os.stat(name, dir_fd=dir_fd, follow_symlinks=False), path, parts)
            except FileNotFoundError:
                pass
            else:
                if stat.S_ISDIR(st.st_mode):
                    raise RequestRefused(f"is a directory: {path}")
                if not stat.S_ISREG(st.st_mode):
                    raise RequestRefused(f"not a regular file: {path}")
                mode = stat.S_IMODE(st.st_mode)
            # Beside the file, so that the rename is atomic; a short name, whatever the file's length.
            temporary = f".palisk-{secrets.token_hex(8)}.tmp"
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            fd = os.open(temporary, flags, 0o666 if mode is None else 0o600, dir_fd=dir_fd)
            try:
                try:
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view) :]
                    if mode is not None:
                        os.fchmod(fd, mode)
                    os.fsync(fd)
                finally:
                    os.close(fd)
                os.replace(temporary, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            except BaseException:
                try:
                    os.unlink(temporary, dir_fd=dir_fd)
                except OSError:
                    pass
                raise
            try:
                os.fsync(dir_fd)  # the rename itself survives a crash
            except OSError:
                pass
        finally:
            os.close(dir_fd)


def _refusal(e: OSError, path: str) -> RequestRefused:
    """An OS error met on `path` as the agent hears of it."""
    if e.errno in (errno.ENOENT, errno.ENOTDIR):
        return RequestRefused(f"no such file: {path}", RESOURCE_NOT_FOUND)
    if e.errno == errno.ELOOP:  # a link appeared between the look and the open
        return RequestRefused(f"path is outside the workspace: {path} (a symbolic link)")
    if e.errno == errno.EISDIR:
        return RequestRefused(f"is a directory: {path}")
    if e.errno in (errno.EACCES, errno.EPERM):
        return RequestRefused(f"permission denied: {path}", INTERNAL_ERROR)
    return RequestRefused(f"cannot use {path}: {e.strerror or e}", INTERNAL_ERROR)


@dataclass(frozen=True)
class Change:
    """One file an `OverlayWorkspace` holds changed: its absolute path, its text on disk (None for a
    new file) and its new text."""

    path: str
    old: str | None
    new: str


class OverlayWorkspace:
    """A dry run over a directory tree: the agent's writes are kept in memory, not on disk.

    Reads see the tree with the agent's writes on top. Paths are confined as by `LocalWorkspace`
    (which it reads through). Nothing touches the disk until `apply()`.

    Args:
        root: The tree's root (as for `LocalWorkspace`).
        max_file_bytes: The largest file read or written (default 16 MiB).
        max_total_bytes: The most text held in memory, the files' old and new texts counted
            together (default 64 MiB); a write that would pass it is refused.

    A write over an existing file that cannot be read as text (binary, too large) is refused: the
    dry run has to show what it replaces. A write that restores a file's text on disk drops the
    change. Commands run in terminals see the disk, not the overlay.
    """

    def __init__(
        self,
        root: str | os.PathLike[str],
        *,
        max_file_bytes: int = DEFAULT_MAX_FILE_BYTES,
        max_total_bytes: int = DEFAULT_MAX_OVERLAY_BYTES,
    ) -> None:
        self.base = LocalWorkspace(root, max_file_bytes=max_file_bytes)
        """The workspace on disk, through which the overlay reads and `apply()` writes."""
        self.max_total_bytes = max_total_bytes
        self._changes: dict[str, tuple[Change, int, int]] = {}  # path -> (change, old's size, new's size)
        self._total = 0
        self._lock = asyncio.Lock()

    @property
    def root(self) -> Path:
        """The resolved root directory."""
        return self.base.root

    def __repr__(self) -> str:
        return f"OverlayWorkspace({str(self.root)!r}, {len(self._changes)} changes)"

    @property
    def changes(self) -> list[Change]:
        """The changed files, by path."""
        return [self._changes[path][0] for path in sorted(self._changes)]

    @property
    def total_bytes(self) -> int:
        """The UTF-8 size of the text held: old and new texts of every change."""
        return self._total

    async def read_text_file(self, path: str, line: int | None = None, limit: int | None = None) -> str:
        """The file's text as the agent left it (its write if any, else the disk's)."""
        key = self.base.path_of(self.base.parts(path))
        held = self._changes.get(key)
        if held is not None:
            return slice_lines(held[0].new, line, limit)
        return await self.base.read_text_file(path, line, limit)

    async def write_text_file(self, path: str, content: str) -> None:
        """Holds `content` as the file's new text, in memory; refuses it over the limits."""
        if not isinstance(content, str):
            raise RequestRefused(f"content must be a string, not {type(content).__name__}")
        new_size = encoded_size(content, self.base.max_file_bytes)  # before anything else holds it
        async with self._lock:  # one write at a time, so that the accounting holds
            parts, _ = await asyncio.to_thread(self.base.probe, path)
            key = self.base.path_of(parts)
            self._check_shape(key, path)
            held = self._changes.get(key)
            if held is not None:
                old, old_size = held[0].old, held[1]
            else:
                old = await self._disk_text(key)
                old_size = 0 if old is None else _size_of(old)
            if content == old:
                self._drop(key)
                return
            total = self._total - (held[1] + held[2] if held else 0) + old_size + new_size
            if total > self.max_total_bytes:
                raise RequestRefused(f"the dry run would hold too much: {total} bytes, limit {self.max_total_bytes}")
            self._changes[key] = (Change(key, old, content), old_size, new_size)
            self._total = total

    def _check_shape(self, key: str, path: str) -> None:
        """Refuses a file below a file the overlay holds, or over a directory of its files."""
        for other in self._changes:
            if key.startswith(other + "/"):
                raise RequestRefused(f"not a directory: {other} (in {path})")
            if other.startswith(key + "/"):
                raise RequestRefused(f"is a directory: {path}")

    def _drop(self, key: str) -> None:
        held = self._changes.pop(key, None)
        if held is not None:
            self._total -= held[1] + held[2]

    async def _disk_text(self, key: str) -> str | None:
        try:
            return await self.base.read_text_file(key)
        except RequestRefused as e:
            if e.code == RESOURCE_NOT_FOUND:
                return None
            raise RequestRefused(f"cannot hold a change to {key}: {e.message}", e.code) from None

    def diff(self) -> str:
        """A unified diff of every change, with a/ and b/ paths relative to the root (new files
        from /dev/null), as `git apply` or `patch -p1` take it."""
        out: list[str] = []
        for change in self.changes:
            rel = os.path.relpath(change.path, self.root)
            old_lines = [] if change.old is None else _split_newlines(change.old)
            lines = difflib.unified_diff(
                old_lines,
                _split_newlines(change.new),
                fromfile="/dev/null" if change.old is None else f"a/{rel}",
                tofile=f"b/{rel}",
            )
            for row in lines:
                out.append(row if row.endswith("\n") else row + "\n\\ No newline at end of file\n")
        return "".join(out)

    async def apply(self, *, force: bool = False) -> list[str]:
        """Writes every change to disk (each atomically) and clears the overlay; the paths written.

        Unless `force`, first checks that no file changed on disk since the overlay read it, and
        refuses (writing nothing) when one did. A write that fails leaves the changes not yet
        written in the overlay.
        """
        async with self._lock:
            if not force:
                for change in self.changes:
                    if await self._disk_text(change.path) != change.old:
                        raise RequestRefused(f"changed on disk since the dry run read it: {change.path}", INVALID_PARAMS)
            written = []
            for change in self.changes:
                await self.base.write_text_file(change.path, change.new)
                self._drop(change.path)
                written.append(change.path)
            return written

    def discard(self) -> None:
        """Drops every change."""
        self._changes.clear()
        self._total = 0
