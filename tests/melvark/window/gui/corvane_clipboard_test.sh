#!/usr/bin/env bash
# The window program's clipboard, read by another X client: `Corvane --silent` on a virtual
# display, its About box opened (F1, then A) and Copy details pressed with the pointer; then
# `xclip -o -selection clipboard` must get the details (the program's name and version, the
# system's name, the preset) while the window holds the selection. Before the press nothing is on
# the clipboard. Run under scripts/with-xvfb.sh; skipped (77) without a display, xdotool or xclip.
#   corvane_clipboard_test.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "${BASH_SOURCE[0]}")/corvane_xvfb_common.sh"
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh --test)"; exit 77; }
done

corvane_work clipboard
fail() { echo "FAIL: $*"; cat "$work/err"; exit 1; }

picture="$work/frame.png"
corvane_start "$work" "$picture"
corvane_drawn "$picture" || fail "no frame was drawn"
corvane_window || fail "no window titled Corvane"
xdotool windowfocus "$window"
sleep 0.5

before=$(timeout 5 xclip -o -selection clipboard 2>/dev/null)
[ -z "$before" ] || fail "the clipboard held text before any copy: $before"

# The About box: F1 opens the help, A the About box over it.
xdotool key --clearmodifiers F1
sleep 0.5
xdotool type a
sleep 1
# Copy details, in window points: the window is 1600 x 992 pixels at one pixel per point here, and
# the About box is laid out at a fixed place on that canvas.
copied=
for _ in $(seq 1 10); do
  xdotool mousemove --window "$window" 543 552 click 1
  sleep 0.5
  copied=$(timeout 5 xclip -o -selection clipboard 2>/dev/null)
  [ -n "$copied" ] && break
done
[ -n "$copied" ] || fail "nothing came from the clipboard after Copy details"
for want in "Corvane 1.0.0" "Linux" "Output: Silent" "Preset: String Section"; do
  grep -qF "$want" <<<"$copied" || fail "the copied details lack \"$want\": $copied"
done
kill -0 "$pid" 2>/dev/null || fail "the program ended"
echo "PASS: Copy details put $(wc -l <<<"$copied") lines on the clipboard, read by xclip"
