#!/usr/bin/env bash
# Peak memory of `corvane-cli render` against the length of what it renders, on both render roads:
# a render should hold one 32-bit stereo copy of its sound (about 23 MB a minute at 48 kHz) plus
# an amount that does not grow with the length. Prints one line per render: its length, its peak
# resident memory (/usr/bin/time), that copy, and what is left over. The streaming road writes as
# it goes and holds no copy: its lines show "-" there, its peak being the whole of its memory.
#
#   bench/render_memory.sh [--tool PATH] [--minutes "1 10"] [--dense "2 10"] [--runs N]
#                          [--stray HOURS] [--args "..."]
#
# --dense measures the dense piece (about 14 notes a second, the pedal changed every half bar) of
# those lengths on the streaming road at Final and Regular: the heaviest render, whose peak the
# goal of staying under 50 MB for any length is about. --runs renders each piece that many times
# (1 by default) and prints the peak as min / median / max: it moves by a few MB from run to run
# with how far the look-ahead workers get ahead, so compare medians of several runs, interleaved.
# --stray adds a file whose last note is followed by a lone controller HOURS later, on both roads
# (the render keeps that silence: HOURS x 1.4 GB of memory). The MIDI files are written by
# make_long_midi.py into a temporary folder and removed at the end. --tool measures another build
# of the tool (an older one, say) the same way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../build/apps/corvane-cli/corvane-cli"
minutes="1 10"
dense=""
runs=1
stray=""
args=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --dense) dense=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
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

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %-9s %16s %10s %10s %9s\n' render audio_s "peak_MB min/med/max" copy_MB rest_MB wall_s
measure() {  # name midi extra-args...
  local name=$1 midi=$2
  shift 2
  : >"$work/peaks"
  local kb wall audio="" run
  for run in $(seq "$runs"); do
    # shellcheck disable=SC2086
    /usr/bin/time -f '%M %e' -o "$work/time" "$tool" render "$midi" -o "$work/out.flac" -v $args "$@" \
      2>"$work/err" >/dev/null || { echo "$name: render failed: $(tail -1 "$work/err")"; return; }
    read -r kb wall <"$work/time"
    echo "$kb" >>"$work/peaks"
    audio=$(sed -n 's/.*oscillators, \([0-9.]*\)s audio.*/\1/p' "$work/err")
    rm -f "$work/out.flac"
  done
  local legacy=0
  case " $* " in *" --legacy "*) legacy=1 ;; esac
  sort -n "$work/peaks" | awk -v n="$name" -v a="$audio" -v w="$wall" -v r="$rate" -v legacy=$legacy '
    { kb[NR] = $1 }
    END {
      lo = kb[1] * 1024 / 1e6; mid = kb[int((NR + 1) / 2)] * 1024 / 1e6; hi = kb[NR] * 1024 / 1e6
      copy = a * r * 8 / 1e6
      if (legacy) {
        printf "%-28s %-9.1f %4.0f /%4.0f /%4.0f %10.0f %10.0f %9.1f\n", n, a, lo, mid, hi, copy, mid - copy, w
      } else {
        printf "%-28s %-9.1f %4.0f /%4.0f /%4.0f %10s %10s %9.1f\n", n, a, lo, mid, hi, "-", "-", w
      }
    }'
}

for m in $minutes; do
  python3 "$here/make_long_midi.py" piece "$m" "$work/piece-$m.mid"
  measure "${m} min, streaming" "$work/piece-$m.mid"
  measure "${m} min, --legacy" "$work/piece-$m.mid" --legacy
done
for m in $dense; do
  python3 "$here/make_long_midi.py" dense "$m" "$work/dense-$m.mid"
  measure "dense ${m} min, Final" "$work/dense-$m.mid" -q final
  measure "dense ${m} min, Regular" "$work/dense-$m.mid" -q regular
done
if [ -n "$stray" ]; then
  python3 "$here/make_long_midi.py" stray "$stray" "$work/stray.mid"
  measure "stray ${stray} h, streaming" "$work/stray.mid"
  measure "stray ${stray} h, --legacy" "$work/stray.mid" --legacy
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
