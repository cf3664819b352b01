#!/usr/bin/env bash
# The sound server stopped and started again while the Windows console tool plays under Wine
# (WASAPI through Wine's PulseAudio driver to the project's test sound server): `play` says the
# server went away and that the sound is back, as the Linux build says it; its clock runs on
# meanwhile, the piece plays to its end through the new server (recorded from its monitor) and
# the run ends on time, nothing hung.
#   server_restart_wine_test.sh CORVANE_CLI_EXE WINE SOURCE_DIR
set -euo pipefail
exe=$1
wine=$2
src=$3
for tool in pulseaudio parec python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 0; }
done
work=$(mktemp -d)
rec_pid=
play_pid=
cleanup() {
  [ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null || true
  [ -n "$play_pid" ] && kill "$play_pid" 2>/dev/null || true
  bash "$src/scripts/pulse-test-server.sh" stop "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all
python3 "$src/bench/make_long_midi.py" piece 1 "$work/piece.mid" >/dev/null
eval "$(bash "$src/scripts/pulse-test-server.sh" start "$work")"

duration=24
(cd "$work" && exec "$wine" "$exe" play --duration "$duration" piece.mid) 2>"$work/err" &
play_pid=$!
# Wine starts slowly on a loaded machine: the server goes away only once the sound plays.
for _ in $(seq 600); do
  tr '\r' '\n' <"$work/err" | grep -q '^ *[0-9.]*s  voices' && break
  sleep 0.1
done
sleep 2
bash "$src/scripts/pulse-test-server.sh" stop "$work"
stopped=$(date +%s)
sleep 3
eval "$(bash "$src/scripts/pulse-test-server.sh" start "$work")"
parec -d melvark_test.monitor --raw --format=s16le --rate=48000 --channels=2 >"$work/after.raw" &
rec_pid=$!
status=0
wait "$play_pid" || status=$?
play_pid=
ended=$(date +%s)
sleep 0.5
kill "$rec_pid"
wait "$rec_pid" 2>/dev/null || true
rec_pid=
tr '\r' '\n' <"$work/err" | grep -v '^ *[0-9.]*s  voices' | grep -v '^$' || true
[ "$status" = 0 ] || { echo "play ended with $status"; exit 1; }
tr '\r' '\n' <"$work/err" >"$work/lines"
grep -qx 'the sound server went away; trying again every half second' "$work/lines"
grep -q '^the sound is back after [0-9.]* s$' "$work/lines"
grep -q 'output lost' "$work/lines"
grep -q "^done: 2[4-9]\.[0-9]s played" "$work/lines"
# The rest of the piece after the server had gone: at most the duration, a start and a margin.
[ $((ended - stopped)) -le $((duration + 10)) ] || { echo "play took $((ended - stopped)) s after the stop"; exit 1; }
heard=$(python3 "$src/bench/live_holes.py" holes "$work/after.raw")
echo "through the new server: $heard" | cut -c1-160
python3 -c 'import json,sys; h = json.loads(sys.argv[1]); sys.exit(0 if (h["heard_s"] or 0) >= 5 else 1)' "$heard" ||
  { echo "too little heard through the new server"; exit 1; }
echo OK
