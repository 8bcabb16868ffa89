#!/usr/bin/env bash
# Installs the third-party ACP agents that tests/test_real_agents.py runs the client against,
# each in its own virtual environment under build/agents/ (or $PALISK_AGENTS_DIR):
#   fast-agent/   fast-agent-mcp (its `fast-agent` command; needs Python >= 3.12)
#   acp/          agent-client-protocol, plus examples/ taken from its source distribution
# The versions are pinned (the tests know how these versions behave); override them with
# PALISK_FAST_AGENT / PALISK_ACP (pip requirement strings).
# Idempotent: an environment whose stamp file names the same requirement is left alone, so a
# second run only reads the stamps. A failed install leaves no stamp and is tried again next time.
# Exit status: 0 when every agent is ready, 1 otherwise (the tests then skip what is missing).
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${PALISK_AGENTS_DIR:-build/agents}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# A Python >= 3.12 to build the environments with.
base=${PALISK_AGENT_PYTHON:-}
if [ -z "$base" ]; then
  for candidate in /root/.pyenv/versions/3.12.1/bin/python3 /root/.pyenv/versions/3.13.0/bin/python3 \
                   "$(command -v python3.13 || true)" "$(command -v python3.12 || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] &&
       "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 12))' 2>/dev/null; then
      base=$candidate
      break
    fi
  done
fi
if [ -z "$base" ]; then
  echo "setup_real_agents: no Python >= 3.12 found (set PALISK_AGENT_PYTHON)" >&2
  exit 1
fi

status=0

# make_env NAME REQUIREMENT: a virtual environment NAME with the requirement installed, once.
make_env() {
  local name=$1 requirement=$2
  local env="$dir/$name"
  [ "$(cat "$env/.ready" 2>/dev/null)" = "$requirement" ] && return 0
  echo "setup_real_agents: installing $requirement into $env" >&2
  rm -rf "$env"
  # pip's own chatter goes to a log, shown only when the install fails.
  if "$base" -m venv "$env" &&
     "$env/bin/python" -m pip install -q --disable-pip-version-check "$requirement" >"$dir/$name.log" 2>&1; then
    echo "$requirement" >"$env/.ready"
  else
    tail -n 20 "$dir/$name.log" >&2
    echo "setup_real_agents: could not install $name" >&2
    status=1
  fi
}

make_env fast-agent "${PALISK_FAST_AGENT:-fast-agent-mcp==0.10.48}"
make_env acp "${PALISK_ACP:-agent-client-protocol==0.12.1}"

# The ACP package's example agents come with its source distribution, of the version installed.
examples="$dir/acp/examples"
if [ -f "$dir/acp/.ready" ] && [ ! -f "$examples/.ready" ]; then
  version=$("$dir/acp/bin/python" -c 'import importlib.metadata as m; print(m.version("agent-client-protocol"))')
  tmp=$(mktemp -d)
  if "$dir/acp/bin/python" -m pip download -q --disable-pip-version-check --no-binary :all: --no-deps \
       -d "$tmp" "agent-client-protocol==$version" >"$dir/acp-examples.log" 2>&1 &&
     tar -xzf "$tmp"/agent_client_protocol-*.tar.gz -C "$tmp" &&
     rm -rf "$examples" && cp -r "$tmp"/agent_client_protocol-*/examples "$examples"; then
    touch "$examples/.ready"
  else
    echo "setup_real_agents: could not get the ACP package's examples" >&2
    status=1
  fi
  rm -rf "$tmp"
fi
[ -f "$examples/.ready" ] || status=1

exit $status
