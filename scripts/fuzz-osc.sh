#!/bin/sh
# Fuzzes the OSC message and bundle decoder and the address table alone: scripts/fuzz.sh with the
# OSC target.
# Usage: scripts/fuzz-osc.sh [seconds]   (default 60)
exec "$(dirname "$0")/fuzz.sh" "${1:-60}" osc
