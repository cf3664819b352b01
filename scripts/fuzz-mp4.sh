#!/bin/sh
# Fuzzes the MP4 box walk and the index move alone: scripts/fuzz.sh with the MP4 target.
# Usage: scripts/fuzz-mp4.sh [seconds]   (default 60)
exec "$(dirname "$0")/fuzz.sh" "${1:-60}" mp4
