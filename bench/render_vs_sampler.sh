#!/usr/bin/env bash
# The offline render against a sampler a Linux user renders with: fluidsynth with a General MIDI
# sound font, on the same MIDI files, runs interleaved. For each piece it prints wall time and CPU
# time (user + system) as min / median / max over the runs, the peak resident memory
# (/usr/bin/time, the largest of the runs) of `corvane-cli render` at each quality and of
# fluidsynth, and Corvane's median wall and CPU time against fluidsynth's, with the machine's load
# average before and after each piece. The pieces are written by make_long_midi.py: a dense piano
# piece (about 14 notes a second) of --dense minutes, and the plain pieces of --minutes. Both
# programs write a 16-bit WAV file at 48 kHz.
#
#   bench/render_vs_sampler.sh [--tool PATH] [--before PATH] [--dense MINUTES]
#                              [--minutes "1 5 10 30 60"] [--quality "regular final"] [--runs N]
#                              [--cpus LIST] [--args "..."]
#
# --runs: interleaved runs of each program (3 by default). --before adds another corvane-cli (a
# build of the tree before a change, say), run interleaved with --tool at each quality.
# --cpus pins every run to those processors (taskset), "0,1" to compare on two cores.
# --args adds options to Corvane's render (--legacy, say). Needs fluidsynth and
# fluid-soundfont-gm (scripts/setup.sh --test).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../build/apps/corvane-cli/corvane-cli"
before=""
dense=10
minutes="1 5 10 30 60"
qualities="regular final"
runs=3
cpus=""
args=""
font=/usr/share/sounds/sf2/FluidR3_GM.sf2
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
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
[ -z "$before" ] || [ -x "$before" ] || { echo "no corvane-cli at $before (--before)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
command -v fluidsynth >/dev/null || { echo "fluidsynth is missing (Debian package fluidsynth)" >&2; exit 1; }
[ -r "$font" ] || { echo "no sound font at $font (Debian package fluid-soundfont-gm)" >&2; exit 1; }
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: prints "wall cpu peak_MB", or "nan nan nan" when it failed.
run() {
  if "${pin[@]}" /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
    awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 * 1024 / 1e6 }' "$work/time"
  else
    echo "failed: $(tail -1 "$work/err")" >&2
    echo "nan nan nan"
  fi
  rm -f "$work/out.wav"
}

# "wall_min wall_median wall_max cpu_min cpu_median cpu_max peak" of the runs (lines "wall cpu
# peak"); the median of an even count is the mean of its two middle runs.
spread() {
  awk '{ w[NR] = $1; c[NR] = $2; if ($3 > m) m = $3 }
       function sort(a, n,   i, j, t) {
         for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
           t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
       function median(a, n) {
         return n % 2 ? a[(n + 1) / 2] : sprintf("%.2f", (a[n / 2] + a[n / 2 + 1]) / 2) }
       END { sort(w, NR); sort(c, NR)
             printf "%s %s %s %s %s %s %s\n", w[1], median(w, NR), w[NR], c[1], median(c, NR),
                    c[NR], m }'
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

printf '%-14s %-20s %20s %20s %8s %6s %6s\n' piece program "wall_s min/med/max" \
  "cpu_s min/med/max" peak_MB wall_x cpu_x
measure() {  # name midi
  local name=$1 midi=$2 q variant
  local variants=(now)
  [ -n "$before" ] && variants=(before now)
  declare -A results=()
  echo "# $name: load average before $(load)"
  # Every program in one turn per run; the turns alternate their order, so that none always runs
  # first (or last) as the machine's load rises or falls.
  local turn=()
  for q in $qualities; do
    for variant in "${variants[@]}"; do turn+=("$q/$variant"); done
  done
  turn+=(fluidsynth)
  for ((i = 0; i < runs; i++)); do
    local order=("${turn[@]}")
    if ((i % 2 == 1)); then
      order=()
      for ((k = ${#turn[@]} - 1; k >= 0; k--)); do order+=("${turn[k]}"); done
    fi
    for key in "${order[@]}"; do
      if [ "$key" = fluidsynth ]; then
        results[fluidsynth]+="$(run fluidsynth -ni -q -r 48000 -F "$work/out.wav" "$font" "$midi")"$'\n'
        continue
      fi
      local program=$tool
      [ "${key#*/}" = before ] && program=$before
      # shellcheck disable=SC2086
      results[$key]+="$(run "$program" render "$midi" -o "$work/out.wav" --format s16 \
                          -q "${key%/*}" $args)"$'\n'
    done
  done
  local ref_wall ref_cpu
  read -r _ ref_wall _ _ ref_cpu _ _ <<<"$(printf '%s' "${results[fluidsynth]}" | spread)"
  for key in $(for q in $qualities; do for v in "${variants[@]}"; do echo "$q/$v"; done; done) fluidsynth; do
    local label=$key
    case $key in
      */now) label="corvane ${key%/now}" ;;
      */before) label="before ${key%/before}" ;;
    esac
    printf '%s' "${results[$key]}" | spread | awk -v n="$name" -v p="$label" -v rw="$ref_wall" \
      -v rc="$ref_cpu" '{
        wr = (rw + 0 > 0) ? sprintf("%.2fx", $2 / rw) : "-";
        cr = (rc + 0 > 0) ? sprintf("%.2fx", $5 / rc) : "-";
        printf "%-14s %-20s %20s %20s %8s %6s %6s\n", n, p, $1 "/" $2 "/" $3, $4 "/" $5 "/" $6, $7,
               wr, cr }'
  done
  echo "# $name: load average after $(load)"
}

python3 "$here/make_long_midi.py" dense "$dense" "$work/dense.mid"
measure "dense ${dense} min" "$work/dense.mid"
for m in $minutes; do
  python3 "$here/make_long_midi.py" piece "$m" "$work/piece-$m.mid"
  measure "${m} min" "$work/piece-$m.mid"
done
