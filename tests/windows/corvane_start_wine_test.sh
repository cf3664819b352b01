#!/usr/bin/env bash
# The Windows window program under Wine on a virtual display: `Corvane.exe --silent` starts, draws
# its main screen (its eighth frame kept as $TMPDIR/corvane-wine-frame.png) and ends with 0 when the
# window is asked to close the way a window manager's close button asks. Unlike on Linux's bare
# Xvfb, Wine carries out the first frame's maximising, so the frame is the display less Wine's
# title bar and the 1600 x 992 canvas is scaled to fit it. Skipped (77) without a display.
#   CORVANE_EXE=... CORVANE_WINE=... corvane_start_wine_test.sh CLOSE_WINDOW_SCRIPT
set -uo pipefail
program=$(dirname "${BASH_SOURCE[0]}")/corvane_wine.sh
close_window=$1
. "$(dirname "${BASH_SOURCE[0]}")/../melvark/window/gui/corvane_xvfb_common.sh"

corvane_work wine-start
fail() { echo "FAIL: $*"; cat "$work/err"; exit 1; }

picture="${TMPDIR:-/tmp}/corvane-wine-frame.png"
rm -f "$picture"
# A first start, as on a fresh machine: nothing cached in the prefix's temporary folder, so the
# close request comes while the start-up sound is still built and measured on passing threads.
# (Asked then, the program once never ended: a passing thread's end took the data-parallel pool
# down and waited for a worker that waited for it.)
rm -rf "${WINEPREFIX:?}"/drive_c/users/*/Temp/melvark*
corvane_start "$work" "$picture"
corvane_drawn "$picture" || fail "no frame was kept"
kill -0 "$pid" 2>/dev/null || fail "the program ended by itself"
# The X window holds the frame the program lays out: a window that Wine left for an absent window
# manager to maximise kept its restored 1600 x 992 and cut the frame at the right and bottom.
if command -v xwininfo >/dev/null; then
  read -r x_width x_height < <(xwininfo -name Corvane | awk '/ Width:/ { w = $2 } / Height:/ { h = $2 } END { print w, h }')
  read -r frame_width frame_height < <("$py" -c 'import sys; from PIL import Image; print(*Image.open(sys.argv[1]).size)' "$picture")
  if [ "${x_width:-0}" -lt "$frame_width" ] || [ "${x_height:-0}" -lt "$frame_height" ]; then
    fail "the window is ${x_width:-?} x ${x_height:-?} on the display, smaller than its $frame_width x $frame_height frame"
  fi
fi
"$py" "$close_window" Corvane 30 || fail "the window could not be asked to close"
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 30 s after the close request"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "exit code $status"

# The kept frame: maximised to the display's width; the canvas scaled by the smaller of the two
# quotients and centred across; the header band's colour from its left to its right end, the
# canvas colour at the bottom corners and beyond the header's right end; text drawn in the band.
"$py" - "$picture" <<'PY' || exit 1
import sys
from PIL import Image
picture = Image.open(sys.argv[1]).convert("RGB")
width, height = picture.size
if width != 1920 or not 1100 <= height <= 1200:
    sys.exit(f"FAIL: the frame is {picture.size}, not maximised on the 1920 x 1200 display")
scale = min(width / 1600, height / 992)
right = int(1600 * scale) - 2
header, canvas = (30, 34, 44), (16, 18, 22)
for at, want in [((0, 0), header), ((right, 0), header), ((0, height - 1), canvas),
                 ((width - 1, height - 1), canvas), ((3, height // 2), canvas)]:
    if picture.getpixel(at) != want:
        sys.exit(f"FAIL: {picture.getpixel(at)} at {at}, not {want} (scale {scale:.3f})")
if right + 6 < width and picture.getpixel((width - 1, 0)) != canvas:
    sys.exit(f"FAIL: {picture.getpixel((width - 1, 0))} right of the canvas, not {canvas}")
band = picture.crop((0, 0, width, int(40 * scale)))
if len(band.getcolors(1 << 16) or []) < 50:
    sys.exit("FAIL: the header band holds almost no shades: no text drawn")
print(f"frame {width} x {height}, canvas scale {scale:.3f}")
PY
echo "PASS: the main screen drawn under Wine ($picture), closed on request with 0"
