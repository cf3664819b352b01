#!/usr/bin/env bash
# Keeps the layers' arrows pointing one way, from the include lines alone:
#   melvark-core  <  melvark  <  melvark/live, melvark/video  <  melvark/cli, melvark/window
#     <  melvark/window/gui  <  melvark-vst, apps
# (the console tool and the live player never include the window application)
# and only a platform/ folder includes operating-system headers.
#   scripts/check-layers.sh [TREE]     (default: this checkout); exits 1 and lists every wrong include
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

# One pass over every include line of the layered folders; awk knows each layer's allowed includes.
find melvark-core melvark melvark-vst apps -type f \( -name '*.h' -o -name '*.cpp' \) -print0 2>/dev/null |
  { xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' || true; } |
  awk '
    function layer_of(path) {
      if (path ~ /^melvark-core\//) return "core"
      if (path ~ /^melvark\/window\/gui\//) return "gui"
      if (path ~ /^melvark\/window\//) return "window"
      if (path ~ /^melvark\/live\//) return "live"
      if (path ~ /^melvark\/video\//) return "video"
      if (path ~ /^melvark\/cli\//) return "cli"
      if (path ~ /^melvark\//) return "app"
      if (path ~ /^melvark-vst\//) return "vst"
      if (path ~ /^apps\//) return "apps"
      return "other"
    }
    BEGIN {
      # What each layer may include of ours, itself among them.
      allowed["core"] = " core "
      allowed["app"] = " core app "
      allowed["live"] = " core app live "
      allowed["video"] = " core app video "
      allowed["cli"] = " core app live video cli "
      allowed["window"] = " core app live video window "
      allowed["gui"] = " core app live video window gui "
      allowed["vst"] = " core app live video window gui vst "
      allowed["apps"] = " core app live video cli window gui vst "
      # Headers that only a platform/ folder may include: POSIX, Linux, ALSA, X11 and Windows.
      os = "^((unistd|fcntl|pthread|dlfcn|spawn|signal|poll|termios|dirent|pwd|grp|sched|semaphore|netdb|syslog|windows|mmsystem)[.]h|(sys|netinet|arpa|linux|alsa|X11)/)"
      bad = 0
    }
    {
      split($0, f, ":")
      file = f[1]; line = f[2]
      header = $0
      sub(/^[^#]*#[[:space:]]*include[[:space:]]*[<"]/, "", header)
      sub(/[>"].*$/, "", header)
      layer = layer_of(file)
      if (header ~ /^melvark(-core|-vst)?\//) {
        target = layer_of(header)
        if (index(allowed[layer], " " target " ") == 0) {
          printf "%s:%s: the %s layer includes %s (%s layer)\n", file, line, layer, header, target
          bad = 1
        }
      } else if (header ~ os && file !~ /\/platform\//) {
        printf "%s:%s: %s is an operating-system header outside a platform/ folder\n", file, line, header
        bad = 1
      }
    }
    END { exit bad }'
status=$?
[ $status -eq 0 ] && echo "layers: every include points the right way"
exit $status
