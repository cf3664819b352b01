# Sourced by the corvane_*_test.sh scripts that drive the window program on a virtual display
# (run under scripts/with-xvfb.sh): the Python to check pictures with, the skip (77) without a
# display, a scratch folder, and starting the program with a home of its own until it has drawn.
# The sourcing script sets `program` first.

# Debian's interpreter first: its PIL is the one the setup script installs.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
[ -n "${DISPLAY:-}" ] || { echo "no display (run under scripts/with-xvfb.sh)"; exit 77; }

pid=
# corvane_work NAME: a fresh folder $work, removed at exit after ending the program if it still
# runs. A script that must do more on exit defines `on_exit`, which runs in between.
corvane_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-$1.XXXXXX") || exit 1
  trap corvane_cleanup EXIT
}
corvane_cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null; fi
  if declare -F on_exit >/dev/null; then on_exit; fi
  rm -rf "$work"
}

# corvane_start DIR PICTURE [ARGS...]: starts `$program --silent` in the background (its pid in
# `pid`) with DIR as its home, settings and user folders, so nothing of the machine's is read or
# written, keeping its eighth frame as PICTURE; its output goes to DIR/out and DIR/err.
corvane_start() {
  local dir=$1 picture=$2
  shift 2
  HOME="$dir" XDG_CONFIG_HOME="$dir/config" MELVARK_HOME="$dir/home" \
    MELVARK_TEST_FRAME_PNG="$picture" \
    "$program" --silent --osc-in 0 --settings "$dir/settings.json" "$@" >"$dir/out" 2>"$dir/err" &
  pid=$!
}

# corvane_drawn PICTURE: waits up to 60 s for the kept frame, less if the program ends first;
# fails when there is none.
corvane_drawn() {
  for _ in $(seq 1 600); do
    [ -s "$1" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$1" ]
}

# corvane_window: the program's window id in `window`; fails when there is no such window.
corvane_window() {
  window=$(xdotool search --name '^Corvane$' | head -n1)
  [ -n "$window" ]
}
