"""Range checks of the measured tables against their neighbouring keys, and of our rendered
notes against the recordings of the same keys and layers. A real grand's keys
change gradually from one to the next, and the recordings show it, so a measured key that lies
far from the median of the measured keys around it is a failed fit far more often than a
property of the piano; the tool names such keys (and with --strict writes nothing). The same
limits guard the built-in tables in the C++ tests (table_neighbours_test.cpp).

The three quantities, per key and strength, from the table texts:
  level     the energy of partials 1-8 at the strike (voicing), dB; a step either way counts;
  decay     the time in which partials 1-8 together fall 20 dB (voicing); only a key that rings
            on counts: a fit that misses the prompt stage rings on, while keys that fall fast
            are in the recordings (C2 and C3 fall 4 to 7 times faster than their neighbours);
  residual  the attack residual's mean band peak (power mean over the measured bands), dB;
            only a burst counts: partial energy that the fits miss is left in the residual and
            raises it, while a quieter strike noise is no failure of a fit.

Our notes against the recording of the same key and layer (`sound_figures` of each, compared by
`against_recording`; `registers.py` prints them per register and names the keys):
  partials  the levels of partials 1-12 at 50 ms, each against the note's own partial 1-12
            energy then (the absolute level is the engine's own): the median distance in dB;
  bright    the spectral centroid 100 ms after the strike, ours over the recording's;
  late      the level of partials 1-12 1 s and 3 s after the strike against their level at
            50 ms, ours less the recording's, in dB. Where the recording's partials have sunk
            under its noise (a recording's hum and room are not the piano's ring) both are read
            at that noise, so a key is only held to what the recording shows of it;
  t60       the median over partials 1-8 of the time each takes to fall 60 dB, ours over the
            recording's (registers.py gives the times);
  softest   the softest recorded layer's level against ours at the velocity that stands for
            it, less the same difference over the fitted layers, in dB (registers.py).
"""

import math

import numpy as np

import analysis as an

NEIGHBOURS = 2           # measured keys on each side
PARTIALS = 8
LEVEL_STEP_DB = 15.0
DECAY_STEP = 4.0         # a factor
RESIDUAL_STEP_DB = 15.0

SOUND_PARTIALS = 12
EARLY_S = 0.05
LATE_S = (1.0, 3.0)
# What a key is flagged for against the recording of the same key and layer.
PARTIALS_OFF_DB = 4.0    # median distance of partials 1-12 at 50 ms
BRIGHT_RANGE = (0.9, 1.1)
LATE_UNDER_DB = 6.0      # partials 1-12 at 1 s and 3 s under the recording's
T60_RANGE = (0.85, 1.15)  # the median T60 ratio of partials 1-8
SOFTEST_OFF_DB = 2.0     # the softest layer's level either way


def note_level_db(note, layer):
    """Energy of partials 1-8 at the strike, dB; None without a measured partial."""
    e = sum(10.0 ** (a / 10.0) for a in note["amp_db"][layer][:PARTIALS] if a is not None)
    return 10.0 * math.log10(e) if e > 0 else None


def note_fall_20db_s(note, layer):
    """Seconds in which partials 1-8 (their two-stage decays summed in power) fall 20 dB; 30
    when they do not within 30 s; None without a measured partial."""
    t = np.linspace(0.0, 30.0, 30001)
    total = np.zeros_like(t)
    for a, d in zip(note["amp_db"][layer][:PARTIALS], note["decay"][layer][:PARTIALS]):
        if a is None or d is None:
            continue
        total += 10.0 ** (an.two_stage_db(t, a, d["sigma_after"], d["prompt_ratio"],
                                          d["after_db"]) / 10.0)
    if total[0] <= 0:
        return None
    db = 10.0 * np.log10(total)
    below = np.nonzero(db - db[0] <= -20.0)[0]
    return float(t[below[0]]) if len(below) else 30.0


def residual_level_db(layer):
    """The mean power (dB) of a residual layer's band peaks, None without a measured band."""
    peaks = [b[0] for b in layer if b is not None]
    if not peaks:
        return None
    return 10.0 * math.log10(sum(10.0 ** (p / 10.0) for p in peaks) / len(peaks))


def steps(values, limit, log=False, side=0):
    """values: {key: [value per strength or None]}. Each key and strength whose value lies more
    than `limit` from the median of its neighbours' (a factor when `log`; side +1 counts only
    values above, -1 only below, 0 both): (key, strength index, value, median)."""
    keys = sorted(values)
    out = []
    for j, key in enumerate(keys):
        around = keys[max(0, j - NEIGHBOURS): j] + keys[j + 1: j + 1 + NEIGHBOURS]
        for i, v in enumerate(values[key]):
            if v is None:
                continue
            others = [values[k][i] for k in around if i < len(values[k]) and values[k][i] is not None]
            if len(others) < 2:
                continue
            m = float(np.median(others))
            d = math.log2(v / m) if log else v - m
            step = math.log2(limit) if log else limit
            if (side >= 0 and d > step) or (side <= 0 and -d > step):
                out.append((key, i, v, m))
    return out


