"""Building from source where a Debian package is missing fails at once, naming the package."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")


@pytest.mark.parametrize(
    "args,env,package",
    [
        (["-DCMAKE_DISABLE_FIND_PACKAGE_simdjson=ON"], {}, "libsimdjson-dev"),
        (["-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON"], {}, "nlohmann-json3-dev"),
        ([], {"PALISK_UCD_DIR": "/nonexistent"}, "unicode-data"),
    ],
    ids=["simdjson", "nlohmann-json", "unicode-data"],
)
def test_a_missing_debian_package_is_named(tmp_path, args, env, package):
    result = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path / "build"), *args],
                            env={**os.environ, **env}, capture_output=True, text=True, timeout=120)  # fmt: skip
    assert result.returncode != 0
    text = " ".join((result.stdout + result.stderr).split())  # CMake wraps its messages
    assert f"install the Debian package {package}" in text
