#!/usr/bin/env python3
"""Writes the MIDI files the render-memory figures are taken from (Python's standard library only).

  make_long_midi.py piece MINUTES OUT.mid   a piece of that length: broken chords under a pedal
                                            that changes every bar, a melody above, 4-5 notes a second
  make_long_midi.py dense MINUTES OUT.mid   a dense piece of that length: sixteenth-note runs over
                                            two octaves above broken chords and bass octaves, the
                                            pedal changed every half bar, about 14 notes a second
  make_long_midi.py stray HOURS OUT.mid     one short phrase, then a lone controller (modulation)
                                            that many hours after its last note

Format 0, 480 ticks per quarter note, 120 beats per minute.
"""
import sys

TPQ = 480
TICKS_PER_S = 2 * TPQ  # 120 beats per minute


def var_len(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out)


def smf(events):
    """events: (tick, order, bytes); order puts note-offs and pedal-ups before what follows."""
    events.sort(key=lambda e: (e[0], e[1]))
    track = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")  # 500000 us a quarter note
    last = 0
    for tick, _, data in events:
        track += var_len(tick - last) + data
        last = tick
    track += b"\x00\xff\x2f\x00"
    header = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big")
    header += TPQ.to_bytes(2, "big")
    return header + b"MTrk" + len(track).to_bytes(4, "big") + bytes(track)


def piece(minutes):
    events = []

    def note(tick, key, velocity, length):
        events.append((tick, 1, bytes([0x90, key, velocity])))
        events.append((tick + length, 0, bytes([0x80, key, 0])))

    chords = [[48, 55, 64, 67], [45, 52, 60, 64], [41, 48, 57, 60], [43, 50, 59, 62]]
    melody = [72, 74, 76, 79, 77, 76, 74, 72, 71, 72, 74, 67]
    bar = 4 * TPQ
    bars = int(minutes * 60 * TICKS_PER_S / bar)
    for b in range(bars):
        t = b * bar
        events.append((t, 0, bytes([0xB0, 64, 0])))
        events.append((t + 20, 2, bytes([0xB0, 64, 100])))
        chord = chords[b % len(chords)]
        for i in range(8):  # eighth notes, up and down the chord
            k = chord[i % 4] if i < 4 else chord[3 - (i % 4)]
            note(t + i * TPQ // 2, k, 60 + (i * 7 + b) % 30, TPQ // 2 - 10)
        for i in range(2):  # two half notes of melody
            note(t + i * 2 * TPQ, melody[(2 * b + i) % len(melody)], 85, 2 * TPQ - 30)
    events.append((bars * bar, 0, bytes([0xB0, 64, 0])))
    return events


def dense(minutes):
    events = []

    def note(tick, key, velocity, length):
        events.append((tick, 1, bytes([0x90, key, velocity])))
        events.append((tick + length, 0, bytes([0x80, key, 0])))

    # A progression of eight bars; each chord as (bass, chord tones) and a scale for the runs.
    roots = [36, 33, 29, 31, 36, 28, 29, 31]
    qualities = [(0, 4, 7), (0, 3, 7), (0, 4, 7), (0, 4, 7), (0, 4, 7), (0, 3, 7), (0, 4, 7), (0, 4, 10)]
    scale = [0, 2, 4, 5, 7, 9, 11]
    bar = 4 * TPQ
    sixteenth = TPQ // 4
    bars = int(minutes * 60 * TICKS_PER_S / bar)
    for b in range(bars):
        t = b * bar
        root = roots[b % len(roots)]
        tones = qualities[b % len(qualities)]
        for half in range(2):  # the pedal changes every half bar
            h = t + half * 2 * TPQ
            events.append((h, 0, bytes([0xB0, 64, 0])))
            events.append((h + 15, 2, bytes([0xB0, 64, 110])))
            note(h, root, 78, 2 * TPQ - 20)  # bass octave
            note(h, root + 12, 70, 2 * TPQ - 20)
        for i in range(8):  # broken chord in eighths in the middle
            k = root + 24 + tones[i % 3] + (12 if i % 6 >= 3 else 0)
            note(t + i * TPQ // 2, k, 55 + (i * 11 + b * 5) % 25, TPQ // 2 - 10)
        # sixteenth-note runs over two octaves, up in even bars and down in odd ones
        start = 60 + (b * 5) % 12
        for i in range(16):
            step = i if b % 2 == 0 else 15 - i
            k = start + 12 * (step // 7) + scale[step % 7]
            note(t + i * sixteenth, min(k, 100), 62 + (i * 13 + b * 7) % 40, sixteenth - 5)
        if b % 4 == 3:  # a chord to close each phrase
            for k in (72, 76, 79, 84):
                note(t + 3 * TPQ, k, 96, TPQ - 20)
    events.append((bars * bar, 0, bytes([0xB0, 64, 0])))
    return events


def stray(hours):
    events = []
    for i, k in enumerate([60, 64, 67, 72]):
        events.append((i * TPQ, 1, bytes([0x90, k, 80])))
        events.append((i * TPQ + TPQ - 20, 0, bytes([0x80, k, 0])))
    events.append((int(4 * TPQ + hours * 3600 * TICKS_PER_S), 0, bytes([0xB0, 1, 10])))
    return events


def main():
    makers = {"piece": piece, "dense": dense, "stray": stray}
    if len(sys.argv) != 4 or sys.argv[1] not in makers:
        sys.exit(__doc__)
    events = makers[sys.argv[1]](float(sys.argv[2]))
    with open(sys.argv[3], "wb") as f:
        f.write(smf(events))


if __name__ == "__main__":
    main()
