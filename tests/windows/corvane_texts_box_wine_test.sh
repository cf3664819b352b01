#!/usr/bin/env bash
# What the Windows window program, which has no console, shows in its message box titled
# "Corvane" under Wine on a virtual display: its help for --help and its version for --version
# (each then ending with 2 once OK is pressed, nothing printed), and an option written with
# letters outside the ANSI code page named as typed (the command line read as UTF-16). The box's
# text is read from Wine's own trace of the box (WINEDEBUG=+msgbox: its first few hundred
# characters), where letters beyond ASCII appear as \NNNN escapes. Skipped (77) without a
# display or xdotool.
#   CORVANE_EXE=... CORVANE_WINE=... corvane_texts_box_wine_test.sh
set -uo pipefail
program=$(dirname "${BASH_SOURCE[0]}")/corvane_wine.sh
. "$(dirname "${BASH_SOURCE[0]}")/../melvark/window/gui/corvane_xvfb_common.sh"
command -v xdotool >/dev/null || { echo "xdotool is missing (scripts/setup.sh --test)"; exit 77; }

corvane_work wine-texts
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# box NAME WANT... -- ARGS: runs the program with ARGS, waits for its box titled Corvane, presses
# OK, and checks the exit code 2, the empty standard output and each WANT in the box's text.
box() {
  local name=$1 wants=() window=
  shift
  while [ "$1" != -- ]; do wants+=("$1"); shift; done
  shift
  WINEDEBUG=+msgbox "$program" "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 1 300); do
    window=$(xdotool search --name '^Corvane$' 2>/dev/null | head -n1)
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$window" ]; then
    fail "$name: no box titled Corvane"
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=
    return
  fi
  sleep 1
  xdotool windowfocus "$window" 2>/dev/null
  xdotool key --clearmodifiers Return
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid"
  local status=$?
  pid=
  [ "$status" -eq 2 ] || fail "$name: exit code $status, not 2"
  [ -s "$work/out" ] && fail "$name: printed to standard output: $(head -c 200 "$work/out")"
  local shown
  shown=$(grep -a 'MSGBOX_OnInit' "$work/err" | head -n 5)
  for want in "${wants[@]}"; do
    grep -qF -- "$want" <<<"$shown" || fail "$name: the box does not say $want: $shown"
  done
  echo "$name: shown in a box titled Corvane, then 2"
}

box "--help" "Corvane: the player in a window of its own" "Usage:" -- --help
box "--version" "Corvane 1.0.0" -- --version
# U+03A9 U+0151 U+6F22, as Wine's trace writes them.
box "a wide option" '--x-\03a9\0151\6f22' -- "--x-Ωő漢"
[ $fails = 0 ] && echo "PASS" || exit 1
