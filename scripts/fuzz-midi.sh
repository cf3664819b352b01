#!/bin/sh
# Fuzzes the MIDI file reader and writer alone: scripts/fuzz.sh with the MIDI target.
# Usage: scripts/fuzz-midi.sh [seconds]   (default 60)
exec "$(dirname "$0")/fuzz.sh" "${1:-60}" midi
