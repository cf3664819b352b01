#!/usr/bin/env python3
"""Measures the piano's built-in tables from the Salamander Grand Piano V3 recordings and writes
their texts.

Call flow:
  1. levels of every recorded layer -> which layers stand for the strengths 35, 61, 91, 124
     (and, below 35, for the touch table), by matching levels to the note model's velocity
     scale, 10^(dynamic_range ((v/127)^0.8 - 1) / 20) with the default dynamic range;
  2. each recorded key at those layers: partial frequencies (stiff-string law), levels at the
     strike and two-stage decays -> voicing (base, top, top b), ring, ring b, ring tone, touch,
     ping, attack residual, even tone;
  3. analysis by synthesis with our own engine (`corvane-cli render`): the partial balance of
     our notes without tables -> tone match offsets; the level of our notes with the new tables
     -> tone match level; once more with it -> top level and regulation;
  4. the tone match level calibrated (`calibrated`: the one place that sets the engine's
     absolute level), and every measured key checked against its neighbours (`checks`): an
     outlier is named, and with --strict nothing is written.

Tables these recordings cannot give stay absent: the every-key voicing (the recordings hold
every third key) and the strike table (the note model's prompt-speed exponent, no property of a
recording). `--tone-from DIR` fits the even tone on our own notes instead (`even_tone_fit`, from
key 45 up) and then the level tables, the other texts as DIR holds them. The carried tables are
the two runs in turn: the whole measurement, then `--tone-from` on what it wrote.
Usage: measure_tables.py --cli build/apps/corvane-cli/corvane-cli --out DIR [--strict]
[--levels-from DIR | --tone-from DIR]
"""

import argparse
import concurrent.futures as cf
import hashlib
import inspect
import json
import math
import os
import pickle
import sys
import tempfile

import numpy as np

import analysis as an
import checks
import engine
import recordings as rec
import tabletext as tt
from notes import (PING_BANDS, RATIOS, RESIDUAL_EDGES, analyse_note, balance, model_db,
                   ping_layers, residual_layers, strike_levels)

STRENGTHS = [35.0, 61.0, 91.0, 124.0]
TOUCH_TARGETS = [5.0, 10.0, 20.0, 28.0]
DYNAMIC_RANGE_DB = 25.0   # the parameter's default
VELOCITY_CURVE = -0.6     # the parameter's default: MIDI velocity -> the model's scale
TOP_FIRST_KEY = 81        # keys measured again with a finer time grid for their early fall
TOP_LEVEL_FIRST_KEY = 79  # the top level table's first key: the rows under it are all 0
RING_PARTIALS = 12
MIN_SIGMA = 0.01          # 1/s
# The attack residual has no override variable, so whether the program carries it would change
# what the synthesis measures; our notes are measured without it (the rule contact noise stands
# in), which keeps the tables the same whatever the program carries.
SYNTHESIS_SETS = ["residual=0"]


def model_level_db(v):
    return DYNAMIC_RANGE_DB * ((v / 127.0) ** 0.8 - 1.0)


def strength_of_level(level):
    """The model strength whose level (dB under velocity 127) is `level`."""
    share = 1.0 + level / DYNAMIC_RANGE_DB
    return 127.0 * share ** 1.25 if share > 0 else 0.0


def midi_velocity_for(strength):
    """The MIDI velocity that the default velocity curve turns into `strength`."""
    exponent = 2.0 ** (-VELOCITY_CURVE)
    best = min(range(1, 128),
               key=lambda m: abs(round(127.0 * (m / 127.0) ** exponent) - strength))
    return best


def calibrated(level, extra=0):
    """The engine's absolute level, set here once. The tone-match level is the recording's level
    less our note's, so it carries the recordings' own gain (microphones and converters), which
    says nothing about the piano. The recorded layers already stand for the strengths by the
    note model's velocity rule (`choose_layers`); the level is shifted so that its mean over the
    measured keys and the four strengths is 0 dB. The tables then move keys and strengths
    against each other, and the piano's overall level stays the note model's own (its velocity
    rule and per-key normalisation), with the headroom the live limiter and the file levelling
    are made for. The first `extra` columns (the softest layer's) are shifted alike but not
    counted, so the four strengths keep the levels they have without them."""
    mean = float(np.mean([v for row in level for v in row[extra:]]))
    return [[round(v - mean, 2) for v in row] for row in level], mean


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- keyboard interpolation

def per_key(measured, default):
    """88 rows from rows at the measured keys: each key between two measured keys takes the
    linear blend of their values where both have one, the nearer one's where only one has."""
    keys = sorted(measured)
    rows = []
    for key in range(21, 109):
        if key in measured:
            rows.append(measured[key])
            continue
        lo = max([k for k in keys if k < key], default=None)
        hi = min([k for k in keys if k > key], default=None)
        if lo is None or hi is None:
            rows.append(measured[lo if hi is None else hi] if keys else default)
            continue
        w = (key - lo) / (hi - lo)
        rows.append(_blend(measured[lo], measured[hi], w))
    return rows


def _blend(a, b, w):
    if isinstance(a, list):
        n = max(len(a), len(b))
        return [_blend(a[i] if i < len(a) else None, b[i] if i < len(b) else None, w)
                for i in range(n)]
    if a is None:
        return b
    if b is None:
        return a
    return a + w * (b - a)


# ---------------------------------------------------------------- the engine's level law

