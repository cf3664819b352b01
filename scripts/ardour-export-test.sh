#!/usr/bin/env bash
# The plug-in in a real host: Ardour 7's headless Lua session tool (ardour7-lua) with the dummy
# audio backend scans the bundle, puts the plug-in on a MIDI track, and a short MIDI region (a
# chord at 0.25 s held for one second) is exported to a WAV file that must have sound where the
# chord plays and none before it. The project Ardour saves after the export must hold the state
# text the plug-in gave back, with the restored piano in it.
#
#   scripts/ardour-export-test.sh BUNDLE [WORK_FOLDER]
#
# Exits 77 (skipped) when ardour7-lua is not installed, 1 with the reason when a step fails.
set -euo pipefail
bundle=$(realpath "${1:?the Corvane.vst3 bundle}")
work=${2:-}
if ! command -v ardour7-lua >/dev/null; then
  echo "ardour7-lua is not installed (Debian package ardour); skipped"
  exit 77
fi
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
rm -rf "$work/home" "$work/session" "$work/out"
mkdir -p "$work/home/.config/ardour7" "$work/home/.vst3" "$work/out" "$work/bin"

# A home of its own: Ardour's settings and plug-in cache stay out of the user's. Release builds
# hide the dummy backend unless the settings show it.
cat >"$work/home/.config/ardour7/config" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="use-vst3" value="1"/>
  </Config>
</Ardour>
EOF
# A copy with the bundle's own dates. Ardour takes a cached scan only when it is newer than the
# bundle, so a bundle built this very second waits a moment first.
cp -rp "$bundle" "$work/home/.vst3/Corvane.vst3"
if [ $(( $(date +%s) - $(stat -c %Y "$bundle/Contents/x86_64-linux/Corvane.so") )) -lt 2 ]; then sleep 2; fi
# Ardour opens folders with the desktop's program on some errors; nothing is to open here.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export HOME="$work/home" VST3_PATH="$work/home/.vst3" PATH="$work/bin:$PATH"
# The session tool reads the plug-in cache only; Ardour's own scanner fills it, in a process of
# its own, as the editor does when it finds a new bundle.
scanner=/usr/lib/ardour7/ardour-vst3-scanner
if [ ! -x "$scanner" ]; then
  echo "FAIL: Ardour's VST3 scanner $scanner is missing"
  exit 1
fi
if ! LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 "$scanner" -f "$HOME/.vst3/Corvane.vst3" >"$work/scan.log" 2>&1 ||
   ! grep -q "Found Plugin: Corvane" "$work/scan.log"; then
  echo "FAIL: Ardour's scanner did not take the bundle:"
  cat "$work/scan.log"
  exit 1
fi

lua() {  # runs a session script; its output is kept for the failure message
  local name=$1
  if ! timeout 300 ardour7-lua "$work/$name.lua" >"$work/$name.log" 2>&1 || ! grep -q "^DONE" "$work/$name.log"; then
    echo "FAIL: the Lua session step $name:"
    grep -v "Ignored format" "$work/$name.log" | tail -20
    exit 1
  fi
}

# 1. A session with one MIDI track whose instrument is the plug-in.
cat >"$work/make.lua" <<EOF
AudioEngine:set_backend("None (Dummy)", "", "")
assert(create_session("$work/session", "corvane", 48000), "no session")
local pi = ARDOUR.LuaAPI.new_plugin_info("Corvane", ARDOUR.PluginType.VST3)
assert(not pi:isnil(), "Ardour did not find the plug-in Corvane")
local tracks = Session:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
  ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2), true, pi, nil, nil, 1, "Piano",
  ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
assert(tracks:size() == 1, "no track")
local track = tracks:front()
assert(track:nth_plugin(0):name() == "Corvane", "the track has no Corvane")
-- Ardour connects a new track to the master bus from a thread of its own, which under load has
-- not always run before the save: the outputs are connected here, and the save waits (at most
-- 20 s) until Ardour reports both connections.
local outs, ins = track:output(), Session:master_out():input()
local function connected()
  for c = 0, 1 do
    if not outs:audio(c):connected_to(ins:audio(c):name()) then return false end
  end
  return true
end
for c = 0, 1 do
  if not outs:audio(c):connected_to(ins:audio(c):name()) then outs:audio(c):connect(ins:audio(c):name()) end
end
local waited = 0
while not connected() and waited < 20000 do
  ARDOUR.LuaAPI.usleep(10000)
  waited = waited + 10
