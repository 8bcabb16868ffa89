#!/usr/bin/env bash
# Installs what the fuzz targets need on top of scripts/setup.sh: Debian's clang with its
# compiler runtime (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
have_fuzzer() {
  command -v clang++ >/dev/null || return 1
  local lib
  lib=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null) || return 1
  [ -f "$lib" ] || [ -n "$(find /usr/lib/llvm-*/lib/clang -name 'libclang_rt.fuzzer*.a' 2>/dev/null | head -1)" ]
}
if ! have_fuzzer; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
fi
have_fuzzer || { echo "setup_fuzz: clang's libFuzzer runtime is still missing" >&2; exit 1; }