# The piano engine sets each note's early level (its first 0.5 s, body included) to its level
# law: per key the mean of the raw levels of the 13 keys around it (held at the keyboard's ends),
# within a gain of 0.4 to 2.5 (+-7.96 dB) of the note's own. A level the tables give one key so
# reaches that key by about a thirteenth, and its neighbours by as much: a fit that corrects
# each measured key one for one leaves the keys several dB off, alternating, and pushes some of
# them into the gain's limit, where they stay off the law.
LAW_HALF_KEYS = 6
# How much a bend in the fitted levels costs against the leftover at the measured keys (dB^2 per
# dB^2 of second difference over neighbouring measured keys): enough to keep the levels smooth
# where the law cannot tell keys apart, little enough to follow the registers.
LAW_SMOOTHING = 0.3


def law_response(keys, first_key=21):
    """The level law's response at the measured keys to a table's levels there: row m, column
    j is how far key keys[m] moves for 1 dB at keys[j], the table's rows between the measured
    keys interpolated as `per_key` does and rows under first_key left at 0."""
    columns = []
    for j in range(len(keys)):
        unit = per_key({k: [1.0 if i == j else 0.0] for i, k in enumerate(keys)}, [0.0])
        columns.append([row[0] if 21 + r >= first_key else 0.0 for r, row in enumerate(unit)])
    table = np.array(columns).T                     # 88 keys x measured keys
    law = np.zeros((88, 88))
    for r in range(88):
        for d in range(-LAW_HALF_KEYS, LAW_HALF_KEYS + 1):
            law[r, min(max(r + d, 0), 87)] += 1.0 / (2 * LAW_HALF_KEYS + 1)
    return (law @ table)[[k - 21 for k in keys], :]


def through_law(wanted, keys, first_key=21):
    """Table levels at the measured keys that move the keys' levels by `wanted` ({key: [dB per
    strength]}) through the level law, as far as levels smooth along the keyboard can: the
    least-squares fit of the law's response, its bends weighed by LAW_SMOOTHING."""
    a = law_response(keys, first_key)
    m = len(keys)
    bend = np.zeros((m - 2, m))
    for i in range(m - 2):
        bend[i, i:i + 3] = (1.0, -2.0, 1.0)
    # The keys no table row reaches (under first_key) are held at 0 by a small ridge.
    lhs = a.T @ a + LAW_SMOOTHING * bend.T @ bend + 1e-6 * np.eye(m)
    out = {k: [] for k in keys}
    for i in range(len(wanted[keys[0]])):
        d = np.array([wanted[k][i] for k in keys])
        level = np.linalg.solve(lhs, a.T @ d)
        for k, v in zip(keys, level):
            out[k].append(float(v))
    return out


# ---------------------------------------------------------------- tables from the recordings

def choose_layers(levels_by_layer):
    """levels_by_layer: {layer: mean level over keys relative to the loudest layer}. The layer
    nearest each strength's level on the model's scale; and for the touch table the layers
    softer than the 35 layer, with the strength each stands for."""
    chosen = []
    for v in STRENGTHS:
        target = model_level_db(v)
        chosen.append(min(levels_by_layer, key=lambda l: (abs(levels_by_layer[l] - target), l)))
    soft = {}
    for v in TOUCH_TARGETS:
        target = model_level_db(v)
        layer = min(levels_by_layer, key=lambda l: (abs(levels_by_layer[l] - target), l))
        s = strength_of_level(levels_by_layer[layer])
        if layer < chosen[0] and 1.0 <= s < STRENGTHS[0]:
            soft[layer] = round(s, 1)
    touch = sorted(soft.items(), key=lambda kv: kv[1])
    return chosen, touch


def start_excess_db(note, i):
    """How far the two-stage fit of partial i starts above the envelope it was fitted to: the
    mean over the first three frames of the fit less the envelope, when above 1 dB, else 0. A
    partial that holds its level for a while after the strike and then falls fast (as C3's
    fundamental does) has no two-stage shape; the fit's line through the fall then starts well
    above what was heard, and that excess would make the strike far louder than the recording."""
    fit, idx = note["fits"][i]
    if fit is None or len(idx) < 3:
        return 0.0
    t = note["times"][idx]
    data = an.smoothed_db(t, note["amps"][i][idx])[:3]
    model = an.two_stage_db(t[:3], fit[0] - 10.0 * math.log10(1.0 + 10.0 ** (fit[3] / 10.0)),
                            fit[1], fit[2], fit[3])
    excess = float(np.mean(model - data))
    return excess if excess > 1.0 else 0.0


def voicing_note(notes, top=False):
    """One key's NoteData from its analysed layers (the loudest layer's partial list)."""
    freqs = notes[-1]["freqs"]
    amp, decay = [], []
    for note in notes:
        la, ld = [], []
        for i in range(len(freqs)):
            fit = note["fits"][i][0] if i < len(note["fits"]) else None
            if fit is None:
                la.append(None)
                ld.append(None)
                continue
            level = fit[0] - start_excess_db(note, i)
            if top:
                # Levels at the strike read from the first 30 ms rather than from the fit.
                t, a = note["times"], note["amps"][i]
                early = a[t <= t[0] + 0.03]
                level = 20.0 * math.log10(float(early.max()) + 1e-20) if len(early) else level
            la.append(level)
            # A slow stage slower than 0.01/s (60 dB in 11 minutes) is the recording's noise
            # under a weak partial, not its ring; the prompt rate is kept.
            sigma = max(fit[1], MIN_SIGMA)
            ld.append({"sigma_after": sigma, "prompt_ratio": max(fit[1] * fit[2] / sigma, 1.0),
                       "after_db": min(fit[3], 0.0)})
        amp.append(la)
        decay.append(ld)
    last = max([i for i in range(len(freqs)) if any(l[i] is not None for l in amp)], default=-1)
    if last < 0:
        return None
    return {"freq": list(freqs[: last + 1]), "amp_db": [l[: last + 1] for l in amp],
            "decay": [d[: last + 1] for d in decay]}


