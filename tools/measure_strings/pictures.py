#!/usr/bin/env python3
"""Spectrograms of our strings to look at beside the figures: a solo violin's held note (D5,
velocity 80, 3 s) and a legato phrase of the violin section (G4 B4 D5 G5 D5, each key pressed
before the last is let go), dry. One PNG each: time across, frequency up on a log scale from 60 Hz
to 12 kHz, level in dB under the picture's peak (60 dB of range), with a faint line at each
octave of 110 Hz.

Usage: pictures.py --cli build/apps/corvane-cli/corvane-cli --out DIR [--label before]
"""

import argparse
import math
import os
import sys

import numpy as np
from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import renders  # noqa: E402

WIDTH, HEIGHT = 900, 420
LOW_HZ, HIGH_HZ = 60.0, 12000.0
RANGE_DB = 60.0


def phrase_events():
    events, t = [], 0.01
    keys = [67, 71, 74, 79, 74]
    for i, key in enumerate(keys):
        events.append((t, [0x90, key, 84]))
        end = t + 0.7 if i < len(keys) - 1 else t + 1.5
        events.append((end + 0.05 if i < len(keys) - 1 else end, [0x80, key, 0]))
        t += 0.7
    return events


def spectrogram(x, sr):
    n, hop = 4096, 256
    win = np.hanning(n)
    frames = [np.abs(np.fft.rfft(x[a:a + n] * win)) ** 2 for a in range(0, len(x) - n, hop)]
    power = np.array(frames).T  # bins x frames
    freqs = np.arange(power.shape[0]) * sr / n
    rows = np.geomspace(HIGH_HZ, LOW_HZ, HEIGHT)
    image = np.empty((HEIGHT, power.shape[1]))
    for r, f in enumerate(rows):
        k = f / (sr / n)
        k0 = int(k)
        t = k - k0
        image[r] = (1 - t) * power[k0] + t * power[min(k0 + 1, len(freqs) - 1)]
    level = 10 * np.log10(np.maximum(image, 1e-30))
    level -= level.max()
    return np.clip(1 + level / RANGE_DB, 0, 1)


def draw(x, sr, title, path):
    s = spectrogram(x, sr)
    cols = np.linspace(0, s.shape[1] - 1, WIDTH).astype(int)
    s = s[:, cols]
    rgb = np.stack([s ** 0.6, s ** 1.5, 0.35 * s + 0.15 * (1 - s)], axis=-1)
    img = Image.fromarray((rgb * 255).astype(np.uint8), "RGB")
    canvas = Image.new("RGB", (WIDTH + 60, HEIGHT + 30), (255, 255, 255))
    canvas.paste(img, (55, 25))
    d = ImageDraw.Draw(canvas)
    d.text((55, 6), f"{title}  ({len(x) / sr:.1f} s, 60 dB)", fill=(0, 0, 0))
    f = 110.0
    while f < HIGH_HZ:
        y = 25 + int(HEIGHT * math.log(HIGH_HZ / f) / math.log(HIGH_HZ / LOW_HZ))
        d.line([(50, y), (55, y)], fill=(0, 0, 0))
        d.text((2, y - 6), f"{int(f)}", fill=(0, 0, 0))
        f *= 2
    canvas.save(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--label", default="ours")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    x, sr = renders.ours(args.cli, renders.note_events(74, 80, 3.0), "Solo Violin")
    draw(x, sr, f"Solo Violin D5, {args.label}", os.path.join(args.out, f"violin_{args.label}.png"))
    x, sr = renders.ours(args.cli, phrase_events(), "Violins")
    draw(x, sr, f"Violins legato G4 B4 D5 G5 D5, {args.label}",
         os.path.join(args.out, f"legato_{args.label}.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
