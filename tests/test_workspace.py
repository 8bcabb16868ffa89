"""The client's file services: `LocalWorkspace` confinement, `OverlayWorkspace` dry runs, and
`ClientServices` answering `fs/*` (and elicitation) requests as the agent sends them."""

from __future__ import annotations

import asyncio
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest
from acp_schema import schema_module, validate
from conftest import ASAN_SKIPS_MEMORY, MIB, _status_bytes

from palisk_sdk.services import ClientServices, RequestRefused
from palisk_sdk.terminals import LocalTerminals
from palisk_sdk.workspace import Change, LocalWorkspace, OverlayWorkspace, Workspace

LIMIT = 1024  # max_file_bytes of the workspaces below


@pytest.fixture
def tree(tmp_path):
    """tmp/ws (the workspace) with text, binary, large and linked files; tmp/outside beside it."""
    root = tmp_path / "ws"
    (root / "sub").mkdir(parents=True)
    (root / "notes.txt").write_text("one\ntwo\nthree\n")
    (root / "sub" / "inner.txt").write_text("inner\n")
    (root / "binary.bin").write_bytes(b"text\x00more")
    (root / "latin1.txt").write_bytes("café".encode("latin-1"))
    (root / "big.txt").write_text("x" * (2 * LIMIT))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret\n")
    (root / "link_out").symlink_to(outside / "secret.txt")
    (root / "linkdir").symlink_to(outside)
    (root / "dangling").symlink_to(outside / "nothing-yet.txt")
    (root / "link_in").symlink_to(root / "notes.txt")  # stays inside, and is still refused
    return root


def other_mount(write: bool) -> tuple[str, str] | None:
    """("/", a file on another file system than "/"), when this machine has one: /proc for reads,
    /dev/shm (where a write could land) for writes."""
    mount, name = ("/dev/shm", "palisk-test-nothing.txt") if write else ("/proc", "version")
    if os.path.isdir(mount) and os.stat(mount).st_dev != os.stat("/").st_dev:
        return "/", os.path.join(mount, name)
    return None


def _mount_row(write: bool, *expected):
    found = other_mount(write)
    return pytest.param(
        lambda root: found, *expected, id="another-mount",
        marks=pytest.mark.skipif(found is None, reason="no other file system is mounted here"),
    )  # fmt: skip


# (where, code, message start): `where(root)` gives (workspace root, path), or just a path under tree.
READ_REFUSALS = [
    pytest.param(lambda root: f"{root}/../outside/secret.txt", -32602, "path is outside the workspace: ", id="dotdot"),
    pytest.param(lambda root: f"{root}/sub/../../outside/secret.txt", -32602, "path is outside the workspace: ", id="dotdot-deep"),
    pytest.param(lambda root: f"{root}/link_out", -32602, "path is outside the workspace: ", id="symlink-final"),
    pytest.param(lambda root: f"{root}/linkdir/secret.txt", -32602, "path is outside the workspace: ", id="symlink-middle"),
    pytest.param(lambda root: f"{root}/dangling", -32602, "path is outside the workspace: ", id="symlink-dangling"),
    pytest.param(lambda root: f"{root}/link_in", -32602, "path is outside the workspace: ", id="symlink-inside"),
    pytest.param(lambda root: "notes.txt", -32602, "path must be absolute: notes.txt", id="relative"),
    pytest.param(lambda root: "/etc/hostname", -32602, "path is outside the workspace: /etc/hostname", id="elsewhere"),
    pytest.param(lambda root: f"{root}/nope.txt", -32002, "no such file: ", id="missing"),
    pytest.param(lambda root: f"{root}/notes.txt/x", -32002, "no such file: ", id="below-a-file"),
    pytest.param(lambda root: f"{root}/big.txt", -32602, f"file is too large: {2 * LIMIT} bytes, limit {LIMIT}", id="too-large"),
    pytest.param(lambda root: f"{root}/binary.bin", -32602, "not a text file (it contains NUL bytes): ", id="binary-nul"),
    pytest.param(lambda root: f"{root}/latin1.txt", -32602, "not a text file (not UTF-8): ", id="not-utf8"),
    pytest.param(lambda root: f"{root}/sub", -32602, "is a directory: ", id="directory"),
    pytest.param(lambda root: str(root), -32602, "is a directory: ", id="the-root"),
    _mount_row(False, -32602, "path is outside the workspace: "),
]  # fmt: skip


