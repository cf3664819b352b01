#!/usr/bin/env bash
# Builds the Windows installer build-windows/Corvane-setup.exe with makensis (Debian's nsis) from
# packaging/windows/corvane.nsi: the console tool, the window program when the build makes it,
# the user guide and the plug-in bundle, from the Windows build in build-windows/.
#   scripts/windows/installer.sh          build the programs (scripts/windows/build.sh first) and the installer
#   scripts/windows/installer.sh --test   that, then under Wine in a fresh prefix of its own: a silent
#                                         install, the registry value, the installed console tool run
#                                         from its folder, a silent uninstall that removes what was
#                                         installed and keeps the user's presets, recordings and settings
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
test=0
for arg in "$@"; do
  case "$arg" in
    --test) test=1 ;;
    *) echo "installer.sh: unknown option '$arg' (--test)" >&2; exit 2 ;;
  esac
done
command -v makensis >/dev/null || { echo "installer.sh: makensis is missing: run scripts/setup.sh windows" >&2; exit 1; }
[ -f build-windows/CMakeCache.txt ] || { echo "installer.sh: no Windows build: run scripts/windows/build.sh" >&2; exit 1; }

targets=(corvane-cli melvark-vst melvark-guide)
grep -q '^MELVARK_BUILD_WINDOW:BOOL=ON' build-windows/CMakeCache.txt && targets+=(Corvane)
cmake --build build-windows --target "${targets[@]}" >/dev/null

stage=build-windows/installer-stage
rm -rf "$stage"
mkdir -p "$stage/help"
cp build-windows/apps/corvane-cli/corvane-cli.exe "$stage/"
[ -f build-windows/apps/corvane/Corvane.exe ] && cp build-windows/apps/corvane/Corvane.exe "$stage/"
cp help/index.html "$stage/help/"
cp LICENSE "$stage/LICENSE.txt"
cp packaging/THIRD-PARTY-NOTICES.txt "$stage/"
cp -r build-windows/Corvane.vst3 "$stage/"
version=$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
makensis -V2 -DSTAGE="$root/$stage" -DOUTFILE="$root/build-windows/Corvane-setup.exe" \
  -DVERSION="$version" packaging/windows/corvane.nsi
echo "installer: $root/build-windows/Corvane-setup.exe"
[ $test = 1 ] || exit 0

# ---- The installer under Wine --------------------------------------------------------------------
# A prefix of the test's own, with a home folder of its own (Wine would otherwise link the
# Documents folder to the real user's), removed at the end.
work=$(mktemp -d "$root/build-windows/installer-test.XXXXXX")
export WINEPREFIX=$work/prefix HOME=$work/home WINEDEBUG=-all
mkdir -p "$HOME"
wine=/usr/lib/wine/wine64
cleanup() { /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fails=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}" >/dev/null 2>&1; then echo "  ok    $1"; else echo "  FAIL  $1"; fails=$((fails + 1)); fi
}
"$wine" cmd /c exit >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w

c=$WINEPREFIX/drive_c
program=$c/"Program Files"/Quorline/Corvane
bundle=$c/"Program Files"/"Common Files"/VST3/Corvane.vst3
menu=$c/ProgramData/Microsoft/Windows/"Start Menu"/Programs/Corvane
user=$c/users/$(whoami)
reg_path() { "$wine" reg query 'HKLM\Software\Quorline\Corvane' /v Path 2>/dev/null | tr -d '\r' | grep -E '^\s+Path\s+REG_SZ'; }

cp build-windows/Corvane-setup.exe "$work/"
(cd "$work" && "$wine" Corvane-setup.exe /S)
/usr/lib/wine/wineserver -w
echo "installed:"
check "corvane-cli.exe in Program Files\\Quorline\\Corvane" test -f "$program/corvane-cli.exe"
if [ -f "$stage/Corvane.exe" ]; then check "Corvane.exe in the program folder" test -f "$program/Corvane.exe"; fi
check "the user guide in its help folder" test -f "$program/help/index.html"
check "the plug-in in the common VST3 folder" test -f "$bundle/Contents/x86_64-win/Corvane.vst3"
check "the licence and the third-party notices beside the programs" \
  test -s "$program/LICENSE.txt" -a -s "$program/THIRD-PARTY-NOTICES.txt"
check "the same in the plug-in's bundle" \
  test -s "$bundle/Contents/Resources/LICENSE.txt" -a -s "$bundle/Contents/Resources/THIRD-PARTY-NOTICES.txt"
check "the registered version is the programs' own" \
  bash -c "$wine reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane' /v DisplayVersion | tr -d '\\r' | grep -q 'REG_SZ *$version\$'"
check "the Start-menu entry" test -f "$menu/Corvane user guide.lnk"
check "the uninstaller" test -f "$program/uninstall.exe"
echo "  registry: $(reg_path || echo none)"
check "HKLM Software\\Quorline\\Corvane Path names the program folder" \
  bash -c "$(declare -f reg_path); wine=$wine; reg_path | grep -qF 'C:\\Program Files\\Quorline\\Corvane'"
# The console tool from its own folder: its version, and a render (its tables are its own).
version_line=$(cd "$program" && "$wine" corvane-cli.exe --version 2>&1 | tr -d '\r' | head -n 1)
echo "  corvane-cli.exe --version: $version_line"
check "the installed corvane-cli.exe runs from its folder" test -n "$version_line"
check "its version is the installer's ($version)" grep -q "^corvane-cli $version\b" <<<"$version_line"
cp examples/first-light.mid "$program/../first-light.mid" 2>/dev/null || true
if [ -f "$program/../first-light.mid" ]; then
  (cd "$program" && "$wine" corvane-cli.exe render ../first-light.mid -o ../first-light.wav >/dev/null 2>&1) || true
  check "it renders a song there" test -s "$program/../first-light.wav"
  rm -f "$program/../first-light.mid" "$program/../first-light.wav"
fi

# The user's own files, made between install and uninstall.
mkdir -p "$user/Documents/Corvane/presets" "$user/Documents/Corvane/recordings" \
  "$user/AppData/Roaming/Quorline/Corvane"
echo '{"kept":"by the user"}' >"$user/Documents/Corvane/presets/Evening.json"
echo 'a take' >"$user/Documents/Corvane/recordings/take-1.flac"
echo '{}' >"$user/AppData/Roaming/Quorline/Corvane/settings.json"

(cd "$program" && "$wine" uninstall.exe /S)
/usr/lib/wine/wineserver -w
echo "uninstalled:"
check "the program folder is gone" test ! -e "$program"
check "the plug-in bundle is gone" test ! -e "$bundle"
check "the Start-menu folder is gone" test ! -e "$menu"
check "the registry value is gone" bash -c "! ( $(declare -f reg_path); wine=$wine; reg_path )"
check "the user's preset is kept" test -f "$user/Documents/Corvane/presets/Evening.json"
check "the user's recording is kept" test -f "$user/Documents/Corvane/recordings/take-1.flac"
check "the user's settings are kept" test -f "$user/AppData/Roaming/Quorline/Corvane/settings.json"
[ $fails = 0 ] && echo "installer test: all passed" || { echo "installer test: $fails failed"; exit 1; }
