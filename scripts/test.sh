#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh            normal build in build/, the whole suite
#   scripts/test.sh --sanitize AddressSanitizer + UBSan build (clang) in build-asan/: the suite but
#                              the slow (real-time, end-to-end) tests, which the sanitizers distort
#   scripts/test.sh --slow     normal build in build/ of every program and benchmark but only the
#                              test programs it runs: the tests --sanitize leaves out (the slow
#                              ones, and the cases that cannot run under a sanitizer); with
#                              --sanitize, every test runs once (how .ci/run divides the suite)
#   scripts/test.sh --tsan     ThreadSanitizer build in build-tsan/ of the test programs whose
#                              modules run threads of their own (the live player, the layer mixer,
#                              the piano's look-ahead workers), and only those
# JOBS sets the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}

if [ "${1:-}" = "--tsan" ]; then
  # Whole programs, and of the piano engine's two look-ahead cases with a Draft engine, one of
  # them racing announcements against the workers, and the offline render on the engine's own
  # threads (about a minute; its other cases are slow under the sanitizer). The real-time (slow)
  # cases already ran in the normal build and keep no time under the sanitizer.
  programs=(melvark_live_keys_test melvark_live_renderer_test melvark_live_host_render_test
    melvark_live_player_test melvark-core_stream_layers_test melvark_live_osc_listener_test
    melvark_live_osc_receive_test melvark_live_osc_route_test melvark_cli_clips_test)
  piano=melvark-core_stream_synth_test
  piano_cases='SynthEngineTest.AnnouncementsBeyondTheRingAreIgnored:SynthEngineTest.RacingAnnouncementsChangeNoBit:SynthEngineTest.OfflineRenderIsTheSameBitsWhateverItsThreads'
  bash scripts/setup.sh --test
  # One program per test file, so only these modules' programs are built.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELVARK_BUILD_BENCH=OFF \
    -DMELVARK_BUILD_TESTS=ON -DMELVARK_TEST_GROUPS=OFF -DMELVARK_FAST_LINKER=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build build-tsan -j "$jobs" --target "${programs[@]}" "$piano"
  # Temporary files and the engine's caches in the build folder, as under CTest.
  mkdir -p build-tsan/test-tmp
  export TMPDIR=$PWD/build-tsan/test-tmp
  # suppress_equal_addresses=0: the sanitizer keeps every racy address it meets, suppressed or
  # not, in a list it scans whole at each race, so many suppressed races cost quadratic time;
  # with halt_on_error the list has nothing else to do.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=7:suppress_equal_addresses=0:suppressions=$PWD/scripts/tsan.supp}
  ran=0
  run() {
    echo "== $*"
    local out
    out=$(cd build-tsan/tests && "./$@" --gtest_brief=1 2>&1) || { echo "$out"; exit 1; }
    echo "$out"
    ran=$((ran + $(echo "$out" | sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p')))
  }
  for program in "${programs[@]}"; do
    run "$program"
  done
  run "$piano" --gtest_filter="$piano_cases"
  echo "ThreadSanitizer: $ran tests run in $((${#programs[@]} + 1)) programs"
  exit 0
fi

# Cases that skip themselves under a sanitizer (a lowered address-space limit leaves no room for
# ASan's shadow memory); --slow runs them in the plain build.
unsanitized='^RenderCommand\.ARenderTooLongForItsMemorySaysWhatItNeeds$'

build_dir=build
mode=${1:-}
extra=()
case "$mode" in
  "" | --slow) ;;
  --sanitize)
    build_dir=build-asan
    # clang: the same sanitizers as GCC's, for a fifth less compile time and shorter runs (and
    # its UBSan caught pointer arithmetic that GCC's let pass); llvm's symbolizer names a
    # report's lines.
    extra=(-DMELVARK_SANITIZE=ON -DMELVARK_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang-16
      -DCMAKE_CXX_COMPILER=clang++-16)
    if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
      export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
    fi
    # A folder first configured with another compiler starts afresh (CMake keeps its first one).
    if [ -f $build_dir/CMakeCache.txt ] &&
      ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' $build_dir/CMakeCache.txt; then
      rm -rf $build_dir/CMakeCache.txt $build_dir/CMakeFiles
    fi ;;
  *) echo "test.sh: unknown option '$mode' (--sanitize, --slow, --tsan)" >&2; exit 2 ;;
esac

bash scripts/setup.sh --test
# Every program: a build folder first made by scripts/render-example.sh has the console tool alone.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELVARK_BUILD_TESTS=ON \
  -DMELVARK_BUILD_WINDOW=ON -DMELVARK_BUILD_VST=ON "${extra[@]}"
if [ "$mode" = --slow ]; then
  cmake --build "$build_dir" -j "$jobs" --target melvark-plain-stage
else
  cmake --build "$build_dir" -j "$jobs"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
tests=(ctest --test-dir "$build_dir" --output-on-failure -j "$jobs")
case "$mode" in
  "") "${tests[@]}" ;;
  --sanitize) "${tests[@]}" -LE slow ;;
  --slow)
    "${tests[@]}" -L slow
    "${tests[@]}" -R "$unsanitized" --no-tests=error ;;
esac
