#!/usr/bin/env bash
# The Windows console tool's shared-mode output under Wine: WASAPI through Wine's PulseAudio
# driver to the project's test sound server. `play` of a scale (a note every 0.25 s) is recorded
# from the sink's monitor; the notes must sound at their times, and the run must end as on Linux.
#   play_pulse_wine_test.sh CORVANE_CLI_EXE WINE SOURCE_DIR
set -euo pipefail
exe=$1
wine=$2
src=$3
for tool in pulseaudio parec python3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 0; }
done
work=$(mktemp -d)
rec_pid=
cleanup() {
  [ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null || true
  bash "$src/scripts/pulse-test-server.sh" stop "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$(bash "$src/scripts/pulse-test-server.sh" start "$work")"
export WINEDEBUG=-all

parec -d melvark_test.monitor --raw --format=s16le --rate=48000 --channels=2 >"$work/rec.raw" &
rec_pid=$!
cp "$src/examples/scale.mid" "$work/scale.mid"
(cd "$work" && "$wine" "$exe" play --delay 0.05 scale.mid) 2>"$work/err" || {
  echo "play failed:"; tr '\r' '\n' <"$work/err"; exit 1; }
sleep 0.5
kill "$rec_pid"
wait "$rec_pid" 2>/dev/null || true
rec_pid=
tr '\r' '\n' <"$work/err" | grep -v '^ *[0-9.]*s  voices' || true
tr '\r' '\n' <"$work/err" | grep -q 'output PulseAudio at 48000 Hz'
tr '\r' '\n' <"$work/err" | grep -q '^done: '
# The device's own queue is told, and kept within the player's ceiling (the delay and 200 ms).
latency=$(tr '\r' '\n' <"$work/err" | sed -n 's/^latency \([0-9]*\) ms at the end: .*/\1/p')
[ -n "$latency" ] || { echo "no latency line"; exit 1; }
[ "$latency" -le 250 ] || { echo "latency $latency ms"; exit 1; }

# Attacks in the recording: the rise of the left channel's first difference over 5 ms windows,
# half as much again as the 25 ms before. A brighter piano rings on with more of the difference
# between its strikes, and at 1.8 times two of the scale's softer steps went unheard in the
# offline render itself.
python3 - "$work/rec.raw" <<'PY'
import array, math, statistics, sys
data = open(sys.argv[1], "rb").read()
rate, w = 48000, 240
a = array.array("h")
a.frombytes(data[: len(data) // 4 * 4])
left = a[0::2]
env = []
for i in range(1, len(left) - w, w):
    s = sum((left[j] - left[j - 1]) ** 2 for j in range(i, i + w, 2))
    env.append(math.sqrt(s / (w / 2)))
onsets = []
for k in range(6, len(env)):
    before = sum(env[k - 6 : k - 1]) / 5
    if env[k] > 20 and env[k] > 1.5 * before and (not onsets or k * w / rate - onsets[-1] > 0.15):
        onsets.append(k * w / rate)
steps = [b - a for a, b in zip(onsets, onsets[1:])]
print(f"{len(onsets)} attacks; steps {[round(s, 3) for s in steps]}")
# The scale's notes two to nine, a quarter of a second apart, within 15 ms of their times; one
# may miss (the first note may start late while its partials are worked out, and a machine this
# loaded may hold up one more), the median may not.
steps = steps[1:8]
assert len(onsets) >= 12, "too few notes heard"
on_time = [abs(s - 0.25) <= 0.015 for s in steps]
assert sum(on_time) >= len(steps) - 1, f"notes out of time: {steps}"
assert abs(statistics.median(steps) - 0.25) <= 0.01, f"notes out of time: {steps}"
PY
echo OK
