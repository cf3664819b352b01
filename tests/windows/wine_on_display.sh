#!/usr/bin/env bash
# Runs a test that opens Wine windows on the display it was given (scripts/with-xvfb.sh) and ends
# its Wine prefix's server before that display goes: a server left up for its few idle seconds
# keeps a desktop bound to a display that no longer exists, and a program the next test starts in
# that prefix meanwhile fails at once with no output.
#   wine_on_display.sh COMMAND [ARGS...]   (WINEPREFIX names the prefix)
set -uo pipefail
# A display of our own has no window manager. Wine takes a managed window's maximising to be the
# window manager's to carry out: without one, the X window keeps its restored size while Windows
# already reports the maximised one, and the program lays out at that size and is cut at the
# right and bottom. Unmanaged, Wine sizes the X window itself, as Windows does.
WINEDEBUG=-all /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
  </dev/null >/dev/null 2>&1 || true
"$@"
status=$?
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
exit "$status"
