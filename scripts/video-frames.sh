#!/usr/bin/env bash
# Writes PNG frames of song videos (both shapes, the three themes, a background picture and the
# end cards) into build/test-tmp/video-frames/ for a person to look at.
#   scripts/video-frames.sh [BUILD_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$build/test-tmp/video-frames
cmake --build "$build" --target video_frames >/dev/null
rm -rf "$out"
"$build/tests/video_frames" "$out" >/dev/null
for ppm in "$out"/*.ppm; do
  if command -v ffmpeg >/dev/null 2>&1; then
    ffmpeg -v error -y -i "$ppm" "${ppm%.ppm}.png" && rm "$ppm"
  fi
done
ls "$out"
