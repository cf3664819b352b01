#!/usr/bin/env python3
"""The string section against a sampled reference, note by note and family by family.

Renders single notes of the four families (violin, viola, cello, double bass) as soloists, as
sections and plucked, dry, at three keys and three velocities, with ours (`corvane-cli render`
and the built-in presets) and with the reference (Debian's fluid-soundfont-gm through fluidsynth,
reverb and chorus off; renders kept in the cache folder), and prints per family the medians of:

  c100, c1s   spectral centroid over f0, 100 ms and 1 s after the onset
  h2..h10     harmonics 2-10 against the fundamental at 1 s, dB
  betw        energy between harmonics against the harmonics', dB
  fluct       the harmonics' level spread while held, dB (median of harmonics 1-6)
  vrate, vdep vibrato rate (Hz) and depth (cents each way) from a pitch track
  von         vibrato onset, s after the note's onset
  att         attack, 10 % to 90 % of the held level, s
  pz1..pz6    a plucked note's decay rates of harmonics 1-6, dB a second

and, with --swell, what controller 1 does inside a held note (ours only): the level and the
centroid after a sweep from 0 to 127 against before it.

and, with --against, each of our figures that moved since an earlier run's --json.

Usage: measure_strings.py --cli build/apps/corvane-cli/corvane-cli [--quick] [--json FILE]
                          [--swell] [--no-reference] [--against EARLIER.json[:LABEL]]
"""

import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import analysis as an  # noqa: E402
import renders  # noqa: E402

FAMILIES = ["violin", "viola", "cello", "bass"]
SOLO_PRESETS = ["Solo Violin", "Solo Viola", "Solo Cello", "Solo Bass"]
SECTION_PRESETS = ["Violins", "Violas", "Cellos", "Basses"]
SOLO_PROGRAMS = [renders.GM_VIOLIN, renders.GM_VIOLA, renders.GM_CELLO, renders.GM_CONTRABASS]
# Low, middle and high keys of each family's usual range.
KEYS = {"violin": [62, 74, 86], "viola": [53, 62, 74], "cello": [41, 50, 62],
        "bass": [33, 40, 48]}
VELOCITIES = [50, 80, 110]
HOLD_S = 3.0
PLUCK_HOLD_S = 2.5


def note_plan(quick):
    """(kind, family index, key, velocity) of every note measured."""
    plan = []
    for kind in ("solo", "section", "pizzicato"):
        for f, family in enumerate(FAMILIES):
            keys = KEYS[family][1:2] if quick else KEYS[family]
            velocities = [80] if quick else VELOCITIES
            for key in keys:
                for velocity in velocities:
                    plan.append((kind, f, key, velocity))
    return plan


def clean(v):
    if v is None or (isinstance(v, float) and not math.isfinite(v)):
        return None
    return round(float(v), 4)


def held_figures(x, sr, key):
    """The figures of a held (bowed) note."""
    f0 = an.nominal_frequency(key)
    t0 = an.onset(x, sr)
    levels, between = an.harmonics(x, sr, f0, 1.0, t0)
    low = [(v if v is not None else -999.0) for v in levels[:4]]
    harmonic = 1 + int(np.argmax(low))
    t, cents = an.pitch_track(x, sr, f0, t0, t0 + HOLD_S - 0.05, harmonic)
    rate, depth, vib_onset = an.vibrato(t, cents, t0, t0 + 1.0)
    return {
        "c100": clean(an.centroid_ratio(x, sr, f0, 0.1, t0)),
        "c1s": clean(an.centroid_ratio(x, sr, f0, 1.0, t0)),
        "harmonics_db": [clean(v) for v in levels],
        "between_db": clean(between),
        "fluct_db": clean(an.fluctuation(x, sr, f0, t0 + 0.5, t0 + HOLD_S - 0.2)),
        "vib_rate_hz": clean(rate),
        "vib_depth_cents": clean(depth),
        "vib_onset_s": clean(vib_onset),
        "attack_s": clean(an.attack(x, sr, f0, t0 + 1.0, t0 + HOLD_S - 0.2)),
    }


def plucked_figures(x, sr, key):
    f0 = an.nominal_frequency(key)
    t0 = an.onset(x, sr)
    return {
        "c100": clean(an.centroid_ratio(x, sr, f0, 0.1, t0)),
        "decays_db_s": [clean(v) for v in an.pizzicato_decays(x, sr, f0, t0)],
    }


