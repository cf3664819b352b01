#!/usr/bin/env python3
"""Measures our piano against the recordings: single notes (keys 21 to 105 every 12 semitones,
MIDI velocities 30/60/90/120, key held 6 s, rendered dry) at Regular and Final quality, for one
or two builds of corvane-cli (before and after a change), against the same keys of the
recorded layers that stand for those velocities; and the example piece levelled to -14 LUFS.

Per note: T60 (broadband, from the fall between 5 and 35 dB under the peak), the inharmonicity
coefficient B (stiff-string fit of the partials), the spectral centroid 100 ms after the strike,
and the level over the first 0.5 s, given as the difference to velocity 120 of the same key.

Usage: compare.py --build after=build/apps/corvane-cli/corvane-cli [--build before=OLD]
                  [--previous EARLIER.json] [--json OUT]
(--previous adds the builds measured by an earlier run, such as a build since replaced.)
"""

import argparse
import concurrent.futures as cf
import json
import os
import re
import subprocess
import sys

import analysis as an
import engine
import measure_tables as mt
import recordings as rec

KEYS = list(range(21, 106, 12))
VELOCITIES = [30, 60, 90, 120]
QUALITIES = ["regular", "final"]
HOLD_S = 6.0


def curved(v):
    return round(127.0 * (v / 127.0) ** (2.0 ** (-mt.VELOCITY_CURVE)))


def figures(x, sr, key):
    onset = an.strike_onset(x, sr)
    f0, b, _, found = an.track_partials(x, sr, onset, key, max_partials=40)
    return {"t60": an.t60_of(x, sr, onset, HOLD_S),
            "b": b if sum(found) >= 4 else None,
            "centroid": an.centroid_at(x, sr, onset, 0.1),
            "level": an.level_db(x, sr, onset, 0.0, 0.5)}


def recorded_layers():
    """The recorded layer for each MIDI velocity: the one whose level (mean over the keys, under
    the loudest layer) lies nearest the note model's level at the velocity the default curve
    makes of it."""
    def layer_level(layer):
        return [an.level_db(*_onset_level(*rec.note(k, layer))) for k in KEYS]
    levels = {}
    with cf.ThreadPoolExecutor(4) as pool:
        for layer, lv in zip(rec.LAYERS, pool.map(layer_level, rec.LAYERS)):
            levels[layer] = lv
    rel = {l: sum(a - b for a, b in zip(levels[l], levels[16])) / len(KEYS) for l in rec.LAYERS}
    return {v: min(rel, key=lambda l: (abs(rel[l] - mt.model_level_db(curved(v))), l))
            for v in VELOCITIES}


def _onset_level(x, sr):
    return x, sr, an.strike_onset(x, sr), 0.0, 0.5


def piece(cli, env=None):
    """The example piece levelled to -14 LUFS: the summary lines corvane-cli prints."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    out = subprocess.run([cli, "render", os.path.join(root, "examples", "first-light.mid"),
                          "-o", "/tmp/corvane-measure-piece.flac", "--loudness", "-14", "-v"],
                         capture_output=True, text=True, check=True,
                         env=dict(os.environ, **(env or {})))
    os.remove("/tmp/corvane-measure-piece.flac")
    text = out.stdout + out.stderr
    return [l for l in text.splitlines() if re.search(r"LUFS|limiter|peak", l)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", action="append", default=[], help="NAME=path of corvane-cli")
    ap.add_argument("--previous")
    ap.add_argument("--json")
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()

    layers = recorded_layers()
    result = {"layers": {str(v): layers[v] for v in VELOCITIES}, "recording": {}, "builds": {}}
    for key in KEYS:
        result["recording"][str(key)] = {str(v): figures(*rec.note(key, layers[v]), key)
                                         for v in VELOCITIES}
    if args.previous:
        with open(args.previous) as f:
            result["builds"].update(json.load(f)["builds"])
    builds = [b.split("=", 1) for b in args.build]
    for name, cli in builds:
        result["builds"][name] = {"piece": piece(cli)}
        for quality in QUALITIES:
            tasks = [(k, v) for k in KEYS for v in VELOCITIES]
            with cf.ThreadPoolExecutor(args.jobs) as pool:
                notes = list(pool.map(
                    lambda kv: figures(*engine.render_note(cli, kv[0], kv[1], HOLD_S, quality),
                                       kv[0]), tasks))
            per = {}
            for (k, v), f in zip(tasks, notes):
                per.setdefault(str(k), {})[str(v)] = f
            result["builds"][name][quality] = per
    text = json.dumps(result, indent=1, sort_keys=True)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text + "\n")
    print(report(result))


def _fmt(x, spec):
    return "-" if x is None else format(x, spec)


def report(result):
    """Markdown tables: per key, recording against each build and quality."""
    cols = [("rec", result["recording"])]
    for name in ("before", "after"):
        if name in result["builds"]:
            for q in QUALITIES:
                cols.append((f"{name} {q[0].upper()}", result["builds"][name][q]))
    head = "| key | " + " | ".join(c for c, _ in cols) + " |"
    sep = "|" + "---|" * (len(cols) + 1)
    out = []
    for title, field, spec, vel in (("T60 (s), velocity 90", "t60", ".1f", "90"),
                                    ("B, velocity 90", "b", ".2e", "90"),
                                    ("centroid at 100 ms (Hz), velocity 90", "centroid", ".0f",
                                     "90")):
        out += [f"\n{title}\n", head, sep]
        for k in KEYS:
            out.append(f"| {k} | " + " | ".join(_fmt(d[str(k)][vel][field], spec)
                                                for _, d in cols) + " |")
    out += ["\nlevel of velocities 30 / 60 / 90 under velocity 120 (dB)\n", head, sep]
    for k in KEYS:
        cells = []
        for _, d in cols:
            top = d[str(k)]["120"]["level"]
            cells.append(" / ".join(f"{d[str(k)][v]['level'] - top:.1f}" for v in ("30", "60", "90")))
        out.append(f"| {k} | " + " | ".join(cells) + " |")
    out += ["\nlevel at velocity 120 against key 57 (dB), the register's balance\n", head, sep]
    for k in KEYS:
        out.append(f"| {k} | " + " | ".join(
            f"{d[str(k)]['120']['level'] - d['57']['120']['level']:.1f}" for _, d in cols) + " |")
    out.append("\nrecorded layers: " + json.dumps(result["layers"]))
    for name, b in result["builds"].items():
        out.append(f"\npiece ({name}): " + " | ".join(b["piece"]))
    return "\n".join(out)


if __name__ == "__main__":
    main()
