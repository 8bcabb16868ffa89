"""Shared test fixtures.

Every async test runs with a guard that fails it if the event loop's exception handler was
called (an exception nobody awaited, a callback that raised, a future completed twice), and
every test checks that it left no child process behind, running or unreaped.
"""

import asyncio
import os
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

REPO = Path(__file__).resolve().parents[1]


def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true", help="run tests that wait for real time-outs")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--run-slow"):
        return
    skip = pytest.mark.skip(reason="slow: needs --run-slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


def under_address_sanitizer() -> bool:
    """Whether the sanitizer runtime is loaded: its quarantine keeps freed memory resident."""
    return "libasan" in Path("/proc/self/maps").read_text() if os.path.exists("/proc/self/maps") else False


ASAN_SKIPS_MEMORY = pytest.mark.skipif(
    under_address_sanitizer(), reason="AddressSanitizer keeps freed memory in quarantine: RSS says nothing about the client"
)


# Third-party programs the suite drives (a local Ray, a headless Chromium) inherit the
# sanitizer's LD_PRELOAD and are not built for it: the sanitizer pass leaves them to the plain runs.
ASAN_SKIPS_FOREIGN = pytest.mark.skipif(
    under_address_sanitizer(), reason="under AddressSanitizer: Ray and Chromium run in the plain passes only"
)


MIB = 1 << 20
MEMORY_MARGIN = 64 * MIB  # the growth of the peak resident size that a memory bound allows


def _status_bytes(field: str) -> int:
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith(field + ":"):
                return int(row.split()[1]) * 1024
    raise AssertionError(f"no {field}")


@pytest.fixture
def peak_memory():
    """How far the peak resident size has grown since the test began (callable)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM, the peak resident size
    except OSError:
        pytest.skip("the peak resident size cannot be reset here")
    start = _status_bytes("VmRSS")
    return lambda: _status_bytes("VmHWM") - start


def children() -> dict[int, str]:
    """Child processes of this process: pid -> state letter (Z for an unreaped one)."""
    me = os.getpid()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        rest = stat.rsplit(")", 1)[1].split()
        if int(rest[1]) == me:
            found[int(entry)] = rest[0]
    return found


def wait_no_children(timeout: float = 5.0, ignore: frozenset[int] = frozenset()) -> dict[int, str]:
    """Waits until no child is left but those in `ignore`; returns the others still there."""
    deadline = time.monotonic() + timeout
    left = {pid: st for pid, st in children().items() if pid not in ignore}
    while left and time.monotonic() < deadline:
        time.sleep(0.02)
        left = {pid: st for pid, st in children().items() if pid not in ignore}
    return left


@pytest.fixture(autouse=True)
def no_child_left():
    # Children that were there before the test (an agent a module shares) are not its business.
    before = frozenset(children())
    yield
    left = wait_no_children(ignore=before)
    assert not left, f"test left child processes behind (pid: state): {left}"


@pytest.fixture(autouse=True)
async def loop_error_guard():
    loop = asyncio.get_running_loop()
    calls = []
    loop.set_exception_handler(lambda _loop, context: calls.append(context))
    yield
    # Let callbacks that were already scheduled run before judging.
    for _ in range(3):
        await asyncio.sleep(0)
    assert not calls, f"the event loop's exception handler was called: {calls}"


@pytest.fixture
def native():
    import palisk_sdk._palisk_sdk as m

    return m


@pytest.fixture
def short_grace():
    """Agents that are let go of get SIGTERM after 0.2 s and SIGKILL 0.3 s later (instead of seconds)."""
    import palisk_sdk._palisk_sdk as m

    previous = m._testing.set_agent_grace(0.2, 0.3)
    yield
    m._testing.set_agent_grace(*previous)


@pytest.fixture
def agent(tmp_path):
    """make(steps, **config) -> (NativeClient for a fake agent running `steps`, its record path)."""
    import palisk_sdk._palisk_sdk as m
    from agent_scenarios import write_scenario

    def make(steps, **config):
        command, record = write_scenario(tmp_path, steps)
        return m.NativeClient(m.ClientConfig(command, **config)), record

    return make


@pytest.fixture
async def cancel_on_wakeup():
    """cancel_on_wakeup(task) -> future of a future: the next future `task` makes on the running
    loop (the one it will wait on, when armed before the task's first step) cancels `task` as soon
    as it completes, before the task itself resumes, as a timeout firing just as a result arrives
    would. The returned future gives that future once it is made."""
    loop = asyncio.get_running_loop()
    made = loop.create_future()

    def arm(task):
        def create_future():
            fut = asyncio.Future(loop=loop)
            if asyncio.current_task() is task:  # only the next one `task` makes
                del loop.create_future
                fut.add_done_callback(lambda _: task.cancel())
                made.set_result(fut)
            return fut

        loop.create_future = create_future
        return made

    yield arm
    loop.__dict__.pop("create_future", None)
