#!/usr/bin/env bash
# Builds the Windows console tool corvane-cli.exe, the window program Corvane.exe and the plug-in
# here, on Debian 12, with the mingw-w64 cross compiler, and runs the Windows tests under Wine.
#   scripts/windows/build.sh          install what is missing, build the dependencies (once; they
#                                     are kept in a cache outside the checkout), cross-build into
#                                     build-windows/
#   scripts/windows/build.sh --test   that, and the Windows tests under Wine
# JOBS sets the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/../.."

test=0
for arg in "$@"; do
  case "$arg" in
    --test) test=1 ;;
    *) echo "build.sh: unknown option '$arg' (--test)" >&2; exit 2 ;;
  esac
done
jobs=${JOBS:-$(nproc)}

bash scripts/setup.sh windows
# The libraries, built from Debian's source packages as static mingw libraries; the last line
# deps.sh prints is their prefix.
prefix=$(bash scripts/windows/deps.sh | tail -n 1)
[ -d "$prefix/lib" ] || { echo "build.sh: deps.sh gave no prefix ('$prefix')" >&2; exit 1; }
# A library built from an older source than the Linux build's (deps.sh's FALLBACKS) is repeated in
# the last lines, however the run ends, so that nobody ships it unknowingly; the programs' version
# texts repeat it too.
say_fallbacks() {
  local line
  [ -f "$prefix/FALLBACKS" ] || return 0
  while IFS= read -r line; do
    [ -n "$line" ] && echo "warning: the Windows programs link $line, older than the Linux build's" >&2
  done <"$prefix/FALLBACKS"
  return 0
}
trap say_fallbacks EXIT

# Configured with the tests always, so that the compare scripts' programs (vst_chord and the
# plug-in's tests) can be built; without --test only those two of them are.
tests=ON
# A build folder configured against another prefix keeps that prefix's library paths in its cache
# (CMake finds a package once): start its configuration afresh, the objects stay.
cache=build-windows/CMakeCache.txt
if [ -f $cache ] && grep -v "$prefix" $cache | grep -q "${prefix%/*}/"; then
  rm -f $cache
fi
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_PREFIX_PATH="$prefix" \
  -DMELVARK_BUILD_TESTS=$tests -DMELVARK_BUILD_WINDOW=ON -DMELVARK_BUILD_VST=ON >/dev/null
if [ $test = 1 ]; then
  cmake --build build-windows -j "$jobs" --target corvane-cli melvark-windows-tests
else
  cmake --build build-windows -j "$jobs" --target corvane-cli
fi
# The window program, and the plug-in bundle, Corvane.vst3/Contents/x86_64-win/Corvane.vst3, with
# its guide; and what plugin-compare.sh and editor-compare.sh run under Wine: our small VST3 host
# and the plug-in's tests.
cmake --build build-windows -j "$jobs" --target Corvane melvark-vst melvark-guide vst_chord melvark-vst_tests
echo "Corvane.exe: $PWD/build-windows/apps/corvane/Corvane.exe"
echo "Corvane.vst3: $PWD/build-windows/Corvane.vst3"
exe=$PWD/build-windows/apps/corvane-cli/corvane-cli.exe
echo "corvane-cli.exe: $exe"
echo "  try it under Wine: /usr/lib/wine/wine64 $exe render examples/first-light.mid -o first-light.flac"

if [ $test = 1 ]; then
  # A Wine prefix of the build's own, made once (the first start takes a while).
  export WINEPREFIX=$PWD/build-windows/wine WINEDEBUG=-all
  [ -d "$WINEPREFIX" ] || /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
  # One server for the whole run, up before the first test and started with no output of its
  # own: a server (and Wine's services) started by a test would hold that test's output open
  # for as long as they run, and restarting it between tests costs seconds each time.
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -w 2>/dev/null || true
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; say_fallbacks' EXIT
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
  # Left out: two cases of Linux's own behaviour (an environment variable set to an empty text,
  # which Windows' C library cannot hold; the thread name read back through Linux).
  ctest --test-dir build-windows -L windows -j "$jobs" --output-on-failure \
    -E '^(Env\.SetEmptyAndUnsetAreThreeAnswers|SetThreadName\.KeepsTheFirst15Bytes)$'
fi
