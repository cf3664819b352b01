#!/usr/bin/env bash
# The offline render against a sampler a Linux user renders with: fluidsynth with a General MIDI
# sound font, on the same MIDI files, runs interleaved. For each piece it prints wall time, CPU
# time (user + system) and peak resident memory (/usr/bin/time) of `corvane-cli render` at each
# quality and of fluidsynth, and Corvane's CPU-time ratio to fluidsynth's. The pieces are written
# by make_long_midi.py: a dense piano piece (about 14 notes a second) of --dense minutes, and the
# plain pieces of --minutes. Both programs write a 16-bit WAV file at 48 kHz.
#
#   bench/render_vs_sampler.sh [--tool PATH] [--dense MINUTES] [--minutes "1 5 10 30 60"]
#                              [--quality "regular final"] [--runs N] [--cpus LIST] [--args "..."]
#
# --runs takes the best of N interleaved runs of each (wall and CPU; memory is the largest).
# --cpus pins every run to those processors (taskset), "0,1" to compare on two cores.
# --args adds options to Corvane's render (--legacy, say). Needs fluidsynth and
# fluid-soundfont-gm (scripts/setup.sh --test).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../build/apps/corvane-cli/corvane-cli"
dense=10
minutes="1 5 10 30 60"
qualities="regular final"
runs=1
cpus=""
args=""
font=/usr/share/sounds/sf2/FluidR3_GM.sf2
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool=$2; shift 2 ;;
    --dense) dense=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --quality) qualities=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --args) args=$2; shift 2 ;;
    *) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 2 ;;
  esac
done
[ -x "$tool" ] || { echo "no corvane-cli at $tool (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
command -v fluidsynth >/dev/null || { echo "fluidsynth is missing (Debian package fluidsynth)" >&2; exit 1; }
[ -r "$font" ] || { echo "no sound font at $font (Debian package fluid-soundfont-gm)" >&2; exit 1; }
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: prints "wall cpu peak_MB", or "failed".
run() {
  if "${pin[@]}" /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
    awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 * 1024 / 1e6 }' "$work/time"
  else
    echo "failed: $(tail -1 "$work/err")" >&2
    echo "nan nan nan"
  fi
  rm -f "$work/out.wav"
}

# The best wall and CPU time of the runs, and the largest peak.
best() { awk '{ if (NR == 1 || $1 < w) w = $1; if (NR == 1 || $2 < c) c = $2; if ($3 > m) m = $3 }
              END { printf "%s %s %s\n", w, c, m }'; }

printf '%-16s %-18s %9s %9s %9s %11s\n' piece program wall_s cpu_s peak_MB cpu_ratio
measure() {  # name midi
  local name=$1 midi=$2 q
  declare -A results=()
  for ((i = 0; i < runs; i++)); do
    for q in $qualities; do
      # shellcheck disable=SC2086
      results[$q]+="$(run "$tool" render "$midi" -o "$work/out.wav" --format s16 -q "$q" $args)"$'\n'
    done
    results[fluidsynth]+="$(run fluidsynth -ni -q -r 48000 -F "$work/out.wav" "$font" "$midi")"$'\n'
  done
  local ref wall cpu peak
  read -r wall ref peak <<<"$(printf '%s' "${results[fluidsynth]}" | best)"
  for q in $qualities fluidsynth; do
    read -r wall cpu peak <<<"$(printf '%s' "${results[$q]}" | best)"
    local program=$q
    [ "$q" != fluidsynth ] && program="corvane $q"
    awk -v n="$name" -v p="$program" -v w="$wall" -v c="$cpu" -v m="$peak" -v r="$ref" 'BEGIN {
      ratio = (r + 0 > 0) ? sprintf("%.2fx", c / r) : "-";
      printf "%-16s %-18s %9s %9s %9s %11s\n", n, p, w, c, m, ratio }'
  done
}

python3 "$here/make_long_midi.py" dense "$dense" "$work/dense.mid"
measure "dense ${dense} min" "$work/dense.mid"
for m in $minutes; do
  python3 "$here/make_long_midi.py" piece "$m" "$work/piece-$m.mid"
  measure "${m} min" "$work/piece-$m.mid"
done
