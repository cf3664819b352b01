#!/usr/bin/env bash
# Runs a test that opens Wine windows on the display it was given (scripts/with-xvfb.sh) and ends
# its Wine prefix's server before that display goes: a server left up for its few idle seconds
# keeps a desktop bound to a display that no longer exists, and a program the next test starts in
# that prefix meanwhile fails at once with no output.
#   wine_on_display.sh COMMAND [ARGS...]   (WINEPREFIX names the prefix)
set -uo pipefail
"$@"
status=$?
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
exit "$status"
