#!/usr/bin/env bash
# The Windows program run under wine on a virtual X display (Xvfb), as CI checks it:
#   1. corvath-lumora.exe from its deployed folder starts, opens its main window (screenshot of the
#      X display), writes its settings under %LOCALAPPDATA%\CorvathLumora, and stops cleanly when
#      asked to close (taskkill without /f sends its windows WM_CLOSE).
#   2. corvath-demo.exe runs the demo station against the Linux build's stand-in services
#      (corvath-services on 127.0.0.1, the web log) with FT8Commander started through the bundle;
#      the logged contacts must reach the web log over HTTP.
#   3. the settings window, pictured by the demo.
# Pictures go to OUT (default build-windows-app/screenshots).
#   tools/windows-run.sh [OUT]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tools/windows-env.sh"
build=${CORVATH_WINDOWS_APP_BUILD_DIR:-$top/build-windows-app}
out=${1:-$build/screenshots}
deploy=$build/deploy/CorvathLumora
linux_build=${CORVATH_BUILD_DIR:-$top/build}
mkdir -p "$out"
[ -f "$deploy/corvath-lumora.exe" ] || { echo "$deploy is not deployed (make windows)"; exit 1; }
for t in Xvfb import xdotool python3; do command -v $t >/dev/null || { echo "$t missing"; exit 1; }; done
source "$top/tools/windows-wine.sh"
wine_prefix_ready "$build/wine-prefix-run"

# A display of our own.
disp=
for n in $(seq 71 99); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { disp=:$n; break; }; done
Xvfb "$disp" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
services=
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$services" ] && kill "$services" 2>/dev/null
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$disp
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fail() { echo "FAIL: $*"; exit 1; }

# ------------------------------------------------------------------ 1. the program
appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/CorvathLumora
rm -rf "$appdata"
start=$(date +%s)
# The deployed folder alone: no WINEPATH, so a missing DLL shows here.
(cd "$deploy" && WINEPATH= wine corvath-lumora.exe >"$out/program.log" 2>&1) &
prog=$!
wid=
for _ in $(seq 120); do
  wid=$(xdotool search --name "Corvath Lumora" 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  kill -0 $prog 2>/dev/null || break
  sleep 0.5
done
[ -n "$wid" ] || { cat "$out/program.log"; fail "corvath-lumora.exe opened no window"; }
echo "corvath-lumora.exe: main window after $(( $(date +%s) - start )) s"
sleep 5
import -window root "$out/windows_main_window.png"
ls "$appdata" >/dev/null 2>&1 || fail "no %LOCALAPPDATA%\\CorvathLumora"
echo "written under %LOCALAPPDATA%\\CorvathLumora: $(cd "$appdata" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"
wine taskkill /im corvath-lumora.exe >/dev/null 2>&1 || true
rc=0
for _ in $(seq 60); do kill -0 $prog 2>/dev/null || break; sleep 0.5; done
kill -0 $prog 2>/dev/null && fail "corvath-lumora.exe did not stop within 30 s of WM_CLOSE"
wait $prog || rc=$?
[ $rc -eq 0 ] || { cat "$out/program.log"; fail "corvath-lumora.exe stopped with code $rc"; }
echo "corvath-lumora.exe: stopped cleanly (exit code 0)"

# ------------------------------------------------------------------ 2. the demo station
[ -x "$linux_build/corvath-services" ] || fail "$linux_build/corvath-services missing (the Linux build: make build)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$linux_build/corvath-services" --port "$port" >"$out/services.log" 2>&1 &
services=$!
for _ in $(seq 50); do python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/lumora.json')" 2>/dev/null && break; sleep 0.1; done
# The bundle's python.exe: Debian has no Python for Windows, so under wine a small Windows
# program hands FT8Commander to the host's Python (standins/python_bridge).
py=$build/bundle/python
mkdir -p "$py"
cp "$build/tools/python-wine-bridge.exe" "$py/python.exe"
sed -e "s|@WINEPREFIX@|$WINEPREFIX|" -e "s|@PYTHON@|$(command -v python3)|" \
  "$top/standins/python_bridge/python-unix.in" >"$py/python-unix"
chmod +x "$py/python-unix"
data=$build/demo-data
rm -rf "$data"
mkdir -p "$data"
seconds=${CORVATH_WINDOWS_DEMO_SECONDS:-60}
start=$(date +%s)
rc=0
(cd "$build" && timeout --kill-after=10 $((seconds + 90)) wine corvath-demo.exe --start --feed --speed 10 \
    --services "http://127.0.0.1:$port" --data "Z:${data//\//\\}" --no-qrz --no-update-check \
    --seconds "$seconds" --after $((seconds - 5)) --screenshot "Z:${out//\//\\}\\windows_demo_running.png" \
    >"$out/demo.log" 2>&1) || rc=$?
echo "corvath-demo.exe: $(( $(date +%s) - start )) s, exit code $rc"
uploads=$(python3 - "$port" <<'PY'
import json, sys, urllib.request
body = urllib.request.urlopen("http://127.0.0.1:%s/_control/requests" % sys.argv[1]).read()
reqs = json.loads(body)
items = reqs if isinstance(reqs, list) else reqs.get("requests", [])
print(sum(1 for r in items if "insert_contact" in json.dumps(r)))
PY
)
echo "web log: $uploads contact upload(s) received from the demo under wine"
[ -f "$data/CorvathLumora/corvath_settings.json" ] || ls -R "$data" | head -20
[ $rc -eq 0 ] || { tail -30 "$out/demo.log"; fail "corvath-demo.exe stopped with code $rc"; }
[ "$uploads" -gt 0 ] || { tail -30 "$out/demo.log"; fail "no contact reached the web log"; }

# ------------------------------------------------------------------ 3. the settings window
(cd "$build" && timeout 120 wine corvath-demo.exe --no-update-check --services "http://127.0.0.1:$port" \
    --seconds 6 --after 3 --settings-screenshot "Z:${out//\//\\}\\windows_settings_window.png" \
    >"$out/settings.log" 2>&1) || { tail -20 "$out/settings.log"; fail "settings window"; }
(cd "$build" && timeout 120 wine corvath-demo.exe --no-update-check --services "http://127.0.0.1:$port" \
    --seconds 10 --after 4 --settings-screenshot "Z:${out//\//\\}\\windows_settings_root.png" \
    >/dev/null 2>&1) &
last=$!
sleep 7
import -window root "$out/windows_settings_xvfb.png"
wait "$last" || true  # that demo only (a bare wait would wait for Xvfb too)
ls -l "$out"/*.png
