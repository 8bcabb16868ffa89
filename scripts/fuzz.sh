#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang++ (-fsanitize=fuzzer,address,undefined)
# into build/fuzz and runs each for a bounded time, starting from its seed corpus
# (tests/fuzz/corpus/<target>, read only; new inputs go to build/fuzz/corpus/<target>).
#   scripts/fuzz.sh [SECONDS] [TARGET...]    default: 60 s for every target built
# Needs Debian's clang (scripts/setup_fuzz.sh). Fails when a target finds a crash, a sanitizer
# report or a broken property; the input that did it is kept in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
[ $# -gt 0 ] && shift
source scripts/venv.sh  # PY: the project's environment (build/venv)
build=build/fuzz
# Before CMake is asked: without clang++ it would leave a cache in build/fuzz that later runs,
# with clang++ installed, cannot configure from.
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is not installed; run scripts/setup_fuzz.sh first" >&2
  exit 1
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DPALISK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$build" -j 2 --target fuzz_all
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz_*; do [ -x "$exe" ] && targets+=("${exe##*/fuzz_}"); done
fi
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  log="$build/fuzz_$t.log"
  seeds=()
  [ -d "tests/fuzz/corpus/$t" ] && seeds=("tests/fuzz/corpus/$t")
  if "$build/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/artifacts/$t-" "$work" "${seeds[@]}" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  echo "fuzz_$t: $status, ${runs:-?} inputs in ${secs} s, $corpus new corpus entries (log: $log)"
  if [ "$status" = FAILED ]; then grep -E "property violated|ERROR|SUMMARY|Test unit written" "$log" | head -20; fi
done
exit $failed
