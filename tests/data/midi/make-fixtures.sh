#!/bin/sh
# Regenerates the MIDI fixtures with independent writers (csvmidi from midicsv, python3-mido).
# The tests hold the expected times; rerun this only when a fixture's content must change.
set -eu
cd "$(dirname "$0")"

# Format 1, 96 ticks per quarter: tempo map in the first track, notes in the second and third.
csvmidi > tempo_format1.mid <<'CSV'
0, 0, Header, 1, 3, 96
1, 0, Start_track
1, 0, Tempo, 1000000
1, 96, Tempo, 250000
1, 192, Tempo, 500000
1, 480, End_track
2, 0, Start_track
2, 0, Note_on_c, 0, 60, 100
2, 48, Note_off_c, 0, 60, 0
2, 96, Note_on_c, 0, 62, 90
2, 144, Note_on_c, 0, 62, 0
2, 192, Control_c, 0, 64, 127
2, 288, Note_on_c, 0, 21, 64
2, 288, Note_on_c, 0, 110, 64
2, 384, Control_c, 0, 64, 0
2, 384, Pitch_bend_c, 0, 8192
2, 384, Program_c, 0, 5
2, 480, Control_c, 0, 1, 10
2, 480, Control_c, 0, 7, 100
2, 480, End_track
3, 0, Start_track
3, 96, Note_on_c, 1, 64, 80
3, 200, Control_c, 1, 67, 127
3, 200, Control_c, 1, 66, 127
3, 250, Control_c, 1, 11, 50
3, 250, End_track
0, 0, End_of_file
CSV

# Timecode division: 25 frames per second, 40 ticks per frame (0xE728); the tempo must not count.
csvmidi > smpte_25fps.mid <<'CSV'
0, 0, Header, 0, 1, 59176
1, 0, Start_track
1, 0, Tempo, 250000
1, 1000, Note_on_c, 0, 60, 100
1, 1500, Note_off_c, 0, 60, 0
1, 1500, End_track
0, 0, End_of_file
CSV

# Format 2 written by mido (which also writes running status): one tempo per track.
/usr/bin/python3 - <<'PY'
import mido
f = mido.MidiFile(type=2, ticks_per_beat=480)
a = mido.MidiTrack([
    mido.MetaMessage('set_tempo', tempo=500000, time=0),
    mido.Message('note_on', note=60, velocity=100, time=0),
    mido.Message('note_on', note=64, velocity=100, time=0),
    mido.Message('note_off', note=60, velocity=0, time=480),
    mido.Message('note_off', note=64, velocity=0, time=0),
])
b = mido.MidiTrack([
    mido.MetaMessage('set_tempo', tempo=1000000, time=0),
    mido.Message('note_on', note=67, velocity=70, channel=3, time=240),
    mido.Message('note_on', note=67, velocity=0, channel=3, time=480),
])
f.tracks += [a, b]
f.save('format2_mido.mid')
PY
