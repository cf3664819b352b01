#!/usr/bin/env bash
# A whole song video against the encoder alone on the same frames and sound: runs
# video_maker_bench and video_maker_bench --alone in turn (so that both meet the same load), then
# prints each pair's figures and the ratios of wall and CPU time, whole video / encoder alone.
#   bench/video_vs_encoder.sh MIDI [RUNS] [BUILD_FOLDER] [maker options, e.g. --landscape]
#   (default 3 runs, build/; the instrument's draft sound, encoder threads chosen as the console's
#   video command chooses them; pin it with taskset to compare machines)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
midi=$1
runs=${2:-3}
build=${3:-$root/build}
shift $(( $# > 3 ? 3 : $# ))
bench=$build/bench/video_maker_bench
out=$(mktemp -d "${TMPDIR:-/tmp}/video_vs_encoder.XXXXXX")
trap 'rm -rf "$out"' EXIT

figures() {  # "wall cpu" from a bench's output
  sed -n 's/.*: wall \([0-9.]*\) s, cpu \([0-9.]*\) s$/\1 \2/p'
}

printf '%-4s %22s %22s %14s\n' run 'whole: wall / cpu s' 'alone: wall / cpu s' 'ratio wall/cpu'
for run in $(seq "$runs"); do
  whole=$("$bench" "$midi" "$out/whole$run" --threads 0 "$@" | figures)
  alone=$("$bench" "$midi" "$out/alone$run" --threads 0 --alone "$@" | figures)
  rm -rf "$out/whole$run" "$out/alone$run"
  echo "$run $whole $alone"
done | awk '
  { printf "%-4s %10.2f / %8.2f %10.2f / %8.2f %6.2f / %5.2f\n", $1, $2, $3, $4, $5, $2 / $4, $3 / $5
    w += $2; c += $3; aw += $4; ac += $5 }
  END { printf "all  %10.2f / %8.2f %10.2f / %8.2f %6.2f / %5.2f\n", w, c, aw, ac, w / aw, c / ac }'
