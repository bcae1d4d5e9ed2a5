#!/usr/bin/env bash
# `make screenshots`: pictures of the main window idle, during a demo run, of the help window and
# of the settings window (several modes and the QRZ row), taken under a virtual X display (Xvfb),
# saved as build/screenshots/*.png.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVATH_BUILD_DIR:-$top/build}  # another build tree, e.g. for a developer's own folder
demo="$build/corvath-demo"
prog="$build/corvath-lumora"
out="$build/screenshots"
mkdir -p "$out"
[ -x "$demo" ] || { echo "build/corvath-demo is missing: nothing to take pictures of."; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)."; exit 1; }

xrun() { xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; }

# The window just opened, before START.
xrun "$demo" --no-update-check --seconds 4 --after 2 --screenshot "$out/main_idle.png" >/dev/null
# A run under way: the health check passed, contacts logged and uploaded.
xrun "$demo" --start --speed 10 --seconds 45 --after 40 --screenshot "$out/main_running.png" >/dev/null
# The help window over the main window.
xrun "$demo" --no-update-check --seconds 4 --after 1 --help-screenshot "$out/help.png" >/dev/null

# The settings window: "Call anyone in range", a country list narrowed by a search, CQ zones,
# special events, and the QRZ row with the demo's stored key (shown only as the mask).
settings_shot() {
  local file=$1; shift
  xrun "$demo" --no-update-check --seconds 5 --after 1 --settings-screenshot "$out/$file" "$@" >/dev/null
}
settings_shot settings_any.png
settings_shot settings_countries_search.png --settings-mode "Only call specific countries" --settings-search "island"
settings_shot settings_cq_zones.png --settings-mode "Only specific CQ zones"
settings_shot settings_special_events.png --settings-mode "Only special events (custom tags)"
settings_shot settings_qrz_key_stored.png --settings-section "QRZ Logbook"

# The station's web page at a phone's width (390 CSS pixels), in headless chromium against a demo
# run: the browser test takes it on its way.
if [ -x "$build/tests/web_browser_page" ] && [ -x /usr/bin/chromium ]; then
  CORVATH_WEB_SCREENSHOT="$out/web_page_phone.png" QT_QPA_PLATFORM=offscreen \
    CORVATH_SOURCE_DIR="$top" CORVATH_BINARY_DIR="$build" "$build/tests/web_browser_page" >/dev/null 2>&1 ||
    echo "The web page's picture could not be taken (build/tests/web_browser_page failed)."
fi

# The program itself as `make run` starts it, with a throw-away user data folder.
if [ -x "$prog" ] && command -v import >/dev/null; then
  data=$(mktemp -d)
  LOCALAPPDATA="$data" xrun bash -c '
    "$1" & pid=$!
    sleep 4
    wid=$(xdotool search --name "Corvath Lumora" 2>/dev/null | head -n1 || true)
    import -window "${wid:-root}" "$2"
    kill $pid; wait $pid 2>/dev/null || true' _ "$prog" "$out/program_idle.png" >/dev/null 2>&1 || true
  rm -rf "$data"
fi
ls -l "$out"/*.png
