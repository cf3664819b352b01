#!/usr/bin/env bash
# A render of the Windows console tool under Wine, in a console (a tmux pane: Wine's console on a
# terminal), leaves no part file behind when it is stopped: Ctrl+C removes the part file it was
# writing and ends the program with Windows' status for it (STATUS_CONTROL_C_EXIT, exit code 58
# as the low byte of 0xC000013A), with no output written; closing the console ends the program
# with its part file removed too, or, where Wine's console sends no close event, the next render
# of the same output sweeps the part file of the ended program.
#   interrupt_parts_wine_test.sh CORVANE_CLI_EXE WINE SOURCE_DIR
set -euo pipefail
exe=$1
wine=$2
src=$3
command -v tmux >/dev/null || { echo "SKIPPED: tmux is not installed"; exit 0; }
work=$(mktemp -d)
server="melvark-interrupt-$$"
cleanup() {
  tmux -L "$server" kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$src/examples/first-light.mid" "$work/"

# start CASE: a render of the whole song with the strings at 96 kHz on one thread (half a minute
# under Wine, its part file there from the first seconds) in a console of its own; waits for its
# part file.
start() {
  cat >"$work/$1.sh" <<RUN
cd '$work'
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all
'$wine' '$exe' render first-light.mid -o $1.flac --threads 1 --rate 96000 -p 'String Section'
echo "exit \$?" >'$work/$1.status'
sleep 60
RUN
  tmux -L "$server" new-session -d -s "$1" -x 120 -y 20 "bash '$work/$1.sh'"
  for _ in $(seq 600); do
    compgen -G "$work/$1.flac.*.part" >/dev/null && return 0
    sleep 0.2
  done
  echo "FAIL: $1: no part file within 120 s"
  tmux -L "$server" capture-pane -p -t "$1"
  exit 1
}
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

start ctrl-c
tmux -L "$server" send-keys -t ctrl-c C-c
for _ in $(seq 150); do [ -s "$work/ctrl-c.status" ] && break; sleep 0.2; done
status=$(cat "$work/ctrl-c.status" 2>/dev/null || echo "still running")
[ "$status" = "exit 58" ] || fail "Ctrl+C: $status, not exit 58 (STATUS_CONTROL_C_EXIT)"
compgen -G "$work/ctrl-c.flac.*.part" >/dev/null && fail "Ctrl+C left $(cd "$work" && ls ctrl-c.flac.*.part)"
[ -e "$work/ctrl-c.flac" ] && fail "Ctrl+C: the output was written anyway"
echo "Ctrl+C: $status, no part file left"

start close
part=$(cd "$work" && ls close.flac.*.part)
tmux -L "$server" kill-session -t close
for _ in $(seq 50); do [ -e "$work/$part" ] || break; sleep 0.2; done
if [ -e "$work/$part" ]; then
  echo "closing the console: Wine sent no close event; $part stayed"
  cat >"$work/again.sh" <<RUN
cd '$work'
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all
'$wine' '$exe' render first-light.mid -o close.flac --threads 4 -q draft
echo "exit \$?" >'$work/again.status'
RUN
  bash "$work/again.sh" >/dev/null 2>&1 || true
  [ -e "$work/$part" ] && fail "the next render of close.flac did not sweep $part"
  [ "$(cat "$work/again.status")" = "exit 0" ] || fail "the next render: $(cat "$work/again.status")"
  echo "the next render swept it"
else
  echo "closing the console: $part removed"
fi
[ $fails = 0 ] && echo "PASS" || exit 1
