#!/usr/bin/env bash
# Draws the main screen on a virtual display and copies the frames into docs/screens/, where the
# next reader can look at them without building anything.
#   scripts/screens.sh [BUILD_DIR]      (default: build)
# Needs the build's main-screen program (target melvark_window_gui_main_screen_xvfb), the window
# program (target Corvane, for the header pictures in both views and with both instruments) and
# Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
program=$build/tests/melvark_window_gui_main_screen_xvfb
corvane=$build/apps/corvane/Corvane
for p in "$program" "$corvane"; do
  [ -x "$p" ] || { echo "screens: $p is missing: build it first" >&2; exit 2; }
done

out=$(mktemp -d "${TMPDIR:-/tmp}/screens.XXXXXX")
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/cache"
TMPDIR=$out XDG_CACHE_HOME=$out/cache "$root/scripts/with-xvfb.sh" "$program" \
  --gtest_also_run_disabled_tests

TMPDIR=$out XDG_CACHE_HOME=$out/cache "$root/scripts/with-xvfb.sh" bash \
  "$root/tests/melvark/window/gui/corvane_header_xvfb_test.sh" "$corvane" \
  "$build/melvark/window/gui/header_hidden.png" "$build/melvark/window/gui/header_mix.png"

mkdir -p "$root/docs/screens"
names=(main-screen main-screen-all main-screen-file main-screen-host main-screen-dialog)
for name in "${names[@]}"; do
  [ -f "$out/$name.png" ] || { echo "screens: $name.png was not drawn" >&2; exit 1; }
  cp "$out/$name.png" "$root/docs/screens/$name.png"
done
for case in strings-hidden strings-mix piano-hidden piano-mix; do
  [ -f "$out/corvane-header-$case.png" ] || { echo "screens: the $case frame was not drawn" >&2; exit 1; }
  cp "$out/corvane-header-$case.png" "$root/docs/screens/header-$case.png"
  names+=("header-$case")
done
echo "screens: docs/screens/ holds ${names[*]/%/.png}"
