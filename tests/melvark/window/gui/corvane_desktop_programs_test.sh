#!/usr/bin/env bash
# The window program with the desktop's helper programs missing or failing, on a virtual display:
# PATH holds only a stand-in xdg-open that waits for the test and then fails (exit 3), and no
# zenity. Open MIDI's Browse (O, Enter) must say that zenity is missing and how to get it; the
# Help box's User guide starts xdg-open, and while it runs the window goes on taking keys (V says
# its message); xdg-open's failure then shows on the status line. Status lines are read from
# MELVARK_TEST_STATUS_FILE; the last screen is kept as $TMPDIR/corvane-desktop-failure.png.
# Run under scripts/with-xvfb.sh; skipped (77) without a display or xdotool.
#   corvane_desktop_programs_test.sh PROGRAM
set -uo pipefail
program=$1
. "$(dirname "${BASH_SOURCE[0]}")/corvane_xvfb_common.sh"
xdotool=$(command -v xdotool) || { echo "xdotool is missing (scripts/setup.sh --test)"; exit 77; }

corvane_work desktop
# A stand-in xdg-open still waiting is let go.
on_exit() { touch "$work/gate"; }
fail() { echo "FAIL: $*"; echo "status lines:"; cat "$work/status" 2>/dev/null; cat "$work/err"; exit 1; }

mkdir -p "$work/bin" "$work/home/help"
echo "<html><body>guide</body></html>" >"$work/home/help/index.html"
# The stand-in xdg-open: notes its argument, waits until the test opens the gate, then fails as
# xdg-open does when no program can open the file.
cat >"$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >"$work/xdg-open-called"
while [ ! -e "$work/gate" ]; do /bin/sleep 0.05; done
exit 3
SH
chmod +x "$work/bin/xdg-open"

# Waits up to 30 s for a status line holding TEXT.
said() {
  for _ in $(seq 1 300); do
    grep -qF -- "$1" "$work/status" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended"
    sleep 0.1
  done
  return 1
}

PATH="$work/bin" MELVARK_TEST_STATUS_FILE="$work/status" corvane_start "$work" "$work/frame.png"
corvane_drawn "$work/frame.png" || fail "no frame was drawn"
corvane_window || fail "no window titled Corvane"
"$xdotool" windowfocus "$window"
sleep 0.5

# Open MIDI, Browse for MIDI... (the list's first row).
"$xdotool" type o
sleep 1
"$xdotool" key Return
said "Open MIDI needs the file chooser zenity, which is not installed: install it (sudo apt install zenity), or give the MIDI file on Corvane's command line." ||
  fail "no word of the missing zenity"

# Help, then its User guide button (at a fixed place of the 1600 x 992 canvas, shown here at one
# pixel per point).
"$xdotool" key F1
sleep 1
"$xdotool" mousemove --window "$window" 348 107 click 1
for _ in $(seq 1 300); do [ -s "$work/xdg-open-called" ] && break; sleep 0.1; done
[ -s "$work/xdg-open-called" ] || fail "User guide did not start xdg-open"
grep -qF "$work/home/help/index.html" "$work/xdg-open-called" || fail "xdg-open got $(cat "$work/xdg-open-called")"

# xdg-open is still running: the window takes keys meanwhile.
"$xdotool" type v
said "The sound is varied slightly. Undo takes it back." || fail "the window froze while xdg-open ran"
[ -e "$work/gate" ] && fail "the gate opened early"

# xdg-open fails: its failure comes to the status line.
touch "$work/gate"
said "No program is set up to open HTML files such as $work/home/help/index.html (xdg-open exit code 3)." ||
  fail "xdg-open's failure did not reach the status line"
sleep 0.5
"$py" - "${TMPDIR:-/tmp}/corvane-desktop-failure.png" <<'PY'
import sys
from PIL import ImageGrab
ImageGrab.grab(xdisplay=None).save(sys.argv[1])
PY
grep -q "xdg-open exit code" "$work/err" && fail "the failure went to standard error as well"
echo "PASS: missing zenity said, the window kept working while xdg-open ran, its failure shown"
