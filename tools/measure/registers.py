#!/usr/bin/env python3
"""Our rendered notes against the recordings, register by register: for the layers the tables
are fitted to (the strengths 35, 61, 91, 124, played at the MIDI velocities the default curve
turns into them), keys every six semitones from A0, rendered dry at Regular and Final quality
with the key held 6 s, against the same keys of the recorded layers; both are measured over
the first 6 s from the strike (the key still down).

Per register (bass 21-44, tenor 45-68, treble 69-88, top 89-108), medians over its notes:
  level   our level over the first 0.5 s less the recording's, in dB, taken against the same
          difference over the whole keyboard (the absolute level is the engine's own, set by
          the tables' calibration; what is compared is how the registers stand to each other);
  bright  our spectral centroid 100 ms after the strike over the recording's;
  t60     the time in which each of partials 1-8 falls 60 dB (from its two-stage fit), ours
          over the recording's;
  parts   the levels of partials 1-12 at 50 ms against the note's own energy then, the median
          distance from the recording's in dB (checks.py);
  late    the level of partials 1-12 1 s and 3 s after the strike against 50 ms, ours less the
          recording's, in dB: the lowest of the register's notes (checks.py);
and over the keyboard the softest recorded layer (below the tables' softest strength) against
ours at the velocity that stands for it, in dB against the fitted layers' difference.
A ratio of 1.00 and a level of +0.0 are the recording's. The keys and layers off the recording
(checks.sound_flags) are listed under each build.

Usage: registers.py --build after=build/apps/corvane-cli/corvane-cli [--build before=OLD]
                    [--json OUT] [--against EARLIER.json:LABEL]
"""

import argparse
import concurrent.futures as cf
import hashlib
import json
import math
import os
import sys

import numpy as np

import analysis as an
import checks
import engine
import measure_tables as mt
import recordings as rec
from notes import analyse_note

KEYS = list(range(21, 109, 6))
REGISTERS = [("bass", 21, 44), ("tenor", 45, 68), ("treble", 69, 88), ("top", 89, 108)]
QUALITIES = ["regular", "final"]
HOLD_S = 6.0
PARTIALS = 8


def t60_of_fit(fit):
    """Seconds for a two-stage fit to fall 60 dB (at most 60 s)."""
    t = np.linspace(0.0, 60.0, 60001)
    d = an.two_stage_db(t, 0.0, fit[1], fit[2], fit[3])
    below = np.nonzero(d - d[0] <= -60.0)[0]
    return float(t[below[0]]) if len(below) else 60.0


def figures(x, sr, key):
    x = x[: an.strike_onset(x, sr) + int(HOLD_S * sr)]
    # Only the partials the T60 reads are fitted: the other figures read envelopes alone.
    note = analyse_note(x, sr, key, fitted=PARTIALS)
    t60 = [t60_of_fit(f[0]) if f[0] is not None else None for f in note["fits"][:PARTIALS]]
    t60 += [None] * (PARTIALS - len(t60))
    sound = checks.sound_figures(note, x, sr)
    return {"level": an.level_db(x, sr, note["onset"], 0.0, 0.5),
            "bright": sound["bright"], "t60": t60, "sound": sound}


def available_cores():
    """The cores this process may run on (a `taskset` or a container's share), at least 1."""
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except AttributeError:
        return os.cpu_count() or 1


def _in_processes(fn, tasks, jobs):
    """fn over tasks in `jobs` processes, results in the tasks' order. The fits are Python
    work that holds the interpreter's lock, so threads would run them one at a time."""
    if jobs <= 1:
        return [fn(t) for t in tasks]
    with cf.ProcessPoolExecutor(jobs) as pool:
        return list(pool.map(fn, tasks, chunksize=1))


def _recorded_one(task):
    key, _, layer = task
    return figures(*rec.note(key, layer), key)


def recorded(layers, jobs):
    """layers: the recorded layer of each strength index (the softest layer last)."""
    tasks = [(k, i, l) for k in KEYS for i, l in enumerate(layers)]
    done = _in_processes(_recorded_one, tasks, jobs)
    return {(k, i): f for (k, i, _), f in zip(tasks, done)}