def ring_rows(analysed):
    """Slow-stage slopes of the first 12 partials; the takeover offsets read at one instant
    (1 s) and over whole seconds (1 s to the end of the usable run)."""
    late, after_one, after_whole = {}, {}, {}
    for key, notes in analysed.items():
        row, one, whole = [], [], []
        for note in notes:
            slopes = []
            d1, dw, w1, ww = 0.0, 0.0, 0.0, 0.0
            for i in range(RING_PARTIALS):
                fit = note["fits"][i][0] if i < len(note["fits"]) else None
                slopes.append(None if fit is None else -an.DB_PER_NEPER * max(fit[1], MIN_SIGMA))
                if fit is None:
                    continue
                idx = note["fits"][i][1]
                t = note["times"][idx]
                y = 20.0 * np.log10(note["amps"][i][idx])
                weight = 10.0 ** (fit[0] / 10.0)
                late_sel = t >= 1.0
                if late_sel.any():
                    diff = y[late_sel] - model_db(note, i, t[late_sel])
                    k = int(np.argmin(np.abs(t[late_sel] - 1.0)))
                    d1 += weight * float(diff[k])
                    w1 += weight
                    dw += weight * float(np.mean(diff))
                    ww += weight
            row.append(slopes)
            one.append(d1 / w1 if w1 > 0 else 0.0)
            whole.append(dw / ww if ww > 0 else 0.0)
        late[key], after_one[key], after_whole[key] = row, one, whole
    keys = sorted(after_whole)
    evened = {}
    for j, key in enumerate(keys):
        around = [after_whole[keys[m]] for m in range(max(0, j - 1), min(len(keys), j + 2))]
        evened[key] = [float(np.median([a[layer] for a in around]))
                       for layer in range(len(STRENGTHS))]
    return late, after_one, evened


def ring_tone_rows(analysed):
    """From F5 up: how far each partial's ring at 1 to 3 s lies under the fundamental's, beyond
    what the fitted two-stage decays already give (only values under 0 have effect)."""
    rows = {}
    for key, notes in analysed.items():
        if key < 77:
            rows[key] = [0.0] * RING_PARTIALS
            continue
        note = notes[-1]
        values = [0.0]
        ref = note["fits"][0]
        for i in range(1, RING_PARTIALS):
            v = 0.0
            if i < len(note["fits"]) and note["fits"][i][0] is not None and ref[0] is not None:
                common = np.intersect1d(note["fits"][i][1], ref[1])
                t = note["times"][common]
                sel = (t >= 1.0) & (t <= 3.0)
                if sel.sum() >= 3:
                    c = common[sel]
                    data = (20.0 * np.log10(note["amps"][i][c]) - 20.0 * np.log10(note["amps"][0][c]))
                    model = model_db(note, i, t[sel]) - model_db(note, 0, t[sel])
                    v = min(float(np.mean(data - model)), 0.0)
            values.append(v)
        rows[key] = values
    return {k: v for k, v in rows.items()}


def touch_rows(analysed, soft_analysed):
    """Per measured key and soft layer: the change of each of the first 40 partials' level
    against the 35 layer, with the partials' energy kept (the touch only mellows)."""
    measured = {}
    for key in analysed:
        base = strike_levels(analysed[key][0])
        layers = []
        for note in soft_analysed[key]:
            soft = strike_levels(note)
            pairs = [(i, soft[i] - base[i]) for i in range(min(40, len(base), len(soft)))
                     if base[i] is not None and soft[i] is not None]
            if not pairs:
                layers.append([0.0])
                continue
            # Keep the energy of the 35 layer's partials.
            e0 = sum(10.0 ** (base[i] / 10.0) for i, _ in pairs)
            e1 = sum(10.0 ** ((base[i] + d) / 10.0) for i, d in pairs)
            shift = 10.0 * math.log10(e0 / e1)
            offsets, last = [], 0.0
            by_i = dict(pairs)
            for i in range(40):
                if i in by_i:
                    last = min(max(by_i[i] + shift, -45.0), 3.0)
                offsets.append(last)
            layers.append(offsets)
        measured[key] = layers
    return per_key(measured, [[0.0]])


# ---------------------------------------------------------------- the even tone, by synthesis

# `--tone-from` fits the even tone on what the engine renders, not on the voicing table: our
# notes with every other table lose some of each partial's strike level by the time the
# partials are read (the prompt stage, the strings of a unison and the two pick-ups out of
# step), so a balance taken from the recordings' strike levels alone leaves the tenor and bass
# 4-7 dB short at partials 2-8. The offsets are what our notes lack against the recording 50 ms after the
# strike, where the sound figures read the partials (checks.EARLY_S).
EVEN_EARLY_S = checks.EARLY_S
# The offsets follow the register, not each key: a key's own difference is mostly the beat of
# its unison strings and its pick-ups at that instant, in the recording and in ours alike. A
# Gaussian weight along the keyboard (standard deviation in keys) evens them.
EVEN_SPREAD_KEYS = 3.0
# A ratio is fitted where the measured keys within the spread hold at least this much weight
# (1 = the key's own); with less the offset fades to 0 (the voicing table's balance stands).
EVEN_MIN_WEIGHT = 1.5
EVEN_LIMIT_DB = 6.0
# Keys under this keep the even tone the folder holds: Regular makes 24 partials of a bass note
# and the recording's bass is bright well above them, so evening the first 24 against it left
# the bass darker at Regular than before.
EVEN_FIRST_KEY = 45
# The fitted rows are taken this share of the way from the rows the folder holds. Raising a
# partial the body then swallows lowers the note (its energy is set by the strike), and at C#4
# the body takes the second partial at Final: the whole way, C#4 stood 4.1 dB under its
# neighbours; at 0.9 it stands 3.8 under, keeping every key within 4 dB that was before.
EVEN_SHARE = 0.9
# Rounds of rendering and correcting: the balance is relative to the note's energy, which the
# offsets move, so a second round takes what the first left.
EVEN_ROUNDS = 2
# The table serves both qualities, and they differ at 50 ms (a top key's strings beat
# differently at Regular): the offsets take the mean of the two.
EVEN_QUALITIES = ("regular", "final")
# The partials Regular makes of a note (its quality's `max_partials`).
EVEN_COMMON_PARTIALS = 24


