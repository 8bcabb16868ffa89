#!/usr/bin/env bash
# Installs what the fleet tests need beyond scripts/setup.sh: Ray (tests/test_batch.py runs the
# batch on a local Ray instance) from PyPI into ${PYTHON:-python3}, and Debian's chromium (the
# viewer's pages are checked in a headless browser). Idempotent: quick when both are there.
set -euo pipefail
PY=${PYTHON:-python3}
if ! "$PY" -c 'import ray' 2>/dev/null; then
  "$PY" -m pip install -q "ray>=2.9"
fi
if ! command -v chromium >/dev/null; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null
  fi
fi