def recorded_kept(layers, jobs):
    """`recorded`, kept in the measuring cache under the layers and the hash of the code that
    reads the figures (this file and checks.py, beside the analysis that `cached_analysis`
    hashes): the recordings never change, so a second run reads them back."""
    here = os.path.dirname(os.path.abspath(__file__))
    digest = hashlib.sha256(repr(layers).encode())
    for source in ("registers.py", "checks.py"):
        with open(os.path.join(here, source), "rb") as f:
            digest.update(f.read())
    return mt.cached_analysis(lambda: recorded(layers, jobs),
                              f"registers-{digest.hexdigest()[:16]}")


def _ours_one(task):
    cli, quality, key, _, velocity = task
    # One render thread each: the processes already fill the cores (the sound is the same for
    # any thread count).
    x, sr = engine.render_note(cli, key, velocity, HOLD_S, quality, threads=1)
    return figures(x, sr, key)


def ours_all(cli, qualities, jobs, soft_strength):
    """{quality: {(key, strength index): figures}} of our notes, every quality's notes in one
    pool; the bass first, as its many partials take longest, so no slow note is left to the end."""
    velocities = [mt.midi_velocity_for(v) for v in mt.STRENGTHS + [soft_strength]]
    tasks = [(cli, q, k, i, v) for k in KEYS for q in qualities for i, v in enumerate(velocities)]
    done = _in_processes(_ours_one, tasks, jobs)
    out = {q: {} for q in qualities}
    for (_, q, k, i, _), f in zip(tasks, done):
        out[q][(k, i)] = f
    return out


def ours(cli, quality, jobs, soft_strength):
    return ours_all(cli, [quality], jobs, soft_strength)[quality]


def table(mine, theirs):
    """({register: (level dB, brightness ratio, T60 ratio, partials dB, late dB at 1 s, at 3 s)},
    the softest layer's level dB, the flagged lines): medians over the register's notes of the
    fitted layers; the late levels the lowest."""
    fitted = [n for n in mine if n[1] < len(mt.STRENGTHS)]
    offsets = {n: mine[n]["level"] - theirs[n]["level"] for n in mine}
    whole = float(np.median([offsets[n] for n in fitted]))
    soft = [offsets[n] for n in mine if n[1] == len(mt.STRENGTHS)]
    soft_db = float(np.median(soft)) - whole if soft else math.nan
    compared = {n: dict(checks.against_recording(mine[n]["sound"], theirs[n]["sound"]),
                        t60=checks.t60_ratio(mine[n]["t60"], theirs[n]["t60"])) for n in fitted}
    soft_keys = {n[0]: offsets[n] - whole for n in mine if n[1] == len(mt.STRENGTHS)}
    out = {}
    for name, lo, hi in REGISTERS:
        notes = [n for n in fitted if lo <= n[0] <= hi]
        level = float(np.median([offsets[n] for n in notes])) - whole
        bright = float(np.median([mine[n]["bright"] / theirs[n]["bright"] for n in notes
                                  if theirs[n]["bright"] > 0]))
        ratios = [a / b for n in notes for a, b in zip(mine[n]["t60"], theirs[n]["t60"])
                  if a is not None and b is not None and b > 0]
        t60 = float(np.median(ratios)) if ratios else math.nan
        parts = [compared[n]["partials"] for n in notes if compared[n]["partials"] is not None]
        late = [[compared[n]["late"][t] for n in notes if t in compared[n]["late"]]
                for t in checks.LATE_S]
        out[name] = (level, bright, t60, float(np.median(parts)) if parts else math.nan,
                     *[min(v) if v else math.nan for v in late])
    return out, soft_db, checks.sound_flags(compared) + checks.softest_flags(soft_keys)


COLUMNS = ("level", "bright", "t60", "parts", "late1", "late3")
# How far from the recording each figure stands, and the smallest change that counts (the
# printed precision): levels and the softest layer in dB either way, the ratios either side of
# 1, the partials' distance as it is, the late levels only under the recording.
DISTANCE = {"level": abs, "bright": lambda v: abs(v - 1.0), "t60": lambda v: abs(v - 1.0),
            "parts": lambda v: v, "late1": lambda v: max(-v, 0.0), "late3": lambda v: max(-v, 0.0)}
PRECISION = {"level": 0.05, "bright": 0.005, "t60": 0.005, "parts": 0.05, "late1": 0.05,
             "late3": 0.05, "softest": 0.05}


