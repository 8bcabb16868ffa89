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


FACE_MODULES = ["palisk_sdk", "palisk_sdk.agent", "palisk_sdk.policy", "palisk_sdk.control", "palisk_sdk.cli",
                "palisk_sdk.render", "palisk_sdk.replay", "palisk_sdk.testing", "palisk_sdk.tools", "palisk_sdk.hooks",
                "palisk_sdk.services", "palisk_sdk.workspace", "palisk_sdk.terminals", "palisk_sdk.capabilities",
                "palisk_sdk.content"]  # fmt: skip


def undocumented(module_name: str) -> list[str]:
    import importlib
    import inspect

    module = importlib.import_module(module_name)
    missing = [] if (module.__doc__ or "").strip() else [module_name]
    for name in getattr(module, "__all__", []):
        obj = getattr(module, name)
        if not (inspect.isclass(obj) or inspect.isfunction(obj)) or obj.__module__.startswith("palisk_sdk._palisk"):
            continue  # constants and type aliases are documented where they are defined; native classes by the core
        if not (obj.__doc__ or "").strip():
            missing.append(f"{module_name}.{name}")
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if attr.startswith("_") or not (inspect.isfunction(member) or isinstance(member, (property, classmethod))):
                    continue
                if not (inspect.getdoc(getattr(obj, attr)) or "").strip():  # an override inherits its doc
                    missing.append(f"{module_name}.{name}.{attr}")
    return missing


@pytest.mark.parametrize("module_name", FACE_MODULES)
def test_every_public_name_has_a_docstring(module_name):
    assert undocumented(module_name) == []


def test_session_update_fields_are_documented_alike_at_run_time_and_in_the_stub():
    import ast

    import palisk_sdk

    stub = ast.parse((Path(palisk_sdk.__file__).parent / "_palisk_sdk.pyi").read_text())
    (cls,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "SessionUpdate"]
    in_stub = {f.name: ast.get_docstring(f) for f in cls.body if isinstance(f, ast.FunctionDef) and f.name != "__new__"}
    at_run_time = {name: getattr(palisk_sdk.SessionUpdate, name).__doc__ for name in in_stub}
    assert None not in at_run_time.values() and "" not in at_run_time.values(), at_run_time
    assert in_stub == at_run_time
