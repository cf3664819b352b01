#!/usr/bin/env bash
# Installs every Debian package that building and testing Corvane needs. Safe to run again:
# when everything is present it changes nothing and needs no network.
#   scripts/setup.sh --test   also the sound server that the real-device tests play through
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config ccache
  libfmt-dev nlohmann-json3-dev libfftw3-dev libtbb-dev libflac-dev libcli11-dev libboost-dev xdg-utils zenity
  libasound2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent oracles used by the tests
  sox flac midicsv python3-mido libebur128-dev ffmpeg
  # fuzzing (libFuzzer comes with clang's runtime)
  clang libclang-rt-14-dev
)
if [ "${1:-}" = "--test" ]; then
  # a real, time-keeping shared-mode device: PulseAudio with a null sink (scripts/pulse-test-server.sh)
  PACKAGES+=(pulseaudio pulseaudio-utils libasound2-plugins)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
