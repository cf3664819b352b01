#!/usr/bin/env bash
# The window program's clipboard, read by another X client: `Corvane --silent` on a virtual
# display, its About box opened (F1, then A) and Copy details pressed with the pointer; then
# `xclip -o -selection clipboard` must get the details (the program's name and version, the
# system's name, the preset) while the window holds the selection. Before the press nothing is on
# the clipboard. Run under scripts/with-xvfb.sh; skipped (77) without a display, xdotool or xclip.
#   corvane_clipboard_test.sh PROGRAM
set -uo pipefail
program=$1
py=/usr/bin/python3
[ -x "$py" ] || py=python3
[ -n "${DISPLAY:-}" ] || { echo "no display (run under scripts/with-xvfb.sh)"; exit 77; }
for tool in xdotool xclip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh --test)"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-clipboard.XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/err"; exit 1; }

picture="$work/frame.png"
HOME="$work" XDG_CONFIG_HOME="$work/config" MELVARK_HOME="$work/home" \
  MELVARK_TEST_FRAME_PNG="$picture" \
  "$program" --silent --osc-in 0 --settings "$work/settings.json" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 600); do
  [ -s "$picture" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$picture" ] || fail "no frame was drawn"
window=$(xdotool search --name '^Corvane$' | head -n1)
[ -n "$window" ] || fail "no window titled Corvane"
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
