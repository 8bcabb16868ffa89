"""The control protocol's line decoder and classifier against Python's json, for a bounded time.

    PYTHONPATH=build/<dir>/pkg python tests/fuzz/fuzz_control_decode.py [SECONDS]   (default 60)

The property of tests/json_lines.py (the suite runs it for a few hundred lines) over lines made
by Hypothesis until the time is up, round after round with fresh random choices. A line that
breaks it is shrunk and printed, and the run fails. Run it against the ASan build to have the
decoder's memory checked as well (scripts/ci_checks.sh does).
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from hypothesis import HealthCheck, Phase, given, settings  # noqa: E402

import json_lines  # noqa: E402


def main() -> int:
    secs = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    count = 0

    @settings(max_examples=500, deadline=None, database=None, phases=[Phase.generate, Phase.shrink],
              suppress_health_check=list(HealthCheck))
    @given(json_lines.lines)
    def one(line: str) -> None:
        nonlocal count
        count += 1
        json_lines.check(line)

    start = time.monotonic()
    while time.monotonic() - start < secs:
        one()
    print(f"fuzz_control_decode: ok, {count} lines in {time.monotonic() - start:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
