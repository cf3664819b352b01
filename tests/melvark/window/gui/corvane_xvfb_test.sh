#!/usr/bin/env bash
# The window program on a virtual display: `Corvane --silent` starts, draws frames (its eighth is
# kept as $TMPDIR/corvane-frame.png), and ends with 0 when the window is asked to close the way a
# window manager's close button asks. Run under scripts/with-xvfb.sh; skipped (77) without a
# display.
#   corvane_xvfb_test.sh PROGRAM CLOSE_WINDOW_SCRIPT
set -uo pipefail
program=$1
close_window=$2
. "$(dirname "${BASH_SOURCE[0]}")/corvane_xvfb_common.sh"

corvane_work xvfb

picture="${TMPDIR:-/tmp}/corvane-frame.png"
rm -f "$picture"
corvane_start "$work" "$picture"

# Frames are drawn: the kept frame appears.
if ! corvane_drawn "$picture"; then
  echo "FAIL: no frame was kept"; cat "$work/err"; exit 1
fi
kill -0 "$pid" 2>/dev/null || { echo "FAIL: the program ended by itself"; cat "$work/err"; exit 1; }

# The close request.
"$py" "$close_window" Corvane 30 || { echo "FAIL: the window could not be asked to close"; exit 1; }
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: still running 30 s after the close request"; exit 1
fi
wait "$pid"
status=$?
pid=
if [ "$status" -ne 0 ]; then
  echo "FAIL: exit code $status"; cat "$work/err"; exit 1
fi
# The kept frame: the whole 1600 x 992 canvas at one pixel per point on this 1920 x 1200 display:
# the main screen, its header band across the top and the canvas colour to the bottom corners and
# in the margin left of the header picture.
"$py" - "$picture" <<'PY' || exit 1
import sys
from PIL import Image
picture = Image.open(sys.argv[1]).convert("RGB")
if picture.size != (1600, 992):
    sys.exit(f"FAIL: the frame is {picture.size}, not 1600 x 992")
for at, want in [((0, 0), (30, 34, 44)), ((1599, 0), (30, 34, 44)), ((0, 991), (16, 18, 22)),
                 ((1599, 991), (16, 18, 22)), ((3, 500), (16, 18, 22))]:
    if picture.getpixel(at) != want:
        sys.exit(f"FAIL: {picture.getpixel(at)} at {at}, not {want}")
PY
echo "PASS: frames drawn ($picture), closed on request with 0"