def _where(where, root):
    got = where(root)
    return got if isinstance(got, tuple) else (root, got)


@pytest.mark.parametrize("where, code, message", READ_REFUSALS)
async def test_a_refused_read_says_why(tree, where, code, message):
    ws_root, path = _where(where, tree)
    services = ClientServices(workspace=LocalWorkspace(ws_root, max_file_bytes=LIMIT))
    with pytest.raises(RequestRefused) as refused:
        await services.serve("fs/read_text_file", {"sessionId": "s1", "path": path})
    assert refused.value.code == code
    assert refused.value.message.startswith(message), refused.value.message
    assert path in refused.value.message or message.startswith("file is too large")


WRITE_REFUSALS = [
    pytest.param(lambda root: f"{root}/../outside/new.txt", "x", "path is outside the workspace: ", id="dotdot"),
    pytest.param(lambda root: f"{root}/link_out", "x", "path is outside the workspace: ", id="symlink-final"),
    pytest.param(lambda root: f"{root}/linkdir/new.txt", "x", "path is outside the workspace: ", id="symlink-middle"),
    pytest.param(lambda root: f"{root}/linkdir/deeper/new.txt", "x", "path is outside the workspace: ", id="symlink-middle-mkdir"),
    pytest.param(lambda root: f"{root}/dangling", "x", "path is outside the workspace: ", id="symlink-dangling"),
    pytest.param(lambda root: "sub/new.txt", "x", "path must be absolute: sub/new.txt", id="relative"),
    pytest.param(lambda root: f"{root}/new.txt", "x" * (LIMIT + 1), f"file is too large: {LIMIT + 1} bytes, limit {LIMIT}", id="too-large"),
    pytest.param(lambda root: f"{root}/new.txt", "é" * (LIMIT // 2 + 1), f"file is too large: {LIMIT + 2} bytes, limit {LIMIT}", id="too-large-in-utf8"),
    pytest.param(lambda root: f"{root}/new.txt", "a\udc80b", "content is not valid text: a lone surrogate at character 1", id="lone-surrogate"),
    pytest.param(lambda root: f"{root}/sub", "x", "is a directory: ", id="directory"),
    pytest.param(lambda root: f"{root}/notes.txt/new.txt", "x", "not a directory: ", id="below-a-file"),
    _mount_row(True, "x", "path is outside the workspace: "),
]  # fmt: skip


def snapshot(*dirs: Path) -> dict[str, bytes | str]:
    """Every entry under `dirs`: file contents, link targets, directories."""
    seen: dict[str, bytes | str] = {}
    for top in dirs:
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                p = Path(dirpath, name)
                seen[str(p)] = f"-> {os.readlink(p)}" if p.is_symlink() else "dir" if p.is_dir() else p.read_bytes()
    return seen


@pytest.mark.parametrize("overlay", [False, True], ids=["local", "overlay"])
@pytest.mark.parametrize("where, content, message", WRITE_REFUSALS)
async def test_a_refused_write_says_why_and_touches_nothing(tree, where, content, message, overlay):
    ws_root, path = _where(where, tree)
    kind = OverlayWorkspace if overlay else LocalWorkspace
    services = ClientServices(workspace=kind(ws_root, max_file_bytes=LIMIT))
    before = snapshot(tree.parent)
    try:
        with pytest.raises(RequestRefused) as refused:
            await services.serve("fs/write_text_file", {"sessionId": "s1", "path": path, "content": content})
        if ws_root == "/":
            assert not os.path.lexists(path)
    finally:
        if ws_root == "/" and os.path.isfile(path):
            os.unlink(path)  # a broken check wrote outside tmp_path: leave no trace for the next run
    assert refused.value.message.startswith(message), refused.value.message
    assert refused.value.code == -32602
    assert snapshot(tree.parent) == before


@pytest.mark.parametrize(
    "line, limit, expected",
    [
        (None, None, "one\ntwo\nthree\n"),
        (1, None, "one\ntwo\nthree\n"),
        (0, None, "one\ntwo\nthree\n"),  # the schema allows 0: the start
        (2, None, "two\nthree\n"),
        (2, 1, "two\n"),
        (None, 2, "one\ntwo\n"),
        (3, 5, "three\n"),
        (4, None, ""),
        (9, 2, ""),
        (1, 0, ""),
    ],
)
async def test_line_and_limit_slice_the_file(tree, line, limit, expected):
    services = ClientServices(workspace=LocalWorkspace(tree))
    params = {"sessionId": "s1", "path": f"{tree}/notes.txt", "line": line, "limit": limit}
    result = await services.serve("fs/read_text_file", params)
    assert result == {"content": expected}
    validate("ReadTextFileResponse", result)


async def test_lines_end_at_newlines_only(tree):
    (tree / "odd.txt").write_text("a\rb\x0bc\u2028d\ne\r\nf", newline="")
    ws = LocalWorkspace(tree)
    assert await ws.read_text_file(f"{tree}/odd.txt", line=2) == "e\r\nf"
    assert await ws.read_text_file(f"{tree}/odd.txt", limit=1) == "a\rb\x0bc\u2028d\n"


async def test_paths_inside_through_dotdot_and_the_root_as_given(tmp_path, tree):
    (tmp_path / "alias").symlink_to(tree)  # the root given through a link: the agent may use either spelling
    ws = LocalWorkspace(tmp_path / "alias")
    assert ws.root == tree
    assert await ws.read_text_file(f"{tmp_path}/alias/sub/../notes.txt", limit=1) == "one\n"
    assert await ws.read_text_file(f"{tree}//sub/./inner.txt") == "inner\n"
    await ws.write_text_file(f"{tmp_path}/alias/sub/written.txt", "w")
    assert (tree / "sub" / "written.txt").read_text() == "w"


async def test_a_write_creates_directories_keeps_the_mode_and_replaces_atomically(tree, monkeypatch):
    ws = LocalWorkspace(tree)
    await ws.write_text_file(f"{tree}/a/b/c/new.txt", "héllo\n")
    assert (tree / "a" / "b" / "c" / "new.txt").read_bytes() == "héllo\n".encode()

    script = tree / "run.sh"
    script.write_text("old")
    script.chmod(0o751)
    inode = script.stat().st_ino
    replaced = []
    real_replace = os.replace

    def spy(src, dst, *, src_dir_fd=None, dst_dir_fd=None):
        # At the rename: the new text is complete in a temporary beside the file, the old file untouched.
        assert src_dir_fd is not None and src_dir_fd == dst_dir_fd
        assert os.path.samestat(os.fstat(src_dir_fd), os.stat(tree))
        assert script.read_text() == "old"
        tmp = tree / src
        assert tmp.read_text() == "new text" and stat.S_IMODE(tmp.stat().st_mode) == 0o751
        replaced.append((src, dst))
        return real_replace(src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)

    monkeypatch.setattr(os, "replace", spy)
    await ws.write_text_file(str(script), "new text")
    assert replaced and replaced[0][1] == "run.sh"
    assert script.read_text() == "new text"
    assert stat.S_IMODE(script.stat().st_mode) == 0o751
    assert script.stat().st_ino != inode  # a new file took the name: readers never saw a partial one
    assert not [p for p in tree.iterdir() if p.name.endswith(".tmp")]


async def test_a_failed_write_leaves_the_old_file_and_no_temporary(tree, monkeypatch):
    ws = LocalWorkspace(tree)

    def failing_fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    with pytest.raises(RequestRefused) as refused:
        await ws.write_text_file(f"{tree}/notes.txt", "new")
    assert refused.value.code == -32603
    assert "No space left on device" in refused.value.message
    assert (tree / "notes.txt").read_text() == "one\ntwo\nthree\n"
    assert sorted(p.name for p in tree.iterdir()) == sorted(
        ["sub", "notes.txt", "binary.bin", "latin1.txt", "big.txt", "link_out", "linkdir", "dangling", "link_in"]
    )


async def test_a_link_swapped_in_after_the_check_is_not_followed(tree, monkeypatch):
    """The walk opens each directory without following links, so a directory replaced by a link
    between the look and the open is refused rather than followed."""
    ws = LocalWorkspace(tree)
    real_stat = os.stat
    swapped = []

    def stat_then_swap(name, *, dir_fd=None, follow_symlinks=True):
        st = real_stat(name, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
        if name == "sub" and not swapped:
            swapped.append(True)
            shutil.rmtree(tree / "sub")
            (tree / "sub").symlink_to(tree.parent / "outside")
        return st

    monkeypatch.setattr(os, "stat", stat_then_swap)
    with pytest.raises(RequestRefused) as refused:
        await ws.read_text_file(f"{tree}/sub/secret.txt")
    assert swapped
    assert refused.value.message.startswith("path is outside the workspace: ")


def test_the_root_must_be_an_existing_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        LocalWorkspace(tmp_path / "none")
    (tmp_path / "f").write_text("")
    with pytest.raises(NotADirectoryError):
        LocalWorkspace(tmp_path / "f")
    assert isinstance(LocalWorkspace(tmp_path), Workspace)
    assert isinstance(OverlayWorkspace(tmp_path), Workspace)


async def test_a_file_growing_past_the_limit_after_its_size_was_read_is_refused(tree, monkeypatch):
    ws = LocalWorkspace(tree, max_file_bytes=LIMIT)
    path = tree / "growing.txt"
    path.write_text("small")
    real_open = os.open

    def open_then_grow(name, flags, *args, **kwargs):
        fd = real_open(name, flags, *args, **kwargs)
        if name == "growing.txt":
            path.write_text("y" * (LIMIT * 4))
        return fd

    monkeypatch.setattr(os, "open", open_then_grow)
    with pytest.raises(RequestRefused, match=f"file is too large: more than {LIMIT} bytes"):
        await ws.read_text_file(str(path))


# -- the overlay


async def test_the_overlay_reads_its_writes_and_leaves_the_disk_alone(tree):
    overlay = OverlayWorkspace(tree)
    services = ClientServices(workspace=overlay)
    before = snapshot(tree)
    await services.serve("fs/write_text_file", {"sessionId": "s", "path": f"{tree}/notes.txt", "content": "ONE\ntwo\n"})
    await services.serve("fs/write_text_file", {"sessionId": "s", "path": f"{tree}/new/dir/made.txt", "content": "made"})
    read = {"sessionId": "s", "path": f"{tree}/notes.txt", "line": 2}
    assert await services.serve("fs/read_text_file", read) == {"content": "two\n"}
    assert await overlay.read_text_file(f"{tree}/new/dir/../dir/made.txt") == "made"
    assert await overlay.read_text_file(f"{tree}/sub/inner.txt") == "inner\n"  # untouched: from disk
    assert snapshot(tree) == before
    assert overlay.changes == [
        Change(f"{tree}/new/dir/made.txt", None, "made"),
        Change(f"{tree}/notes.txt", "one\ntwo\nthree\n", "ONE\ntwo\n"),
    ]
    # Writing the disk's text back is no change at all.
    await overlay.write_text_file(f"{tree}/notes.txt", "one\ntwo\nthree\n")
    assert [c.path for c in overlay.changes] == [f"{tree}/new/dir/made.txt"]
    assert overlay.total_bytes == 4


async def test_the_diff_applies_to_a_copy_of_the_tree_as_git_applies_it(tree, tmp_path):
    overlay = OverlayWorkspace(tree)
    await overlay.write_text_file(f"{tree}/notes.txt", "one\n2\nthree\nfour")  # and no newline at the end
    await overlay.write_text_file(f"{tree}/sub/inner.txt", "inner\nmore\n")
    await overlay.write_text_file(f"{tree}/fresh/new.txt", "brand\nnew\n")
    diff = overlay.diff()
    assert diff.startswith("--- /dev/null\n+++ b/fresh/new.txt\n@@ -0,0 +1,2 @@\n+brand\n+new\n")
    assert "--- a/notes.txt\n+++ b/notes.txt\n" in diff
    assert "-two\n+2\n three\n+four\n\\ No newline at end of file\n" in diff
    assert "--- a/sub/inner.txt\n+++ b/sub/inner.txt\n" in diff

    if shutil.which("git") is None:
        pytest.skip("git is not installed: the diff's text is checked above, its applying is not")
    copy = tmp_path / "copy"
    shutil.copytree(tree, copy, symlinks=True)
    proc = subprocess.run(["git", "apply", "--unsafe-paths", "-"], cwd=copy, input=diff, text=True, capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    for change in overlay.changes:
        assert (copy / os.path.relpath(change.path, tree)).read_text() == change.new


async def test_apply_writes_every_change_and_clears_the_overlay(tree):
    overlay = OverlayWorkspace(tree)
    (tree / "notes.txt").chmod(0o640)
    await overlay.write_text_file(f"{tree}/notes.txt", "changed\n")
    await overlay.write_text_file(f"{tree}/deep/er/new.txt", "new\n")
    written = await overlay.apply()
    assert written == [f"{tree}/deep/er/new.txt", f"{tree}/notes.txt"]
    assert (tree / "notes.txt").read_text() == "changed\n"
    assert stat.S_IMODE((tree / "notes.txt").stat().st_mode) == 0o640
    assert (tree / "deep" / "er" / "new.txt").read_text() == "new\n"
    assert overlay.changes == [] and overlay.diff() == "" and overlay.total_bytes == 0
    assert await overlay.apply() == []


async def test_apply_refuses_when_the_disk_changed_since(tree):
    overlay = OverlayWorkspace(tree)
    await overlay.write_text_file(f"{tree}/notes.txt", "mine\n")
    await overlay.write_text_file(f"{tree}/a.txt", "a\n")
    (tree / "notes.txt").write_text("someone else's\n")
    with pytest.raises(RequestRefused, match="changed on disk since the dry run read it: .*notes.txt"):
        await overlay.apply()
    assert (tree / "notes.txt").read_text() == "someone else's\n" and not (tree / "a.txt").exists()
    assert len(overlay.changes) == 2
    assert await overlay.apply(force=True) == [f"{tree}/a.txt", f"{tree}/notes.txt"]
    assert (tree / "notes.txt").read_text() == "mine\n"


async def test_the_overlay_refuses_shapes_the_disk_could_not_take(tree):
    overlay = OverlayWorkspace(tree)
    await overlay.write_text_file(f"{tree}/made", "a file")
    with pytest.raises(RequestRefused, match="not a directory: "):
        await overlay.write_text_file(f"{tree}/made/below.txt", "x")
    await overlay.write_text_file(f"{tree}/dir/file.txt", "x")
    with pytest.raises(RequestRefused, match="is a directory: "):
        await overlay.write_text_file(f"{tree}/dir", "x")
    with pytest.raises(RequestRefused, match=r"cannot hold a change to .*binary.bin: not a text file"):
        await overlay.write_text_file(f"{tree}/binary.bin", "x")


async def test_the_overlay_keeps_within_its_total(tree):
    overlay = OverlayWorkspace(tree, max_file_bytes=100, max_total_bytes=250)
    await overlay.write_text_file(f"{tree}/a.txt", "a" * 100)
    await overlay.write_text_file(f"{tree}/notes.txt", "b" * 100)  # + 14 bytes of old text
    with pytest.raises(RequestRefused, match="the dry run would hold too much: 251 bytes, limit 250"):
        await overlay.write_text_file(f"{tree}/c.txt", "c" * 37)
    await overlay.write_text_file(f"{tree}/a.txt", "short")  # replacing a change frees its bytes
    await overlay.write_text_file(f"{tree}/c.txt", "c" * 95)
    assert overlay.total_bytes == 5 + 114 + 95


@ASAN_SKIPS_MEMORY
@pytest.mark.parametrize("kind", [LocalWorkspace, OverlayWorkspace])
async def test_a_100_mb_write_is_refused_without_a_copy(tmp_path, kind):
    content = "x" * (100 * 1000 * 1000)
    services = ClientServices(workspace=kind(tmp_path))  # the default limit: 16 MiB
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak resident size from here on, with the content already held
    except OSError:
        pytest.skip("the peak resident size cannot be reset here")
    start = _status_bytes("VmRSS")
    with pytest.raises(RequestRefused, match=f"file is too large: 100000000 bytes, limit {16 * MIB}"):
        await services.serve("fs/write_text_file", {"sessionId": "s", "path": f"{tmp_path}/big.txt", "content": content})
    grown = _status_bytes("VmHWM") - start
    assert grown < 32 * MIB, f"the refusal grew the peak by {grown / MIB:.0f} MiB"
    assert list(tmp_path.iterdir()) == []
    if isinstance(services.workspace, OverlayWorkspace):
        assert services.workspace.changes == [] and services.workspace.total_bytes == 0


# -- ClientServices: params, methods, capabilities, elicitation


@pytest.mark.parametrize(
    "method, params, message",
    [
        ("fs/read_text_file", {"path": "/x"}, "missing member: sessionId"),
        ("fs/read_text_file", {"sessionId": "s"}, "missing member: path"),
        ("fs/read_text_file", {"sessionId": "s", "path": 7}, "member path must be a string, not an integer"),
        ("fs/read_text_file", {"sessionId": 1, "path": "/x"}, "member sessionId must be a string, not an integer"),
        ("fs/read_text_file", {"sessionId": "s", "path": "/x", "line": "2"}, "member line must be an integer, not a string"),
        ("fs/read_text_file", {"sessionId": "s", "path": "/x", "line": True}, "member line must be an integer, not a boolean"),
        ("fs/read_text_file", {"sessionId": "s", "path": "/x", "limit": 1.5}, "member limit must be an integer, not a number"),
        ("fs/read_text_file", {"sessionId": "s", "path": "/x", "line": -1}, "member line must be between 0 and 4294967295, not -1"),
        ("fs/read_text_file", {"sessionId": "s", "path": "/x", "limit": 1 << 32}, "member limit must be between 0"),
        ("fs/write_text_file", {"sessionId": "s", "path": "/x"}, "missing member: content"),
        ("fs/write_text_file", {"sessionId": "s", "path": "/x", "content": ["a"]}, "member content must be a string, not an array"),
        ("fs/write_text_file", [], "params of fs/write_text_file must be an object, not an array"),
        ("elicitation/create", {"mode": "form"}, "missing member: message"),
    ],
)  # fmt: skip
async def test_ill_formed_params_are_refused_naming_the_member(tmp_path, method, params, message):
    services = ClientServices(workspace=LocalWorkspace(tmp_path))
    with pytest.raises(RequestRefused) as refused:
        await services.serve(method, params)
    assert refused.value.code == -32602
    assert refused.value.message.startswith(message), refused.value.message


@pytest.mark.parametrize(
    "services, method, message",
    [
        (ClientServices(), "fs/read_text_file", "method not found: fs/read_text_file (the client did not advertise fs.readTextFile)"),
        (ClientServices(), "fs/write_text_file", "method not found: fs/write_text_file (the client did not advertise fs.writeTextFile)"),
        (ClientServices(), "terminal/create", "method not found: terminal/create (the client did not advertise terminal)"),
        (ClientServices(), "terminal/output", "method not found: terminal/output (the client did not advertise terminal)"),
        (ClientServices(), "session/prompt", "method not found: session/prompt"),
        (ClientServices(), "_vendor/thing", "method not found: _vendor/thing"),
    ],
)  # fmt: skip
async def test_unknown_and_unadvertised_methods_are_not_found(services, method, message):
    with pytest.raises(RequestRefused) as refused:
        await services.serve(method, {"sessionId": "s", "path": "/x", "command": "true", "terminalId": "t"})
    assert (refused.value.code, refused.value.message) == (-32601, message)
    assert refused.value.to_error() == {"code": -32601, "message": message}


@pytest.mark.parametrize(
    "workspace, terminals, elicitation, expected",
    [
        (False, False, False, {"fs": {"readTextFile": False, "writeTextFile": False}, "terminal": False}),
        (True, False, False, {"fs": {"readTextFile": True, "writeTextFile": True}, "terminal": False}),
        (False, True, False, {"fs": {"readTextFile": False, "writeTextFile": False}, "terminal": True}),
        (True, True, True, {"fs": {"readTextFile": True, "writeTextFile": True}, "terminal": True, "elicitation": {"form": {}}}),
    ],
)  # fmt: skip
def test_capabilities_advertise_only_what_is_given(tmp_path, workspace, terminals, elicitation, expected):
    services = ClientServices(
        workspace=LocalWorkspace(tmp_path) if workspace else None,
        terminals=LocalTerminals() if terminals else None,
        elicitation=(lambda params: {"action": "cancel"}) if elicitation else None,
    )
    assert services.client_capabilities() == expected
    validate("ClientCapabilities", expected)


class ShelfWorkspace:
    """Files kept in a dict: any object with the two methods will do."""

    def __init__(self):
        self.files = {"/shelf/a.txt": "a\nb\n"}

    async def read_text_file(self, path, line=None, limit=None):
        if path not in self.files:
            raise RequestRefused(f"no such file: {path}", -32002)
        return self.files[path]

    async def write_text_file(self, path, content):
        if path == "/shelf/broken":
            raise ValueError("the shelf fell")
        self.files[path] = content


async def test_a_workspace_of_ones_own_is_served():
    shelf = ShelfWorkspace()
    services = ClientServices(workspace=shelf)
    assert await services.serve("fs/read_text_file", {"sessionId": "s", "path": "/shelf/a.txt"}) == {"content": "a\nb\n"}
    assert await services.serve("fs/write_text_file", {"sessionId": "s", "path": "/shelf/b", "content": "B"}) == {}
    assert shelf.files["/shelf/b"] == "B"
    with pytest.raises(RequestRefused) as refused:
        await services.serve("fs/read_text_file", {"sessionId": "s", "path": "/shelf/none"})
    assert refused.value.code == -32002
    with pytest.raises(RequestRefused) as refused:
        await services.serve("fs/write_text_file", {"sessionId": "s", "path": "/shelf/broken", "content": ""})
    assert refused.value.code == -32603
    assert refused.value.message == "internal error in fs/write_text_file: ValueError: the shelf fell"


def validate_elicitation_answer(result):
    """The answer against the protocol's union of elicitation responses (one model per action)."""
    import json

    import pydantic

    adapter = pydantic.TypeAdapter(schema_module().CreateElicitationResponse)
    adapter.validate_json(json.dumps(result), strict=True)


FORM = {"sessionId": "s", "mode": "form", "message": "Your name?",
        "requestedSchema": {"type": "object", "properties": {"name": {"type": "string"}}}}  # fmt: skip


async def test_elicitation_without_a_callback_is_declined_at_once():
    services = ClientServices()
    result = await asyncio.wait_for(services.serve("elicitation/create", FORM), 5)
    assert result == {"action": "decline"}
    validate_elicitation_answer(result)


def _sync_answer(answer):
    return lambda params: answer


def _async_answer(answer):
    async def callback(params):
        await asyncio.sleep(0)
        return answer

    return callback


@pytest.mark.parametrize("make", [_sync_answer, _async_answer], ids=["sync", "async"])
@pytest.mark.parametrize(
    "answer, expected",
    [
        ({"action": "accept", "content": {"name": "Ada", "age": 36, "ok": True, "tags": ["a"]}},
         {"action": "accept", "content": {"name": "Ada", "age": 36, "ok": True, "tags": ["a"]}}),
        ({"action": "accept"}, {"action": "accept"}),
        ({"action": "decline"}, {"action": "decline"}),
        ({"action": "cancel", "extra": 1}, {"action": "cancel"}),
    ],
)  # fmt: skip
async def test_elicitation_answers_come_from_the_callback(make, answer, expected):
    seen = []

    def record(params):
        seen.append(params)
        return make(answer)(params)

    services = ClientServices(elicitation=record)
    result = await services.serve("elicitation/create", FORM)
    assert result == expected
    assert seen == [FORM]
    validate_elicitation_answer(result)


@pytest.mark.parametrize(
    "answer, message",
    [
        ("yes", "the elicitation callback answered a string, not an object"),
        ({"action": "maybe"}, "the elicitation callback answered action 'maybe': it must be accept, decline or cancel"),
        ({}, "the elicitation callback answered action None"),
        ({"action": "accept", "content": [1]}, "the elicitation callback's content must be an object"),
        ({"action": "accept", "content": {"n": {"deep": 1}}}, "the elicitation callback's content member 'n' must be"),
        ({"action": "accept", "content": {"n": [1, 2]}}, "the elicitation callback's content member 'n' must be"),
    ],
)
async def test_an_ill_formed_elicitation_answer_is_an_internal_error(answer, message):
    services = ClientServices(elicitation=_sync_answer(answer))
    with pytest.raises(RequestRefused) as refused:
        await services.serve("elicitation/create", FORM)
    assert refused.value.code == -32603
    assert refused.value.message.startswith(message), refused.value.message


async def test_elicitation_in_a_mode_not_advertised_is_declined_without_asking():
    asked = []
    services = ClientServices(elicitation=lambda params: asked.append(params) or {"action": "accept"})
    url = {"sessionId": "s", "mode": "url", "message": "Log in", "elicitationId": "e1", "url": "https://example.com"}
    assert await services.serve("elicitation/create", url) == {"action": "decline"}
    assert asked == []
    both = ClientServices(elicitation=lambda params: {"action": "accept"}, elicitation_modes=("form", "url"))
    assert both.client_capabilities()["elicitation"] == {"form": {}, "url": {}}
    assert await both.serve("elicitation/create", url) == {"action": "accept"}


async def test_elicitation_complete_is_forwarded_and_never_raises():
    completed = []
    services = ClientServices(elicitation_complete=lambda params: completed.append(params["elicitationId"]))
    await services.notify("elicitation/complete", {"elicitationId": "e1"})
    assert completed == ["e1"]

    def broken(params):
        raise RuntimeError("no")

    for quiet in (ClientServices(), ClientServices(elicitation_complete=broken)):
        await quiet.notify("elicitation/complete", {"elicitationId": "e2"})
        await quiet.notify("elicitation/complete", "not an object")  # type: ignore[arg-type]
        await quiet.notify("_vendor/other", {})
