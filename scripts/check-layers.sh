#!/usr/bin/env bash
# Keeps the layers' arrows pointing one way, from the include lines alone:
#   melvark-core  <  melvark  <  melvark/live, melvark/video  <  melvark/cli, melvark/window
#     <  melvark/window/gui  <  melvark-vst, apps
# (the console tool and the live player never include the window application). Inside the engine
# library each folder is a layer of its own, and its arrows point one way too:
#   records (result, cast, rng, note: all its root holds)  <  base  <  platform  <  formats
#     <  signal  <  model (the note model; data/ its tables)  <  render  <  stream
# so the formats and the signal blocks know nothing of the model, and the model nothing of the
# whole-piece render or the streams.
# Our own headers are written from the root of the tree ("melvark/live/player.h"), never relative
# to the including file, so that each include names its layer. Outside a platform/ folder a file
# includes only the standard library and the outside libraries its layer may use (the table
# below); a platform/ folder may also include the operating system's headers.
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
    # The folder of the engine library a path lies in, as a layer of its own.
    function core_part(path) {
      if (path ~ /^melvark-core\/(result|cast|rng|note)[.]h$/) return "records"
      if (path ~ /^melvark-core\/(base|platform|formats|signal|data|model|render|stream)\//) {
        split(path, parts, "/")
        return parts[2]
      }
      if (path ~ /^melvark-core\/[^\/]+$/) return "root"
      return "other"
    }
    # The outside library a header belongs to, or "" when it is none we know.
    function library_of(h) {
      if (h ~ /^fmt\//) return "fmt"
      if (h ~ /^nlohmann\//) return "json"
      if (h ~ /^(tbb|oneapi)\//) return "tbb"
      if (h ~ /^fftw3[.]h$/) return "fftw"
      if (h ~ /^FLAC\//) return "flac"
      if (h ~ /^CLI\//) return "cli11"
      if (h ~ /^n?curses[.]h$/) return "ncurses"
      if (h ~ /^lib(avcodec|avformat|avutil|swscale|swresample)\//) return "ffmpeg"
      if (h ~ /^(ft2build[.]h|freetype\/)/) return "freetype"
      if (h ~ /^png[.]h$/) return "png"
      if (h ~ /^turbojpeg[.]h$/) return "jpeg"
      if (h ~ /^imgui[a-z_0-9]*[.]h$/) return "imgui"
      if (h ~ /^GLFW\//) return "glfw"
      if (h ~ /^GL\//) return "gl"
      if (h ~ /^stb_[a-z_]*[.]h$/) return "stb"
      if (h ~ /^[a-z]*intrin[.]h$/) return "intrinsics"
      return ""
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
      allowed["apps"] = " core app live video cli window gui vst apps "
      # What each folder of the engine library may include of the library, itself among them.
      core_allowed["records"] = " records "
      core_allowed["base"] = " records base "
      core_allowed["platform"] = " records base platform "
      core_allowed["formats"] = " records base platform formats "
      core_allowed["signal"] = " records base platform formats signal "
      core_allowed["data"] = " records data "
      core_allowed["model"] = " records base platform formats signal data model "
      core_allowed["render"] = " records base platform formats signal data model render "
      core_allowed["stream"] = " records base platform formats signal data model render stream "
      # The outside libraries each layer may include (outside its platform/ folder).
      libs["core"] = " fmt json tbb fftw flac intrinsics "
      libs["app"] = " fmt json cli11 flac "
      libs["live"] = " fmt "
      libs["video"] = " fmt ffmpeg freetype png jpeg intrinsics "
      libs["cli"] = " fmt json cli11 ncurses "
      libs["window"] = " fmt cli11 "
      libs["gui"] = " fmt imgui glfw gl stb "
      libs["vst"] = " fmt imgui "
      libs["apps"] = " fmt "
      # The C standard library headers (the C++ ones have no extension).
      c_std = "^(assert|complex|ctype|errno|fenv|float|inttypes|iso646|limits|locale|math|setjmp|stdalign|stdarg|stdbool|stddef|stdint|stdio|stdlib|string|tgmath|time|uchar|wchar|wctype)[.]h$"
      # Operating-system headers, named as such when they appear outside a platform/ folder.
      os = "^((unistd|fcntl|pthread|dlfcn|spawn|signal|poll|termios|dirent|pwd|grp|sched|semaphore|netdb|syslog|windows|mmsystem|link|execinfo|pty|utmp|elf|malloc|mntent|ifaddrs|err|glob|fnmatch|wordexp|aio|mqueue|sysexits)[.]h|(sys|netinet|arpa|linux|alsa|X11|xcb|asm|bits|gnu|pulse)/)"
      bad = 0
    }
    {
      split($0, f, ":")
      file = f[1]; line = f[2]
      header = $0
      quoted = (header ~ /#[[:space:]]*include[[:space:]]*"/)
      sub(/^[^#]*#[[:space:]]*include[[:space:]]*[<"]/, "", header)
      sub(/[>"].*$/, "", header)
      layer = layer_of(file)
      if (quoted && header !~ /^(melvark(-core|-vst)?|apps)\//) {
        printf "%s:%s: %s is not written from the root of the tree\n", file, line, header
        bad = 1
      } else if (header ~ /^(melvark(-core|-vst)?|apps)\//) {
        target = layer_of(header)
        if (index(allowed[layer], " " target " ") == 0) {
          printf "%s:%s: the %s layer includes %s (%s layer)\n", file, line, layer, header, target
          bad = 1
        } else if (layer == "core" && target == "core") {
          from = core_part(file); to = core_part(header)
          if (from == "root" || to == "root") {
            printf "%s:%s: %s lies loose in the engine library\047s root, which holds only the " \
              "records (result, cast, rng, note)\n", file, line, (from == "root" ? file : header)
            bad = 1
          } else if (from == "other" || to == "other") {
            printf "%s:%s: %s lies in no folder of the engine library the layer check knows\n",
              file, line, (from == "other" ? file : header)
            bad = 1
          } else if (index(core_allowed[from], " " to " ") == 0) {
            printf "%s:%s: the engine library\047s %s folder includes %s (%s)\n", file, line, from, header, to
            bad = 1
          }
        }
      } else if (file ~ /\/platform\//) {
        # The operating system and the outside libraries are what a platform folder is for.
      } else if (header ~ os) {
        printf "%s:%s: %s is an operating-system header outside a platform/ folder\n", file, line, header
        bad = 1
      } else if (header !~ /^[a-z_0-9]+$/ && header !~ c_std) {
        lib = library_of(header)
        if (lib == "") {
          printf "%s:%s: %s is neither a standard header nor a library the %s layer may use\n", file, line, header, layer
          bad = 1
        } else if (index(libs[layer], " " lib " ") == 0) {
          printf "%s:%s: the %s layer includes %s (%s, not one of its libraries)\n", file, line, layer, header, lib
          bad = 1
        }
      }
    }
    END { exit bad }'
status=$?
[ $status -eq 0 ] && echo "layers: every include points the right way"
exit $status