end
assert(connected(), "the track's outputs are not connected to the master bus")
Session:save_state("", false, false, false, false, false)
close_session()
print("DONE")
EOF
lua make

# 2. The region: the Lua interface makes no MIDI sources, so the file and the region go into the
# saved session as the editor would have written them. The plug-in's saved state becomes a
# piano, not the string section it starts with, so that the export shows whether the project's
# own sound was restored before the first block.
python3 - "$work/session" <<'EOF'
import base64, json, os, re, struct, sys
session = sys.argv[1]
def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out)
# Format 0, 1920 ticks a quarter, 120 bpm: C4 E4 G4 at velocity 100 from 0.25 s to 1.25 s.
track = vlq(0) + bytes([0xFF, 0x51, 3]) + (500000).to_bytes(3, "big") + vlq(960)
track += bytes([0x90, 60, 100]) + vlq(0) + bytes([0x90, 64, 100]) + vlq(0) + bytes([0x90, 67, 100])
track += vlq(3840) + bytes([0x80, 60, 0]) + vlq(0) + bytes([0x80, 64, 0]) + vlq(0) + bytes([0x80, 67, 0])
track += vlq(0) + bytes([0xFF, 0x2F, 0])
smf = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 1920) + b"MTrk" + struct.pack(">I", len(track)) + track
interchange = os.path.join(session, "interchange")
folder = os.path.join(interchange, sorted(os.listdir(interchange))[0], "midifiles")
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, "Piano-notes.mid"), "wb") as f:
    f.write(smf)
path = os.path.join(session, "corvane.ardour")
text = open(path).read()
text = text.replace("<Sources/>", '<Sources>\n    <Source name="Piano-notes.mid" type="midi" flags="" '
                    'id="900001" captured-for="Piano" origin=""/>\n  </Sources>', 1)
region = ('<Region name="Piano-notes" muted="0" opaque="1" locked="0" video-locked="0" automatic="0" '
          'whole-file="0" import="0" external="0" sync-marked="0" left-of-split="0" right-of-split="0" '
          'hidden="0" position-locked="0" valid-transients="0" start="b0" length="b7680@b0" position="b0" '
          'sync-position="b0" ancestral-start="b0" ancestral-length="b7680@b0" stretch="1" shift="1" '
          'layering-index="0" tags="" type="midi" id="900002" source-0="900001" master-source-0="900001"/>')
text, n = re.subn(r'(<Playlist id="\d+" name="Piano" type="midi"[^>]*?)/>',
                  lambda m: m.group(1) + ">\n      " + region + "\n    </Playlist>", text, count=1)
if n != 1:
    sys.exit("FAIL: the saved session has no empty playlist for the track")
# Ardour keeps a VST3 state as the SDK's container: "VST3", a version, the class id, the offset
# of the chunk list; the component's bytes; the list ("Comp" and "Cont": offset and size each).
def piano(match):
    blob = base64.b64decode(match.group(1))
    if blob[:4] != b"VST3":
        sys.exit("FAIL: the plug-in's saved state is not a VST3 container")
    listed = struct.unpack_from("<q", blob, 40)[0]
    state = json.loads(blob[48:listed])
    state["layers"] = [{"base": "default", "channels": "all", "slot": "A"}]
    # Written with line breaks, which the plug-in's own writer never makes: the project saved
    # after the export must hold the plug-in's text, not this one kept as it was given.
    component = json.dumps(state, indent=1, sort_keys=True).encode()
    tail = b"List" + struct.pack("<i", 2) + b"Comp" + struct.pack("<qq", 48, len(component))
    tail += b"Cont" + struct.pack("<qq", 48 + len(component), 0)
    out = blob[:40] + struct.pack("<q", 48 + len(component)) + component + tail
    return "<chunk>" + base64.b64encode(out).decode() + "</chunk>"
text, n = re.subn(r"<chunk>([^<]*)</chunk>", piano, text, count=1)
if n != 1:
    sys.exit("FAIL: the saved session holds no state of the plug-in")
open(path, "w").write(text)
EOF

# 3. The session loaded again (the plug-in gets back the state Ardour saved), the region exported.
cat >"$work/export.lua" <<EOF
AudioEngine:set_backend("None (Dummy)", "", "")
assert(load_session("$work/session", "corvane"), "the session did not load")
local regions = 0
for r in Session:get_routes():iter() do
  local t = r:to_track()
  if not t:isnil() then regions = regions + t:playlist():region_list():size() end
