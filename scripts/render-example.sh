#!/usr/bin/env bash
# The main job from a fresh Debian 12 machine: installs what is missing, builds the console tool
# and renders the example piece to a FLAC file at -14 LUFS, printing the render's summary.
#   scripts/render-example.sh [OUTPUT.flac]     (default: first-light.flac here)
# JOBS sets the parallel jobs (default: every core).
set -euo pipefail
out=$(realpath -m "${1:-first-light.flac}")
mkdir -p "$(dirname "$out")"
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

# Only the console tool's packages: the window's and the plug-in's are not configured here.
bash scripts/setup.sh console
# The tests are configured only where their packages are (scripts/setup.sh --test); the main job
# needs none of them.
tests=OFF
pkg-config --exists gtest gmock libebur128 && tests=ON
# A new build folder gets the console tool alone; one made for more (scripts/test.sh) keeps its
# programs.
programs=(-DMELVARK_BUILD_WINDOW=OFF -DMELVARK_BUILD_VST=OFF)
[ -f build/CMakeCache.txt ] && programs=()
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELVARK_BUILD_TESTS=$tests \
  "${programs[@]}" >/dev/null
cmake --build build -j "$jobs" --target corvane-cli
build/apps/corvane-cli/corvane-cli render examples/first-light.mid -o "$out" --loudness -14 \
  --report "${out%.*}.json" -v
echo "wrote $out and ${out%.*}.json" >&2
