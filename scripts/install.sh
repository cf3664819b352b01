#!/usr/bin/env bash
# Installs what is missing, builds the three programs (the console tool corvane-cli, the window
# program Corvane and the VST3 plug-in) without the tests, and installs them with the user guide.
#   scripts/install.sh                 for you alone: ~/.local/bin and the plug-in in ~/.vst3
#   scripts/install.sh --prefix DIR    into DIR/bin; the plug-in into ~/.vst3 when DIR lies in
#                                      your home folder, else DIR/lib/vst3 (root for /usr/local)
# It uses the build folder build/ whatever configured it before: scripts/render-example.sh leaves
# the window program and the plug-in switched off there, so they are switched on again here; the
# tests stay as that folder had them (a new folder gets none) and are not built.
# JOBS sets the parallel jobs (default: every core).
set -euo pipefail

prefix=$HOME/.local
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || { echo "install.sh: --prefix needs a folder" >&2; exit 2; }
      prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    *) echo "install.sh: unknown option '$1' (--prefix DIR)" >&2; exit 2 ;;
  esac
done
prefix=$(realpath -m "$prefix")
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

# Every program's packages (console, window and plug-in), none of the tests'.
bash scripts/setup.sh plugin
tests=()
[ -f build/CMakeCache.txt ] || tests=(-DMELVARK_BUILD_TESTS=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELVARK_BUILD_WINDOW=ON \
  -DMELVARK_BUILD_VST=ON "${tests[@]}" >/dev/null
# Only what cmake --install copies: the programs, the console tool's video module, the plug-in
# and the guide's copies.
cmake --build build -j "$jobs" --target corvane-cli corvane-cli-video Corvane melvark-vst \
  melvark-guide
cmake --install build --prefix "$prefix"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) if [ "$prefix" = "$HOME/.local" ]; then
       echo "~/.local/bin is not on your PATH yet: log in again (a Debian login adds it once it" \
         "exists), or run $prefix/bin/Corvane" >&2
     else
       echo "$prefix/bin is not on your PATH: run $prefix/bin/Corvane, or add that folder" >&2
     fi ;;
esac
