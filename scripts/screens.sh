#!/usr/bin/env bash
# Draws the main screen on a virtual display and copies the frames into docs/screens/, where the
# next reader can look at them without building anything.
#   scripts/screens.sh [BUILD_DIR]      (default: build)
# Needs the build's main-screen program (target melvark_live_gui_main_screen_xvfb) and Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
program=$build/tests/melvark_live_gui_main_screen_xvfb
[ -x "$program" ] || { echo "screens: $program is missing: build it first" >&2; exit 2; }

out=$(mktemp -d "${TMPDIR:-/tmp}/screens.XXXXXX")
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/cache"
TMPDIR=$out XDG_CACHE_HOME=$out/cache "$root/scripts/with-xvfb.sh" "$program" \
  --gtest_also_run_disabled_tests

mkdir -p "$root/docs/screens"
for name in main-screen main-screen-all main-screen-file main-screen-host main-screen-dialog; do
  [ -f "$out/$name.png" ] || { echo "screens: $name.png was not drawn" >&2; exit 1; }
  cp "$out/$name.png" "$root/docs/screens/$name.png"
done
echo "screens: docs/screens/ holds main-screen.png, main-screen-all.png, main-screen-file.png, main-screen-host.png, main-screen-dialog.png"
