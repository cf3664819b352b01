#!/usr/bin/env bash
# The header picture in the window program, on a virtual display: for the Hidden and the Mix &
# touch views (the stored sliders level 1 and 2), with the string section and with the piano, the
# kept frame must show the carried picture over the picture area (x 8 to 1592; y 274 to 850 in
# the Hidden view, 274 to 642 above the mix boxes), scaled to cover it: the frame's pixels there
# match the picture scaled to the area. Each frame is kept as $TMPDIR/corvane-header-<case>.png.
# Run under scripts/with-xvfb.sh; skipped (77) without a display.
#   corvane_header_xvfb_test.sh PROGRAM HIDDEN_PNG MIX_PNG
set -uo pipefail
program=$1
hidden_png=$2
mix_png=$3
. "$(dirname "${BASH_SOURCE[0]}")/corvane_xvfb_common.sh"

corvane_work header

frame() {  # NAME LEVEL [ARGS...]: the eighth frame of a start with that sliders level
  local name=$1 level=$2
  shift 2
  mkdir -p "$work/$name"
  printf '{"sliders": "%s", "version": 1}' "$level" >"$work/$name/settings.json"
  local picture="${TMPDIR:-/tmp}/corvane-header-$name.png"
  rm -f "$picture"
  corvane_start "$work/$name" "$picture" "$@"
  corvane_drawn "$picture"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
  [ -s "$picture" ] || { echo "FAIL: $name: no frame was kept"; cat "$work/$name/out" "$work/$name/err"; exit 1; }
}

status=0
for case in "strings-hidden 1" "strings-mix 2" "piano-hidden 1 --set engine=0" "piano-mix 2 --set engine=0"; do
  set -- $case
  name=$1
  frame "$@"
  [ "$2" = 1 ] && carried=$hidden_png || carried=$mix_png
  "$py" - "${TMPDIR:-/tmp}/corvane-header-$name.png" "$carried" "$2" "$name" <<'PY' || status=1
import sys
from PIL import Image, ImageChops, ImageStat
shot = Image.open(sys.argv[1]).convert("RGB")
carried = Image.open(sys.argv[2]).convert("RGB")
level, name = sys.argv[3], sys.argv[4]
if shot.size != (1600, 992):
    sys.exit(f"FAIL: {name}: the frame is {shot.size}, not 1600 x 992")
bottom = 850 if level == "1" else 642
area = (8, 274, 1592, bottom)
w, h = area[2] - area[0], area[3] - area[1]
# Both pictures have their area's shape, so covering it scales them whole.
expected = carried.resize((w, h), Image.BILINEAR)
shown = shot.crop(area)
# The frame and the rounded corners are left out.
inner = (6, 6, w - 6, h - 6)
diff = ImageStat.Stat(ImageChops.difference(shown.crop(inner), expected.crop(inner))).mean
if max(diff) > 10:
    sys.exit(f"FAIL: {name}: the picture area differs from the carried picture by {diff} on average")
# Just outside the area, the canvas.
if shot.getpixel((3, (area[1] + bottom) // 2)) != (16, 18, 22):
    sys.exit(f"FAIL: {name}: {shot.getpixel((3, (area[1] + bottom) // 2))} left of the picture")
print(f"{name}: the picture covers {area}, mean difference {[round(d, 1) for d in diff]}")
PY
done
[ "$status" -eq 0 ] && echo "PASS: the header picture in both views, with strings and with the piano"
exit "$status"
