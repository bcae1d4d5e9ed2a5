#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) with clang and runs each for FUZZ_SECONDS (default
# 60) on its seed corpus (fuzz/corpus/<target>/, made by tools/make_fuzz_corpus.py). Only the fuzz
# targets and what they link are built. Exits non-zero on the first crash, leak or sanitizer report.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${FUZZ_SECONDS:-60}
cd "$top"
shopt -s nullglob
targets=()
for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
[ ${#targets[@]} -gt 0 ] || { echo "No fuzz targets."; exit 0; }
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for name in "${targets[@]}"; do
  f="build-fuzz/fuzz/$name"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  echo "== $name for ${secs}s"
  set +e
  "$f" -max_total_time="$secs" -max_len=8192 -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" \
    "$corpus" $seeds >"build-fuzz/$name.log" 2>&1
  rc=$?
  set -e
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)|ERROR|SUMMARY|Done [0-9]+ runs' \
    "build-fuzz/$name.log" || true
  [ "$rc" -eq 0 ] || { tail -n 40 "build-fuzz/$name.log"; echo "$name failed ($rc)"; exit "$rc"; }
done
