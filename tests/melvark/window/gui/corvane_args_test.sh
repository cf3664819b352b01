#!/usr/bin/env bash
# The window program's ends without a window: help and the version on standard output with 0,
# usage errors with 2, and a start without a display ending with 2 and "the window: ..." (no
# display, so the message boxes fall back to standard error as "Corvane: {text}").
#   corvane_args_test.sh PROGRAM
set -uo pipefail
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-args.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

# run NAME WANT_CODE STDOUT_PATTERN STDERR_PATTERN ARGS...  (an empty pattern: that stream empty)
run() {
  local name=$1 want=$2 out_pattern=$3 err_pattern=$4
  shift 4
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_CONFIG_HOME="$work/config" \
    MELVARK_HOME="$work/home" "$program" "$@" >"$work/out" 2>"$work/err" </dev/null
  local code=$?
  local ok=1
  [ "$code" -eq "$want" ] || ok=0
  if [ -z "$out_pattern" ]; then [ ! -s "$work/out" ] || ok=0
  else grep -qF -- "$out_pattern" "$work/out" || ok=0; fi
  if [ -z "$err_pattern" ]; then [ ! -s "$work/err" ] || ok=0
  else grep -qF -- "$err_pattern" "$work/err" || ok=0; fi
  if [ "$ok" -eq 1 ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name: exit $code (wanted $want)"
    echo "  stdout:"; sed 's/^/    /' "$work/out"
    echo "  stderr:"; sed 's/^/    /' "$work/err"
    failures=$((failures + 1))
  fi
}

run "--help" 0 "Corvane: the player in a window of its own" "" --help
run "-h lists --osc-in" 0 "--osc-in" "" -h
run "--version" 0 "Corvane 1.0.0" "" --version
run "--osc-in 65536" 2 "" "65536" --osc-in 65536
run "an unknown option" 2 "" "--bogus" --bogus
run "no display" 2 "" "Corvane: the window: " --silent --osc-in 0 --settings "$work/settings.json"

[ "$failures" -eq 0 ] || exit 1
