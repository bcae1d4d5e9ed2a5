#!/usr/bin/env bash
# The installed station's first run, as an operator meets it: the installer (make windows) run
# silently in a fresh wine prefix, and nothing else put there by hand: no bridge to the host's
# Python, no copied DLL, every font of the host present. Then, on a virtual X display (Xvfb):
#   1. corvath-lumora.exe from C:\Program Files\Corvath Lumora, started as the Start-menu entry
#      starts it: its window opens, stays up, provisions %LOCALAPPDATA%\CorvathLumora with the
#      installed FT8Commander, and closes cleanly on WM_CLOSE;
#   2. START pressed on the same installation by the demo build of this tree (corvath-demo.exe
#      --install <the installed folder>: the same main window and run control, with its feed
#      printed), with FT8 traffic from the stand-in FT8 program (the Linux build's corvath-engine)
#      over loopback and the web log stand-in (corvath-services) on 127.0.0.1. Required: the setup
#      check's ready summary with no "Bundled Python missing", the installed FT8Commander running
#      on the installed python.exe, contacts in %LOCALAPPDATA%\CorvathLumora\ft8ctl.sql and at the
#      web log, and a clean STOP and close.
# Pictures of both go to OUT (default BUILD_DIR/screenshots), firstrun_*.png.
#   tools/windows-firstrun-check.sh [BUILD_DIR [OUT]]
set -euo pipefail
emoji_font=$(fc-match -f '%{file}' 'Noto Color Emoji' 2>/dev/null || true)
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/windows-env.sh"
build=${1:-${CORVATH_WINDOWS_APP_BUILD_DIR:-$top/build-windows-app}}
out=${2:-$build/screenshots}
linux_build=${CORVATH_BUILD_DIR:-$top/build}
seconds=${CORVATH_FIRSTRUN_SECONDS:-75}
mkdir -p "$out"
fail() { echo "FAIL: $*"; exit 1; }
setup=$(ls "$build"/CorvathLumora-*-setup.exe 2>/dev/null | head -1)
[ -n "$setup" ] || fail "no installer in $build (make windows)"
[ -f "$build/corvath-demo.exe" ] || fail "$build/corvath-demo.exe not built (make windows)"
for p in corvath-services corvath-engine; do
  [ -x "$linux_build/$p" ] || fail "$linux_build/$p missing (the Linux build: cmake --build --preset default --target $p)"
done
for t in Xvfb import xdotool python3 sqlite3; do command -v $t >/dev/null || fail "$t missing"; done
if [ -f "$emoji_font" ]; then
  echo "every host font present, the colour emoji font included ($emoji_font)"
fi
source "$top/tools/windows-wine.sh"

# A display of our own.
disp=
for n in $(seq 101 140); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { disp=:$n; break; }; done
[ -n "$disp" ] || fail "no free X display number"
Xvfb "$disp" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
services= engine=
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$engine" ] && kill "$engine" 2>/dev/null
  [ -n "$services" ] && kill "$services" 2>/dev/null
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$disp
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# ------------------------------------------------------------------ the installation
prefix=$build/wine-prefix-firstrun
rm -rf "$prefix"
wine_prefix_ready "$prefix"
# Nothing of the build tree's DLL folders: what runs must come from the installation. (The demo
# program alone, which is not installed, finds its own DLLs through them.)
build_winepath=$WINEPATH
export WINEPATH=
timeout 300 wine "$setup" /S || fail "the installer failed"
wineserver -w
dir="$WINEPREFIX/drive_c/Program Files/Corvath Lumora"
win_dir='C:\Program Files\Corvath Lumora'
[ -f "$dir/corvath-lumora.exe" ] || fail "not installed: corvath-lumora.exe"
[ -f "$dir/bundle/python/python.exe" ] || fail "not installed: bundle\\python\\python.exe"
[ -f "$dir/bundle/FT8Commander/ft8ctrl.py" ] || fail "not installed: bundle\\FT8Commander\\ft8ctrl.py"
echo "installed: $(find "$dir" -type f | wc -l) files, $(du -sh "$dir" | cut -f1); engine: $(head -1 "$dir/bundle/FT8Commander/engine_origin.txt" 2>/dev/null || echo '?')"
users_dir=$WINEPREFIX/drive_c/users/$(id -un)
appdata=$users_dir/AppData/Local/CorvathLumora

