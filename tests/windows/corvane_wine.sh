#!/usr/bin/env bash
# Runs the Windows window program under Wine in place of the Linux one, so that the window tests
# of tests/melvark/window/gui drive it unchanged: Linux paths among its arguments and in the
# variables the tests set become Wine's Z: paths, and Wine takes this process's id (exec), so that
# the tests' waits and signals reach the program itself.
#   CORVANE_EXE=Corvane.exe CORVANE_WINE=wine corvane_wine.sh [ARGS...]
set -u
: "${CORVANE_EXE:?the Windows program}" "${CORVANE_WINE:?the Wine loader}"
windows_path() {
  case "$1" in
    /*) printf 'Z:%s' "$1" ;;
    *) printf '%s' "$1" ;;
  esac
}
for name in MELVARK_HOME MELVARK_TEST_FRAME_PNG MELVARK_TEST_STATUS_FILE MELVARK_TEST_TIMES_FILE; do
  if [ -n "${!name:-}" ]; then export "$name=$(windows_path "${!name}")"; fi
done
args=()
for arg in "$@"; do args+=("$(windows_path "$arg")"); done
export WINEDEBUG=${WINEDEBUG:--all}
exec "$CORVANE_WINE" "$CORVANE_EXE" "${args[@]}"
