# Sourced by the scripts that compare the Linux and the Windows build: goes to the checkout, reads
# the two build folders (LINUX_BUILD, WINDOWS_BUILD; default build and build-windows) into $linux
# and $windows, and stops with the script's name when a file it needs is missing.
#   compare_builds_need HINT FILE...   (FILE relative to the checkout, after $linux/$windows)
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
linux=${1:-build}
windows=${2:-build-windows}
compare_builds_need() {
  local hint=$1 f
  shift
  for f in "$@"; do
    [ -f "$f" ] || { echo "$(basename "$0"): $f is missing ($hint)" >&2; exit 1; }
  done
}