def early_balance(x, sr, key):
    """The partial balance (`balance`) of a note from its partials' levels EVEN_EARLY_S after
    the strike; a partial under the spectrum between the partials is not heard (the fundamental
    always counts, so a balance exists)."""
    note = analyse_note(x, sr, key, fitted=0)
    times = note["times"]
    if len(times) == 0:
        return [None] * len(RATIOS)
    i = int(np.argmin(np.abs(times - EVEN_EARLY_S)))
    levels = []
    for n, (amp, floor) in enumerate(zip(note["amps"], note["noise"])):
        heard = n == 0 or amp[i] > floor[i]
        levels.append(20.0 * math.log10(amp[i] + 1e-12) if heard else None)
    # Against the energy of the partials both qualities make, so that a bass note's balance
    # reads the same at Regular, which makes no more.
    out = balance(levels, note["freqs"])

    def energy(ls):
        return sum(10.0 ** (l / 10.0) for l in ls if l is not None)

    shift = 10.0 * math.log10(energy(levels) / energy(levels[:EVEN_COMMON_PARTIALS]))
    return [None if b is None else b + shift for b in out]


def _recorded_balance(task):
    key, layer = task
    return early_balance(*rec.note(key, layer), key)


def _our_balance(task):
    cli, key, velocity, quality, env = task
    # One render thread each: the processes fill the cores.
    x, sr = engine.render_note(cli, key, velocity, 1.0, quality, env, SYNTHESIS_SETS, threads=1)
    return early_balance(x, sr, key)


def recorded_balances(keys, layers, jobs):
    """{key: [balance per strength]} of the recorded layers, kept in the cache folder."""
    digest = hashlib.sha256((repr(layers) + inspect.getsource(early_balance)).encode())
    tasks = [(k, l) for k in keys for l in layers]
    done = cached_analysis(lambda: _pool_map(_recorded_balance, tasks, jobs),
                           f"early-{digest.hexdigest()[:16]}")
    return {k: done[j * len(layers): (j + 1) * len(layers)] for j, k in enumerate(keys)}


def evened_along_keys(diffs, keys):
    """diffs: {key: [[dB or None per ratio] per strength]} -> the same with every value the
    Gaussian-weighted mean (EVEN_SPREAD_KEYS) of the measured keys' values, faded to 0 where
    they hold less than EVEN_MIN_WEIGHT."""
    out = {}
    for key in keys:
        per_v = []
        for layer in range(len(diffs[key])):
            per_r = []
            for r in range(len(RATIOS)):
                total, weight = 0.0, 0.0
                for k in keys:
                    d = diffs[k][layer][r]
                    if d is None:
                        continue
                    w = math.exp(-0.5 * ((k - key) / EVEN_SPREAD_KEYS) ** 2)
                    total += w * d
                    weight += w
                mean = total / weight if weight > 0 else 0.0
                per_r.append(mean * min(weight / EVEN_MIN_WEIGHT, 1.0))
            per_v.append(per_r)
        out[key] = per_v
    return out


def even_tone_rows(offsets):
    """The even tone's 88 rows from the offsets at the measured keys."""
    return per_key(offsets, [[0.0] * len(RATIOS) for _ in STRENGTHS])


def even_tone_text(offsets, kept=None, share=1.0):
    """kept: the 88 rows of the table the keys under EVEN_FIRST_KEY keep (none: all fitted);
    the other rows go `share` of the way from kept's to the fitted ones."""
    rows = even_tone_rows(offsets)
    if kept is not None:
        rows = [kept[i] if 21 + i < EVEN_FIRST_KEY else
                [[k + share * (f - k) for k, f in zip(kv, fv)] for kv, fv in zip(kept[i], row)]
                for i, row in enumerate(rows)]
    return tt.tonematch_text(list(range(21, 109)), STRENGTHS, RATIOS, rows,
                             [[0.0] * len(STRENGTHS) for _ in range(88)])


