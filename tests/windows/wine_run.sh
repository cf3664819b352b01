#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest: its output passed on as it comes, and the run over
# when the program ends. A program that starts its prefix's Wine server (or Wine's desktop) hands
# its output to the processes Wine starts with it (services, the desktop), which hold it open as
# long as they run: CTest, reading the program's output itself, would wait that long for its end
# and time out a test that passed long before.
#   wine_run.sh WINE PROGRAM [ARGS...]
set -uo pipefail
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 1
"$wine" "$@" <&0 >"$out" 2>&1 &
program=$!
tail -n +1 -s 0.05 -f --pid="$program" "$out"
wait "$program"
status=$?
rm -f "$out"
exit "$status"
