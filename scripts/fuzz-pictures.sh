#!/bin/sh
# Fuzzes the background-picture readers alone (JPEG, PNG, EXIF orientation): scripts/fuzz.sh with
# those three targets.
# Usage: scripts/fuzz-pictures.sh [seconds]   (default 60 each)
exec "$(dirname "$0")/fuzz.sh" "${1:-60}" jpeg png exif