def even_tone_fit(cli, keys, env, rec_bal, tmp, jobs, report, kept=None):
    """The even tone's offsets at the measured keys: our notes with the tables in `env` (the
    even tone's own left out), against the recording's balance 50 ms after the strike, at both
    qualities, evened along the keyboard, in EVEN_ROUNDS rounds of rendering; with `kept` (88
    rows), the keys under EVEN_FIRST_KEY keep theirs."""
    fitted = [k for k in keys if kept is None or k >= EVEN_FIRST_KEY]
    offsets = {k: [list(v) for v in kept[k - 21]] if k not in fitted else
               [[0.0] * len(RATIOS) for _ in STRENGTHS] for k in keys}
    velocities = [midi_velocity_for(v) for v in STRENGTHS]
    path = os.path.join(tmp, "tone_even.json")
    left = None
    for rnd in range(EVEN_ROUNDS + 1):
        with open(path, "w") as f:
            f.write(even_tone_text(offsets, kept))
        round_env = dict(env)
        round_env["MELVARK_TONE_EVEN"] = path
        log(f"our notes with the even tone, round {rnd + 1}")
        tasks = [(cli, k, v, q, round_env) for k in keys for v in velocities
                 for q in EVEN_QUALITIES]
        ours = {}
        for (_, k, _, _, _), b in zip(tasks, _pool_map(_our_balance, tasks, jobs)):
            ours.setdefault(k, []).append(b)

        def diff(rec_b, ours_b):
            per_q = [[None if a is None or b is None else a - b for a, b in zip(rec_b, o)]
                     for o in ours_b]
            got = [[d for d in ds if d is not None] for ds in zip(*per_q)]
            return [min(max(float(np.mean(g)), -EVEN_LIMIT_DB), EVEN_LIMIT_DB) if g else None
                    for g in got]

        n = len(EVEN_QUALITIES)
        diffs = {k: [diff(rec_bal[k][i], ours[k][i * n: (i + 1) * n])
                     for i in range(len(STRENGTHS))] for k in keys}
        left = [abs(d) for k in keys for per_v in diffs[k] for d in per_v[:6] if d is not None]
        log(f"  partials 1-8 a median {np.median(left):.2f} dB off the recording")
        if rnd == EVEN_ROUNDS:
            break
        step = evened_along_keys(diffs, keys)
        offsets = {k: [[min(max(o + d, -EVEN_LIMIT_DB), EVEN_LIMIT_DB)
                        for o, d in zip(offsets[k][i], step[k][i])]
                       for i in range(len(STRENGTHS))] if k in fitted else offsets[k]
                   for k in keys}
    report["even_tone_left_db"] = round(float(np.median(left)), 2)
    return offsets


def even_tone(analysed):
    """For every key, velocity and ratio: the offset that puts the key's partial balance on the
    least-squares line across the register."""
    keys = sorted(analysed)
    bal = {k: [balance(strike_levels(n), n["freqs"]) for n in analysed[k]] for k in keys}
    rows_all = per_key({k: bal[k] for k in keys}, None)
    out = []
    lines = {}
    for layer in range(len(STRENGTHS)):
        for r in range(len(RATIOS)):
            pts = [(k, bal[k][layer][r]) for k in keys if bal[k][layer][r] is not None]
            lines[(layer, r)] = np.polyfit([p[0] for p in pts], [p[1] for p in pts], 1) \
                if len(pts) >= 3 else None
    for idx, key in enumerate(range(21, 109)):
        per_v = []
        for layer in range(len(STRENGTHS)):
            per_r = []
            for r in range(len(RATIOS)):
                b = rows_all[idx][layer][r] if rows_all[idx] else None
                line = lines[(layer, r)]
                if b is None or line is None:
                    per_r.append(0.0)
                else:
                    per_r.append(min(max(float(np.polyval(line, key)) - b, -10.0), 10.0))
            per_v.append(per_r)
        out.append(per_v)
    return out


def tone_match_text(keys, db, level, soft):
    """The tone match text: the four strengths, and with `soft` the softest layer's column
    first, which its first line names."""
    if soft is None:
        return tt.tonematch_text(keys, STRENGTHS, RATIOS, db, level)
    return tt.tonematch_text(keys, [soft] + STRENGTHS, RATIOS, with_soft_db(db, soft), level,
                             soft_about(soft))


# ---------------------------------------------------------------- analysis by synthesis

def engine_notes(cli, keys, env, hold_s=3.0, jobs=4, strengths=STRENGTHS):
    """Our engine's notes at the measured keys and the strengths: {key: [samples, rate]}."""
    velocities = [midi_velocity_for(v) for v in strengths]
    tasks = [(k, v) for k in keys for v in velocities]
    with cf.ThreadPoolExecutor(jobs) as pool:
        done = list(pool.map(lambda kv: engine.render_note(cli, kv[0], kv[1], hold_s, "final",
                                                           env, SYNTHESIS_SETS), tasks))
    out = {}
    for (k, v), (x, _) in zip(tasks, done):
        if len(x) == 0 or not np.all(np.isfinite(x)):
            raise RuntimeError(f"our key {k} at velocity {v} is not finite or silent")
    for (k, _), res in zip(tasks, done):
        out.setdefault(k, []).append(res)
    return out


def note_level(x, sr):
    return an.level_db(x, sr, an.strike_onset(x, sr), 0.0, 0.5)


# ---------------------------------------------------------------- main

def _pool_map(fn, items, jobs):
    """fn over items in `jobs` processes (fn at module level): the fits are Python work that
    holds the interpreter's lock, so threads would run them one at a time."""
    if jobs <= 1:
        return [fn(item) for item in items]
    with cf.ProcessPoolExecutor(jobs) as pool:
        return list(pool.map(fn, items, chunksize=1))


def _layer_levels(task):
    layer, keys = task
    return [note_level(*rec.note(k, layer)) for k in keys]


def _analyse_key(task):
    """One recorded key at the chosen layers (the loudest gives the partial list), the touch
    layers and, from TOP_FIRST_KEY up, the chosen layers again on a finer time grid."""
    key, chosen, touch = task
    loud = analyse_note(*rec.note(key, chosen[-1]), key)
    track = (loud["f0"], loud["b"], loud["freqs"], loud["found"])
    notes = [analyse_note(*rec.note(key, l), key, track) for l in chosen[:-1]] + [loud]
    soft = [analyse_note(*rec.note(key, l), key, track) for l, _ in touch]
    top = None
    if key >= TOP_FIRST_KEY:
        top = [analyse_note(*rec.note(key, l), key, track, window=512, hop=64) for l in chosen]
    # The strike's sounds need the samples; keep only what the tables need after that.
    extras = ([ping_layers(n) for n in notes], [residual_layers(n) for n in notes])
    for n in notes + soft + (top or []):
        del n["x"]
    return key, notes, soft, top, extras


