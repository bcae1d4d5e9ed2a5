#!/usr/bin/env bash
# Runs ctest with the given arguments and keeps its exit code. The presets run a failed test once
# more before they count it; a test that needed that second run is named again at the end, so a
# flaky test is seen even when the suite passes.
#   tools/ctest.sh --preset default [more ctest arguments...]
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
# "  12/868 Test #512: Name ...***Failed" for a failed run; "  512 - Name (Failed)" in the closing
# list of tests that failed on every run.
failed_once=$(grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception|Not Run)' "$log" |
              sed -E 's/.*Test +#([0-9]+): ([^ ]+).*/\1 \2/' | sort -u -n)
failed_for_good=$(grep -E '^[[:space:]]+[0-9]+ - .*\([A-Za-z_ ]+\)$' "$log" | grep -v '(Skipped)$' |
                  sed -E 's/^[[:space:]]+([0-9]+) - .*/\1/' | sort -u -n)
retried=
while read -r number name; do
  [ -n "$number" ] || continue
  grep -qx "$number" <<<"$failed_for_good" || retried="$retried  #$number $name"$'\n'
done <<<"$failed_once"
if [ -n "$retried" ]; then
  echo
  echo "Passed only when run a second time (flaky; see its first run above):"
  printf '%s' "$retried"
fi
exit "$rc"
