#!/bin/sh
# Fuzzes the MIDI file reader and writer with libFuzzer under AddressSanitizer and UBSan.
# Usage: scripts/fuzz-midi.sh [seconds]   (default 60)
# Crashing inputs land in build-fuzz/midi/artifacts/; keep each one as a regression case in
# tests/data/midi/.
set -eu
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz/midi"
mkdir -p "$out/corpus" "$out/artifacts"

fmt_flags="$(pkg-config --cflags --libs fmt 2>/dev/null || echo -lfmt)"
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -Wall -Wextra -I"$root" \
  "$root/fuzz/midi_fuzz.cpp" "$root/melvark-core/midi.cpp" $fmt_flags -o "$out/midi_fuzz"

# Seeds: every fixture file (the corpus folder keeps what earlier runs found).
cp "$root"/tests/data/midi/*.mid "$out/corpus/" 2>/dev/null || true

jobs="${FUZZ_JOBS:-1}"
cd "$out"
if [ "$jobs" -gt 1 ]; then
  exec ./midi_fuzz -max_total_time="$seconds" -artifact_prefix="$out/artifacts/" -max_len=4096 \
    -jobs="$jobs" -workers="$jobs" -print_final_stats=1 corpus
fi
exec ./midi_fuzz -max_total_time="$seconds" -artifact_prefix="$out/artifacts/" -max_len=4096 \
  -print_final_stats=1 corpus
