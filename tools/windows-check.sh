#!/usr/bin/env bash
# The Windows check CI runs: the mingw-w64 cross-build of the Qt-free layers (compiled and linked
# with -Werror, plus the compile-only objects of the layers whose libraries have no Windows build
# here), then the Windows test program under wine. Fails when a Windows branch stops compiling,
# linking or passing. Prints the time of each step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-4}
t0=$(date +%s.%N)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
t1=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "Windows build (x86_64-w64-mingw32): %.1f s\n", b - a }'
tools/windows-test.sh
