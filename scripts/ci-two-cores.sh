#!/usr/bin/env bash
# Runs .ci/run as CI would on a small machine: a fresh clone, two cores (taskset -c 0,1, JOBS=2)
# and an empty ccache, then prints each stage's wall time and the machine's load.
#   scripts/ci-two-cores.sh [--keep-going] [--readme] [--ccache DIR] [COMMIT] [WORKDIR]
# COMMIT defaults to HEAD of this checkout; WORKDIR (default: a new folder under /tmp) keeps the
# clone, its build folders, the ccache and the log (run.log); it is left in place for a look.
# CI_CORES picks the two cores (default 0,1), so that two runs can go side by side.
# --keep-going runs every stage even when one fails (for figures; CI itself stops at the first).
# --readme runs the README's test command (bash scripts/test.sh) instead of .ci/run.
# --ccache DIR builds with the compiler cache in DIR, kept as it is and filled further, instead of
#   an empty one in WORKDIR: the figure with a warm cache, e.g. WORKDIR/ccache of an earlier
#   --readme run (which leaves the cache the README's test command makes in a fresh clone).
# Keep WORKDIR's path short: some end-to-end tests show the checkout's path in an 80-column screen.
# Exit status is that of .ci/run. The stages are the top-level commands of .ci/run, so the
# figures follow it as it changes.
set -uo pipefail
keep_going=0
readme=0
ccache_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --keep-going) keep_going=1; shift ;;
    --readme) readme=1; shift ;;
    --ccache)
      [ -d "${2:-}" ] || { echo "ci-two-cores.sh: --ccache needs an existing folder" >&2; exit 2; }
      ccache_dir=$(cd "$2" && pwd); shift 2 ;;
    --*) echo "ci-two-cores.sh: unknown option '$1' (--keep-going, --readme, --ccache DIR)" >&2; exit 2 ;;
    *) break ;;
  esac
done
here=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$here" rev-parse "${1:-HEAD}") || exit 2
work=${2:-$(mktemp -d /tmp/ci-two-cores.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)

rm -rf "$work/clone"
git clone -q --no-hardlinks "$here" "$work/clone"
git -C "$work/clone" checkout -q --detach "$commit"
if [ -z "$ccache_dir" ]; then
  rm -rf "$work/ccache"
  mkdir -p "$work/ccache"
  ccache_dir=$work/ccache
fi
run=.ci/run
if [ "$readme" = 1 ]; then
  printf '%s\n' 'set -euo pipefail' 'bash scripts/test.sh' >"$work/clone/.ci/run-readme"
  run=.ci/run-readme
elif [ "$keep_going" = 1 ]; then
  sed 's/^set -euo pipefail$/set -uo pipefail/' "$work/clone/.ci/run" >"$work/clone/.ci/run-keep-going"
  run=.ci/run-keep-going
fi

log=$work/run.log
echo "commit $commit in $work/clone on cores ${CI_CORES:-0,1} running $run with ccache $ccache_dir" \
  "($(du -sh "$ccache_dir" | cut -f1)); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# Each top-level command of .ci/run is traced with its start time; a stage lasts until the next.
start=$EPOCHREALTIME
# Other work on the machine slows the run: its load is sampled each minute.
(while sleep 60; do cut -d' ' -f1 /proc/loadavg; done) >"$work/load.log" &
sampler=$!
(
  cd "$work/clone"
  export CCACHE_DIR=$ccache_dir JOBS=2
  # bash takes no PS4 from the environment when run as root, so the traced shell sets its own.
  taskset -c "${CI_CORES:-0,1}" bash -c 'PS4="+@\${EPOCHREALTIME}@ "; set -x; source "$0"' "$run"
) >"$log" 2>&1
status=$?
end=$EPOCHREALTIME
kill "$sampler"

# Stages: lines "++@time@ command", the sourced script's own commands (nested $(...) have more "+").
grep -a '^++@[0-9.]*@ ' "$log" | awk -v end="$end" 'BEGIN { n = 0 }
  { split($0, f, "@"); t[n] = f[2]; c[n] = substr($0, length(f[1] f[2]) + 4); n++ }
  END {
    for (i = 0; i < n; i++) {
      stop = (i + 1 < n) ? t[i + 1] : end
      printf "%7.2f min  %s\n", (stop - t[i]) / 60, c[i]
    }
  }'
# ctest's summary lines, one per stage that ran ctest.
grep -a -E 'tests passed, [0-9]+ tests failed out of|^Total Test time' "$log"
awk -v s="$start" -v e="$end" 'BEGIN { printf "%7.2f min  total (.ci/run exit %s)\n", (e - s) / 60, ARGV[1]; exit }' "$status"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); mean 1-minute load during the run:" \
  "$(awk '{ s += $1; n++ } END { printf "%.1f", n ? s / n : 0 }' "$work/load.log"); log: $log"
exit "$status"
