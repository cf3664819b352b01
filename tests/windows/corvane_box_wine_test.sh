#!/usr/bin/env bash
# A start-up failure of the Windows window program is shown in a message box, as a program without
# a console must: `Corvane.exe --no-such-option` under Wine on a virtual display opens a box titled
# "Corvane" (kept as $TMPDIR/corvane-wine-box.png), waits while it is open, and ends with 2 once
# Enter presses its OK button; nothing goes to standard error instead. Skipped (77) without a
# display or xdotool.
#   CORVANE_EXE=... CORVANE_WINE=... corvane_box_wine_test.sh
set -uo pipefail
program=$(dirname "${BASH_SOURCE[0]}")/corvane_wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../melvark/window/gui/corvane_xvfb_common.sh"
command -v xdotool >/dev/null || { echo "xdotool is missing (scripts/setup.sh --test)"; exit 77; }

corvane_work wine-box
fail() { echo "FAIL: $*"; cat "$work/err"; exit 1; }

"$program" --no-such-option >"$work/out" 2>"$work/err" &
pid=$!
window=
for _ in $(seq 1 300); do
  window=$(xdotool search --name '^Corvane$' 2>/dev/null | head -n1)
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended without a box"
  sleep 0.1
done
[ -n "$window" ] || fail "no box titled Corvane within 30 s"
sleep 2
kill -0 "$pid" 2>/dev/null || fail "the program ended while its box was open"
"$py" - "${TMPDIR:-/tmp}/corvane-wine-box.png" <<'PY'
import sys
from PIL import ImageGrab
ImageGrab.grab(xdisplay=None).convert("RGB").save(sys.argv[1])
PY
xdotool windowfocus "$window" 2>/dev/null
xdotool key --clearmodifiers Return
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 10 s after OK"
wait "$pid"
status=$?
pid=
[ "$status" -eq 2 ] || fail "exit code $status, not 2"
grep -q 'argument' "$work/err" && fail "the message went to standard error: $(cat "$work/err")"
echo "PASS: the usage error was shown in a box titled Corvane; OK ended the program with 2"