end
assert(regions == 1, "the region did not load")
-- The saved connections came back: without them the export is silence.
local piano = Session:route_by_name("Piano")
local ins = Session:master_out():input()
for c = 0, 1 do
  assert(piano:output():audio(c):connected_to(ins:audio(c):name()),
    "the track's output " .. (c + 1) .. " is not connected to the master bus")
end
local e = Session:simple_export()
e:set_name("take")
e:set_folder("$work/out")
e:set_range(0, 48000 * 3)
assert(e:set_preset("75969a1c-3133-4694-864b-a1fa50e43348"), "no WAV export preset")
assert(e:check_outputs(), "nothing to export")
assert(e:run_export(), "the export failed")
-- An export still held when the session closes has its channels freed inside the session's
-- teardown, which now and then aborted there (heap check in the port channel's destructor, about
-- one run in fifteen under load): it is let go while the session still stands.
e = nil
collectgarbage()
-- Saved again: the project now holds the state text the plug-in gives back after its restore.
Session:save_state("", false, false, false, false, false)
close_session()
print("DONE")
EOF
lua export

# 4. The file: silence before the chord, sound while it is held, and that sound the project's
# piano; and the state text the plug-in gave back, in the project saved after the export.
python3 - "$work/out/take.wav" "$work/session/corvane.ardour" <<'EOF'
import array, base64, math, re, sys, wave
with wave.open(sys.argv[1]) as w:
    rate, channels, width, frames = w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes()
    data = w.readframes(frames)
if width != 2 or channels != 2:
    sys.exit(f"FAIL: the export is {channels} channels of {8 * width} bits, not 16-bit stereo")
s = array.array("h", data)
def peak(t0, t1):
    part = s[int(t0 * rate) * channels:int(t1 * rate) * channels]
    return max((abs(v) for v in part), default=0) / 32768.0
def channel_peak(c, t0, t1):
    part = s[int(t0 * rate) * channels + c:int(t1 * rate) * channels:channels]
    return max((abs(v) for v in part), default=0) / 32768.0
before, held = peak(0.0, 0.2), peak(0.3, 1.2)
left, right = channel_peak(0, 0.3, 1.2), channel_peak(1, 0.3, 1.2)
print(f"export: {frames} frames at {rate} Hz; peak before the chord {before:.5f}, while held {held:.4f} "
      f"(left {left:.4f}, right {right:.4f})")
if held < 0.01 or left < 0.005 or right < 0.005:
    sys.exit("FAIL: the exported region has no sound")
if before > 0.002:
    sys.exit("FAIL: sound before the first note")
# A piano chord is loudest at its strike and dies away while held; the string section the
# plug-in starts with swells in over the first tenth of a second and holds.
def rms_db(t0, t1):
    part = s[int(t0 * rate) * channels:int(t1 * rate) * channels]
    return 10 * math.log10(sum(v * v for v in part) / max(len(part), 1) / 32768.0 ** 2 + 1e-30)
strike, late = rms_db(0.25, 0.30), rms_db(1.0, 1.2)
print(f"chord: {strike:.1f} dB RMS in its first 50 ms, {late:.1f} dB after 0.75 s")
if strike < late + 6:
    sys.exit("FAIL: the export is not the project's piano (no strike that dies away): the sound "
             "before the restore was rendered")
# The state text in the project saved after the export is the plug-in's own (no line breaks,
# which only this test's text had) and holds the restored piano as slot A's layer.
import json, struct
def component(chunk):
    blob = base64.b64decode(chunk)
    if blob[:4] != b"VST3":
        return None
    return blob[48:struct.unpack_from("<q", blob, 40)[0]]
texts = [t for t in (component(c) for c in re.findall(r"<chunk>([^<]*)</chunk>", open(sys.argv[2]).read())) if t]
if not texts:
    sys.exit("FAIL: the project holds no state text of the plug-in")
text = texts[0]
if b"\n" in text:
    sys.exit("FAIL: the project holds the text this test wrote, not one the plug-in gave back")
try:
    layers = json.loads(text).get("layers", [])
except ValueError as e:
    sys.exit(f"FAIL: the plug-in's state text is not JSON: {e}")
if not layers or layers[0].get("base") != "default":
    sys.exit(f"FAIL: the plug-in gave back a state without the restored piano: layers {layers}")
print(f"state: the plug-in's own text, {len(text)} bytes, slot A's layer {layers[0].get('base')}")
print("PASS")
EOF
