#!/usr/bin/env python3
"""Whether measuring the tables again gives back the ones the program carries: every table text
in a freshly measured folder against the same text in melvark-core/data/tables, number by number.

A number agrees when it lies within ABS_TOL of the carried one or within REL_TOL of it (the
larger of the two): the recordings' analysis is a least-squares fit, and another scipy may move
the last digits of a few fits (a slow stage's takeover level by a few hundredths of a dB). A
missing or added value, or lists of different length, never agree. The tone match's offsets per
partial ratio ("db" in tone_match.json) are shown but not held: they are read only by a note
that has no voicing (the measured tables absent or `tone_match` off without them), and they
come from our own notes without tables, whose weakest partials move with any change of the
engine below the recording's noise.

    /usr/bin/python3 tools/measure/reproduce.py --measured DIR [--carried DIR]
    /usr/bin/python3 tools/measure/reproduce.py --cli build/apps/corvane-cli/corvane-cli

With --cli the tables are measured first, as the carried ones were (measure_tables.py into a
temporary folder, then its --tone-from step on that folder; about twenty minutes on two cores). Exits 1 when a held number disagrees, and lists the largest ones.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CARRIED = os.path.join(HERE, "..", "..", "melvark-core", "data", "tables")
ABS_TOL = 0.1    # dB, Hz, s, dB/s: the unit of the field
REL_TOL = 0.005  # of the carried value
# (file, top-level field) whose differences are shown and not held.
NOT_HELD = {("tone_match.json", "db")}


def differences(carried, measured, path=()):
    """(path, carried, measured) for every number or shape that differs."""
    if isinstance(carried, dict) and isinstance(measured, dict):
        out = []
        for k in sorted(set(carried) | set(measured)):
            if k not in carried or k not in measured:
                out.append((path + (k,), carried.get(k), measured.get(k)))
            else:
                out += differences(carried[k], measured[k], path + (k,))
        return out
    if isinstance(carried, list) and isinstance(measured, list):
        if len(carried) != len(measured):
            return [(path + ("length",), len(carried), len(measured))]
        out = []
        for i, (a, b) in enumerate(zip(carried, measured)):
            out += differences(a, b, path + (i,))
        return out
    return [] if carried == measured else [(path, carried, measured)]


def agrees(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a == b
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)):
        return False
    return abs(a - b) <= max(ABS_TOL, REL_TOL * abs(a))


def compare(carried_dir, measured_dir):
    """{file: (held disagreements, differences within tolerance, differences not held)}; a file
    the measurement did not write counts as one disagreement."""
    report = {}
    for name in sorted(os.listdir(carried_dir)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(carried_dir, name)) as f:
            carried = json.load(f)
        path = os.path.join(measured_dir, name)
        if not os.path.exists(path):
            report[name] = ([((), "carried", "not measured")], [], [])
            continue
        with open(path) as f:
            measured = json.load(f)
        bad, close, free = [], [], []
        for d in differences(carried, measured):
            if (name, d[0][0] if d[0] else None) in NOT_HELD:
                free.append(d)
            elif agrees(d[1], d[2]):
                close.append(d)
            else:
                bad.append(d)
        report[name] = (bad, close, free)
    return report


def size(d):
    return abs(d[1] - d[2]) if all(isinstance(v, (int, float)) for v in d[1:]) else float("inf")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--measured", help="folder of freshly measured table texts")
    ap.add_argument("--carried", default=CARRIED, help="the carried tables (default: the tree's)")
    ap.add_argument("--cli", help="measure first with this corvane-cli")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    if not args.measured and not args.cli:
        ap.error("give --measured DIR or --cli PROGRAM")
    with tempfile.TemporaryDirectory(prefix="corvane-reproduce-") as tmp:
        measured = args.measured
        if args.cli:
            measured = os.path.join(tmp, "tables")
            tool = [sys.executable, os.path.join(HERE, "measure_tables.py"), "--cli", args.cli,
                    "--out", measured, "--jobs", str(args.jobs)]
            subprocess.run(tool, check=True, stdout=subprocess.DEVNULL)
            # The carried even tone and levels are the second step's, fitted on our own notes
            # with the tables the first step wrote.
            subprocess.run(tool + ["--tone-from", measured], check=True, stdout=subprocess.DEVNULL)
        report = compare(args.carried, measured)
    failed = False
    for name, (bad, close, free) in report.items():
        worst = max(close, key=size, default=None)
        line = f"{name:20s} {len(bad):4d} off, {len(close):4d} within tolerance"
        if worst:
            line += f" (largest {size(worst):.3g} at {'/'.join(map(str, worst[0]))})"
        if free:
            line += f", {len(free)} not held (largest {max(map(size, free)):.3g})"
        print(line)
        for d in sorted(bad, key=size, reverse=True)[:10]:
            print(f"    {'/'.join(map(str, d[0]))}: carried {d[1]}, measured {d[2]}")
        failed = failed or bool(bad)
    print(f"tolerance: {ABS_TOL} in the field's unit or {REL_TOL:.1%} of the carried value")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
