#!/usr/bin/env bash
# `compare` of the Windows console tool under Wine, in a console (a tmux pane: Wine's console on
# a terminal), with the fake sound device and the fake MIDI ports behind the platform layer: the
# screen as on Linux (its lines, its colours), its keys, the mark written beside the files, the
# "MIDI out" version on the LoopBe cable; and the console given back however the run ends: q,
# Esc, Ctrl+C (a signal through Wine's terminal, where Windows' own console gives the key c) and
# the console closed (the sound and the MIDI port silenced before the process goes).
# Wine's terminal console reports no mouse; the mouse records are covered by ConsoleInputWindows.
#   compare_wine_test.sh CORVANE_CLI_EXE WINE SOURCE_DIR
# SHOTS=DIR keeps the last screen there (compare-wine.txt, .ansi, and .png when PIL is there).
set -euo pipefail
exe=$1
wine=$2
src=$3
command -v tmux >/dev/null || { echo "SKIPPED: tmux is not installed"; exit 0; }
work=$(mktemp -d)
server="melvark-compare-$$"
T() { tmux -L "$server" "$@"; }
cleanup() {
  T kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Two versions of a piece, a tone that swells and fades, the second 6 dB lower; the piece's MIDI
# file beside them gives a third version.
python3 - "$work" <<'PY'
import math, struct, sys, wave
for name, amp in (("piece_1_bright.wav", 0.5), ("piece_2_quiet.wav", 0.25)):
    n = 3 * 48000
    frames = bytearray()
    for i in range(n):
        env = 0.2 + 0.8 * abs(math.sin(math.pi * 2.0 * i / n))
        v = int(32767 * amp * env * math.sin(2 * math.pi * 440.0 * i / 48000))
        frames += struct.pack("<hh", v, v)
    w = wave.open(f"{sys.argv[1]}/{name}", "wb")
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000); w.writeframes(bytes(frames))
    w.close()
PY
cp "$src/examples/scale.mid" "$work/piece.mid"

# --list on a folder with a UTF-8 name: the pieces are named from file names under Windows'
# separators, the files found and read.
mkdir "$work/dossier é"
cp "$work/piece_1_bright.wav" "$work/dossier é/étude_1_a.wav"
cp "$work/piece_2_quiet.wav" "$work/dossier é/étude_2_b.wav"
(cd "$work" && WINEDEBUG=-all MELVARK_FAKE_AUDIO='name=Fake rate=48000' "$wine" "$exe" compare --list "dossier é") \
  >"$work/list-crlf.txt" 2>&1 || { echo "compare --list failed:"; cat "$work/list-crlf.txt"; exit 1; }
tr -d '\r' <"$work/list-crlf.txt" >"$work/list.txt"  # Windows' line ends
grep -qx 'étude  (0:03.0)' "$work/list.txt" &&
  grep -qE '^  2  2 b +\+[0-9.]+ dB  dossier é\\étude_2_b\.wav$' "$work/list.txt" ||
  { echo "compare --list:"; cat "$work/list.txt"; exit 1; }