# ------------------------------------------------------------------ 1. the installed program
start=$(date +%s)
(cd "$dir" && wine corvath-lumora.exe >"$out/firstrun_program.log" 2>&1) &
prog=$!
wid=
for _ in $(seq 120); do
  wid=$(xdotool search --name "Corvath Lumora" 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  kill -0 $prog 2>/dev/null || break
  sleep 0.5
done
if [ -z "$wid" ]; then
  tail -30 "$out/firstrun_program.log"
  kill -0 $prog 2>/dev/null || fail "corvath-lumora.exe ended $(( $(date +%s) - start )) s after its start, before its window was seen"
  fail "corvath-lumora.exe opened no window within 60 s"
fi
echo "corvath-lumora.exe: main window after $(( $(date +%s) - start )) s"
# The colour-font crash came about 2 s after the window: it must still be there well after.
sleep 10
kill -0 $prog 2>/dev/null || { tail -30 "$out/firstrun_program.log"; fail "corvath-lumora.exe ended by itself after its window opened"; }
import -window root "$out/firstrun_main_window.png"
[ -f "$appdata/FT8Commander/ft8ctrl.py" ] || fail "the installed FT8Commander was not copied to %LOCALAPPDATA%\\CorvathLumora\\FT8Commander"
wine taskkill /im corvath-lumora.exe >/dev/null 2>&1 || true
for _ in $(seq 60); do kill -0 $prog 2>/dev/null || break; sleep 0.5; done
kill -0 $prog 2>/dev/null && fail "corvath-lumora.exe did not stop within 30 s of WM_CLOSE"
rc=0
wait $prog || rc=$?
[ $rc -eq 0 ] || { tail -30 "$out/firstrun_program.log"; fail "corvath-lumora.exe stopped with code $rc"; }
echo "corvath-lumora.exe: window stayed up, FT8Commander provisioned, stopped cleanly"

# ------------------------------------------------------------------ 2. START on the installation
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$linux_build/corvath-services" --port "$port" >"$out/firstrun_services.log" 2>&1 &
services=$!
for _ in $(seq 50); do python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/lumora.json')" 2>/dev/null && break; sleep 0.1; done
# The stand-in FT8 program, as WSJT-X on the station's default port.
"$linux_build/corvath-engine" --server 127.0.0.1:2237 --id WSJT-X --speed 10 --seconds $((seconds + 30)) \
  >"$out/firstrun_engine.log" 2>&1 &
engine=$!
win_appdata="C:\\users\\$(id -un)\\AppData\\Local"
ps_log=$out/firstrun_processes.log
: >"$ps_log"
start=$(date +%s)
(cd "$build" && WINEPATH=$build_winepath timeout --kill-after=10 $((seconds + 90)) wine corvath-demo.exe --install "$win_dir" --engine none \
    --start --feed --services "http://127.0.0.1:$port" --data "$win_appdata" --keep-data --no-qrz --no-update-check \
    --seconds "$seconds" --after $((seconds - 8)) --screenshot "Z:${out//\//\\}\\firstrun_demo_running.png" \
    >"$out/firstrun_demo.log" 2>&1) &
demo=$!
# Who runs FT8Commander while the run is on.
for i in $(seq $((seconds - 5))); do
  kill -0 $demo 2>/dev/null || break
  # This run's processes only (other wine prefixes may run at the same time): those of this
  # prefix, and any host process that reads its working copy.
  for pid in $(pgrep -f 'ft8ctrl\.py' || true); do
    args=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" || true)
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" \
       || [[ $args == *"$appdata"* ]]; then
      echo "$pid $args" >>"$ps_log"
    fi
  done
  [ "$i" = 30 ] && import -window root "$out/firstrun_xvfb_running.png"
  sleep 1
done
rc=0
wait $demo || rc=$?
echo "corvath-demo.exe on the installation: $(( $(date +%s) - start )) s, exit code $rc"
feed=$out/firstrun_demo.log
show() { tail -40 "$feed"; }
[ $rc -eq 0 ] || { show; fail "corvath-demo.exe stopped with code $rc"; }
grep -q 'Bundled Python missing' "$feed" && { show; fail "\"Bundled Python missing\" at start-up"; }
grep -q 'Setup issues' "$feed" && { show; fail "setup issues at start-up"; }
grep -q '✅ Bundled Python: Loaded' "$feed" || { show; fail "no ready summary (\"✅ Bundled Python: Loaded\")"; }
grep -m1 'FT8 engine installed:' "$feed" | sed 's/^/  /' || true
grep -q 'Cannot listen on 127.0.0.1:2238' "$feed" && echo "NOTE: FT8Commander's port was still held at a restart (\"Cannot listen on 127.0.0.1:2238\")"
# The FT8Commander that ran is the installed one on the installed Python, not the host's.
installed_py='C:\\Program Files\\Corvath Lumora\\bundle\\python\\python.exe'
grep -qiF 'Program Files\Corvath Lumora\bundle\python\python.exe' "$ps_log" \
  || { sort -u "$ps_log" | head; fail "no FT8Commander process of $installed_py seen"; }
grep -vi 'python\.exe' "$ps_log" | grep -q 'ft8ctrl\.py' && { sort -u "$ps_log" | head; fail "an FT8Commander ran outside the installed python.exe"; }
echo "FT8Commander ran as: $(grep -i 'python\.exe' "$ps_log" | head -1 | sed 's/^ *[0-9]* //')"
# FT8Commander's "ft8ctl running", as the feed shows it.
grep -q '🚀 Listening for' "$feed" || { show; fail "FT8Commander never said it was running"; }
db=$appdata/ft8ctl.sql
[ -f "$db" ] || { show; fail "no %LOCALAPPDATA%\\CorvathLumora\\ft8ctl.sql"; }
logged=$(sqlite3 "file:$db?mode=ro" 'select count(*) from cqcalls where status = 2')
uploads=$(python3 - "$port" <<'PY'
import json, sys, urllib.request
reqs = json.loads(urllib.request.urlopen("http://127.0.0.1:%s/_control/requests" % sys.argv[1]).read())
items = reqs if isinstance(reqs, list) else reqs.get("requests", [])
print(sum(1 for r in items if "insert_contact" in json.dumps(r)))
PY
)
echo "contacts: $logged logged in ft8ctl.sql, $uploads upload(s) at the web log"
[ "$logged" -gt 0 ] || { show; fail "no contact logged in ft8ctl.sql"; }
[ "$uploads" -gt 0 ] || { show; fail "no contact reached the web log"; }
grep -q '\[status\] Stopped' "$feed" || { show; fail "no clean STOP (\"Stopped\") before the window closed"; }
grep -q 'FT8 engine stopped unexpectedly' "$feed" && { show; fail "FT8Commander stopped unexpectedly during the run"; }
[ -f "$out/firstrun_demo_running.png" ] || fail "no picture of the running station"
echo "first run: ready summary, installed FT8Commander on the installed Python, $logged contacts, clean stop"
ls -l "$out"/firstrun_*.png
