#!/usr/bin/env bash
# Opens the plug-in's editor with the Linux plug-in and with the Windows plug-in (under Wine), each
# in our small test host on a virtual display, and compares the two pictures pixel for pixel: the
# Linux one as the X server shows the editor's window, the Windows one as the plug-in read its
# frame back before showing it (Wine shows nothing of OpenGL drawn in a child window). Prints the
# count of differing pixels and the largest difference; fails when the sizes differ or more than
# 0.5% of the pixels differ by more than 8 levels (the two draw with the same fonts and renderer
# under Wine, so they are expected to be the same). Two pictures alike prove nothing of what both
# lack: the Linux test itself fails when the preset's name or a slot's name is not painted.
#   scripts/windows/editor-compare.sh [LINUX_BUILD [WINDOWS_BUILD]]   (default: build, build-windows)
# Both builds must have the plug-in and its tests built (melvark-vst_tests; scripts/windows/build.sh
# builds them).
set -euo pipefail
source "$(dirname "$0")/compare-builds.sh"
compare_builds_need "build the plug-in's tests in both builds" \
  "$linux/tests/melvark-vst_tests" "$linux/Corvane.vst3/Contents/x86_64-linux/Corvane.so" \
  "$windows/tests/melvark-vst_tests.exe" "$windows/Corvane.vst3/Contents/x86_64-win/Corvane.vst3"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

TMPDIR=$out XDG_CACHE_HOME=$out/cache bash scripts/with-xvfb.sh "$linux/tests/melvark-vst_tests" \
  --gtest_filter=EditorWindow.DrawsTheScreenInAChildWindowAndLeavesNothingBehind >"$out/linux.log" 2>&1 ||
  { cat "$out/linux.log" >&2; exit 1; }
# The Windows test writes its picture into Wine's temporary folder, in a prefix of its own.
export WINEPREFIX=$out/wine WINEDEBUG=-all XDG_CACHE_HOME=$out/cache
(cd "$windows" && bash ../scripts/with-xvfb.sh bash ../tests/windows/wine_on_display.sh /usr/lib/wine/wine64 \
  tests/melvark-vst_tests.exe --gtest_filter=EditorWindow.DrawsTheScreen) >"$out/windows.log" 2>&1 ||
  { cat "$out/windows.log" >&2; exit 1; }
shot=$(find "$WINEPREFIX/drive_c/users" -name vst-editor-windows.png | head -n 1)
[ -n "$shot" ] || { echo "editor-compare.sh: the Windows editor wrote no picture" >&2; exit 1; }

/usr/bin/python3 - "$out/vst-editor.png" "$shot" <<'PY'
import sys
from PIL import Image, ImageChops
a, b = (Image.open(p).convert("RGB") for p in sys.argv[1:])
if a.size != b.size:
    sys.exit(f"the pictures differ in size: {a.size} and {b.size}")
r, g, b = ImageChops.difference(a, b).split()
diff = ImageChops.lighter(ImageChops.lighter(r, g), b)  # the largest of the three channels' differences
hist = diff.histogram()
total = a.size[0] * a.size[1]
differing = total - hist[0]
large = sum(hist[9:])
print(f"pixels={total} differing={differing} differing_by_more_than_8={large} "
      f"largest_difference={max(i for i, n in enumerate(hist) if n)}")
sys.exit(0 if large <= total * 0.005 else "the Windows editor's picture differs from the Linux one's")
PY