def render_pair(cli, kind, f, key, velocity, reference):
    if kind == "pizzicato":
        events_ours = renders.note_events(key, velocity, PLUCK_HOLD_S)
        events_ref = renders.note_events(key, velocity, PLUCK_HOLD_S, renders.GM_PIZZICATO)
        ours = renders.ours(cli, events_ours, "Pizzicato Strings", [f"str_section={f + 1}"])
    else:
        preset = SOLO_PRESETS[f] if kind == "solo" else SECTION_PRESETS[f]
        program = SOLO_PROGRAMS[f] if kind == "solo" else renders.GM_ENSEMBLE
        events_ours = renders.note_events(key, velocity, HOLD_S)
        events_ref = renders.note_events(key, velocity, HOLD_S, program)
        ours = renders.ours(cli, events_ours, preset)
    ref = renders.reference(events_ref) if reference else None
    return ours, ref


def figures(kind, x, sr, key):
    return plucked_figures(x, sr, key) if kind == "pizzicato" else held_figures(x, sr, key)


def median(values):
    values = [v for v in values if v is not None]
    return round(float(np.median(values)), 4) if values else None


def family_medians(notes):
    """Per kind and family: the median of each figure over its notes."""
    out = {}
    for note in notes:
        out.setdefault(note["kind"], {}).setdefault(FAMILIES[note["family"]], []).append(note)
    result = {}
    for kind, families in out.items():
        result[kind] = {}
        for family, group in families.items():
            result[kind][family] = {}
            for side in ("ours", "reference"):
                rows = [n[side] for n in group if n.get(side)]
                if not rows:
                    continue
                fig = {}
                for name, value in rows[0].items():
                    if isinstance(value, list):
                        fig[name] = [median([r[name][i] for r in rows]) for i in range(len(value))]
                    else:
                        fig[name] = median([r[name] for r in rows])
                result[kind][family][side] = fig
    return result


def fmt(v, width=6, digits=2):
    return f"{'-':>{width}}" if v is None else f"{v:{width}.{digits}f}"


def print_table(medians):
    for kind in ("solo", "section"):
        if kind not in medians:
            continue
        print(f"\n{kind}: medians per family (ours, then the reference)")
        print(f"{'':14}{'c100':>6}{'c1s':>6}" + "".join(f"{'h' + str(h):>6}" for h in range(2, 11))
              + f"{'betw':>6}{'fluct':>6}{'vrate':>6}{'vdep':>6}{'von':>6}{'att':>6}")
        for family in FAMILIES:
            for side in ("ours", "reference"):
                m = medians[kind].get(family, {}).get(side)
                if not m:
                    continue
                h = m["harmonics_db"]
                print(f"  {family:6} {side[:3]:5}" + fmt(m["c100"]) + fmt(m["c1s"])
                      + "".join(fmt(h[i], 6, 1) for i in range(1, 10))
                      + fmt(m["between_db"], 6, 1) + fmt(m["fluct_db"])
                      + fmt(m["vib_rate_hz"]) + fmt(m["vib_depth_cents"], 6, 1)
                      + fmt(m["vib_onset_s"]) + fmt(m["attack_s"]))
    if "pizzicato" in medians:
        print("\npizzicato: medians per family (ours, then the reference)")
        print(f"{'':14}{'c100':>6}" + "".join(f"{'pz' + str(h):>7}" for h in range(1, 7)))
        for family in FAMILIES:
            for side in ("ours", "reference"):
                m = medians["pizzicato"].get(family, {}).get(side)
                if not m:
                    continue
                print(f"  {family:6} {side[:3]:5}" + fmt(m["c100"])
                      + "".join(fmt(v, 7, 1) for v in m["decays_db_s"]))


# Figures compared by --against: (name, index in a list figure or None, printed digits).
AGAINST = {
    "held": [("c100", None, 2), ("c1s", None, 2), ("between_db", None, 1), ("fluct_db", None, 2),
             ("vib_rate_hz", None, 2), ("vib_depth_cents", None, 1), ("vib_onset_s", None, 2),
             ("attack_s", None, 2)] + [("harmonics_db", h, 1) for h in range(1, 6)],
    "pizzicato": [("c100", None, 2)] + [("decays_db_s", h, 1) for h in range(6)],
}


