#!/usr/bin/env bash
# Runs the Windows build's test suite (build-windows-app, preset "windows-app") under wine: CTest
# starts each test program through wine (the toolchain's emulator), in a wine prefix of its own
# inside the build tree (never ~/.wine), with the DLLs found through WINEPATH. Lists the test
# files the Windows build leaves out, with the reason for each (tests/windows/skipped.txt).
#   tools/windows-app-test.sh [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/windows-env.sh"
build=${CORVATH_WINDOWS_APP_BUILD_DIR:-$top/build-windows-app}
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build not built (make windows)"; exit 1; }
source "$top/tools/windows-wine.sh"
unset DISPLAY WAYLAND_DISPLAY
wine_prefix_ready "$build/wine-prefix" null
# Test folders the programs could not remove under wine (those that hold the Python bridge's drive
# links, which the programs leave alone) are removed here, from the Unix side, where rm removes a
# link and never follows it.
rm -rf "$build/wine-prefix/drive_c/users/$(id -un)/Temp/"corvath-test-*
trap 'wineserver -k 2>/dev/null || true' EXIT
wine_session_up

echo "Left out of the Windows build (tests/windows/skipped.txt):"
grep -E '^[a-z_0-9]+/test_' "$top/tests/windows/skipped.txt" | sed 's/^/  /'
start=$(date +%s)
rc=0
# Wine itself now and then fails to start a process ("wine: failed to start …") or loses a window
# handle under load; a test program that fails is run once more, and both runs' output is kept.
"$top/tools/ctest.sh" --test-dir "$build" --output-on-failure -j "${CTEST_JOBS:-4}" --timeout 600 --repeat until-pass:2 "$@" || rc=$?
echo "tests under wine: $(( $(date +%s) - start )) s"
exit $rc
