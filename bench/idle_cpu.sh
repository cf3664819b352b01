#!/usr/bin/env bash
# The window program's CPU use while it sits idle: `Corvane --silent` on a virtual display, the
# pointer away and nothing playing. After it has drawn its first frames and settled, the CPU
# seconds of each thread are read from /proc/<pid>/task/<tid>/stat twice, SECONDS apart, and
# printed as seconds and as a percentage of one core: the window thread (the main thread) first,
# then the whole process, the share of software GL (Mesa's llvmpipe threads, which a machine with
# a GPU does not have) and the rest, and every thread by name. A figure to read, not a test.
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS]      (defaults: build, 10)
# Without a DISPLAY it runs itself under scripts/with-xvfb.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
. "$root/bench/window_bench_common.sh"
window_bench_setup idle_cpu "$build" "$seconds"

# Its own home, settings and user folders: nothing of the machine's is read or written.
HOME="$work" XDG_CONFIG_HOME="$work/config" MELVARK_HOME="$work/home" XDG_CACHE_HOME="$work/cache" \
  MELVARK_TEST_FRAME_PNG="$work/frame.png" \
  "$program" --silent --osc-in 0 --settings "$work/settings.json" >"$work/out" 2>"$work/err" &
pid=$!

for _ in $(seq 1 600); do
  [ -s "$work/frame.png" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/frame.png" ] || ! kill -0 "$pid" 2>/dev/null; then
  echo "idle_cpu: the program drew no frame" >&2
  cat "$work/err" >&2
  exit 1
fi
sleep 3  # start-up's builds and measurements end

# One line per thread: tid, name, utime + stime in clock ticks, read in one go. The name sits in
# parentheses and may hold spaces, so the fields are counted after its closing parenthesis.
sample() {
  awk '{
    line = $0
    first = index(line, "("); last = 0
    for (i = length(line); i > 0; --i) if (substr(line, i, 1) == ")") { last = i; break }
    name = substr(line, first + 1, last - first - 1); gsub(/ /, "_", name)
    split(substr(line, last + 2), f, " ")
    print $1, name, f[12] + f[13]
  }' /proc/"$pid"/task/*/stat 2>/dev/null
}

sample >"$work/before"
start=$(date +%s.%N)
sleep "$seconds"
sample >"$work/after"
end=$(date +%s.%N)
kill -0 "$pid" 2>/dev/null || { echo "idle_cpu: the program ended while measured" >&2; exit 1; }

awk -v tck="$(getconf CLK_TCK)" -v wall="$(echo "$end - $start" | bc -l)" -v main="$pid" '
  NR == FNR { before[$1] = $3; next }
  {
    used = ($3 - before[$1]) / tck
    total += used
    if ($1 == main) window = used
    if ($2 ~ /^llvmpipe/) soft_gl += used
    by_name[$2] += used
  }
  END {
    printf "idle over %.1f s (%s clock ticks a second)\n", wall, tck
    printf "  window thread: %.2f CPU s, %.1f%% of one core\n", window, 100 * window / wall
    printf "  whole process: %.2f CPU s, %.1f%% of one core\n", total, 100 * total / wall
    printf "  of which software GL (llvmpipe threads): %.2f CPU s, %.1f%% of one core\n", soft_gl, 100 * soft_gl / wall
    printf "  without software GL: %.2f CPU s, %.1f%% of one core\n", total - soft_gl, 100 * (total - soft_gl) / wall
    for (n in by_name) printf "    %-16s %.2f CPU s, %.1f%%\n", n, by_name[n], 100 * by_name[n] / wall | "sort"
  }' "$work/before" "$work/after"
