#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the SDK: the C++ toolchain and
# the header-only libraries from Debian, then the Python build and test tools from PyPI into the
# project's virtual environment, build/venv (scripts/venv.sh; the machine's Python is left as it
# is). `PYTHON=python3.12 bash scripts/setup.sh` makes the environment from another interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
need_apt=0
for f in /usr/include/asio.hpp /usr/include/nlohmann/json.hpp /usr/include/simdjson.h /usr/share/unicode/UnicodeData.txt; do [ -e "$f" ] || need_apt=1; done
command -v g++ >/dev/null || need_apt=1
if [ "$need_apt" = 1 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends g++ make libasio-dev nlohmann-json3-dev libsimdjson-dev unicode-data python3-dev >/dev/null
fi
source scripts/venv.sh
# Installed again only when this list changes (pip takes seconds even when nothing is missing).
tools=("scikit-build-core>=0.10" cmake ninja "pytest>=7" "pytest-asyncio>=0.24" pytest-timeout "jsonschema>=4"
       "mypy>=1.8" "agent-client-protocol>=0.6,<1" "rich>=13" orjson "mcp>=2.3" "hypothesis>=6")
stamp=$(dirname "$PY")/../.palisk-tools
if [ "$(cat "$stamp" 2>/dev/null)" != "${tools[*]}" ]; then
  "$PY" -m pip install -q --disable-pip-version-check --upgrade "${tools[@]}"
  echo "${tools[*]}" > "$stamp"
fi
