#!/usr/bin/env bash
# Builds the extension into build/test and runs the whole test suite against it: the native
# channel tests (ctest) and the Python tests, once plainly and once with asyncio's debug mode.
#   scripts/test.sh            the suite
#   scripts/test.sh --asan     the same under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --tsan     the native tests only, under ThreadSanitizer (into build/tsan)
# Extra arguments are passed to pytest. A sanitizer report fails the run. Everything it installs
# goes into build/ (the tools into build/venv, made from ${PYTHON:-python3}).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh  # whatever a fresh machine lacks (quick when nothing does)
source scripts/venv.sh  # PY, PYTHON: the project's environment, build/venv, not the machine's Python
build=build/test
cmake_args=(-DPALISK_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v "$PY")")
env_prefix=()
if [ "${1:-}" = "--asan" ]; then
  shift
  build=build/asan
  cmake_args+=(-DPALISK_SANITIZE=ON)
  env_prefix=(env "LD_PRELOAD=$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
              ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc)
fi
if [ "${1:-}" = "--tsan" ]; then
  shift
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S . -B build/tsan "${generator[@]}" "${cmake_args[@]}" -DPALISK_TSAN=ON >/dev/null
  cmake --build build/tsan -j 2 --target rpc_test runtime_test mapping_test line_framer_test
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" ctest --test-dir build/tsan --output-on-failure
  exit 0
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j 2
if [ -f "$build/CTestTestfile.cmake" ]; then
  "${env_prefix[@]}" ctest --test-dir "$build" --output-on-failure
fi
# The agents that tests/test_real_agents.py runs, from PyPI into build/agents (once; quick after).
bash scripts/setup_real_agents.sh || echo "test.sh: some real agents could not be installed" >&2
bash scripts/setup_fleets.sh  # Ray and Debian's chromium for the fleet tests (quick when there)
export PYTHONPATH="$PWD/$build/pkg${PYTHONPATH:+:$PYTHONPATH}"
# -rs: every skipped test is named, with its reason, at the end of each run.
"${env_prefix[@]}" "$PY" -m pytest -q -rs -p no:cacheprovider "$@" tests
PYTHONASYNCIODEBUG=1 "${env_prefix[@]}" "$PY" -m pytest -q -rs -p no:cacheprovider "$@" tests
