#!/usr/bin/env bash
# The reliability checks, for CI after the plain suite (scripts/test.sh):
#   1. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (scripts/test.sh --asan),
#   2. the native tests under ThreadSanitizer (scripts/test.sh --tsan),
#   3. every fuzz target for a bounded time (scripts/fuzz.sh, seeded from tests/fuzz/corpus),
#      and the control decoder against Python's json (tests/fuzz/fuzz_control_decode.py, ASan build).
# Any sanitizer report, failing test, crash or broken fuzz property fails the run.
#   scripts/ci_checks.sh [FUZZ_SECONDS]     default 60 s per fuzz target
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
source scripts/venv.sh  # PYTHON: the project's virtual environment, as test.sh uses it
bash scripts/setup_fuzz.sh
start=$(date +%s)
stage() { echo "== $1 ($(( $(date +%s) - start )) s in)"; }
stage "ASan + UBSan suite"
bash scripts/test.sh --asan
stage "ThreadSanitizer native tests"
bash scripts/test.sh --tsan
stage "fuzzing, ${secs} s per target"
bash scripts/fuzz.sh "$secs"
stage "control decoder against Python's json, ${secs} s, under ASan"
env "LD_PRELOAD=$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" ASAN_OPTIONS=detect_leaks=0 \
  PYTHONMALLOC=malloc PYTHONPATH="$PWD/build/asan/pkg" "${PYTHON:-python3}" tests/fuzz/fuzz_control_decode.py "$secs"
echo "== reliability checks passed in $(( $(date +%s) - start )) s"
