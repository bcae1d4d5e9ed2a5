#!/usr/bin/env bash
# The UI Automation check under wine 10: Debian 12's wine 8.0 has no CUIAutomation class, Debian
# 13's wine 10 has one. Builds the Windows programs (cmake preset "windows"), gets the cached
# trixie root with wine 10 and Xvfb (tools/wine10-chroot.sh), and inside it, in namespaces of its
# own (mounts, processes, and a network with loopback only):
#   1. corvath-uia-probe.exe: what wine's client offers, one HRESULT a line;
#   2. corvath-windows-tests.exe, the whole Windows test program, on an Xvfb display (wine's UI
#      Automation reads real windows, so not the null graphics driver): the UiaClient tests call
#      the client one call at a time against wsjtx-win32's windows, skipping what wine leaves
#      unimplemented with the call and its HRESULT; the UiAutomation tests use the program's own
#      backend, which needs the whole client.
#
#   tools/uia-wine10.sh [googletest arguments...]     e.g. --gtest_filter='*UiaClient*'
#
# Fails loudly, with the reason, when the root cannot be built (mirror unreachable), the build
# fails, the probe finds no client, or a test fails; the whole run is bounded by
# CORVATH_UIA_WINE10_TIMEOUT seconds (default 900).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-windows  # the binaryDir of the "windows" preset
limit=${CORVATH_UIA_WINE10_TIMEOUT:-900}
say() { echo "uia-wine10: $*" >&2; }

if [ "${1:-}" = --inside-namespace ]; then
  # Here: new mount, PID and network namespaces (this shell is PID 1, so every process started
  # below ends with it), still seeing the host's files.
  shift
  root=$1
  shift
  ip link set lo up
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mkdir -p "$root$top"
  mount --bind "$top" "$root$top"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    /bin/bash "$top/tools/uia-wine10.sh" --inside-chroot "$@"
fi

if [ "${1:-}" = --inside-chroot ]; then
  shift
  tests=$build/tests
  export WINEPREFIX=$build/wine10-prefix
  export WINEARCH=win64
  export WINEDEBUG=-all
  # No Mono/Gecko installers, no debugger, no menu builder (.desktop and icon files in $HOME).
  export WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe,winemenubuilder.exe=d"
  export DISPLAY=:77
  Xvfb :77 -screen 0 1280x1024x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
  for _ in $(seq 100); do [ -e /tmp/.X11-unix/X77 ] && break; sleep 0.1; done
  [ -e /tmp/.X11-unix/X77 ] || { cat /tmp/xvfb.log; echo "uia-wine10: Xvfb did not start"; exit 1; }
  t0=$(date +%s.%N)
  # The prefix is made again when the root's wine changes.
  wine_version=$(wine --version 2>&1)
  if [ "$(cat "$WINEPREFIX/.corvath-ready" 2>/dev/null)" != "$wine_version" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    timeout 300 wine wineboot --init >"$build/wine10-wineboot.log" 2>&1 ||
      { tail -n 30 "$build/wine10-wineboot.log"; echo "uia-wine10: wineboot failed"; exit 1; }
    wineserver -w
    echo "$wine_version" >"$WINEPREFIX/.corvath-ready"
  fi
  t1=$(date +%s.%N)
  echo "--- corvath-uia-probe.exe ($wine_version)"
  probe_rc=0
  timeout --kill-after=5 60 wine "$tests/corvath-uia-probe.exe" || probe_rc=$?
  t2=$(date +%s.%N)
  if [ $probe_rc -ne 0 ]; then
    echo "uia-wine10: the probe found no UI Automation client in $wine_version (exit $probe_rc)"
    exit 1
  fi
  echo "--- corvath-windows-tests.exe $*"
  rc=0
  timeout --kill-after=10 600 wine "$tests/corvath-windows-tests.exe" --gtest_color=no "$@" || rc=$?
  [ $rc -eq 124 ] && echo "uia-wine10: corvath-windows-tests.exe did not finish within 600 s"
  wineserver -k 2>/dev/null || true
  t3=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" \
    'BEGIN { printf "wine 10 prefix: %.1f s, probe: %.1f s, tests: %.1f s\n", b - a, c - b, d - c }'
  exit $rc
fi

[ "$(id -u)" -eq 0 ] || { say "needs root (chroot and namespaces)"; exit 2; }
for tool in unshare chroot ip mount; do
  command -v $tool >/dev/null || { say "$tool not found"; exit 2; }
done
start=$(date +%s.%N)
root=$("$top/tools/wine10-chroot.sh") || { say "no trixie root with wine 10: see the lines above"; exit 2; }
rooted=$(date +%s.%N)
say "trixie root: $root ($(sed -n 's/^wine64=//p' "$root/.corvath-stamp"))"

cd "$top"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "${JOBS:-4}" --target corvath-windows-tests corvath-uia-probe
built=$(date +%s.%N)

rc=0
# unshare waits out SIGTERM for its child, so the bound is SIGKILL: unshare dies, its child (PID 1
# of the namespace) gets SIGKILL with it, and with that every process inside.
timeout --signal=KILL "$limit" unshare --mount --propagation private --pid --fork --kill-child=SIGKILL --net \
  /bin/bash "$top/tools/uia-wine10.sh" --inside-namespace "$root" "$@" || rc=$?
if [ $rc -eq 137 ] || [ $rc -eq 124 ]; then
  say "the wine 10 run did not finish within $limit s (CORVATH_UIA_WINE10_TIMEOUT): ended"
  rc=124
fi
end=$(date +%s.%N)
awk -v a="$start" -v b="$rooted" -v c="$built" -v d="$end" \
  'BEGIN { printf "trixie root: %.1f s, Windows build: %.1f s, wine 10 run: %.1f s\n", b - a, c - b, d - c }' >&2
exit $rc
