#!/usr/bin/env bash
# The window program's start-up, as a user waits for it: `Corvane --silent` on a virtual display,
# started RUNS times. For each start it prints the seconds from the launch to the first frame
# painted (a blank or black window until then), to the first frame of the main screen (playable:
# keys played from then on sound), and to the start-up sound being in (built behind the main
# screen), read from the moments the program notes in
# MELVARK_TEST_TIMES_FILE; then the median of each. A figure to read, not a test. The idle CPU of
# the process and of each thread is bench/idle_cpu.sh's.
#   bench/window_startup.sh [BUILD_DIR] [RUNS]      (defaults: build, 5)
# Without a DISPLAY it runs itself under scripts/with-xvfb.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
. "$root/bench/window_bench_common.sh"
window_bench_setup window_startup "$build" "$runs"

# The disk caches (rooms' and modal responses) live in the temporary folder: a fresh one, kept
# from run to run, makes the first start the one with an empty cache.
mkdir -p "$work/tmp"
echo "run  first frame  sound ready  main screen   (seconds from launch; CPU seconds of the process by then)"
for run in $(seq 1 "$runs"); do
  rm -rf "$work/run"
  mkdir -p "$work/run"
  times="$work/run/times"
  start=$(date +%s.%N)
  HOME="$work/run" XDG_CONFIG_HOME="$work/run/config" MELVARK_HOME="$work/run/home" \
    XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp" MELVARK_TEST_TIMES_FILE="$times" \
    "$program" --silent --osc-in 0 --settings "$work/run/settings.json" >"$work/run/out" 2>&1 &
  pid=$!
  for _ in $(seq 1 1200); do
    grep -q "^first-screen " "$times" 2>/dev/null && grep -q "^sound-ready " "$times" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  grep -q "^first-screen " "$times" 2>/dev/null || { echo "window_startup: no main screen" >&2; cat "$work/run/out" >&2; exit 1; }
  awk -v start="$start" -v run="$run" '
    { at[$1] = $2 - start; cpu[$1] = $3 }
    END { printf "%3d  %11.2f  %11.2f  %11.2f   cpu %5.2f %5.2f %5.2f\n", run, at["first-frame"],
                 at["sound-ready"], at["first-screen"], cpu["first-frame"], cpu["sound-ready"],
                 cpu["first-screen"] }' "$times"
done | tee "$work/table"
sort -n -k2 "$work/table" | awk '{ a[NR] = $2 } END { printf "median first frame  %.2f s\n", a[int((NR + 1) / 2)] }'
sort -n -k3 "$work/table" | awk '{ a[NR] = $3 } END { printf "median sound ready  %.2f s\n", a[int((NR + 1) / 2)] }'
sort -n -k4 "$work/table" | awk '{ a[NR] = $4 } END { printf "median main screen  %.2f s\n", a[int((NR + 1) / 2)] }'
sort -n -k6 "$work/table" | awk '{ a[NR] = $6 } END { printf "median CPU at the first frame  %.2f s\n", a[int((NR + 1) / 2)] }'
sort -n -k8 "$work/table" | awk '{ a[NR] = $8 } END { printf "median CPU at the main screen  %.2f s\n", a[int((NR + 1) / 2)] }'