def table_outliers(voicing, residual):
    """Text lines naming each outlier. voicing: {key: note data as in the voicing text};
    residual: {key: [layer, ...] as in the residual text}."""
    layers = range(len(next(iter(voicing.values()))["amp_db"]))
    level = {k: [note_level_db(n, i) for i in layers] for k, n in voicing.items()}
    fall = {k: [note_fall_20db_s(n, i) for i in layers] for k, n in voicing.items()}
    res = {k: [residual_level_db(layer) for layer in ls] for k, ls in residual.items()}
    lines = []
    for key, i, v, m in steps(level, LEVEL_STEP_DB):
        lines.append(f"key {key} strength {i}: level {v:+.1f} dB, its neighbours {m:+.1f} dB")
    for key, i, v, m in steps(fall, DECAY_STEP, log=True, side=1):
        lines.append(f"key {key} strength {i}: falls 20 dB in {v:.2f} s, its neighbours in "
                     f"{m:.2f} s")
    for key, i, v, m in steps(res, RESIDUAL_STEP_DB, side=1):
        lines.append(f"key {key} strength {i}: attack residual {v:+.1f} dB, its neighbours "
                     f"{m:+.1f} dB")
    return lines


def _level_at(note, t_s, count=SOUND_PARTIALS):
    """(levels of partials 1..count in dB, their energy in dB, the energy of the spectrum
    between them in dB) at the frame nearest t_s after the strike; None without frames."""
    times = note["times"]
    if len(times) == 0:
        return None
    i = int(np.argmin(np.abs(times - t_s)))
    if abs(times[i] - t_s) > 0.15:
        return None
    amps = [float(a[i]) for a in note["amps"][:count]]
    noise = [float(n[i]) for n in note["noise"][:count]]
    levels = [20.0 * math.log10(a + 1e-12) for a in amps]
    energy = 10.0 * math.log10(sum(a * a for a in amps) + 1e-24)
    floor = 10.0 * math.log10(sum(n * n for n in noise) + 1e-24)
    return levels, energy, floor


def sound_figures(note, x, sr):
    """What `against_recording` compares, from an analysed note (notes.analyse_note)."""
    early = _level_at(note, EARLY_S)
    out = {"partials": None, "bright": an.centroid_at(x, sr, note["onset"], 0.1), "late": {}}
    if early is None:
        return out
    levels, energy, _ = early
    out["partials"] = [v - energy for v in levels]
    for t in LATE_S:
        late = _level_at(note, t)
        if late is not None:
            out["late"][t] = (late[1] - energy, late[2] - energy)
    return out


def against_recording(mine, theirs):
    """{partials: median dB distance or None, bright: ratio or None, late: {t: dB ours less the
    recording's}} for one key and layer."""
    out = {"partials": None, "bright": None, "late": {}}
    if mine["partials"] and theirs["partials"]:
        n = min(len(mine["partials"]), len(theirs["partials"]))
        out["partials"] = float(np.median([abs(a - b) for a, b in
                                           zip(mine["partials"][:n], theirs["partials"][:n])]))
    if theirs["bright"] > 0:
        out["bright"] = mine["bright"] / theirs["bright"]
    for t, (rec, rec_floor) in theirs["late"].items():
        if t not in mine["late"]:
            continue
        ours = mine["late"][t][0]
        # Under the recording's noise the recording says only that the ring lies there or lower.
        heard = max(rec, rec_floor)
        out["late"][t] = max(ours, rec_floor) - heard
    return out


def t60_ratio(mine, theirs):
    """The median over the partials both fitted of our T60 over the recording's, None without
    one: mine and theirs are T60 lists in seconds (None where a partial has no fit)."""
    ratios = [a / b for a, b in zip(mine, theirs) if a is not None and b is not None and b > 0]
    return float(np.median(ratios)) if ratios else None


def softest_flags(offsets):
    """Text lines naming each key whose softest layer is off: offsets is {key: dB}."""
    return [f"key {key} softest layer: {d:+.1f} dB against the recording"
            for key, d in sorted(offsets.items()) if abs(d) > SOFTEST_OFF_DB]


def sound_flags(compared, top_first=89):
    """Text lines naming each key and layer off the recording: compared is
    {(key, layer index): against_recording(...)}, with "t60" (`t60_ratio`) where known. The late
    level is held on the top octave."""
    lines = []
    for (key, i), c in sorted(compared.items()):
        if c.get("t60") is not None and not T60_RANGE[0] <= c["t60"] <= T60_RANGE[1]:
            lines.append(f"key {key} strength {i}: partials 1-8 fall 60 dB in {c['t60']:.2f} of "
                         f"the recording's time")
        if c["partials"] is not None and c["partials"] > PARTIALS_OFF_DB:
            lines.append(f"key {key} strength {i}: partials 1-12 at 50 ms a median "
                         f"{c['partials']:.1f} dB off the recording")
        if c["bright"] is not None and not BRIGHT_RANGE[0] <= c["bright"] <= BRIGHT_RANGE[1]:
            lines.append(f"key {key} strength {i}: brightness {c['bright']:.2f} of the recording's")
        if key >= top_first:
            for t, d in sorted(c["late"].items()):
                if d < -LATE_UNDER_DB:
                    lines.append(f"key {key} strength {i}: {d:+.1f} dB against the recording "
                                 f"{t:g} s after the strike")
    return lines
