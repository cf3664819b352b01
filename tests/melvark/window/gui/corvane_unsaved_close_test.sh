#!/usr/bin/env bash
# The close button with unsaved work: `Corvane --silent` on a virtual display, the sound varied (V)
# so that it differs from its preset, then the window asked to close as a window manager's close
# button asks (WM_DELETE_WINDOW). The program must stay and ask "There are unsaved changes. Exit
# without saving?": the screen fades behind the question (kept as $TMPDIR/corvane-unsaved-ask.png),
# Esc keeps the window, a second close request asks again, and Enter ("Discard and exit") ends the
# program with 0. Closing with nothing unsaved, which asks nothing, is corvane_xvfb_test.sh's case.
# Run under scripts/with-xvfb.sh; skipped (77) without a display or without xdotool.
#   corvane_unsaved_close_test.sh PROGRAM CLOSE_WINDOW_SCRIPT
set -uo pipefail
program=$1
close_window=$2
. "$(dirname "${BASH_SOURCE[0]}")/corvane_xvfb_common.sh"
command -v xdotool >/dev/null || { echo "xdotool is missing (scripts/setup.sh --test)"; exit 77; }

corvane_work unsaved
fail() { echo "FAIL: $*"; cat "$work/err"; exit 1; }
alive() { kill -0 "$pid" 2>/dev/null; }

# A picture of the whole display, to tell the faded screen under a question from the plain one.
shot() {
  "$py" - "$1" <<'PY'
import sys
from PIL import ImageGrab
ImageGrab.grab(xdisplay=None).convert("RGB").save(sys.argv[1])
PY
}
# The mean brightness of the main screen's top band, where no box is ever drawn, taken inside the
# window: Wine places it off the display's corner, with the bare display around it.
band() {
  "$py" - "$1" "$left" "$top" "$width" <<'PY'
import sys
from PIL import Image, ImageStat
picture = Image.open(sys.argv[1]).convert("L")
x, y, w = (int(v) for v in sys.argv[2:5])
print(round(ImageStat.Stat(picture.crop((x, y, x + w, y + 120))).mean[0], 1))
PY
}

picture="$work/frame.png"
corvane_start "$work" "$picture"
corvane_drawn "$picture" || fail "no frame was drawn"

corvane_window || fail "no window titled Corvane"
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^X=/left=/p; s/^Y=/top=/p; s/^WIDTH=/width=/p')"
[ -n "${left:-}" ] && [ -n "${top:-}" ] && [ -n "${width:-}" ] || fail "the window's place is unknown"
shot "$work/plain.png"
plain=$(band "$work/plain.png")

# V varies the sound: the preset is no longer what was saved. The close is asked while the varied
# sound may still build (on a first start, with nothing cached, it takes seconds).
xdotool key --clearmodifiers v
sleep 1.5

# A close request with unsaved work: the program stays and asks. The question fades the screen.
asked() {
  "$py" "$close_window" Corvane 10 || fail "the window could not be asked to close"
  for _ in $(seq 1 30); do
    alive || fail "the program ended on a close request with unsaved changes"
    shot "$work/ask.png"
    now=$(band "$work/ask.png")
    alive || fail "the program ended on a close request with unsaved changes"
    # Faded: clearly darker or lighter than the plain screen's band.
    if "$py" -c "import sys; sys.exit(0 if abs($now - $plain) > 4 else 1)"; then return 0; fi
    sleep 0.2
  done
  fail "no question appeared (top band $now, plain $plain)"
}
asked
cp "$work/ask.png" "${TMPDIR:-/tmp}/corvane-unsaved-ask.png"
sleep 1
alive || fail "the program ended while asking"

# Esc answers no: the window stays, the question goes.
xdotool key --clearmodifiers Escape
gone=
for _ in $(seq 1 30); do
  shot "$work/after.png"
  now=$(band "$work/after.png")
  if "$py" -c "import sys; sys.exit(0 if abs($now - $plain) <= 4 else 1)"; then gone=1; break; fi
  sleep 0.2
done
[ -n "$gone" ] || fail "Esc did not close the question"
sleep 1
alive || fail "the program ended after Esc"

# Asked again, Enter discards and exits.
asked
xdotool key --clearmodifiers Return
for _ in $(seq 1 300); do
  alive || break
  sleep 0.1
done
alive && fail "still running 30 s after Discard and exit"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "exit code $status"
echo "PASS: a close with unsaved changes asked (twice), Esc kept the window, Enter closed it with 0"