n=0
# Starts the program in a fresh pane; its exit code is written to status-N when it ends.
start() {
  n=$((n + 1))
  cat >"$work/run-$n.sh" <<RUN
cd '$work'
stty -g >'$work/mode-before-$n'
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all
export MELVARK_FAKE_AUDIO='name=Fake rate=48000'
export MELVARK_FAKE_MIDI='out=Some Synth 0|LoopBe Internal MIDI 1;log=sent-$n.log'
'$wine' '$exe' compare .
echo "EXIT=\$?" >'$work/status-$n'
# Wine's console host gives the terminal back from its own process, a moment after the program
# has gone (after Ctrl+C, sometimes later than the shell's next command): allow it five seconds.
for _ in \$(seq 50); do
  stty -g >'$work/mode-after-$n'
  cmp -s '$work/mode-before-$n' '$work/mode-after-$n' && break
  sleep 0.1
done
printf 'alt=%s\n' "\$(tmux -L '$server' display-message -p '#{alternate_on} #{cursor_flag}')" >>'$work/status-$n'
sleep 600
RUN
  if [ "$n" = 1 ]; then
    T -f /dev/null new-session -d -x 120 -y 36 "bash '$work/run-$n.sh'"
    T set-option -g status off
  else
    T respawn-pane -k "bash '$work/run-$n.sh'"
  fi
  # The first screen waits for Wine's console and for the versions to be read: generous, as the
  # suite runs this beside the plug-in's heavy tests.
  wait_for " corvane-cli compare " 600 || {
    echo "the screen did not come up:"
    T capture-pane -p
    cat "$work/status-$n" 2>/dev/null
    exit 1
  }
}
screen() { T capture-pane -p "$@"; }
# Waits until the pane shows the text; fails after 20 s, or after the tenths of a second given.
wait_for() {
  for _ in $(seq "${2:-200}"); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
expect() {
  wait_for "$1" || { echo "not on the screen: '$1'"; screen; exit 1; }
}
# The run ended with this exit code, the main screen and the cursor back, the terminal's mode
# as before.
expect_given_back() {
  for _ in $(seq 100); do
    [ -s "$work/status-$n" ] && grep -q '^alt=' "$work/status-$n" && break
    sleep 0.1
  done
  grep -q "^EXIT=$1\$" "$work/status-$n" || { echo "run $n: want exit $1:"; cat "$work/status-$n"; screen; exit 1; }
  grep -q '^alt=0 1$' "$work/status-$n" || { echo "run $n: the screen was not given back:"; cat "$work/status-$n"; exit 1; }
  cmp -s "$work/mode-before-$n" "$work/mode-after-$n" || {
    echo "run $n: the terminal's mode changed: $(cat "$work/mode-before-$n") -> $(cat "$work/mode-after-$n")"
    exit 1
  }
}

# ---- the screen and its keys, then q ----
start
expect "  1 bright    2 quiet    3 MIDI out"
expect "   (+"
screen | grep -qF " 1-9 or ← →   switch version            click / drag the timeline   set the origin and play from it" ||
  { echo "help line missing"; screen; exit 1; }
screen | grep -qF " 0            MIDI out: the piece's MIDI goes to the MIDI port" || { echo "MIDI help line missing"; exit 1; }
# The selected version black on green. (Wine's terminal console shows virtual-terminal sequences
# as text, so the screen is drawn in the console's cells and 16 colours there; the RGB colours of
# the virtual-terminal road are Windows' own.)
screen -e | grep -qF $'\e[30m\e[42m 1 bright ' || { echo "colours:"; screen -e | head -5; exit 1; }
T send-keys 2
expect "piece_2_quiet.wav   (+"
T send-keys o
expect "switching jumps back there"
T send-keys c
expect "no origin: switching keeps the position"
T send-keys m
expect " marked: piece  at 0:"
grep -q '^piece  at 0:[0-9][0-9]\.[0-9]  (heard: 2 quiet)$' "$work/compare_marks.txt" ||
  { echo "mark file:"; cat "$work/compare_marks.txt"; exit 1; }
T send-keys Right
expect "3 MIDI out"
expect "piece.mid sent to LoopBe Internal MIDI 1: the instrument listening there plays"
T send-keys Space
expect "   paused"
T send-keys Space Tab
expect "piece_1_bright.wav   (+"
T send-keys BTab
expect "piece.mid sent to LoopBe Internal MIDI 1"
T send-keys 1 Q
expect "piece_1_bright.wav   (+"
if [ -n "${SHOTS:-}" ]; then
  mkdir -p "$SHOTS"
  screen >"$SHOTS/compare-wine.txt"
  screen -e >"$SHOTS/compare-wine.ansi"
  if /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
    /usr/bin/python3 "$src/tests/tools/ansi_to_png.py" "$SHOTS/compare-wine.ansi" "$SHOTS/compare-wine.png"
  fi
fi
# Upper-case Q does nothing; q ends the run.
sleep 0.3
[ ! -s "$work/status-$n" ] || { echo "Q ended the run"; exit 1; }
T send-keys q
expect_given_back 0

# ---- Esc ----
start
T send-keys Escape
expect_given_back 0

# ---- Ctrl+C: under Wine a signal, the run ends the usual way and the process as Windows ends a
# console program for Ctrl+C (STATUS_CONTROL_C_EXIT, whose low byte Wine passes on) ----
start
expect "  1 bright    2 quiet    3 MIDI out"
T send-keys 3
expect "piece.mid sent to LoopBe Internal MIDI 1"
sleep 1
T send-keys C-c
expect_given_back 58
# The MIDI out version was playing: its notes were let go on the way out.
python3 - "$work/sent-$n.log" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
held = set()
for r in rows:
    status, key, velocity = r[-3], r[-2], r[-1]
    if status.startswith("9") and velocity != "00":
        held.add((status[1], key))
    elif status.startswith("8") or status.startswith("9"):
        held.discard((status[1], key))
    elif status.startswith("b") and key in ("7b", "78"):  # all notes off, all sound off
        held = {h for h in held if h[0] != status[1]}
ons = sum(1 for r in rows if r[-3].startswith("9") and r[-1] != "00")
assert ons >= 2, f"the MIDI out version sent too little ({ons} notes)"
assert not held, f"notes left sounding: {held}"
PY

echo OK
