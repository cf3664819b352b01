#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest: its output passed on as it comes, and the run over
# when the program ends. A program that starts its prefix's Wine server (or Wine's desktop) hands
# its output to the processes Wine starts with it (services, the desktop), which hold it open as
# long as they run: CTest, reading the program's output itself, would wait that long for its end
# and time out a test that passed long before.
# A run that failed without printing a line never got to the program (Wine now and then fails
# to start one while the machine is busy; our test programs all print before anything else): it
# is run once more.
#   wine_run.sh WINE PROGRAM [ARGS...]
set -uo pipefail
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 1
for attempt in 1 2; do
  "$wine" "$@" <&0 >"$out" 2>&1 &
  program=$!
  tail -n +1 -s 0.05 -f --pid="$program" "$out"
  wait "$program"
  status=$?
  [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 2 ] || {
    echo "wine_run.sh: $1 ended with status $status before printing anything; once more" >&2
    continue
  }
  break
done
rm -f "$out"
exit "$status"
