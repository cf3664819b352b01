#!/usr/bin/env bash
# `corvane-cli send` as a user runs it: the real program in a pseudo-terminal (a tmux pane), with
# the fake MIDI backend logging what the port receives. Checks that every message arrives in
# order and on time, and that on every way out (the song's end, q, Ctrl+C, SIGTERM, SIGINT) the
# terminal is given back as it was and nothing is left sounding on the port; the signals still
# end the process by that signal.
#   send_terminal_test.sh CORVANE_CLI       exit 0 passed, 1 failed, 77 skipped
set -uo pipefail

cli=$(realpath "$1")
for tool in tmux csvmidi stty; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is missing (scripts/setup.sh --test installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/send-terminal.XXXXXX")
socket="corvane-send-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() {
  tmux_ kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
unset TMUX
# One server for every pane, kept while no pane runs (by default it leaves with its last one).
tmux_ start-server \; set-option -s exit-empty off || { echo "tmux does not start" >&2; exit 1; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false when it has not within SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.02
  done
}

ports="Midi Through:Midi Through Port-0 14:0|Synth 20:0"
port="Midi Through:Midi Through Port-0 14:0"

# A MIDI file from midicsv's text form (960 ticks a second: 480 a quarter at 120 a minute).
song() {
  { printf '0, 0, Header, 0, 1, 480\n1, 0, Start_track\n1, 0, Tempo, 500000\n'
    cat
    printf '0, 0, End_of_file\n'; } | csvmidi - "$1" || { echo "csvmidi failed" >&2; exit 1; }
}

# Six notes 0.1 s apart on channel 2, each held 0.075 s, the sustain down from 0.25 to 0.45 s.
song "$work/short.mid" <<'EOF'
1, 0, Note_on_c, 1, 60, 90
1, 72, Note_off_c, 1, 60, 0
1, 96, Note_on_c, 1, 61, 90
1, 168, Note_off_c, 1, 61, 0
1, 192, Note_on_c, 1, 62, 90
1, 240, Control_c, 1, 64, 127
1, 264, Note_off_c, 1, 62, 0
1, 288, Note_on_c, 1, 63, 90
1, 360, Note_off_c, 1, 63, 0
1, 384, Note_on_c, 1, 64, 90
1, 432, Control_c, 1, 64, 0
1, 456, Note_off_c, 1, 64, 0
1, 480, Note_on_c, 1, 65, 90
1, 552, Note_off_c, 1, 65, 0
1, 552, End_track
EOF
# The sustain down, then one note held for a minute: only a key or a signal ends it in time.
song "$work/long.mid" <<'EOF'
1, 0, Control_c, 0, 64, 127
1, 48, Note_on_c, 0, 60, 80
1, 57600, Note_off_c, 0, 60, 0
1, 57600, End_track
EOF

# The pane's program: notes the terminal's settings, runs send in the foreground, notes them again.
cat >"$work/pane.sh" <<'EOF'
dir=$1
shift
echo $$ >"$dir/shell.pid"
tty >"$dir/tty"
stty -g >"$dir/before"
"$@" >"$dir/out" 2>"$dir/err"
echo $? >"$dir/rc.part"
stty -g >"$dir/after"
mv "$dir/rc.part" "$dir/rc"
EOF

# Bytes received ("HEX HEX HEX" per line) and their times, from the fake port's log lines
# "SECONDS PORT HEX HEX HEX".
received() { awk '{ print $(NF-2), $(NF-1), $NF }' "$1"; }
raw_mode_on() { stty -a -F "$(cat "$1/tty")" 2>/dev/null | grep -q -- '-icanon'; }
has_line() { [ -f "$1" ] && grep -q -- "$2" "$1"; }

# run NAME SONG: starts send on SONG in a pane of its own; its files are in $work/NAME.
run() {
  local dir="$work/$1"
  mkdir -p "$dir"
  : >"$dir/sent.log"
  tmux_ new-session -d -s "$1" -x 100 -y 20 \
    "$(printf 'env %q bash %q %q %q send %q' "MELVARK_FAKE_MIDI=out=$ports;log=$dir/sent.log" \
      "$work/pane.sh" "$dir" "$cli" "$2")" ||
    { fail "$1: tmux did not start"; return 1; }
}

# finished NAME RC: the run ended with RC, with the terminal as it was before and the start line.
finished() {
  local dir="$work/$1"
  if ! wait_for 30 test -f "$dir/rc"; then
    fail "$1: send did not end"
    return 1
  fi
  [ "$(cat "$dir/rc")" = "$2" ] || fail "$1: exit code $(cat "$dir/rc"), not $2 ($(cat "$dir/err"))"
  [ "$(cat "$dir/after")" = "$(cat "$dir/before")" ] ||
    fail "$1: the terminal was left changed: $(cat "$dir/before") -> $(cat "$dir/after")"
  grep -q "^sending .* to $port from 0.0 s (.* s long); any key stops\$" "$dir/err" ||
    fail "$1: no start line: $(cat "$dir/err")"
}

# --- listing, and no terminal at all -------------------------------------------------------
listed=$(MELVARK_FAKE_MIDI="out=$ports" "$cli" send --list 2>"$work/list.err")
[ "$listed" = "$(printf '%s\n%s' "$port" "Synth 20:0")" ] || fail "--list printed: $listed"
[ -s "$work/list.err" ] && fail "--list wrote to standard error: $(cat "$work/list.err")"

MELVARK_FAKE_MIDI="out=$ports" "$cli" send "$work/short.mid" </dev/null >/dev/null 2>"$work/none.err"
rc=$?
[ "$rc" = 2 ] || fail "without a terminal: exit code $rc, not 2"
grep -qx "error: cannot put the terminal into raw mode: standard input is not a terminal" \
  "$work/none.err" || fail "without a terminal: $(cat "$work/none.err")"

# --- the whole song: every message in order, on time, then the sustain let go --------------
run end "$work/short.mid"
if finished end 0; then
  expected="0.000 91 3C 5A
0.075 81 3C 00
0.100 91 3D 5A
0.175 81 3D 00
0.200 91 3E 5A
0.250 B1 40 7F
0.275 81 3E 00
0.300 91 3F 5A
0.375 81 3F 00
0.400 91 40 5A
0.450 B1 40 00
0.475 81 40 00
0.500 91 41 5A
0.575 81 41 00"
  got=$(received "$work/end/sent.log")
  want=$(printf '%s\n%s' "$(cut -d' ' -f2- <<<"$expected")" "B1 40 00")
  [ "$got" = "$want" ] || fail "end: the port received
$got
instead of
$want"
  # The spacing of the song, within the 1 ms tick and a loaded machine's scheduling.
  late=$(paste -d' ' <(head -n 14 "$work/end/sent.log" | awk '{ print $1 }') \
    <(cut -d' ' -f1 <<<"$expected") |
    awk 'NR == 1 { t0 = $1 } { d = ($1 - t0) - $2; if (d < 0) d = -d; if (d > 0.03) print NR ": " d " s off" }')
  [ -z "$late" ] || fail "end: messages off their time: $late"
fi

# --- ways out while a note is held ---------------------------------------------------------
# stop NAME ACTION: ACTION is "keys KEY" (typed into the pane) or "signal SIG" (sent to send).
stop() {
  local name=$1 dir="$work/$1"
  shift
  run "$name" "$work/long.mid" || return
  if ! wait_for 30 has_line "$dir/sent.log" " 90 3C 50\$" || ! wait_for 30 raw_mode_on "$dir"; then
    fail "$name: the song did not start in raw mode"
    return
  fi
  case $1 in
    keys) tmux_ send-keys -t "$name" "$2" ;;
    signal)
      local pid
      pid=$(pgrep -P "$(cat "$dir/shell.pid")")
      [ -n "$pid" ] && kill -s "$2" "$pid"
      ;;
  esac
}
stopped() {
  local name=$1 rc=$2 dir="$work/$1"
  finished "$name" "$rc" || return
  # The held note off and the sustain up, last.
  got=$(received "$dir/sent.log" | tail -n 2 | tr '\n' ' ')
  [ "$got" = "80 3C 00 B0 40 00 " ] || fail "$name: the port was left with: $(received "$dir/sent.log" | tr '\n' ' ')"
}

# Each is stopped without waiting for its end (the runs overlap); the checks follow.
stop key_q keys q
stop key_ctrl_c keys C-c
stop term signal TERM
stop int signal INT
stopped key_q 0
stopped key_ctrl_c 0
stopped term $((128 + 15))
stopped int $((128 + 2))

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "send in a terminal: all checks passed"
