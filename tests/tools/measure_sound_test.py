#!/usr/bin/env python3
"""The piano's notes with the tables it carries, against the recordings the tables are measured
from, register by register (tools/measure/registers.py and checks.py): renders keys every six
semitones at the four fitted strengths and the softest recorded layer, at Regular and Final,
and holds each register's figures to the limits below. A table or model change that moves the
sound away from the recordings fails here. Exits 77 (skipped) without numpy and scipy, without
the program, or when the recordings are not in the measuring tool's cache (they are downloaded
by `tools/measure/measure_tables.py`, never by a test).

Usage: measure_sound_test.py path/to/corvane-cli
"""

import math
import os
import sys

try:
    import numpy as np  # noqa: F401
    import scipy  # noqa: F401
except ImportError:
    print("numpy or scipy missing: skipped")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "measure"))
import checks  # noqa: E402
import measure_tables as mt  # noqa: E402
import recordings as rec  # noqa: E402
import registers  # noqa: E402

# Per register, at both qualities: (lowest, highest) of each figure. Where the carried tables
# meet the goal (brightness 0.9-1.1, T60 0.85-1.15, partials within 4 dB, the top octave no more
# than 6 dB under the recording late, the softest layer within 2 dB) the goal is the limit;
# elsewhere the limit is today's figure with a margin, so that no change makes it worse.
LIMITS = {
    "level": {r: (-1.5, 1.5) for r in ("bass", "tenor", "treble", "top")},
    "bright": {"bass": (0.76, 1.1), "tenor": (0.9, 1.1), "treble": (0.9, 1.1), "top": (0.9, 1.1)},
    "t60": {"bass": (0.68, 1.15), "tenor": (0.85, 1.15), "treble": (0.66, 1.15),
            "top": (0.75, 1.15)},
    "parts": {"bass": (0.0, 4.5), "tenor": (0.0, 4.0), "treble": (0.0, 4.0), "top": (0.0, 4.0)},
}
COLUMNS = ("level", "bright", "t60", "parts", "late1", "late3")
TOP_LATE_DB = {"late1": -8.0, "late3": -6.0}
SOFTEST_DB = (-2.0, 2.0)


def main():
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        print("no corvane-cli given: skipped")
        return 77
    folders = [os.path.join(rec.cache_dir(), f"velocity{l}", "package", "audio") for l in rec.LAYERS]
    if not all(os.path.isdir(f) for f in folders):
        print(f"the recordings are not in {rec.cache_dir()}: skipped")
        return 77
    per_layer = mt.cached_analysis(
        lambda: {l: [mt.note_level(*rec.note(k, l)) for k in rec.KEYS] for l in rec.LAYERS},
        "levels")
    loudest = max(rec.LAYERS)
    rel = {l: float(np.mean(np.array(per_layer[l]) - np.array(per_layer[loudest])))
           for l in rec.LAYERS}
    layers, touch = mt.choose_layers(rel)
    soft_layer, soft_strength = touch[0] if touch else (layers[0], mt.STRENGTHS[0])
    # A process a core: the fits are Python work, and both qualities' notes share one pool.
    jobs = registers.available_cores()
    theirs = registers.recorded_kept(layers + [soft_layer], jobs)
    mine = registers.ours_all(sys.argv[1], registers.QUALITIES, jobs, soft_strength)
    failures = []
    for quality in registers.QUALITIES:
        figures, soft_db, flags = registers.table(mine[quality], theirs)
        print(f"{quality}: " + "  ".join(f"{c:>6}" for c in COLUMNS))
        for name, _, _ in registers.REGISTERS:
            row = dict(zip(COLUMNS, figures[name]))
            print(f"  {name:7}" + "  ".join(f"{row[c]:6.2f}" for c in COLUMNS))
            for column, limits in LIMITS.items():
                lo, hi = limits[name]
                if math.isnan(row[column]) or not lo <= row[column] <= hi:
                    failures.append(f"{quality} {name} {column} {row[column]:.2f} outside "
                                    f"{lo}..{hi}")
            if name == "top":
                for column, lowest in TOP_LATE_DB.items():
                    if not row[column] >= lowest:
                        failures.append(f"{quality} top {column} {row[column]:.1f} dB under "
                                        f"{lowest}")
        print(f"  softest layer {soft_db:+.1f} dB")
        if not SOFTEST_DB[0] <= soft_db <= SOFTEST_DB[1]:
            failures.append(f"{quality} softest layer {soft_db:+.1f} dB outside {SOFTEST_DB}")
        for line in flags:
            print(f"  {quality}: {line}")
    for line in failures:
        print("FAILED:", line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