def worse(before, after):
    """The figures of `after` further from the recording than those of `before`, both one
    build's entry of the --json output ({quality: {"registers": ..., "softest_db": ...}}), as
    lines "quality register figure before -> after". A change lands only when this is empty."""
    out = []
    for q in QUALITIES:
        for name, _, _ in REGISTERS:
            for i, c in enumerate(COLUMNS):
                x, y = before[q]["registers"][name][i], after[q]["registers"][name][i]
                if math.isnan(y) and not math.isnan(x) or \
                        DISTANCE[c](y) > DISTANCE[c](x) + PRECISION[c]:
                    out.append(f"{q} {name} {c} {x:.2f} -> {y:.2f}")
        x, y = before[q]["softest_db"], after[q]["softest_db"]
        if abs(y) > abs(x) + PRECISION["softest"]:
            out.append(f"{q} softest layer {x:.2f} -> {y:.2f}")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", action="append", required=True, help="LABEL=path to corvane-cli")
    ap.add_argument("--jobs", type=int, default=available_cores(),
                    help="processes (default: the cores this process may use)")
    ap.add_argument("--json", help="write the figures here too")
    ap.add_argument("--against", metavar="JSON:LABEL",
                    help="a build's figures from an earlier --json: list each figure of every "
                         "build here that is further from the recording, and exit 1 if any is")
    args = ap.parse_args()
    against = None
    if args.against:
        path, label = args.against.rsplit(":", 1)
        with open(path) as f:
            against = json.load(f)[label]

    # The layers that stand for the strengths, as the table measurement chooses them.
    per_layer = mt.cached_analysis(
        lambda: {l: [mt.note_level(*rec.note(k, l)) for k in rec.KEYS] for l in rec.LAYERS},
        "levels")
    loudest = max(rec.LAYERS)
    rel = {l: float(np.mean(np.array(per_layer[l]) - np.array(per_layer[loudest])))
           for l in rec.LAYERS}
    layers, touch = mt.choose_layers(rel)
    soft_layer, soft_strength = touch[0] if touch else (layers[0], mt.STRENGTHS[0])
    theirs = recorded_kept(layers + [soft_layer], args.jobs)

    results = {}
    columns = COLUMNS
    width = 8 * len(columns)
    print("register  " + "".join(f"{q:>{width}}" for q in QUALITIES))
    print("          " + "".join(f"{c:>8}" for c in columns) * len(QUALITIES))
    for spec in args.build:
        label, path = spec.split("=", 1)
        mine = ours_all(path, QUALITIES, args.jobs, soft_strength)
        per_q = {q: table(mine[q], theirs) for q in QUALITIES}
        # Each note's level against the recording's (dB) and brightness ratio, "key strength".
        notes = {q: {f"{k} {i}": [mine[q][(k, i)]["level"] - theirs[(k, i)]["level"],
                                  mine[q][(k, i)]["bright"] / theirs[(k, i)]["bright"]
                                  if theirs[(k, i)]["bright"] > 0 else None]
                     for k, i in mine[q]} for q in QUALITIES}
        results[label] = {q: {"registers": {r: list(v) for r, v in t[0].items()},
                              "softest_db": t[1], "flags": t[2], "notes": notes[q]}
                          for q, t in per_q.items()}
        print(label)
        for name, _, _ in REGISTERS:
            cells = "".join("".join(f"{v:+8.1f}" if c in ("level", "late1", "late3", "parts")
                                    else f"{v:8.2f}" for c, v in zip(columns, per_q[q][0][name]))
                            for q in QUALITIES)
            print(f"  {name:8}{cells}")
        print("  softest layer " + "   ".join(f"{q} {per_q[q][1]:+.1f} dB" for q in QUALITIES))
        for q in QUALITIES:
            for line in per_q[q][2]:
                print(f"  {q}: {line}")
        sys.stdout.flush()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, sort_keys=True)
    if against is not None:
        lines = {label: worse(against, figs) for label, figs in results.items()}
        for label, got in lines.items():
            print(f"{label} against {args.against}: " +
                  (f"{len(got)} figures worse" if got else "no figure worse"))
            for line in got:
                print(f"  {line}")
        return 1 if any(lines.values()) else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
