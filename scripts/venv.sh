# Sourced by the scripts: the project's virtual environment, build/venv, made (once) from
# ${PYTHON:-python3}, so that nothing is installed into the machine's own Python. Afterwards
# PYTHON (exported) and PY name the environment's python, and its bin/ is first on PATH.
#   PYTHON=python3.12 bash scripts/test.sh     makes the environment from python3.12
# Made again when it was made from another interpreter (or is broken).
palisk_venv=${PALISK_VENV:-$PWD/build/venv}
palisk_base=${PYTHON:-python3}
case "$palisk_base" in "$palisk_venv"/*) palisk_base=$(cat "$palisk_venv/.base" 2>/dev/null || echo python3) ;; esac
if ! command -v "$palisk_base" >/dev/null; then
  ${SUDO:-} apt-get update -qq && ${SUDO:-} apt-get install -y -qq --no-install-recommends python3 python3-venv >/dev/null
fi
palisk_base=$(command -v "$palisk_base")
if [ ! -x "$palisk_venv/bin/python" ] || [ "$(cat "$palisk_venv/.base" 2>/dev/null)" != "$palisk_base" ] \
   || ! "$palisk_venv/bin/python" -m pip --version >/dev/null 2>&1; then
  if ! "$palisk_base" -c 'import ensurepip, venv' 2>/dev/null; then  # Debian keeps venv apart
    ${SUDO:-} apt-get update -qq && ${SUDO:-} apt-get install -y -qq --no-install-recommends python3-venv >/dev/null
  fi
  rm -rf "$palisk_venv"
  "$palisk_base" -m venv "$palisk_venv"
  echo "$palisk_base" > "$palisk_venv/.base"
fi
PYTHON=$palisk_venv/bin/python
PY=$PYTHON
export PYTHON
export PATH="$palisk_venv/bin:$PATH"
unset palisk_base
