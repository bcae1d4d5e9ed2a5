#!/usr/bin/env bash
# Runs every benchmark in build/bench/ in turn; each prints its own table.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
found=0
for b in "$top"/build/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
  echo
done
[ $found -eq 1 ] || echo "No benchmarks built."
