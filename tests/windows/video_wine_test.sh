#!/usr/bin/env bash
# The Windows console tool's `video` command end to end under Wine: a short song (two seconds, the
# lowest and highest keys among its notes) into a tall video, and into a wide one with a picture.
# Each is checked with Linux's ffprobe and ffmpeg: its streams, size, frame rate and length, a
# sound that is not silence, a picture in the song that is not blank, and no part file left
# behind.
# Skipped without ffprobe and ffmpeg.
#   video_wine_test.sh CORVANE_CLI_EXE WINE SOURCE_DIR WORK_FOLDER
set -euo pipefail
exe=$1 wine=$2 src=$3 work=$4
if ! command -v ffprobe >/dev/null || ! command -v ffmpeg >/dev/null; then
  echo "SKIPPED: ffprobe and ffmpeg are needed"
  exit 0
fi
export WINEDEBUG=-all
rm -rf "$work" && mkdir -p "$work" && cd "$work"
# Under Wine a path that starts with / reads as an option: every path given is relative.
cp "$src/tests/data/midi/tempo_format1.mid" song.mid
ffmpeg -nostdin -v error -f lavfi -i color=c=0x3060c0:s=96x64 -frames:v 1 picture.png

failures=0
fail() { echo "FAILED ($case): $*"; failures=$((failures + 1)); }
probe() { # FILE STREAM ENTRY: one field of one stream
  ffprobe -v error -select_streams "$2" -show_entries "stream=$3" -of default=nw=1:nk=1 "$1"
}

# name | options | width x height
cases=(
  "tall, the defaults||1080x1920"
  "wide, with a picture|--landscape --picture picture.png --picture-look Blurred|1920x1080"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r case options size <<<"$entry"
  rm -f song.mp4
  # shellcheck disable=SC2086 # the options are words
  if ! "$wine" "$exe" video song.mid -o song.mp4 -q draft $options >out.txt 2>err.txt; then
    fail "exit status $?: $(cat err.txt)"
    continue
  fi
  # "{output} ({length} s, made in {seconds} s): {level report}"
  line=$(tr -d '\r' <out.txt)
  length=$(sed -n 's/^song\.mp4 (\([0-9.]*\) s, made in [0-9.]* s): .*LUFS.*/\1/p' <<<"$line")
  [ -n "$length" ] || fail "the line on standard output: $line"
  [ -f song.mp4 ] || { fail "no song.mp4"; continue; }
  got="$(probe song.mp4 v:0 codec_name) $(probe song.mp4 v:0 width)x$(probe song.mp4 v:0 height)"
  got+=" $(probe song.mp4 v:0 r_frame_rate) $(probe song.mp4 a:0 codec_name)"
  got+=" $(probe song.mp4 a:0 sample_rate) $(probe song.mp4 a:0 channels)"
  [ "$got" = "h264 $size 30/1 aac 48000 2" ] || fail "streams: $got"
  # The file's length is the song's and its tail as said (to a tenth), and the frame that holds
  # the sound encoder's priming.
  duration=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 song.mp4)
  awk -v d="$duration" -v l="${length:-0}" 'BEGIN {exit !(d - l < 0.1 && l - d < 0.1)}' ||
    fail "lasts $duration s, said ${length:-nothing}"
  mean=$(ffmpeg -nostdin -v info -i song.mp4 -vn -af volumedetect -f null - 2>&1 |
    sed -n 's/.*mean_volume: \(-*[0-9.]*\) dB.*/\1/p')
  awk -v m="${mean:--200}" 'BEGIN {exit !(m > -45)}' || fail "the sound's mean level is ${mean:-unknown} dB"
  # A picture one second in: not one flat colour (the keyboard and the notes are drawn on it).
  ffmpeg -nostdin -v error -ss 1 -i song.mp4 -frames:v 1 -vf signalstats,metadata=print:file=stats.txt -f null -
  spread=$(awk -F= '/YMAX/ {h = $2} /YMIN/ {l = $2} END {print h - l}' stats.txt)
  [ "${spread:-0}" -gt 120 ] || fail "the picture's brightness spans only ${spread:-0} steps"
  leftovers=$(find . -name '*.part*' | tr '\n' ' ')
  [ -z "$leftovers" ] || fail "left behind: $leftovers"
  echo "ok ($case): $got, $duration s, sound at ${mean} dB, picture spread $spread"
done
[ "$failures" = 0 ]
