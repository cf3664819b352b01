#!/usr/bin/env bash
# The Windows console tool's live sound under Wine, through the project's test sound server
# (scripts/pulse-test-server.sh): Wine's audio driver plays into the server's null sink, whose
# monitor is recorded with `parec`.
#   bench/windows_live_wine.sh holes     MINUTES (default 5) of a piece (bench/make_long_midi.py
#                                        piece) played from its file: the holes heard in the
#                                        recording (bench/live_holes.py: runs of exact silence of
#                                        1 ms or more) against the counters `play` printed
#   bench/windows_live_wine.sh latency   PROBES (default 20) loud notes over OSC at play's default
#                                        delay, one a second; each is heard against a 1 kHz burst
#                                        started at the same instant by a Linux client of the same
#                                        server (`pacat` at real-time priority, whose own buffer the
#                                        server reports): the time from a message's arrival to its
#                                        sound
# EXE        corvane-cli.exe (default build-windows/apps/corvane-cli/corvane-cli.exe)
# CORES      the cores Wine runs on (default 0-5)
# KEEP=DIR   keep the recording and play's output in DIR
# Prints the machine's load at the start and at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-holes}
exe=${EXE:-$here/build-windows/apps/corvane-cli/corvane-cli.exe}
cores=${CORES:-0-5}
wine=${WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=${WINEPREFIX:-$here/build-windows/wine} WINEDEBUG=-all
[ -f "$exe" ] || { echo "no $exe (scripts/windows/build.sh)" >&2; exit 2; }

dir=$(mktemp -d)
rec_pid=
ref_pid=
cleanup() {
  [ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null || true
  [ -n "$ref_pid" ] && kill "$ref_pid" 2>/dev/null || true
  bash "$here/scripts/pulse-test-server.sh" stop "$dir" >/dev/null 2>&1 || true
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP"; cp "$dir"/*.raw "$dir"/*.txt "$dir"/*.json "$KEEP/" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
eval "$(bash "$here/scripts/pulse-test-server.sh" start "$dir")"
load_now() { cut -d' ' -f1-3 /proc/loadavg; }
echo "exe: $exe; Wine on cores $cores; machine: $(nproc) processors, load $(load_now) at start"

record() {
  parec -d melvark_test.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 \
    >"$dir/rec.raw" &
  rec_pid=$!
  sleep 0.3
}
stop_recording() {
  sleep 0.5
  kill "$rec_pid" 2>/dev/null || true
  wait "$rec_pid" 2>/dev/null || true
  rec_pid=
}
# What the server says of each stream playing into the sink (application, buffer, sink latency).
latencies() {
  pactl list sink-inputs | awk '
    function show() { if (seen) printf "%s buffer %.1f ms, sink %.1f ms\n", app, buf / 1000, sink / 1000 }
    /^Sink Input #/ { show(); seen = 1; app = "?" }
    /Buffer Latency:/ { buf = $3 }
    /Sink Latency:/ { sink = $3 }
    /application.name = / { sub(/.*application.name = /, ""); gsub(/"/, ""); app = $0 }
    END { show() }'
}

case "$mode" in
  holes)
    minutes=${MINUTES:-5}
    python3 "$here/bench/make_long_midi.py" piece "$minutes" "$dir/piece.mid" >/dev/null
    record
    start=$(date +%s.%N)
    (cd "$dir" && taskset -c "$cores" "$wine" "$exe" play piece.mid) 2>"$dir/play.txt" &
    play_pid=$!
    sleep 20
    echo "the server, 20 s in: $(latencies | tr '\n' ';')"
    wait "$play_pid" || true
    end=$(date +%s.%N)
    stop_recording
    tr '\r' '\n' <"$dir/play.txt" | grep -E '^(engine ready|done:|audio|error)' || true
    h=$(python3 "$here/bench/live_holes.py" holes "$dir/rec.raw")
    echo "$h" >"$dir/holes.json"
    python3 - "$h" "$start" "$end" "$minutes" <<'PY'
import json, sys
h = json.loads(sys.argv[1])
wall = float(sys.argv[3]) - float(sys.argv[2])
print(f"heard: {h['heard_s']} s of a {float(sys.argv[4]) * 60:.0f} s piece (wall {wall:.1f} s); "
      f"holes {h['holes']}, {h['hole_s']} s in all, longest {h['longest_s']} s")
print(f"first holes (start s, length s): {h['where'][:10]}")
PY
    ;;
  latency)
    probes=${PROBES:-20}
    port=$((20000 + RANDOM % 20000))
    record
    (cd "$dir" && taskset -c "$cores" "$wine" "$exe" play --osc-in "$port" \
      --duration $((probes + 12))) 2>"$dir/play.txt" &
    play_pid=$!
    for _ in $(seq 300); do
      grep -q 'listening for OSC' "$dir/play.txt" 2>/dev/null && break
      sleep 0.1
    done
    sleep 1
    # The reference is raised to real-time priority, so that a loaded machine does not run it
    # dry: each time it ran dry, its sound would come later by the wait.
    chrt -f 10 python3 "$here/bench/windows_live_wine.py" probes "$port" "$probes" "$dir/times.json" |
      chrt -f 10 pacat --playback -d melvark_test --raw --format=s16le --rate=48000 --channels=2 \
        --latency-msec=20 --client-name=melvark-reference &
    ref_pid=$!
    sleep 5
    latencies | tee "$dir/server.txt"
    wait "$ref_pid" || true
    ref_pid=
    wait "$play_pid" || true
    stop_recording
    tr '\r' '\n' <"$dir/play.txt" | grep -E '^(engine ready|listening|done:|audio|error)' || true
    ref_ms=$(awk '$1 == "melvark-reference" { print $3 }' "$dir/server.txt" | head -1)
    python3 "$here/bench/windows_live_wine.py" latency "$dir/rec.raw" "$dir/times.json" \
      "$(awk -v m="${ref_ms:-0}" 'BEGIN { print m / 1000 }')" | tee "$dir/latency.json"
    ;;
  *) echo "usage: $0 holes|latency" >&2; exit 2 ;;
esac
echo "load $(load_now) at the end"