def cached_analysis(compute, name="keys"):
    """The recordings' analysis, kept in the cache folder under the hash of the analysing code,
    so a second run (the synthesis steps) does not analyse the recordings again."""
    here = os.path.dirname(os.path.abspath(__file__))
    digest = hashlib.sha256()
    for source in ("analysis.py", "notes.py", "recordings.py"):
        with open(os.path.join(here, source), "rb") as f:
            digest.update(f.read())
    path = os.path.join(rec.cache_dir(), f"{name}-{digest.hexdigest()[:16]}.pickle")
    if os.path.exists(path):
        with open(path, "rb") as f:
            return pickle.load(f)
    result = compute()
    with open(path + ".part", "wb") as f:
        pickle.dump(result, f)
    os.replace(path + ".part", path)
    return result



def layer_choice(keys, jobs):
    """Every recorded layer's key levels (cached), each layer's mean level against the loudest,
    and the layers chosen for the fitted strengths and the touch (choose_layers)."""
    per_layer = cached_analysis(
        lambda: dict(zip(rec.LAYERS, _pool_map(_layer_levels, [(l, keys) for l in rec.LAYERS],
                                               jobs))), "levels")
    loudest = max(rec.LAYERS)
    rel = {l: float(np.mean(np.array(per_layer[l]) - np.array(per_layer[loudest])))
           for l in rec.LAYERS}
    chosen, touch = choose_layers(rel)
    return per_layer, rel, chosen, touch

def soft_column(touch):
    """The strength the softest recorded layer stands for (the touch table's softest), under
    the four strengths; None when the recordings have no layer that soft."""
    return touch[0][1] if touch else None


def soft_about(strength):
    return (f"the first velocity column ({strength:g}) is the softest recorded layer's: its "
            f"level is fitted to that layer, its db are the 35 column's; a table without it "
            f"holds its 35 column for every softer note")


def with_soft_db(db, soft):
    """The offsets with the softest column first, the 35 column's: the offsets are fitted on our
    notes at the four strengths, and under 35 a table without that column holds them alike."""
    return [[per_v[0]] + per_v for per_v in db] if soft is not None else db


def tables_env(texts, tmp, none_env):
    """The environment that has our engine read `texts` ({file name: text}, written into tmp)
    and no other table."""
    env = dict(none_env)
    for var, name in FILES.items():
        if name in texts:
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                f.write(texts[name])
            env[var] = path
    return env


def level_tables(cli, keys, texts, db, rec_levels, tmp, none_env, jobs, report, law=False,
                 soft=None):
    """The tone match level, the top level rows and the regulation rows: our notes with the
    other tables (`texts`, written into tmp; the tone match offsets `db`) against the recorded
    levels, each measured key corrected one for one, or with `law` fitted through the engine's
    level law (`through_law`). Returns the three, the tone match level not yet calibrated.
    With `soft` (a strength under the four) the tone match level has a column for it first,
    fitted to the recording's level there (rec_levels then hold that layer's first): the top
    level and regulation rows keep the four strengths and hold their 35 column under it, so
    that column takes what they add there away again."""
    strengths = ([soft] if soft is not None else []) + STRENGTHS
    extra = len(strengths) - len(STRENGTHS)
    n = len(strengths)
    db = with_soft_db(db, soft)

    def with_tables(level):
        env = tables_env(texts, tmp, none_env)
        tm = os.path.join(tmp, "tone_match.json")
        with open(tm, "w") as f:
            f.write(tt.tonematch_text(keys, strengths, RATIOS, db, level))
        env["MELVARK_TONE_MATCH"] = tm
        return env

    log("our notes with the tables: level")
    ours = engine_notes(cli, keys, with_tables([[0.0] * n for _ in keys]), jobs=jobs,
                        strengths=strengths)
    off = {k: [rec_levels[k][i] - note_level(*ours[k][i]) for i in range(n)] for k in keys}
    fitted = through_law(off, keys) if law else off
    level = [fitted[k] for k in keys]

    log("our notes with the tone match level: what is left")
    ours = engine_notes(cli, keys, with_tables(level), jobs=jobs, strengths=strengths)
    left_all = {k: [rec_levels[k][i] - note_level(*ours[k][i]) for i in range(n)] for k in keys}
    left = {k: v[extra:] for k, v in left_all.items()}
    # The top level acts through the law as the tone match does; the regulation table only
    # where the law is off (`regulation_model`), one for one.
    top_fit = through_law(left, keys, first_key=TOP_LEVEL_FIRST_KEY) if law else left
    top_rows = [row if 21 + i >= TOP_LEVEL_FIRST_KEY else [0.0] * 4
                for i, row in enumerate(per_key(top_fit, [0.0] * 4))]
    reg_rows = [row if 21 + i < TOP_LEVEL_FIRST_KEY else [0.0] * 4
                for i, row in enumerate(per_key(left, [0.0] * 4))]
    if extra:
        for j, k in enumerate(keys):
            held = reg_rows[k - 21][0] + top_rows[k - 21][0]
            level[j] = [level[j][0] + left_all[k][0] - held] + list(level[j][1:])
    report["off_before_tone_match_db"] = {str(k): [round(v, 2) for v in off[k]] for k in keys}
    report["left_after_tone_match_db"] = {str(k): [round(v, 2) for v in left_all[k]]
                                          for k in keys}
    return level, top_rows, reg_rows


