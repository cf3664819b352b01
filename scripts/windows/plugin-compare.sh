#!/usr/bin/env bash
# Plays the same chord through the Linux plug-in and through the Windows plug-in (under Wine),
# each loaded by our small VST3 host (tests/melvark-vst/vst_chord.cpp), and compares the two takes
# sample for sample. Fails when either host fails (each also checks that a restored state plays
# the same samples and that a restored state with another volume is heard), when either take is
# silent, or when the takes differ by more than -120 dB of the chord's RMS.
#   scripts/windows/plugin-compare.sh [LINUX_BUILD [WINDOWS_BUILD]]   (default: build, build-windows)
# Both builds must have the plug-in and vst_chord built (cmake --build DIR --target vst_chord;
# scripts/windows/build.sh builds it).
# WINE names the Wine loader (default /usr/lib/wine/wine64).
set -euo pipefail
source "$(dirname "$0")/compare-builds.sh"
compare_builds_need "build vst_chord in both builds" \
  "$linux/tests/vst_chord" "$linux/Corvane.vst3/Contents/x86_64-linux/Corvane.so" \
  "$windows/tests/vst_chord.exe" "$windows/Corvane.vst3/Contents/x86_64-win/Corvane.vst3"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Each host's line is taken apart from its echo, so that a host that fails stops the script.
linux_line=$("$linux/tests/vst_chord" "$linux/Corvane.vst3/Contents/x86_64-linux/Corvane.so" "$out/linux.f32") ||
  { echo "plugin-compare.sh: the Linux host failed: $linux_line" >&2; exit 1; }
echo "Linux:   $linux_line"
export WINEPREFIX=${WINEPREFIX:-$PWD/$windows/wine} WINEDEBUG=-all
# Wine reads a path that starts with a slash as an option: the module is given on drive Z:.
windows_line=$("${WINE:-/usr/lib/wine/wine64}" "$windows/tests/vst_chord.exe" "Z:$PWD/$windows/Corvane.vst3/Contents/x86_64-win/Corvane.vst3" "$out/windows.f32" | tr -d '\r') ||
  { echo "plugin-compare.sh: the Windows host failed: $windows_line" >&2; exit 1; }
echo "Windows: $windows_line"

python3 - "$out/linux.f32" "$out/windows.f32" <<'PY'
import array, math, sys
takes = []
for path in sys.argv[1:]:
    a = array.array("f")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    takes.append(a)
a, b = takes
if len(a) != len(b) or not a:
    sys.exit(f"the takes differ in length: {len(a)} and {len(b)} samples")
# Two silent takes are the same and prove nothing: each must sound (the chord is about -20 dBFS).
for name, take in (("Linux", a), ("Windows", b)):
    level = math.sqrt(sum(x * x for x in take) / len(take))
    if level <= 1e-4:
        sys.exit(f"the {name} take is silent (RMS {level:.2e})")
ref = math.sqrt(sum(x * x for x in a) / len(a))
diff = math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)) / len(a))
differ = sum(1 for x, y in zip(a, b) if x != y)
rel = 20 * math.log10(diff / ref) if diff > 0 else float("-inf")
print(f"samples={len(a)} differing={differ} chord_rms={ref:.6f} difference_relative_db={rel:.1f}")
sys.exit(0 if rel <= -120 else "the Windows plug-in's chord differs from the Linux one's by more than -120 dB")
PY
