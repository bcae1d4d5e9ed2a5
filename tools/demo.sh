#!/usr/bin/env bash
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exe="$top/build/corvath-demo"
[ -x "$exe" ] || { echo "The demo is not part of this build yet."; exit 0; }
exec "$exe" "$@"
