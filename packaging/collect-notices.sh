#!/usr/bin/env bash
# Writes packaging/THIRD-PARTY-NOTICES.txt: the notices and licences of the code and fonts the
# programs carry, each as Debian records it for the source package the library is built from (its
# copyright file), then the full texts of the licences those files name by reference. Run again,
# on a machine with the packages installed (scripts/setup.sh --test), when a library or font
# changes; the installers ship the file beside the programs and the About box names it.
#   packaging/collect-notices.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# name | the Debian package whose copyright file is the source's | what carries it
ENTRIES=(
  "FFTW|libfftw3-dev|every program"
  "oneTBB|libtbb-dev|every program"
  "{fmt}|libfmt-dev|every program"
  "FLAC|libflac-dev|every program"
  "JSON for Modern C++|nlohmann-json3-dev|every program"
  "CLI11|libcli11-dev|every program"
  "RtMidi|librtmidi-dev|every program"
  "FFmpeg libraries (libav*, libsw*)|libavcodec-dev|every program (song videos)"
  "x264|libx264-164|every program (song videos)"
  "FreeType|libfreetype-dev|every program (song videos)"
  "libpng|libpng-dev|every program (pictures)"
  "libjpeg-turbo|libturbojpeg0-dev|every program (pictures)"
  "zlib|zlib1g-dev|every program"
  "Dear ImGui|libimgui-dev|the window program and the plug-in"
  "stb|libstb-dev|the window program and the plug-in"
  "GLFW|libglfw3-dev|the window program and the plug-in"
  "Inter (font)|fonts-inter|the window program and the plug-in"
  "JetBrains Mono (font)|fonts-jetbrains-mono|the window program and the plug-in"
  "Manrope (font)|fonts-manrope|every program (song videos)"
  "DejaVu Sans (font)|fonts-dejavu-core|every program (song videos)"
  "mingw-w64 runtime and winpthreads|mingw-w64-x86-64-dev|the Windows programs"
  "ALSA library|libasound2-dev|the Linux programs"
  "ncurses|libncurses-dev|the Linux console tool"
)
LICENCES=(Apache-2.0 GPL-2 LGPL-2.1)

out=packaging/THIRD-PARTY-NOTICES.txt
{
  echo "Third-party notices for Corvane"
  echo
  echo "Corvane is free software under the GNU General Public License, version 3 or (at your option)"
  echo "any later version (LICENSE.txt). It carries the code and fonts below, linked or embedded in its"
  echo "programs; their authors' notices and licences follow, each as Debian records it for the"
  echo "source package the piece is built from."
  echo
  for entry in "${ENTRIES[@]}"; do
    IFS='|' read -r name package carried <<<"$entry"
    printf '  %-48s %s\n' "$name" "$carried"
  done
  for entry in "${ENTRIES[@]}"; do
    IFS='|' read -r name package carried <<<"$entry"
    file=/usr/share/doc/$package/copyright
    [ -f "$file" ] || { echo "collect-notices: $file is missing (install $package)" >&2; exit 1; }
    echo
    echo "=============================================================================================="
    echo "$name (Debian source of $package)"
    echo "=============================================================================================="
    echo
    cat "$file"
  done
  for licence in "${LICENCES[@]}"; do
    echo
    echo "=============================================================================================="
    echo "The licence named above as /usr/share/common-licenses/$licence"
    echo "=============================================================================================="
    echo
    cat "/usr/share/common-licenses/$licence"
  done
} >"$out"
echo "$out: $(wc -l <"$out") lines"
