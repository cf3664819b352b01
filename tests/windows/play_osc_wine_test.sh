#!/usr/bin/env bash
# The Windows console tool's OSC link under Wine, reached from Linux's own OSC tools: a silent
# player listening on a port the system chose, a ping answered with the pong from that port, a
# note that sounds, and a request from a socket Windows cannot name an owner for (a Linux
# program's) dropped and counted, not answered.
#   play_osc_wine_test.sh CORVANE_CLI_EXE WINE
set -euo pipefail
exe=$1
wine=$2
for tool in oscsend socat od; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 0; }
done
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all

"$wine" "$exe" play --silent --osc-in 0 --duration 12 >"$work/out" 2>"$work/err" &
pid=$!
port=
for _ in $(seq 120); do
  port=$(tr -d '\r' <"$work/err" | sed -n 's/^listening for OSC on 127\.0\.0\.1:\([0-9]*\)$/\1/p')
  [ -n "$port" ] && break
  sleep 0.25
done
[ -n "$port" ] || { echo "no OSC port announced:"; cat "$work/err"; exit 1; }
[ "$port" -gt 0 ]

# The pong comes back to the sender's own port, from the listening port.
oscsend - /mk/ping si hello 5 | timeout 5 socat -t3 - "UDP4-SENDTO:127.0.0.1:$port" >"$work/pong"
od -c "$work/pong" | tr -s ' ' >"$work/pong.txt"
grep -q '/ m k / p o n g' "$work/pong.txt" || { echo "no pong:"; cat "$work/pong.txt"; exit 1; }
grep -q 'C o r v a n e' "$work/pong.txt"
grep -q 'h e l l o' "$work/pong.txt"

oscsend 127.0.0.1 "$port" /mk/note_on ii 60 100
oscsend - /mk/picture_color s missing.png | timeout 5 socat -t2 - "UDP4-SENDTO:127.0.0.1:$port" >"$work/colour"

# The status line: the note sounds, the request is dropped and counted.
for _ in $(seq 40); do
  tr '\r' '\n' <"$work/err" | grep -q 'other users 1)' && break
  sleep 0.25
done
line=$(tr '\r' '\n' <"$work/err" | grep 'OSC messages' | tail -n 1)
echo "last status line: $line"
[[ "$line" =~ OSC\ messages\ [1-9][0-9]*\ \(ignored\ 0,\ other\ users\ 1\) ]]
[[ "$line" =~ voices\ +1 ]] || tr '\r' '\n' <"$work/err" | grep -Eq 'voices +1 '
[ ! -s "$work/colour" ] || { echo "a request from an unknown sender was answered"; exit 1; }
wait "$pid"
pid=
tr '\r' '\n' <"$work/err" | grep -q '^done: '
echo "OK"
