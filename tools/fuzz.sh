#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60) on its seed
# corpus. Exits non-zero on the first crash, leak or sanitizer report.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${FUZZ_SECONDS:-60}
cd "$top"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
shopt -s nullglob
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  echo "== $name for ${secs}s"
  "$f" -max_total_time="$secs" -max_len=8192 -print_final_stats=1 "$corpus" $seeds 2>&1 | tail -n 25
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || { echo "$name failed ($rc)"; exit "$rc"; }
done
