#!/usr/bin/env bash
# Peak memory of `corvane-cli render` against the length of what it renders, on both render roads:
# a render should hold one 32-bit stereo copy of its sound (about 23 MB a minute at 48 kHz) plus
# an amount that does not grow with the length. Prints one line per render: its length, its peak
# resident memory (/usr/bin/time), that copy, and what is left over.
#
#   bench/render_memory.sh [--tool PATH] [--minutes "1 10"] [--stray HOURS] [--args "..."]
#
# --stray adds a file whose last note is followed by a lone controller HOURS later, on both roads
# (the render keeps that silence: HOURS x 1.4 GB of memory). The MIDI files are written by
# make_long_midi.py into a temporary folder and removed at the end. --tool measures another build
# of the tool (an older one, say) the same way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../build/apps/corvane-cli/corvane-cli"
minutes="1 10"
stray=""
args=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --stray) stray=$2; shift 2 ;;
    --args) args=$2; shift 2 ;;
    *) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 2 ;;
  esac
done
[ -x "$tool" ] || { echo "no corvane-cli at $tool (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
rate=$(printf '%s' "$args" | sed -n 's/.*--rate[= ]*\([0-9][0-9]*\).*/\1/p')
rate=${rate:-48000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-28s %-9s %10s %10s %10s %9s\n' render audio_s peak_MB copy_MB rest_MB wall_s
measure() {  # name midi extra-args...
  local name=$1 midi=$2
  shift 2
  # shellcheck disable=SC2086
  /usr/bin/time -f '%M %e' -o "$work/time" "$tool" render "$midi" -o "$work/out.flac" -v $args "$@" \
    2>"$work/err" >/dev/null || { echo "$name: render failed: $(tail -1 "$work/err")"; return; }
  local kb wall audio
  read -r kb wall <"$work/time"
  audio=$(sed -n 's/.*oscillators, \([0-9.]*\)s audio.*/\1/p' "$work/err")
  awk -v n="$name" -v kb="$kb" -v a="$audio" -v w="$wall" -v r="$rate" 'BEGIN {
    peak = kb * 1024 / 1e6; copy = a * r * 8 / 1e6;
    printf "%-28s %-9.1f %10.0f %10.0f %10.0f %9.1f\n", n, a, peak, copy, peak - copy, w }'
  rm -f "$work/out.flac"
}

for m in $minutes; do
  python3 "$here/make_long_midi.py" piece "$m" "$work/piece-$m.mid"
  measure "${m} min, streaming" "$work/piece-$m.mid"
  measure "${m} min, --legacy" "$work/piece-$m.mid" --legacy
done
if [ -n "$stray" ]; then
  python3 "$here/make_long_midi.py" stray "$stray" "$work/stray.mid"
  measure "stray ${stray} h, streaming" "$work/stray.mid"
  measure "stray ${stray} h, --legacy" "$work/stray.mid" --legacy
fi