def levels_only(args):
    """--levels-from: the level tables fitted again with the other texts as they stand in a
    folder (the carried ones, say), from the recordings' levels alone; the texts the
    recordings' analysis gives are read, not made again. --tone-from: the even tone fitted
    again first (`even_tone_fit`), with every other text as the folder holds it."""
    folder = args.tone_from or args.levels_from
    keys = rec.KEYS
    per_layer, rel, chosen, touch = layer_choice(keys, args.jobs)
    soft = soft_column(touch)
    layers = ([touch[0][0]] if soft is not None else []) + chosen
    rec_levels = {k: [per_layer[l][j] for l in layers] for j, k in enumerate(keys)}
    texts = {}
    for name in FILES.values():
        if name in ("tone_match.json", "top_level.json", "regulation.json"):
            continue
        with open(os.path.join(folder, name)) as f:
            texts[name] = f.read()
    with open(os.path.join(folder, "tone_match.json")) as f:
        carried_text = f.read()
    carried = json.loads(carried_text)
    if [int(k) for k in carried["keys"]] != keys:
        raise SystemExit("the tone match keys are not the recorded keys")
    # The offsets are the four strengths' (a softest column is the 35 one again).
    extra = len(carried["velocities"]) - len(STRENGTHS)
    db = [per_v[extra:] for per_v in carried["db"]]
    report = {"strengths": {str(int(v)): chosen[i] for i, v in enumerate(STRENGTHS)}}
    if soft is not None:
        report["softest"] = {str(soft): touch[0][0]}
    with tempfile.TemporaryDirectory(prefix="corvane-tables-") as tmp:
        broken = os.path.join(tmp, "absent.json")
        with open(broken, "w") as f:
            f.write("absent\n")
        none_env = {v: broken for v in TABLE_VARIABLES}
        none_env["TMPDIR"] = tmp
        if args.tone_from:
            # The level tables as they stand: the balance does not read them, but the engine's
            # level law does.
            standing = {n: t for n, t in texts.items() if n != "tone_even.json"}
            for name in ("tone_match.json", "top_level.json", "regulation.json"):
                with open(os.path.join(folder, name)) as f:
                    standing[name] = f.read()
            env = tables_env(standing, tmp, none_env)
            kept = json.loads(texts["tone_even.json"])["db"]
            even = even_tone_fit(args.cli, keys, env, recorded_balances(keys, chosen, args.jobs),
                                 tmp, args.jobs, report, kept)
            texts["tone_even.json"] = even_tone_text(even, kept, EVEN_SHARE)
        level, top_rows, reg_rows = level_tables(args.cli, keys, texts, db, rec_levels, tmp,
                                                 none_env, args.jobs, report, args.law_fit,
                                                 soft)
    level, shift = calibrated(level, 0 if soft is None else 1)
    report["tone_match_level_shift_db"] = round(-shift, 2)
    out = {"tone_match.json": tone_match_text(keys, db, level, soft),
           **({"tone_even.json": texts["tone_even.json"]} if args.tone_from else {}),
           "top_level.json": tt.regulation_text(STRENGTHS, top_rows),
           "regulation.json": tt.regulation_text(STRENGTHS, reg_rows)}
    for name in sorted(out):
        with open(os.path.join(args.out, name), "w", newline="\n") as f:
            f.write(out[name])
    print(json.dumps(report, indent=1, sort_keys=True))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cli", required=True, help="corvane-cli built from this tree")
    ap.add_argument("--out", required=True, help="folder for the table texts")
    ap.add_argument("--jobs", type=int, default=4, help="processes")
    ap.add_argument("--strict", action="store_true",
                    help="write nothing when a key is an outlier against its neighbours")
    ap.add_argument("--law-fit", action="store_true",
                    help="fit the levels through the engine's level law (smooth along the "
                         "keyboard) instead of one for one at each measured key")
    ap.add_argument("--levels-from", metavar="DIR",
                    help="fit only the level tables (tone match level, top level, regulation), "
                         "with the other texts as DIR holds them")
    ap.add_argument("--tone-from", metavar="DIR",
                    help="fit the even tone from our notes and then the level tables, with the "
                         "other texts as DIR holds them")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.levels_from or args.tone_from:
        levels_only(args)
        return
    keys = rec.KEYS

    log("levels of every layer")
    levels = {}
    for layer in rec.LAYERS:
        rec.fetch(layer)
    per_layer, rel, chosen, touch = layer_choice(keys, args.jobs)
    report = {"layer_levels_db": {str(l): round(rel[l], 2) for l in rec.LAYERS},
              "strengths": {str(int(v)): chosen[i] for i, v in enumerate(STRENGTHS)},
              "touch": {str(s): l for l, s in touch}}
    log("layers:", json.dumps(report))

    log("analysing the recorded keys")

    results = cached_analysis(
        lambda: list(_pool_map(_analyse_key, [(k, chosen, touch) for k in keys], args.jobs)))
    analysed = {k: n for k, n, _, _, _ in results}
    soft_analysed = {k: s for k, _, s, _, _ in results}
    top_analysed = {k: t for k, _, _, t, _ in results if t is not None}
    pings = {k: e[0] for k, _, _, _, e in results}
    residuals = {k: e[1] for k, _, _, _, e in results}
    rec_levels = {k: [n["level_db"] for n in analysed[k]] for k in keys}
    report["inharmonicity"] = {str(k): [round(analysed[k][-1]["f0"], 3),
                                        float(f"{analysed[k][-1]['b']:.4g}")] for k in keys}

    texts = {}
    base_notes = {k: voicing_note(analysed[k]) for k in keys}
    texts["voicing.json"] = tt.voicing_text(STRENGTHS, {k: v for k, v in base_notes.items() if v})
    top_notes = {k: voicing_note(top_analysed[k]) for k in sorted(top_analysed)}
    texts["voicing_top.json"] = tt.voicing_text(STRENGTHS, {k: v for k, v in top_notes.items() if v})
    top_b = {k: voicing_note(top_analysed[k], top=True) for k in sorted(top_analysed)}
    texts["voicing_top_b.json"] = tt.voicing_text(STRENGTHS, {k: v for k, v in top_b.items() if v})

    late, after_one, after_even = ring_rows(analysed)
    late_rows = per_key(late, [[None] * RING_PARTIALS] * len(STRENGTHS))
    texts["ring.json"] = tt.ring_text(STRENGTHS, late_rows, per_key(after_one, [0.0] * 4))
    texts["ring_b.json"] = tt.ring_text(STRENGTHS, late_rows, per_key(after_even, [0.0] * 4))
    tone_rows = per_key(ring_tone_rows(analysed), [0.0] * RING_PARTIALS)
    texts["ring_tone.json"] = tt.ring_tone_text([[min(v if v is not None else 0.0, 0.0) for v in r]
                                                 for r in tone_rows])
    if touch:
        texts["touch.json"] = tt.touch_text([s for _, s in touch], STRENGTHS[0],
                                            touch_rows(analysed, soft_analysed))
    texts["ping.json"] = tt.ping_text(STRENGTHS, PING_BANDS, pings)
    texts["residual.json"] = tt.residual_text(RESIDUAL_EDGES, STRENGTHS, residuals)
    texts["tone_even.json"] = tt.tonematch_text(list(range(21, 109)), STRENGTHS, RATIOS,
                                                even_tone(analysed),
                                                [[0.0] * 4 for _ in range(88)])

    for name in sorted(texts):
        with open(os.path.join(args.out, name), "w", newline="\n") as f:
            f.write(texts[name])
    rec_balance = {k: [balance(strike_levels(n), n["freqs"]) for n in analysed[k]] for k in keys}

    with tempfile.TemporaryDirectory(prefix="corvane-tables-") as tmp:
        broken = os.path.join(tmp, "absent.json")
        with open(broken, "w") as f:
            f.write("absent\n")
        none_env = {v: broken for v in TABLE_VARIABLES}
        # The engine keeps what it works out from notes (the level law) between processes; the
        # tables change from step to step here, so the steps keep theirs in a folder of their own.
        none_env["TMPDIR"] = tmp

        log("our notes without tables: partial balance")
        ours = engine_notes(args.cli, keys, none_env, jobs=args.jobs)
        db = []
        for k in keys:
            per_v = []
            for layer, (x, sr) in enumerate(ours[k]):
                mine = analyse_note(x, sr, k)
                b_ours = balance(strike_levels(mine), mine["freqs"])
                b_rec = rec_balance[k][layer]
                per_v.append([0.0 if (a is None or b is None) else min(max(a - b, -15.0), 15.0)
                              for a, b in zip(b_rec, b_ours)])
            db.append(per_v)

        soft = soft_column(touch)
        if soft is not None:
            rec_levels = {k: [soft_analysed[k][0]["level_db"]] + rec_levels[k] for k in keys}
        level, top_rows, reg_rows = level_tables(args.cli, keys, texts, db, rec_levels, tmp,
                                                 none_env, args.jobs, report, args.law_fit, soft)

    level, shift = calibrated(level, 0 if soft is None else 1)
    report["tone_match_level_shift_db"] = round(-shift, 2)
    texts["tone_match.json"] = tone_match_text(keys, db, level, soft)
    texts["top_level.json"] = tt.regulation_text(STRENGTHS, top_rows)
    texts["regulation.json"] = tt.regulation_text(STRENGTHS, reg_rows)

    flagged = checks.table_outliers({k: v for k, v in base_notes.items() if v}, residuals)
    report["outliers"] = flagged
    for line in flagged:
        log("outlier:", line)
    if flagged and args.strict:
        log(f"{len(flagged)} outliers against their neighbouring keys: no tables written")
        print(json.dumps(report, indent=1, sort_keys=True))
        sys.exit(1)
    for name in sorted(texts):
        with open(os.path.join(args.out, name), "w", newline="\n") as f:
            f.write(texts[name])
    print(json.dumps(report, indent=1, sort_keys=True))


# Table variable -> text file written here.
FILES = {
    "MELVARK_VOICING": "voicing.json",
    "MELVARK_VOICING_TOP": "voicing_top.json",
    "MELVARK_VOICING_TOP_B": "voicing_top_b.json",
    "MELVARK_TOUCH": "touch.json",
    "MELVARK_REGULATION": "regulation.json",
    "MELVARK_TOP_LEVEL": "top_level.json",
    "MELVARK_TONE_MATCH": "tone_match.json",
    "MELVARK_TONE_EVEN": "tone_even.json",
    "MELVARK_RING_TONE": "ring_tone.json",
    "MELVARK_RING": "ring.json",
    "MELVARK_RING_B": "ring_b.json",
    "MELVARK_PING": "ping.json",
}
TABLE_VARIABLES = list(FILES) + ["MELVARK_VOICING_EVERY", "MELVARK_STRIKE"]


if __name__ == "__main__":
    main()
