#!/usr/bin/env bash
# Fuzzes every reader of outside input with libFuzzer under AddressSanitizer and UBSan: MIDI,
# WAV, FLAC, preset JSON, the measured tables, the parameter texts, OSC datagrams, MP4 boxes and
# background pictures (JPEG, PNG and their EXIF orientation).
# Usage: scripts/fuzz.sh [seconds] [target...]   (default 60 seconds each; all targets)
#        scripts/fuzz.sh --smoke                  (CI: build every target, run each 5 seconds)
#   targets: midi wav flac preset tables params osc mp4 jpeg png exif
# Targets run one after another (FUZZ_PARALLEL=N runs N at a time; --smoke: one per core, up to
# four). Each keeps what it finds in build-fuzz/corpus/NAME (seeded from fuzz/corpus/NAME);
# crashing inputs land in build-fuzz/artifacts/NAME/ (build-fuzz/smoke/... for --smoke): keep each
# one as a regression case beside the reader's tests.
# The build folder is build-fuzz (FUZZ_BUILD=folder for another), apart from every other build,
# since clang instruments every library in it; only the fuzz targets and what they link are built.
set -eu -o pipefail
all="midi wav flac preset tables params osc mp4 jpeg png exif"
if [ "${1:-}" = --smoke ]; then
  # Enough to see that each target builds, starts and reads its seeds: a target that no longer
  # compiles or crashes at once fails CI instead of waiting for the next long run.
  seconds="${FUZZ_SMOKE_SECONDS:-5}"
  shift
  targets="$all"
  smoke=1
else
  seconds="${1:-60}"
  [ $# -gt 0 ] && shift
  targets="${*:-$all}"
  smoke=0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
# Corpora, findings and logs; a smoke run keeps its own, beside a long run that may be going on.
work="$build"
[ "$smoke" = 1 ] && work="$build/smoke"

if [ ! -f "$build/build.ninja" ]; then
  CC="${FUZZ_CC:-clang-16}" CXX="${FUZZ_CXX:-clang++-16}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMELVARK_FUZZ=ON -DMELVARK_BUILD_TESTS=OFF -DMELVARK_BUILD_BENCH=OFF >/dev/null
fi
names=""
for t in $targets; do names="$names ${t}_fuzz"; done
# shellcheck disable=SC2086
cores="$(nproc 2>/dev/null || echo 2)"
[ "$cores" -gt 4 ] && cores=4
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$cores}" --target $names

# AddressSanitizer keeps 256 MB of freed blocks by default to catch late uses; over millions of
# runs that alone comes near the 512 MB below and ends a long run with an "out-of-memory" of
# a reader that holds a few MB. A quarter of it still catches a use soon after the free.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=64}"

run() {
  t="$1"
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  # Seeds: the repository's corpus and, for MIDI, every fixture file.
  cp "$root/fuzz/corpus/$t"/* "$work/corpus/$t/" 2>/dev/null || true
  if [ "$t" = midi ]; then cp "$root"/tests/data/midi/*.mid "$work/corpus/$t/" 2>/dev/null || true; fi
  # 512 MB: a reader that asks for more on a small damaged input has a fault to mend.
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -artifact_prefix="$work/artifacts/$t/" \
    -max_len="${FUZZ_MAX_LEN:-65536}" -rss_limit_mb=512 -malloc_limit_mb=512 -timeout=20 \
    -print_final_stats=1 "$work/corpus/$t" >"$work/$t.log" 2>&1 && status=0 || status=$?
  echo "$t: exit $status, $(grep -E '^stat::number_of_executed_units' "$work/$t.log" |
    awk '{print $2}') executions (log: $work/$t.log)"
  return $status
}

# A smoke run's targets share the cores (each is one process); a long run's go one at a time.
parallel="${FUZZ_PARALLEL:-1}"
[ "$smoke" = 1 ] && parallel="${FUZZ_PARALLEL:-$cores}"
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
