#!/usr/bin/env bash
# The main job: one streamed turn against the demo agent shipped in the package (`palisk demo`).
# Installs what is missing first: the Debian packages the build needs (through scripts/setup.sh),
# then the package itself (`pip install .[cli]`, rebuilt only when the sources changed since the
# last install) into the project's virtual environment, build/venv. Quick when nothing is
# missing. Arguments go to `palisk demo`.
#   PYTHON=python3.12 bash scripts/demo.sh "your prompt"
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
# The project's virtual environment, build/venv (made from ${PYTHON:-python3}; the machine's own
# Python is left as it is): the package is installed there.
source scripts/venv.sh

# The toolchain and libraries of the native core, from Debian: the files scripts/setup.sh checks for.
need_apt=0
files=$(sed -n 's/^for f in \([^;]*\);.*/\1/p' scripts/setup.sh)
for f in ${files:-/usr/include/asio.hpp /usr/include/nlohmann/json.hpp /usr/include/simdjson.h /usr/share/unicode/UnicodeData.txt}; do
  [ -e "$f" ] || need_apt=1
done
command -v g++ >/dev/null || need_apt=1
if [ "$need_apt" = 1 ]; then bash scripts/setup.sh; fi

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
