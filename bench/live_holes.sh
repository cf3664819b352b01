#!/usr/bin/env bash
# Holes in what a listener hears from `play` through a sound server: starts the project's
# PulseAudio test server (scripts/pulse-test-server.sh), plays through ALSA's `default` into its
# null sink, records the sink's monitor with `parec` and counts the holes (runs of exact digital
# silence of 1 ms or more with sound on both sides, bench/live_holes.py). Prints per run and as
# min/median/max over the runs: total hole length, number of holes, wall time / music length
# (wall: from start to exit less the engine's build; heard: first sound to the last sample above
# about -30 dBFS in the recording),
# and what the player's counters said; states the machine's load.
#
#   bench/live_holes.sh [file|chords|burst] [-- extra play options]
#     file    (default) a MIDI file: PIECE, else the dense 61 s piece of bench/make_long_midi.py
#     chords  five sustained chords sent over OSC
#     burst   BURST (100000) immediate OSC messages with loud probe notes before, during and after
#             them: how much later than the first (idle) probe each one sounded, timed from that
#             probe as the recording holds it (not from a clock read as the recorder starts, which
#             lags by seconds on a loaded machine). Its holes are the
#             music's own silence, not dropouts: the burst's notes at velocity 1 lie below one
#             16-bit step, so the recording is exactly silent wherever no probe rings (about 0.58 s
#             from the idle probe's end to the first probe in the burst); the counters tell the
#             underruns
#   RUNS=N     runs (default 5)
#   HOGS=N     busy loops, one pinned on each of the player's cores in turn (default 0)
#   CORES=a,b  the cores the player is pinned to (default: those the script runs on, or the last
#              two when it may run anywhere)
#   SERVER_CORES=list  the cores the sound server and the recorder run on (default: every core but
#              the player's, as a user's server runs where the scheduler puts it, not confined to
#              the cores that a busy program holds)
#   COMPARE=paplay  instead of `play`, plays the player's recording of the piece (`--silent`
#              render to a WAV file) with `paplay --latency-msec=50` under the same load
#   DELAY=S    --delay (default: play's own)
#   PROGRAM    corvane-cli (default build/apps/corvane-cli/corvane-cli)
#   KEEP=DIR   keep each run's recording (and the burst's probe times) in DIR
#   SERVER_LOG=DIR  the sound server logs at debug level, with times; its log (each run's part
#              from the recorder's start) goes to DIR, to tell its underruns from ours
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-file}
shift || true
[ "${1:-}" = "--" ] && shift
extra=("$@")
program=${PROGRAM:-$here/build/apps/corvane-cli/corvane-cli}
runs=${RUNS:-5}
hogs=${HOGS:-0}
n=$(nproc --all)
# The cores this script was given (`taskset -c 6,7 bench/live_holes.sh`), else the last two.
own=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
[ "$own" = "$(python3 -c 'import sys; print(",".join(map(str, range(int(sys.argv[1])))))' "$n")" ] &&
  own=$((n - 2)),$((n - 1))
cores=${CORES:-$own}
if [ -z "${SERVER_CORES:-}" ]; then
  SERVER_CORES=$(python3 -c 'import sys; p=set(map(int,sys.argv[1].split(","))); print(",".join(str(c) for c in range(int(sys.argv[2])) if c not in p))' "$cores" "$n")
fi
server_cores=$SERVER_CORES
[ -n "${DELAY:-}" ] && extra+=(--delay "$DELAY")
py="$here/bench/live_holes.py"

dir=$(mktemp -d)
hog_pids=()
rec_pid=
cleanup() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null || true
  bash "$here/scripts/pulse-test-server.sh" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

eval "$(taskset -c "$server_cores" bash "$here/scripts/pulse-test-server.sh" start "$dir")"
export PULSE_COOKIE="$dir/.config/pulse/cookie"
if [ -n "${SERVER_LOG:-}" ]; then
  mkdir -p "$SERVER_LOG"
  pactl load-module module-cli-protocol-unix >/dev/null
  pacmd set-log-level 4 >/dev/null
  pacmd set-log-time 1 >/dev/null
fi

piece=${PIECE:-}
if [ "$mode" = file ] && [ -z "$piece" ]; then
  piece=$dir/dense.mid
  python3 "$here/bench/make_long_midi.py" dense 1 "$piece" >/dev/null
fi
music_s=0
case "$mode" in
  file)
    music_s=$(python3 - "$piece" <<'PY'
import sys
sys.path.insert(0, sys.argv[0])
d = open(sys.argv[1], "rb").read()
# Format 0 written by make_long_midi.py and most tools: sum the delta times of the first track.
i = d.index(b"MTrk") + 8
tpq = int.from_bytes(d[12:14], "big")
tempo = 500000
ticks = 0
secs = 0.0
status = 0
while i < len(d):
    v = 0
    while True:
        b = d[i]; i += 1
        v = (v << 7) | (b & 0x7F)
        if b < 0x80:
            break
    secs += v * tempo / tpq / 1e6
    b = d[i]
    if b == 0xFF:
        kind = d[i + 1]; i += 2
        ln = 0
        while True:
            c = d[i]; i += 1
            ln = (ln << 7) | (c & 0x7F)
            if c < 0x80:
                break
        if kind == 0x51:
            tempo = int.from_bytes(d[i:i + 3], "big")
        if kind == 0x2F:
            break
        i += ln
        continue
    if b & 0x80:
        status = b; i += 1
    i += 1 if (status & 0xF0) in (0xC0, 0xD0) else 2
print(f"{secs:.2f}")
PY
)
    ;;
  chords) music_s=12.3 ;;
  burst) music_s=0 ;;
  *) echo "usage: $0 [file|chords|burst] [-- play options]" >&2; exit 2 ;;
