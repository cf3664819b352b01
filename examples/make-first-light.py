#!/usr/bin/env python3
"""Writes first-light.mid: a short piano waltz in C major (about 27 s), ours to ship.

Standard MIDI File format 0, 480 ticks per quarter note, 84 beats per minute, one channel:
a right-hand tune over left-hand broken chords, the sustain pedal changed with each bar.
Run it from this folder to make the file again; it needs nothing but Python 3.
"""

import struct

TPQ = 480
BEAT = TPQ
BAR = 3 * BEAT

# (bass root, chord tones for the left hand, melody as (beat offset, key, beats, velocity))
BARS = [
    (48, [55, 60, 64], [(0, 76, 2, 72), (2, 74, 0.5, 64), (2.5, 72, 0.5, 62)]),
    (45, [52, 57, 60], [(0, 72, 1.5, 70), (1.5, 71, 0.5, 60), (2, 69, 1, 64)]),
    (41, [48, 53, 57], [(0, 69, 1, 66), (1, 72, 1, 70), (2, 77, 1, 78)]),
    (43, [50, 55, 59], [(0, 76, 2, 74), (2, 74, 1, 66)]),
    (48, [55, 60, 64], [(0, 79, 1.5, 82), (1.5, 77, 0.5, 70), (2, 76, 1, 72)]),
    (40, [47, 52, 55], [(0, 76, 1, 70), (1, 74, 1, 66), (2, 71, 1, 62)]),
    (41, [48, 53, 57], [(0, 72, 1, 68), (1, 74, 1, 72), (2, 76, 1, 76)]),
    (43, [50, 53, 59], [(0, 77, 2, 80), (2, 74, 1, 70)]),
    (45, [52, 57, 60], [(0, 76, 1.5, 74), (1.5, 72, 0.5, 64), (2, 69, 1, 62)]),
    (41, [48, 53, 57], [(0, 72, 1, 66), (1, 69, 1, 60), (2, 65, 1, 58)]),
    (43, [50, 55, 59], [(0, 67, 1, 62), (1, 71, 1, 66), (2, 74, 1, 70)]),
    (36, [43, 48, 52], [(0, 72, 3, 76)]),
]


def var_len(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def main():
    events = []  # (tick, order, bytes): at one tick, offs and pedal-ups come first

    def note(start, key, length, velocity):
        events.append((int(start), 2, bytes([0x90, key, velocity])))
        events.append((int(start + length), 0, bytes([0x80, key, 64])))

    for i, (root, chord, melody) in enumerate(BARS):
        t = i * BAR
        last = i == len(BARS) - 1
        # The pedal lifts just after each bar line and goes down again a moment later.
        if i > 0:
            events.append((t, 0, bytes([0xB0, 64, 0])))
        events.append((t + 40, 1, bytes([0xB0, 64, 127])))
        if last:
            # The closing chord, held for two bars.
            for k, v in [(root, 64), (root + 12, 56)] + [(k, 50) for k in chord]:
                note(t, k, 2 * BAR, v)
        else:
            note(t, root, BAR - 20, 62)
            for j, k in enumerate(chord):
                note(t + BEAT + j * BEAT * 2 // 3, k, BEAT * 2 // 3, 44 + 4 * j)
        for beat, key, beats, vel in melody:
            note(t + beat * BEAT, key, beats * BEAT - 10, vel)
    end = len(BARS) * BAR + BAR
    events.append((end, 0, bytes([0xB0, 64, 0])))
    events.sort(key=lambda e: (e[0], e[1]))

    track = bytearray()
    track += var_len(0) + bytes([0xFF, 0x03, 11]) + b"First Light"
    track += var_len(0) + bytes([0xFF, 0x51, 3]) + (60_000_000 // 84).to_bytes(3, "big")
    track += var_len(0) + bytes([0xFF, 0x58, 4, 3, 2, 24, 8])
    now = 0
    for tick, _, data in events:
        track += var_len(tick - now) + data
        now = tick
    track += var_len(0) + bytes([0xFF, 0x2F, 0])

    smf = b"MThd" + struct.pack(">IHHH", 6, 0, 1, TPQ) + b"MTrk" + struct.pack(">I", len(track))
    with open("first-light.mid", "wb") as f:
        f.write(smf + track)


if __name__ == "__main__":
    main()
