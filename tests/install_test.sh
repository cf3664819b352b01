#!/usr/bin/env bash
# `cmake --install` of a built tree, as a user runs it: into a prefix of the machine (programs,
# guide, video module in PREFIX/bin, the plug-in in PREFIX/lib/vst3), and into ~/.local, whose
# plug-in goes to ~/.vst3 where hosts look. The installed console tool finds its video module
# and the window program its guide beside themselves.
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
expect_file() {  # expect_file PATH WHAT
  if [ -f "$1" ]; then echo "ok   $2: $1"; else echo "FAIL $2: no $1"; failures=$((failures + 1)); fi
}
expect_none() {  # expect_none PATH WHAT
  if [ -e "$1" ]; then echo "FAIL $2: $1 is there"; failures=$((failures + 1)); else echo "ok   $2"; fi
}

mkdir -p "$work/home"
# A prefix outside the home folder: everything under it.
HOME=$work/home cmake --install "$build" --prefix "$work/opt" >"$work/opt.log"
for f in bin/corvane-cli bin/corvane-cli-video.so bin/Corvane bin/help/index.html \
  bin/LICENSE.txt bin/THIRD-PARTY-NOTICES.txt \
  lib/vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so \
  lib/vst3/Corvane.vst3/Contents/Resources/help/index.html; do
  expect_file "$work/opt/$f" "prefix"
done
expect_none "$work/home/.vst3" "nothing of a machine-wide install lands in the home folder"

# A prefix inside the home folder: the plug-in goes where hosts look for the user's own.
HOME=$work/home cmake --install "$build" --prefix "$work/home/.local" >"$work/local.log"
expect_file "$work/home/.local/bin/corvane-cli" "per-user programs"
expect_file "$work/home/.vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so" "per-user plug-in"
expect_none "$work/home/.local/lib/vst3" "no plug-in where no host looks"

# Installed again over itself: the bundle is replaced whole.
touch "$work/home/.vst3/Corvane.vst3/Contents/stale"
HOME=$work/home cmake --install "$build" --prefix "$work/home/.local" >/dev/null
expect_none "$work/home/.vst3/Corvane.vst3/Contents/stale" "a file of an earlier install is gone"

# The installed console tool runs, and its video command finds the module beside it (the missing
# song is what it complains about, not the module).
cli=$work/opt/bin/corvane-cli
if "$cli" --version | grep -q '^corvane-cli '; then echo "ok   installed corvane-cli runs"
else echo "FAIL installed corvane-cli --version"; failures=$((failures + 1)); fi
"$cli" video "$work/missing.mid" -o "$work/v.mp4" 2>"$work/video.err" && true
if grep -q "missing.mid" "$work/video.err" && ! grep -q "corvane-cli-video" "$work/video.err"; then
  echo "ok   installed video module found"
else
  echo "FAIL installed video command: $(cat "$work/video.err")"; failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
