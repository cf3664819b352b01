#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --sanitize AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --tsan     ThreadSanitizer build in build-tsan/ of the test programs whose
#                              modules run threads of their own (the live player, the layer mixer,
#                              the piano's look-ahead workers), and only those
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}

if [ "${1:-}" = "--tsan" ]; then
  # Whole programs, except the piano engine's: one look-ahead case with a Draft engine (about a
  # minute under the sanitizer; the Final-quality cases take tens of minutes). The
  # real-time (slow) cases already ran in the normal build and keep no time under the sanitizer.
  programs=(melvark_live_keys_test melvark_live_renderer_test melvark_live_host_render_test
    melvark_live_player_test melvark-core_stream_layers_test melvark_live_osc_listener_test
    melvark_live_osc_receive_test melvark_live_osc_route_test melvark_cli_clips_test)
  piano=melvark-core_stream_synth_test
  piano_cases='SynthEngineTest.AnnouncementsBeyondTheRingAreIgnored'
  bash scripts/setup.sh --test
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELVARK_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build build-tsan -j "$jobs" --target "${programs[@]}" "$piano"
  # Temporary files and the engine's caches in the build folder, as under CTest.
  mkdir -p build-tsan/test-tmp
  export TMPDIR=$PWD/build-tsan/test-tmp
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=7:suppressions=$PWD/scripts/tsan.supp}
  for program in "${programs[@]}"; do
    echo "== $program"
    (cd build-tsan/tests && "./$program" --gtest_brief=1)
  done
  echo "== $piano ($piano_cases)"
  (cd build-tsan/tests && "./$piano" --gtest_brief=1 --gtest_filter="$piano_cases")
  exit 0
fi

build_dir=build
extra=()
labels=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  extra=(-DMELVARK_SANITIZE=ON -DMELVARK_BUILD_BENCH=OFF)
  # the slow end-to-end cases already ran in the normal build
  labels=(-LE slow)
fi

bash scripts/setup.sh --test
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMELVARK_BUILD_TESTS=ON "${extra[@]}"
cmake --build "$build_dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "${labels[@]}"
