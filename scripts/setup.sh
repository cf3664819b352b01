#!/usr/bin/env bash
# Installs the Debian packages Corvane needs. Safe to run again: when everything is present it
# changes nothing and needs no network.
#   scripts/setup.sh [GROUP...]
#   console   the console tool corvane-cli (render, play, video, ...): scripts/render-example.sh
#   window    that, and the window program Corvane
#   plugin    that, and the VST3 plug-in (its editor draws with the window's code)
#   test      every program, and the test, benchmark, oracle and fuzzing packages (also --test)
#   windows   the Windows build alone (no Linux libraries): the mingw-w64 cross compiler, Wine to
#             run its programs, and what scripts/windows/deps.sh needs to build the Windows
#             libraries from Debian's source packages
# With no group: every program (console, window and plug-in).
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(plugin)
want_console=0 want_window=0 want_plugin=0 want_test=0 want_windows=0
for g in "${groups[@]}"; do
  case "$g" in
    console) want_console=1 ;;
    window) want_console=1 want_window=1 ;;
    plugin) want_console=1 want_window=1 want_plugin=1 ;;
    test | --test) want_console=1 want_window=1 want_plugin=1 want_test=1 ;;
    windows) want_windows=1 ;;
    *) echo "setup.sh: unknown group '$g' (console, window, plugin, test, windows)" >&2; exit 2 ;;
  esac
done

CONSOLE=(
  cmake ninja-build g++ pkg-config ccache
  libfmt-dev nlohmann-json3-dev libfftw3-dev libtbb-dev libflac-dev libcli11-dev
  librtmidi-dev libasound2-dev
  # the song-video maker: H.264 (libx264 inside libavcodec) and AAC into MP4
  libavcodec-dev libavformat-dev libavutil-dev
  # the listening comparison's screen; ncurses-term brings the "-direct" (true colour) entries
  libncurses-dev ncurses-term
  # song-video text: FreeType and the faces compiled into the video maker
  libfreetype-dev fonts-manrope fonts-dejavu-core
  # background pictures of song videos
  libturbojpeg0-dev libpng-dev
)
WINDOW=(
  # the window program: Dear ImGui (its GLFW and OpenGL 3 back ends ship as sources), GLFW, OpenGL,
  # and the fonts it carries (Inter for words, JetBrains Mono for figures); its icon is drawn at
  # build time by tools/draw_icon.py with PIL (which the compare screen's test also uses for its
  # screenshot)
  # (CMake's OpenGL::OpenGL is libOpenGL from libopengl-dev, which libgl-dev does not bring
  # without recommends)
  libimgui-dev libglfw3-dev libgl-dev libopengl-dev fonts-inter fonts-jetbrains-mono python3-pil
)
PLUGIN=(
  # the plug-in's editor: its own X11 child window and its GLX context (OpenGL::GLX)
  libx11-dev libglx-dev
)
WINDOWS=(
  # the cross compiler (its POSIX-threads variant, for std::thread) and Wine to run what it builds
  g++-mingw-w64-x86-64-posix wine64
  # the Windows installer
  nsis
  cmake ninja-build make pkg-config
  # the libraries are built from Debian's source packages: apt-get source unpacks them with
  # dpkg-source (bzip2 and xz for the tarballs); x264, libjpeg-turbo and FFmpeg assemble with nasm
  dpkg-dev bzip2 xz-utils nasm
  # header-only libraries and the faces compiled into the video maker, as on Linux
  nlohmann-json3-dev libcli11-dev fonts-manrope fonts-dejavu-core
  # the window program's own faces, and its icon and header pictures drawn at build time by
  # tools/draw_icon.py and tools/draw_header.py (PIL), as on Linux
  fonts-inter fonts-jetbrains-mono python3 python3-pil
)
PACKAGES=()
[ "$want_console" = 1 ] && PACKAGES+=("${CONSOLE[@]}")
[ "$want_windows" = 1 ] && PACKAGES+=("${WINDOWS[@]}")
[ "$want_window" = 1 ] && PACKAGES+=("${WINDOW[@]}")
[ "$want_plugin" = 1 ] && PACKAGES+=("${PLUGIN[@]}")
if [ "$want_test" = 1 ]; then
  PACKAGES+=(
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # a faster linker than GNU ld for the test programs (CMake uses it where it is installed)
    lld
    # peak memory of a render (bench/render_memory.sh: /usr/bin/time)
    time
    # a sampler with a General MIDI sound font: the offline render's outside comparison
    # (bench/render_vs_sampler.sh) and the string measure's reference (tools/measure_strings)
    fluidsynth fluid-soundfont-gm
    # independent oracles used by the tests
    sox flac midicsv python3-mido libebur128-dev ffmpeg
    # a pseudo-terminal to drive console commands that read keys and stop on Ctrl+C
    tmux
    # real OSC peers for the OSC link's tests: oscsend, oscdump (liblo) and socat
    liblo-tools socat
    # the table measurement tool's own tests
    python3-numpy python3-scipy
    # fuzzing (libFuzzer comes with clang's runtime; clang 14 cannot read libstdc++ 12's ranges),
    # and the sanitized build (its reports' lines named by llvm-16's symbolizer)
    clang-16 libclang-rt-16-dev llvm-16
    # formatting check against .clang-format (clang-format, git clang-format)
    clang-format
    # a real, time-keeping shared-mode device: PulseAudio with a null sink
    # (scripts/pulse-test-server.sh)
    pulseaudio pulseaudio-utils libasound2-plugins
    # the window program's tests draw on a virtual display with Mesa's software OpenGL
    xvfb xauth libgl1-mesa-dri
    # the window program's end-to-end tests: keys and clicks through the X server (xdotool) and
    # the clipboard read by another X client (xclip)
    xdotool xclip
    # the convolver benchmark's comparison (bench/live_headroom_bench.cpp links it, nothing else)
    libzita-convolver-dev
    # a real VST3 host for the plug-in: ardour7-lua and the VST3 scanner
    # (scripts/ardour-export-test.sh)
    ardour
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# sudo drops the environment, so the non-interactive front end is passed through env.
if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  echo "these packages are missing: ${missing[*]}" >&2
  echo "install them as root, then run this again:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
