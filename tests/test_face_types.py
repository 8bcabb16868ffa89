"""`mypy --strict` on the package's Python modules and on the examples: the face is typed
throughout, and the examples type-check as a user's code would."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")
REPO = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("target", ["package", "examples"])
def test_mypy_strict(tmp_path, target):
    import palisk_sdk

    pkg = Path(palisk_sdk.__file__).parent  # the package under test, next to its native module
    env = dict(os.environ, MYPYPATH=str(pkg.parent))
    if target == "package":
        what = ["-p", "palisk_sdk"]
    else:
        what = sorted(str(p) for p in (REPO / "examples").glob("*.py"))
        assert len(what) >= 4
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *what],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert proc.returncode == 0, f"mypy --strict:\n{proc.stdout}{proc.stderr}"
    assert proc.stdout.startswith("Success: no issues found in ")
