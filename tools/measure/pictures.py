#!/usr/bin/env python3
"""Pictures to look at beside the figures: for each register a chord (the four recorded keys of
a diminished seventh, struck together) and a scale (the recorded keys of two octaves, one every
0.4 s, each held), made of the recorded notes and of ours at the same keys and layer (the
recordings hold every third key, so the chord and scale are made of those). Each picture shows
the recording's spectrogram above ours, and under them both decay curves (the level of each in
50 ms blocks, dB under its peak).

Usage: pictures.py --cli build/apps/corvane-cli/corvane-cli --out DIR [--quality final]
"""

import argparse
import os

import numpy as np
from PIL import Image, ImageDraw

import engine
import measure_tables as mt
import recordings as rec

REGISTERS = [("bass", 24), ("tenor", 48), ("treble", 72), ("top", 93)]
LAYER, STRENGTH = 11, 91.0
SECONDS = 6.0
STEP_S = 0.4


def mix(notes, sr):
    """notes: [(start s, samples)] summed into SECONDS plus the last start."""
    end = int((SECONDS + max(s for s, _ in notes)) * sr)
    out = np.zeros(end)
    for start, x in notes:
        a = int(start * sr)
        n = min(len(x), end - a)
        out[a:a + n] += x[:n]
    return out


def onset_trimmed(x):
    peak = np.max(np.abs(x))
    i = int(np.argmax(np.abs(x) > 0.05 * peak)) if peak > 0 else 0
    return x[max(0, i - 240):]


def spectrogram(x, sr, width, height, top_hz=8000.0, floor_db=-90.0):
    size, hop = 2048, max(1, len(x) // width)
    frames = []
    for i in range(width):
        seg = x[i * hop:i * hop + size]
        if len(seg) < size:
            seg = np.pad(seg, (0, size - len(seg)))
        frames.append(np.abs(np.fft.rfft(seg * np.hanning(size))) ** 2)
    spec = np.array(frames).T
    freqs = np.fft.rfftfreq(size, 1.0 / sr)
    # A log-frequency axis from 30 Hz.
    rows = np.geomspace(30.0, top_hz, height)[::-1]
    idx = np.clip(np.searchsorted(freqs, rows), 0, len(freqs) - 1)
    db = 10.0 * np.log10(spec[idx] + 1e-20)
    db -= db.max()
    v = np.clip((db - floor_db) / -floor_db, 0.0, 1.0)
    r = (255 * np.clip(1.5 * v, 0, 1)).astype(np.uint8)
    g = (255 * np.clip(1.5 * v - 0.5, 0, 1)).astype(np.uint8)
    b = (255 * np.clip(3.0 * v - 2.0, 0, 1) * 0.8 + 40 * (v > 0)).astype(np.uint8)
    return Image.fromarray(np.dstack([r, g, b]), "RGB")


def decay_curves(curves, sr, width, height, floor_db=-80.0):
    img = Image.new("RGB", (width, height), (16, 16, 16))
    d = ImageDraw.Draw(img)
    for db in range(0, int(floor_db) - 1, -20):
        y = int(-db / -floor_db * (height - 1))
        d.line([(0, y), (width, y)], fill=(60, 60, 60))
        d.text((2, y + 1), f"{db} dB", fill=(120, 120, 120))
    for x, colour in curves:
        block = int(0.05 * sr)
        n = len(x) // block
        lv = 10.0 * np.log10(np.mean(x[:n * block].reshape(n, block) ** 2, axis=1) + 1e-20)
        lv -= lv.max()
        pts = [(int(i / max(n - 1, 1) * (width - 1)),
                int(min(-v / -floor_db, 1.0) * (height - 1))) for i, v in enumerate(lv)]
        d.line(pts, fill=colour, width=2)
    return img


def picture(theirs, ours, sr, title, path, width=900):
    top = spectrogram(theirs, sr, width, 220)
    bottom = spectrogram(ours, sr, width, 220)
    curves = decay_curves([(theirs, (90, 170, 255)), (ours, (255, 150, 60))], sr, width, 200)
    img = Image.new("RGB", (width, 220 * 2 + 200 + 60), (0, 0, 0))
    d = ImageDraw.Draw(img)
    d.text((4, 2), title + "   (seconds across; 30 Hz to 8 kHz, log)", fill=(230, 230, 230))
    img.paste(top, (0, 18))
    d.text((4, 20), "recording", fill=(255, 255, 255))
    img.paste(bottom, (0, 18 + 220 + 4))
    d.text((4, 18 + 224), "ours", fill=(255, 255, 255))
    img.paste(curves, (0, 18 + 444 + 8))
    d.text((4, 18 + 444 + 10 + 200 - 14), "level: recording blue, ours orange", fill=(230, 230, 230))
    img.save(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quality", default="final")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    velocity = mt.midi_velocity_for(STRENGTH)
    for name, first in REGISTERS:
        chord_keys = [first, first + 3, first + 6, first + 9]
        scale_keys = [k for k in range(first, first + 25, 3) if k <= 108]
        for kind, keys, step in (("chord", chord_keys, 0.0), ("scale", scale_keys, STEP_S)):
            theirs, ours, sr = [], [], 48000
            for i, key in enumerate(keys):
                x, sr = rec.note(key, LAYER)
                theirs.append((i * step, onset_trimmed(x)))
                y, _ = engine.render_note(args.cli, key, velocity, SECONDS, args.quality)
                ours.append((i * step, onset_trimmed(y)))
            a, b = mix(theirs, sr), mix(ours, sr)
            path = os.path.join(args.out, f"{name}-{kind}.png")
            picture(a, b, sr, f"{name} {kind}: keys {keys[0]}-{keys[-1]}, layer {LAYER} "
                    f"(velocity {velocity}), {args.quality}", path)
            print(path, flush=True)


if __name__ == "__main__":
    main()
