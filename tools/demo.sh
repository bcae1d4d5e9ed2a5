#!/usr/bin/env bash
# `make demo ARGS='...'`: the simulated station (corvath-demo --help lists the options).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVATH_BUILD_DIR:-$top/build}  # another build tree, e.g. for a developer's own folder
exe="$build/corvath-demo"
if [ ! -x "$exe" ]; then
  echo "The demo is not part of this build (build/corvath-demo is missing)."
  exit 1
fi
headless=no
for a in "$@"; do [ "$a" = "--headless" ] && headless=yes; done
if [ $headless = no ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found (DISPLAY is not set), so the demo window cannot open here."
  echo "Run it without a display:  make demo ARGS='--headless --start --feed --seconds 60'"
  exit 1
fi
# Without options: open the window, press START and let contacts roll in.
[ $# -eq 0 ] && set -- --start
exec "$exe" "$@"
