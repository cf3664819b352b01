#!/usr/bin/env bash
# Keys and clicks reach the Windows window program under Wine: `Corvane.exe --silent` on a virtual
# display, driven with xdotool; its status line, written to MELVARK_TEST_STATUS_FILE as it changes,
# must show what each did: V varies the sound ("The sound is varied slightly."), a click on All
# notes off says "All notes off.", a click on Undo answers. Skipped (77) without a display or xdotool.
#   CORVANE_EXE=... CORVANE_WINE=... corvane_input_wine_test.sh
set -uo pipefail
program=$(dirname "${BASH_SOURCE[0]}")/corvane_wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../melvark/window/gui/corvane_xvfb_common.sh"
command -v xdotool >/dev/null || { echo "xdotool is missing (scripts/setup.sh --test)"; exit 77; }

corvane_work wine-input
fail() { echo "FAIL: $*"; echo "status lines:"; cat "$status_file"; cat "$work/err"; exit 1; }

picture="$work/frame.png"
export MELVARK_TEST_STATUS_FILE="$work/status.txt"
status_file=$MELVARK_TEST_STATUS_FILE
: >"$status_file"
corvane_start "$work" "$picture"
corvane_drawn "$picture" || fail "no frame was drawn"
corvane_window || fail "no window titled Corvane"
xdotool windowfocus "$window" 2>/dev/null
sleep 1

# said TEXT: waits up to 10 s for a status line starting with TEXT.
said() {
  for _ in $(seq 1 100); do
    grep -q "^$1" "$status_file" && return 0
    sleep 0.1
  done
  return 1
}
# A button's middle on the 1600 x 992 canvas, as a point of the screen. Wine has maximised the
# window to the whole screen less its title bar (the frame's size; the window is unmanaged, see
# wine_on_display.sh, so the X window has that size too), and reads the pointer in screen
# coordinates: a point is the frame's scaled canvas point moved down by the title bar.
screen_point() {
  "$py" - "$picture" "$1" "$2" <<'PY'
import sys
from PIL import Image
width, height = Image.open(sys.argv[1]).size
x, y = float(sys.argv[2]), float(sys.argv[3])
scale = min(width / 1600, height / 992)
print(round((width - 1600 * scale) / 2 + x * scale), round((height - 992 * scale) / 2 + y * scale + 1200 - height))
PY
}
click() {
  xdotool mousemove "$1" "$2"
  sleep 0.3
  xdotool click 1
}

xdotool key --clearmodifiers v
said "The sound is varied slightly." || fail "the key V did not vary the sound"
# All notes off, at (746, 154) on the canvas.
read -r x y < <(screen_point 746 154)
click "$x" "$y"
said "All notes off." || fail "a click on All notes off at ($x, $y) did not reach it"
# Undo, at (966, 154): the variation is taken back ("Undone.").
read -r x y < <(screen_point 966 154)
click "$x" "$y"
said "Undone." || fail "a click on Undo at ($x, $y) did not take the variation back"
kill -0 "$pid" 2>/dev/null || fail "the program ended"
echo "PASS: the key V varied the sound; clicks reached All notes off and Undo"
