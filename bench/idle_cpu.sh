#!/usr/bin/env bash
# The window program's CPU use while it sits idle, the pointer away and nothing playing, on a
# virtual display, measured twice: with real sound (the shared output, through a private
# PulseAudio server with a null sink: scripts/pulse-test-server.sh) and with `--silent`. After the
# program has drawn its first frames and settled, the CPU seconds of each thread are read from
# /proc/<pid>/task/<tid>/stat twice, SECONDS apart, and printed as seconds and as a percentage of
# one core: the window thread (the main thread) first, then the whole process, the share of
# software GL (Mesa's llvmpipe threads, which a machine with a GPU does not have) and the rest, and
# every thread by name; with the sound server, its own CPU meanwhile too (the mixer every program's
# sound goes through, not the program's). The machine's load average stands beside each figure: on
# a busy machine every wake-up costs more. A figure to read, not a test.
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS] [OUTPUTS]   (defaults: build, 10, "shared silent")
# Without a DISPLAY it runs itself under scripts/with-xvfb.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
outputs=${3:-shared silent}
. "$root/bench/window_bench_common.sh"
if [ -z "${DISPLAY:-}" ]; then
  program=$build/apps/corvane/Corvane
  [ -x "$program" ] || { echo "idle_cpu: $program is missing: build it first" >&2; exit 2; }
  exec "$root/scripts/with-xvfb.sh" "$0" "$build" "$seconds" "$outputs"
fi
window_bench_setup idle_cpu "$build" "$seconds"
pulse=
stop_pulse() {
  if [ -n "$pulse" ]; then bash "$root/scripts/pulse-test-server.sh" stop "$pulse" || true; fi
  pulse=
}
trap 'stop_pulse; window_bench_cleanup' EXIT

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
  }' /proc/"$1"/task/*/stat 2>/dev/null
}
# The CPU ticks of one process, all its threads.
ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }

# measure LABEL ARGS...: starts the program with ARGS, waits for its first frame and for the
# start-up's work to end, and prints its idle CPU.
measure() {
  local label=$1
  shift
  local run="$work/$label"
  mkdir -p "$run"
  # Its own home, settings and user folders: nothing of the machine's is read or written.
  HOME="$run" XDG_CONFIG_HOME="$run/config" MELVARK_HOME="$run/home" XDG_CACHE_HOME="$work/cache" \
    MELVARK_TEST_FRAME_PNG="$run/frame.png" \
    "$program" "$@" --osc-in 0 --settings "$run/settings.json" >"$run/out" 2>"$run/err" &
  pid=$!
  for _ in $(seq 1 600); do
    [ -s "$run/frame.png" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$run/frame.png" ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_cpu: the program drew no frame ($label)" >&2
    cat "$run/err" >&2
    exit 1
  fi
  sleep 3  # start-up's builds and measurements end

  local server_before=0 server_after=0 server_pid=
  if [ -n "$pulse" ] && [ -f "$pulse/run/pulse/pid" ]; then server_pid=$(cat "$pulse/run/pulse/pid"); fi
  sample "$pid" >"$run/before"
  [ -n "$server_pid" ] && server_before=$(ticks "$server_pid")
  local start end load
  start=$(date +%s.%N)
  sleep "$seconds"
  sample "$pid" >"$run/after"
  [ -n "$server_pid" ] && server_after=$(ticks "$server_pid")
  end=$(date +%s.%N)
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  kill -0 "$pid" 2>/dev/null || { echo "idle_cpu: the program ended while measured ($label)" >&2; exit 1; }
  grep -q "Output: " "$run/err" 2>/dev/null || true

  awk -v tck="$(getconf CLK_TCK)" -v wall="$(echo "$end - $start" | bc -l)" -v main="$pid" \
      -v label="$label" -v load="$load" -v server="$((server_after - server_before))" -v has_server="$server_pid" '
    NR == FNR { before[$1] = $3; next }
    {
      used = ($3 - before[$1]) / tck
      total += used
      if ($1 == main) window = used
      if ($2 ~ /^llvmpipe/) soft_gl += used
      by_name[$2] += used
    }
    END {
      printf "%s: idle over %.1f s (load average %s; %s clock ticks a second)\n", label, wall, load, tck
      printf "  window thread: %.2f CPU s, %.1f%% of one core\n", window, 100 * window / wall
      printf "  whole process: %.2f CPU s, %.1f%% of one core\n", total, 100 * total / wall
      printf "  of which software GL (llvmpipe threads): %.2f CPU s, %.1f%% of one core\n", soft_gl, 100 * soft_gl / wall
      printf "  without software GL: %.2f CPU s, %.1f%% of one core\n", total - soft_gl, 100 * (total - soft_gl) / wall
      if (has_server != "")
        printf "  the sound server meanwhile (not the program): %.2f CPU s, %.1f%% of one core\n", server / tck, 100 * server / tck / wall
      for (n in by_name) printf "    %-16s %.2f CPU s, %.1f%%\n", n, by_name[n], 100 * by_name[n] / wall | "sort"
      close("sort")
    }' "$run/before" "$run/after"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

for output in $outputs; do
  case "$output" in
    silent) measure silent --silent ;;
    shared)
      pulse="$work/pulse"
      mkdir -p "$pulse"
      eval "$(bash "$root/scripts/pulse-test-server.sh" start "$pulse")"
      measure shared
      stop_pulse
      unset ALSA_CONFIG_PATH
      ;;
    *) echo "idle_cpu: unknown output $output (shared or silent)" >&2; exit 2 ;;
  esac
done
