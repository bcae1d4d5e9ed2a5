#!/usr/bin/env bash
# The Windows check CI runs:
#   1. the Qt-free layers cross-built static with mingw-w64 (-Werror) and their Windows test
#      program under wine (preset "windows");
#   2. the whole program (make windows: Qt, the libraries and FT8Commander's Python from the cache,
#      built once), its test suite under wine, the program and its demo run under wine on Xvfb, the
#      installer installed and uninstalled under wine, and the installed station's first run
#      (tools/windows-firstrun-check.sh: installed silently in a fresh prefix, every host font
#      present, START, contacts through the installed FT8Commander on the installed Python).
# Prints the time of each step. UI Automation under a newer wine is a hook of its own:
# CORVATH_WINDOWS_UIA_CHECK names a script to run last, when set.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-4}
timed() { local t; t=$(date +%s); "$@"; echo "[windows-check] $*: $(( $(date +%s) - t )) s"; }
static_build() { cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs"; }
timed static_build
timed tools/windows-test.sh
JOBS=$jobs timed tools/windows-app.sh
timed tools/windows-app-test.sh
# The demo's web log is the Linux build's stand-in server.
services() { cmake --preset default >/dev/null && cmake --build --preset default -j "$jobs" --target corvath-services corvath-engine; }
timed services
timed tools/windows-run.sh
timed tools/windows-installer-check.sh
timed tools/windows-firstrun-check.sh
if [ -n "${CORVATH_WINDOWS_UIA_CHECK:-}" ]; then
  timed "$CORVATH_WINDOWS_UIA_CHECK"
fi