def figure_name(name, index):
    if index is None:
        return name
    return f"h{index + 1}" if name == "harmonics_db" else f"pz{index + 1}"


def print_against(earlier, medians, label):
    """Our medians now against an earlier run's (its --json): each figure that moved by more than
    its printed precision, with the reference's beside it."""
    print(f"\nagainst {label}: the figures that moved (earlier -> now, reference)")
    moved = 0
    for kind, families in medians.items():
        for family, sides in families.items():
            then = earlier.get("families", {}).get(kind, {}).get(family, {}).get("ours")
            now, ref = sides.get("ours"), sides.get("reference", {})
            if not then or not now:
                continue
            for name, index, digits in AGAINST["pizzicato" if kind == "pizzicato" else "held"]:
                a, b = then.get(name), now.get(name)
                r = ref.get(name) if ref else None
                if index is not None:
                    a, b = (a[index] if a else None), (b[index] if b else None)
                    r = r[index] if r else None
                if a is None or b is None or round(a, digits) == round(b, digits):
                    continue
                moved += 1
                print(f"  {kind:9} {family:6} {figure_name(name, index):15} {a:8.{digits}f} -> "
                      f"{b:8.{digits}f}   ({fmt(r, 6, digits).strip()})")
    if moved == 0:
        print("  none")


def swell(cli):
    """Controller 1 inside a held note (ours only): a solo violin and a violin section at key 74,
    controller 1 at 0 before the note, swept to 127 from 1.5 s to 3.5 s; the level (dB) and the
    centroid over f0 at 4.0-4.8 s against 1.0-1.5 s."""
    out = {}
    key = 74
    f0 = an.nominal_frequency(key)
    for preset in ("Solo Violin", "Violins", "String Section"):
        events = renders.note_events(key, 80, 5.0, cc1=0)
        for i in range(41):
            events.append((1.5 + 2.0 * i / 40, [0xB0, 1, round(127 * i / 40)]))
        x, sr = renders.ours(cli, events, preset)

        def rms(a, b):
            seg = x[int(a * sr):int(b * sr)]
            return math.sqrt(float(np.mean(seg * seg)))

        out[preset] = {
            "level_db": round(20 * math.log10(rms(4.0, 4.8) / rms(1.0, 1.5)), 2),
            # Whole stretches: a vibrato carries the harmonics through the body's peaks.
            "centroid_ratio": round(an.centroid_ratio(x, sr, f0, 4.4, 0.0, 0.8)
                                    / an.centroid_ratio(x, sr, f0, 1.25, 0.0, 0.5), 3),
        }
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", required=True, help="corvane-cli to render with")
    ap.add_argument("--quick", action="store_true", help="one key and velocity a family")
    ap.add_argument("--json", help="write every note's figures and the medians here")
    ap.add_argument("--swell", action="store_true", help="also measure controller 1's swell")
    ap.add_argument("--no-reference", action="store_true", help="ours only")
    ap.add_argument("--against", metavar="EARLIER.json[:LABEL]",
                    help="list our figures that moved since an earlier run's --json")
    args = ap.parse_args()

    reference = not args.no_reference
    if reference:
        missing = renders.reference_missing()
        if missing:
            print(f"no reference: {missing}", file=sys.stderr)
            return 77

    notes = []
    for kind, f, key, velocity in note_plan(args.quick):
        ours, ref = render_pair(args.cli, kind, f, key, velocity, reference)
        note = {"kind": kind, "family": f, "key": key, "velocity": velocity,
                "ours": figures(kind, ours[0], ours[1], key)}
        if ref is not None:
            note["reference"] = figures(kind, ref[0], ref[1], key)
        notes.append(note)
    medians = family_medians(notes)
    print_table(medians)
    if args.against:
        path, _, label = args.against.partition(":")
        with open(path) as f:
            print_against(json.load(f), medians, label or path)
    report = {"notes": notes, "families": medians}
    if args.swell:
        report["swell"] = swell(args.cli)
        print("\ncontroller 1 from 0 to 127 inside a held note (key 74, velocity 80):")
        for preset, s in report["swell"].items():
            print(f"  {preset:16} level {s['level_db']:+.1f} dB, centroid x{s['centroid_ratio']:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
