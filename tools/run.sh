#!/usr/bin/env bash
# `make run`: starts the program from the build tree (build/corvath-lumora finds build/bundle/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${CORVATH_BUILD_DIR:-$top/build}  # another build tree, e.g. for a developer's own folder
exe="$build/corvath-lumora"
if [ ! -x "$exe" ]; then
  echo "build/corvath-lumora is missing: the build did not produce the program."
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found (DISPLAY is not set), so the window cannot open here."
  echo "Try the simulated station without a display:  make demo ARGS='--headless --start --feed --seconds 60'"
  exit 1
fi
echo "Starting Corvath Lumora. In your FT8 program set the UDP Server to 127.0.0.1, port 2237, then press START."
exec "$exe"