esac

wav=
if [ "${COMPARE:-}" = paplay ]; then
  [ "$mode" = file ] || { echo "COMPARE=paplay plays a file" >&2; exit 2; }
  wav=$dir/piece.wav
  "$program" render "$piece" -o "$wav" --format s16 -q draft >/dev/null 2>&1 ||
    { echo "cannot render $piece for paplay" >&2; exit 1; }
fi

IFS=, read -r -a core_list <<<"$cores"
for k in $(seq "$hogs"); do
  c=${core_list[$(((k - 1) % ${#core_list[@]}))]}
  taskset -c "$c" sh -c 'while :; do :; done' &
  hog_pids+=($!)
done

port=$((20000 + RANDOM % 20000))
load_now() { cut -d' ' -f1-3 /proc/loadavg; }
echo "program: ${COMPARE:+paplay --latency-msec=50 of a render, instead of }$program"
echo "mode: $mode${piece:+ ($piece, ${music_s} s)}; play options: ${extra[*]:-(none)}; runs: $runs"
echo "player pinned to cores $cores; busy loops: $hogs on them; sound server and recorder on cores $server_cores"
echo "machine: $n processors, load $(load_now) at start"
printf '%-4s %8s %6s %8s %8s %10s %11s %s\n' run hole_s holes longest wall_s wall/music heard/music counters
results=()
for run in $(seq "$runs"); do
  rec=$dir/rec.raw
  taskset -c "$server_cores" parec -d melvark_test.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 >"$rec" &
  rec_pid=$!
  log_from=$( [ -n "${SERVER_LOG:-}" ] && wc -l <"$dir/pulse.log" || echo 0)
  sleep 0.3
  start=$(date +%s.%N)
  case "$mode" in
    file)
      if [ "${COMPARE:-}" = paplay ]; then
        taskset -c "$cores" paplay --latency-msec=50 "$wav" 2>"$dir/err" || true
      else
        taskset -c "$cores" "$program" play "$piece" "${extra[@]}" 2>"$dir/err" || true
      fi
      ;;
    chords|burst)
      # Long enough for the sender: the chords take about 13 s, the burst and its probes
      # about 20 s on a loaded machine.
      length=$([ "$mode" = chords ] && echo 17 || echo "${BURST_S:-40}")
      taskset -c "$cores" "$program" play --osc-in "$port" --duration "$length" "${extra[@]}" \
        2>"$dir/err" &
      play_pid=$!
      # Until the link listens (the engine's build takes seconds on a loaded machine).
      for _ in $(seq 300); do
        grep -q 'listening for OSC' "$dir/err" 2>/dev/null && break
        sleep 0.1
      done
      sleep 0.5
      if [ "$mode" = chords ]; then
        python3 "$py" chords "$port"
      else
        python3 "$py" burst "$port" "${BURST:-100000}" "$dir/probes.json"
      fi
      wait "$play_pid" || true
      ;;
  esac
  end=$(date +%s.%N)
  sleep 0.3
  kill "$rec_pid" 2>/dev/null || true
  wait "$rec_pid" 2>/dev/null || true
  rec_pid=
  if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"; cp "$rec" "$KEEP/rec-$run.raw"; cp "$dir/err" "$KEEP/err-$run.txt"
    [ -f "$dir/probes.json" ] && cp "$dir/probes.json" "$KEEP/probes-$run.json"
  fi
  [ -n "${SERVER_LOG:-}" ] && tail -n +"$((log_from + 1))" "$dir/pulse.log" >"$SERVER_LOG/server-$run.log"
  h=$(python3 "$py" holes "$rec")
  ready=$(sed -n 's/^engine ready in \([0-9.]*\)s.*/\1/p' "$dir/err")
  counters=$(tr '\r' '\n' <"$dir/err" | grep -E '^done: ' | tail -1 || true)
  [ -z "$counters" ] && counters=$(tr '\r' '\n' <"$dir/err" | grep -E 's +voices' | tail -1 | sed 's/  */ /g' || true)
  wall=$(awk -v e="$end" -v s="$start" -v r="${ready:-0}" 'BEGIN { printf "%.2f", e - s - r }')
  ratio=$(awk -v w="$wall" -v m="$music_s" 'BEGIN { if (m > 0) printf "%.3f", w / m; else print "-" }')
  hole_s=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["hole_s"])' "$h")
  nh=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["holes"])' "$h")
  longest=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["longest_s"])' "$h")
  heard=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["heard_s"])' "$h")
  hratio=$(awk -v w="$heard" -v m="$music_s" 'BEGIN { if (m > 0 && w != "None") printf "%.3f", w / m; else print "-" }')
  extra_col=
  if [ "$mode" = burst ]; then
    extra_col=$(python3 "$py" probes "$rec" "$dir/probes.json")
  fi
  printf '%-4s %8s %6s %8s %8s %10s %11s %s\n' "$run" "$hole_s" "$nh" "$longest" "$wall" "$ratio" "$hratio" "$counters"
  [ -n "$extra_col" ] && echo "     probes: $extra_col"
  [ "${VERBOSE:-0}" = 1 ] && echo "     $h"
  results+=("$hole_s $nh $ratio $hratio")
done

summary() {  # column index, name
  printf '%s\n' "${results[@]}" | awk -v c="$1" '{ print $c }' | sort -g | awk -v name="$2" '
    { v[NR] = $1 } END { if (v[1] == "-") exit; m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
      printf "%-12s min %s  median %s  max %s\n", name, v[1], m, v[NR] }'
}
echo "over $runs runs (load $(load_now) at the end):"
summary 1 "hole_s"
summary 2 "holes"
summary 3 "wall/music"
summary 4 "heard/music"
