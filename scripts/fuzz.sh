#!/usr/bin/env bash
# Fuzzes every reader of outside input with libFuzzer under AddressSanitizer and UBSan: MIDI,
# WAV, FLAC, preset JSON, the measured tables, the parameter texts, OSC datagrams, MP4 boxes and
# background pictures (JPEG, PNG and their EXIF orientation).
# Usage: scripts/fuzz.sh [seconds] [target...]   (default 60 seconds each; all targets)
#   targets: midi wav flac preset tables params osc mp4 jpeg png exif
# Targets run one after another (FUZZ_PARALLEL=N runs N at a time). Each keeps what it finds in
# build-fuzz/corpus/NAME (seeded from fuzz/corpus/NAME); crashing inputs land in
# build-fuzz/artifacts/NAME/: keep each one as a regression case beside the reader's tests.
set -eu -o pipefail
seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets="${*:-midi wav flac preset tables params osc mp4 jpeg png exif}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

if [ ! -f "$build/build.ninja" ]; then
  CC="${FUZZ_CC:-clang-16}" CXX="${FUZZ_CXX:-clang++-16}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMELVARK_FUZZ=ON -DMELVARK_BUILD_TESTS=OFF -DMELVARK_BUILD_BENCH=OFF >/dev/null
fi
names=""
for t in $targets; do names="$names ${t}_fuzz"; done
# shellcheck disable=SC2086
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}" --target $names

run() {
  t="$1"
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  # Seeds: the repository's corpus and, for MIDI, every fixture file.
  cp "$root/fuzz/corpus/$t"/* "$build/corpus/$t/" 2>/dev/null || true
  if [ "$t" = midi ]; then cp "$root"/tests/data/midi/*.mid "$build/corpus/$t/" 2>/dev/null || true; fi
  # 512 MB: a reader that asks for more on a small damaged input has a fault to mend.
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -artifact_prefix="$build/artifacts/$t/" \
    -max_len="${FUZZ_MAX_LEN:-65536}" -rss_limit_mb=512 -malloc_limit_mb=512 -timeout=20 \
    -print_final_stats=1 "$build/corpus/$t" >"$build/$t.log" 2>&1 && status=0 || status=$?
  echo "$t: exit $status, $(grep -E '^stat::number_of_executed_units' "$build/$t.log" |
    awk '{print $2}') executions (log: $build/$t.log)"
  return $status
}

parallel="${FUZZ_PARALLEL:-1}"
failed=0
running=0
for t in $targets; do
  if [ "$parallel" -gt 1 ]; then
    run "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  else
    run "$t" || failed=1
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
