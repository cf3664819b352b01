#!/usr/bin/env bash
# `play` at its default delay on a busy machine: plays the example piece through a private
# PulseAudio server (scripts/pulse-test-server.sh) while busy loops hold the processors, and
# prints what the run reported (underruns, late events) and how far the player's clock fell
# behind the wall clock over the run (the slip an underrun leaves, if the clock keeps it).
#
#   bench/play_late.sh [PROGRAM] [-- extra play options]
#   HOGS=N    busy loops beside the player (default: the number of processors)
#   RUNS=N    runs (default 3)
#   SILENT=1  the silent output instead of the server
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$here/build/apps/corvane-cli/corvane-cli}
shift || true
[ "${1:-}" = "--" ] && shift
extra=("$@")
hogs=${HOGS:-$(nproc)}
runs=${RUNS:-3}
piece=$here/examples/first-light.mid

dir=$(mktemp -d)
hog_pids=()
cleanup() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ "${SILENT:-0}" = 1 ] || bash "$here/scripts/pulse-test-server.sh" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

output=()
if [ "${SILENT:-0}" = 1 ]; then
  output=(--silent)
else
  eval "$(bash "$here/scripts/pulse-test-server.sh" start "$dir")"
  export PULSE_COOKIE="$dir/.config/pulse/cookie"
fi

for _ in $(seq "$hogs"); do
  sh -c 'while :; do :; done' &
  hog_pids+=($!)
done

echo "program: $program"
echo "busy loops: $hogs on $(nproc) processors; output: ${output[*]:-PulseAudio null sink}; runs: $runs"
printf '%-4s %10s %10s %12s %10s %14s\n' run played_s underruns late_events wall_s clock_behind_s
for run in $(seq "$runs"); do
  start=$(date +%s.%N)
  "$program" play "$piece" "${output[@]}" "${extra[@]}" 2>"$dir/err" || true
  end=$(date +%s.%N)
  ready=$(sed -n 's/^engine ready in \([0-9.]*\)s.*/\1/p' "$dir/err")
  done_line=$(tr '\r' '\n' <"$dir/err" | grep '^done: ' || echo "done: ? played")
  played=$(sed -n 's/^done: \([0-9.]*\)s played.*/\1/p' <<<"$done_line")
  underruns=$(sed -n 's/.*underruns \([0-9]*\).*/\1/p' <<<"$done_line")
  late=$(sed -n 's/.*late events \([0-9]*\).*/\1/p' <<<"$done_line")
  # The run lasts the engine's build, the music as the clock counts it, and at most one status
  # tick (1 s) past the stop rule; what is left is time the clock did not count.
  behind=$(awk -v w="$end" -v s="$start" -v r="${ready:-0}" -v p="${played:-0}" \
    'BEGIN { printf "%.2f", (w - s) - r - p - 0.5 }')
  printf '%-4s %10s %10s %12s %10.1f %14s\n' "$run" "${played:-?}" "${underruns:-?}" "${late:-?}" \
    "$(awk -v w="$end" -v s="$start" 'BEGIN { print w - s }')" "$behind"
done
