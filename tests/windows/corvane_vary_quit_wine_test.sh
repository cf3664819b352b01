#!/usr/bin/env bash
# Quitting the Windows window program while it measures a new sound never faults: under Wine on a
# virtual display, `Corvane.exe --silent` draws its main screen, V varies the sound (its notes are
# built and measured on worker threads that end afterwards), and Ctrl+Q at once asks to close the
# window, Enter answering its question about the unsaved change; it must end with 0 and show no
# "Corvane stopped" box, round after round (ROUNDS, 50 by default). Skipped (77) without a
# display or xdotool.
#   CORVANE_EXE=... CORVANE_WINE=... corvane_vary_quit_wine_test.sh [ROUNDS]
set -uo pipefail
program=$(dirname "${BASH_SOURCE[0]}")/corvane_wine.sh
rounds=${1:-50}
. "$(dirname "${BASH_SOURCE[0]}")/../melvark/window/gui/corvane_xvfb_common.sh"
command -v xdotool >/dev/null || { echo "xdotool is missing (scripts/setup.sh --test)"; exit 77; }

corvane_work wine-vary-quit
fail() { echo "FAIL: round $round: $*"; cat "$work/err"; exit 1; }

start=$(date +%s)
for round in $(seq 1 "$rounds"); do
  dir="$work/$round"
  mkdir -p "$dir"
  corvane_start "$dir" "$dir/frame.png"
  corvane_drawn "$dir/frame.png" || fail "no frame was kept"
  corvane_window || fail "no window titled Corvane"
  xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
  xdotool key --clearmodifiers --window "$window" v
  xdotool key --clearmodifiers --window "$window" ctrl+q
  for tick in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    xdotool search --name '^Corvane stopped$' >/dev/null 2>&1 && fail "a fault box: Corvane stopped"
    # Enter closes once the question about the unsaved change is up (before, it only plays).
    [ $((tick % 5)) = 2 ] && xdotool key --clearmodifiers --window "$window" Return 2>/dev/null
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running 60 s after Ctrl+Q"
  wait "$pid"
  status=$?
  pid=
  [ "$status" -eq 0 ] || fail "exit code $status"
  /usr/lib/wine/wineserver -w 2>/dev/null || true
  rm -rf "$dir"
done
echo "PASS: $rounds rounds of V then Ctrl+Q ended with 0 and no fault ($(($(date +%s) - start)) s)"
