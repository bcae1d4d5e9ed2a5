#!/usr/bin/env bash
# Starts the program from the build tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exe="$top/build/corvath-lumora"
if [ ! -x "$exe" ]; then
  echo "Built. The main window is not part of this build yet, so there is nothing to start."
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found (DISPLAY is not set), so the window cannot open here."
  echo "Try the simulated station without a display:  make demo ARGS='--headless --start --feed --seconds 60'"
  exit 1
fi
exec "$exe"
