#!/usr/bin/env bash
# Runs the Windows test program (build-windows/tests/corvath-windows-tests.exe) under wine, in a
# wine prefix of its own inside the build tree (never ~/.wine), with wine's null graphics driver
# so the windows need no X server. Prints how long the prefix and the run took.
#
#   tools/windows-test.sh [googletest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVATH_WINDOWS_BUILD_DIR:-$top/build-windows}
exe=$build/tests/corvath-windows-tests.exe
[ -f "$exe" ] || { echo "$exe not built (make windows-build)"; exit 1; }
command -v wine >/dev/null || { echo "wine not found (Debian package wine64)"; exit 1; }

export WINEPREFIX=$build/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installers, and no debugger: a crash ends the program instead of waiting. No
# menu builder: it writes .desktop, .menu and icon files into the host user's folders.
export WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe,winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# The tests' temporary folders (%TEMP%) are inside the prefix, so private to this build tree too.
start=$(date +%s.%N)

# The wineserver of this prefix only; it is ended below whatever happens.
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/.corvath-ready" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  timeout 180 wine wineboot --init >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$build/wineboot.log" 2>&1
  wineserver -w
  touch "$WINEPREFIX/.corvath-ready"
fi
prefix_done=$(date +%s.%N)

# A hang must fail the check, not hold CI: the whole run normally takes seconds.
rc=0
timeout --kill-after=10 300 wine "$exe" --gtest_color=no "$@" || rc=$?
[ $rc -eq 124 ] && echo "corvath-windows-tests.exe did not finish within 300 s"
# Wine now and then loses a window handle under load: a failed run (not a hang) is run once more.
if [ $rc -ne 0 ] && [ $rc -ne 124 ]; then
  echo "corvath-windows-tests.exe failed (exit $rc): running it once more"
  wineserver -w 2>/dev/null || true
  rc=0
  timeout --kill-after=10 300 wine "$exe" --gtest_color=no "$@" || rc=$?
  [ $rc -eq 124 ] && echo "corvath-windows-tests.exe did not finish within 300 s"
fi
wineserver -w 2>/dev/null || true
end=$(date +%s.%N)
awk -v a="$start" -v b="$prefix_done" -v c="$end" 'BEGIN { printf "wine prefix: %.1f s, test run: %.1f s\n", b - a, c - b }'
exit $rc
