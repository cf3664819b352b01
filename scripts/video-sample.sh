#!/usr/bin/env bash
# Makes a short sample song video of examples/first-light.mid through the whole video maker (the
# instrument's own sound at draft quality) and takes three PNG frames from it, into
# build/test-tmp/video-sample/ for a person to look at and listen to.
#   scripts/video-sample.sh [SECONDS] [BUILD_FOLDER] [maker options, e.g. --landscape]
#   (default 8 s of the song, build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-8}
build=${2:-$root/build}
shift $(( $# > 2 ? 2 : $# ))
out=$build/test-tmp/video-sample
cmake --build "$build" --target video_maker_bench >/dev/null
rm -rf "$out"
mkdir -p "$out"
"$build/bench/video_maker_bench" "$root/examples/first-light.mid" "$out" --seconds "$seconds" "$@" |
  tee "$out/made.txt"
video=$(head -n 1 "$out/made.txt")
# Early (notes falling), the middle of the song, and the end card's last frame.
length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$video")
for at in 0.8 $(awk -v d="$length" 'BEGIN { print d / 2, d - 0.1 }'); do
  name=$(printf 'frame-%05.2f.png' "$at")
  ffmpeg -nostdin -v error -y -ss "$at" -i "$video" -frames:v 1 "$out/$name"
done
ls "$out"
