#!/usr/bin/env bash
# Runs a command on a virtual X display of its own, for tests that open windows.
#   scripts/with-xvfb.sh COMMAND [ARGS...]
# Starts Xvfb on a free display (24-bit, 1920 x 1200), runs the command with DISPLAY set to it,
# stops that Xvfb by its process id and exits with the command's status. Without Xvfb the command
# runs as it is, with whatever DISPLAY it had (a test that needs a display then skips itself).
# Mesa's shader cache goes to XDG_CACHE_HOME; give it a folder of the build's when running tests.
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

if ! command -v Xvfb >/dev/null 2>&1; then
  exec "$@"
fi

state=$(mktemp -d "${TMPDIR:-/tmp}/xvfb.XXXXXX") || exit 2
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$state/display" 2>"$state/log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$state/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$state/display" ]; then
  echo "with-xvfb: Xvfb did not start:" >&2
  cat "$state/log" >&2
  exit 2
fi
export DISPLAY=":$(head -n1 "$state/display")"
"$@"
