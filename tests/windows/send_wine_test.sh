#!/usr/bin/env bash
# `send` of the Windows console tool under Wine, in a console (a tmux pane: Wine's console on a
# terminal), to the fake MIDI ports behind the platform layer (Wine's own MIDI needs the ALSA
# sequencer). With no --port the song goes to the LoopBe cable, found by part of its name; its
# notes leave on time; a key stops it early, and no note is left sounding.
#   send_wine_test.sh CORVANE_CLI_EXE WINE SOURCE_DIR
set -euo pipefail
exe=$1
wine=$2
src=$3
command -v tmux >/dev/null || { echo "SKIPPED: tmux is not installed"; exit 0; }
work=$(mktemp -d)
server="melvark-send-$$"
cleanup() {
  tmux -L "$server" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$src/examples/scale.mid" "$work/"
cat >"$work/run.sh" <<RUN
cd '$work'
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all
export MELVARK_FAKE_MIDI='out=Some Synth 0|LoopBe Internal MIDI 1;log=sent.log'
'$wine' '$exe' send scale.mid
echo "exit \$?" >'$work/status'
sleep 60
RUN
tmux -L "$server" new-session -d -x 120 -y 20 "bash '$work/run.sh'"
for _ in $(seq 240); do
  [ -s "$work/sent.log" ] && break
  sleep 0.25
done
[ -s "$work/sent.log" ] || { echo "nothing sent:"; tmux -L "$server" capture-pane -p; exit 1; }
sleep 1.5
tmux -L "$server" send-keys x
for _ in $(seq 40); do
  [ -s "$work/status" ] && break
  sleep 0.25
done
tmux -L "$server" capture-pane -p | grep -v '^ALSA' | grep -v '^$' || true
grep -q '^exit 0$' "$work/status" || { echo "send did not end on a key"; exit 1; }
tmux -L "$server" capture-pane -p | grep -q 'sending scale.mid to LoopBe Internal MIDI 1 from 0.0 s (7.75 s long); any key stops'

python3 - "$work/sent.log" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
assert all(" ".join(r[1:-3]) == "LoopBe Internal MIDI 1" for r in rows), "sent elsewhere"
ons = [float(r[0]) for r in rows if r[-3].startswith("9") and r[-1] != "00"]
steps = [b - a for a, b in zip(ons, ons[1:])]
print(f"{len(ons)} note-ons before the key; steps {[round(s, 3) for s in steps]}")
assert len(ons) >= 4, "too few notes before the key"
# The scale's first fifteen notes are a quarter of a second apart (chords follow).
assert all(abs(s - 0.25) <= 0.02 for s in steps[:14]), "notes out of time"
last = float(rows[-1][0])
assert last < 7.0, f"the key did not stop the song (last message at {last} s)"
# The port is left quiet: every note that sounded was let go.
held = set()
for r in rows:
    status, key, velocity = r[-3], r[-2], r[-1]
    if status.startswith("9") and velocity != "00":
        held.add((status[1], key))
    elif status.startswith("8") or status.startswith("9"):
        held.discard((status[1], key))
assert not held, f"notes left sounding: {held}"
PY
echo OK
