#!/usr/bin/env bash
# The main job: one streamed turn against the demo agent shipped in the package (`palisk demo`).
# Installs what is missing first: the Debian packages the build needs (through scripts/setup.sh),
# then the package itself (`pip install .[cli]`, rebuilt only when the sources changed since the
# last install). Quick when nothing is missing. Arguments go to `palisk demo`.
#   PYTHON=python3.12 bash scripts/demo.sh "your prompt"
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

apt_install() {
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

command -v "$PY" >/dev/null || apt_install python3 python3-pip python3-venv
# A Debian system Python refuses `pip install` (externally managed): use a virtual environment.
if "$PY" -c 'import sys, sysconfig, os; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))' \
   || ! "$PY" -m pip --version >/dev/null 2>&1; then
  venv=build/demo-venv
  if [ ! -x "$venv/bin/python" ]; then
    "$PY" -m venv --help >/dev/null 2>&1 && "$PY" -c 'import ensurepip' 2>/dev/null || apt_install python3-venv
    "$PY" -m venv "$venv"
  fi
  PY=$PWD/$venv/bin/python
fi

# The toolchain and libraries of the native core, from Debian: the files scripts/setup.sh checks for.
need_apt=0
files=$(sed -n 's/^for f in \([^;]*\);.*/\1/p' scripts/setup.sh)
for f in ${files:-/usr/include/asio.hpp /usr/include/nlohmann/json.hpp /usr/include/simdjson.h /usr/share/unicode/UnicodeData.txt}; do
  [ -e "$f" ] || need_apt=1
done
command -v g++ >/dev/null || need_apt=1
if [ "$need_apt" = 1 ]; then PYTHON="$PY" bash scripts/setup.sh; fi

# The package, installed again only when its sources changed (or it is not importable).
stamp=build/demo-install.stamp
sources=$( { find src python tools CMakeLists.txt pyproject.toml -type f ! -name '*.pyc' -print0 | sort -z \
            | xargs -0 sha256sum; echo "$("$PY" -c 'import sys; print(sys.executable)')"; } | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$sources" ] \
   || ! "$PY" -c 'import palisk_sdk._palisk_sdk, palisk_sdk.cli' >/dev/null 2>&1; then
  echo "installing palisk-sdk (builds the native core; takes a few minutes the first time)..." >&2
  isolation=()  # with the build tools at hand, build in place: later rebuilds are incremental
  if "$PY" -c 'import scikit_build_core, cmake, ninja' >/dev/null 2>&1; then isolation=(--no-build-isolation); fi
  "$PY" -m pip install -q "${isolation[@]}" ".[cli]"
  mkdir -p build
  echo "$sources" > "$stamp"
fi

palisk=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')/palisk
if [ ! -x "$palisk" ]; then palisk=palisk; fi
exec "$palisk" demo "$@"
