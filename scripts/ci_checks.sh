#!/usr/bin/env bash
# The reliability checks, for CI after the plain suite (scripts/test.sh):
#   1. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (scripts/test.sh --asan),
#   2. the native tests under ThreadSanitizer (scripts/test.sh --tsan),
#   3. every fuzz target for a bounded time (scripts/fuzz.sh, seeded from tests/fuzz/corpus).
# Any sanitizer report, failing test, crash or broken fuzz property fails the run.
#   scripts/ci_checks.sh [FUZZ_SECONDS]     default 60 s per fuzz target
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
bash scripts/setup_fuzz.sh
start=$(date +%s)
stage() { echo "== $1 ($(( $(date +%s) - start )) s in)"; }
stage "ASan + UBSan suite"
bash scripts/test.sh --asan
stage "ThreadSanitizer native tests"
bash scripts/test.sh --tsan
stage "fuzzing, ${secs} s per target"
bash scripts/fuzz.sh "$secs"
echo "== reliability checks passed in $(( $(date +%s) - start )) s"
