# Sourced by the benches of the window program on a virtual display (window_startup.sh,
# idle_cpu.sh), after `set -euo pipefail` and with `root` set to the source tree.

# window_bench_setup NAME BUILD_DIR ARG: `program` set to the build's Corvane (exit 2 when it is
# missing); without a DISPLAY the bench runs itself again under scripts/with-xvfb.sh with BUILD_DIR
# and ARG. Then a fresh folder `work`, removed at exit after ending the program (`pid`) if it still
# runs.
window_bench_setup() {
  local name=$1 build=$2 arg=$3
  program=$build/apps/corvane/Corvane
  [ -x "$program" ] || { echo "$name: $program is missing: build it first" >&2; exit 2; }
  if [ -z "${DISPLAY:-}" ]; then
    exec "$root/scripts/with-xvfb.sh" "$0" "$build" "$arg"
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/${name//_/-}.XXXXXX")
  pid=
  trap window_bench_cleanup EXIT
}
window_bench_cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
