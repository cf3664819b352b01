#!/usr/bin/env python3
"""Writes scale.mid: a C-major scale up and down, then four chords under the sustain pedal.

A format-0 Standard MIDI File at 480 ticks per quarter note and 120 beats per minute, built by
hand so the script needs nothing beyond Python itself. Run it from this folder to remake the file.
"""

TPQ = 480


def var_len(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out)


def main():
    events = []  # (tick, order, bytes); order keeps note-offs and pedal-ups before what follows

    def note(tick, key, velocity, length):
        events.append((tick, 1, bytes([0x90, key, velocity])))
        events.append((tick + length, 0, bytes([0x80, key, 0])))

    def pedal(tick, value):
        events.append((tick, 0 if value < 64 else 2, bytes([0xB0, 64, value])))

    scale = [60, 62, 64, 65, 67, 69, 71, 72]
    tick = 0
    eighth = TPQ // 2
    for i, key in enumerate(scale + scale[-2::-1]):
        note(tick, key, 64 + (i * 5) % 40, eighth - 20)
        tick += eighth

    chords = [[48, 60, 64, 67], [53, 60, 65, 69], [55, 59, 62, 67], [48, 55, 64, 72]]
    for i, chord in enumerate(chords):
        pedal(tick + 10, 127)
        for j, key in enumerate(chord):
            note(tick + 4 * j, key, 80 + 10 * (i % 2), TPQ)
        tick += 2 * TPQ
        pedal(tick - 5, 0)
    pedal(tick, 0)

    events.sort(key=lambda e: (e[0], e[1]))
    track = bytearray()
    track += b"\x00\xff\x51\x03\x07\xa1\x20"  # 500000 us per quarter note: 120 bpm
    last = 0
    for t, _, data in events:
        track += var_len(t - last) + data
        last = t
    track += b"\x00\xff\x2f\x00"

    header = b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big")
    header += TPQ.to_bytes(2, "big")
    with open("scale.mid", "wb") as f:
        f.write(header + b"MTrk" + len(track).to_bytes(4, "big") + bytes(track))


if __name__ == "__main__":
    main()
