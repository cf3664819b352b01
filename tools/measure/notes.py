"""One note's measurement: partials with their two-stage decays, and the strike's sounds that
the partials do not explain (the ping of the high partials and the attack residual).

`analyse_note` gives a record of the note (onset, f0, B, partial frequencies, envelopes and
fits); `ping_layers` and `residual_layers` read the strike's sounds from it and its samples.
"""

import math

import numpy as np

import analysis as an

ANALYSIS_S = 10.0
RATIOS = [1.0, 2.0, 3.0, 4.0, 5.5, 8.0, 11.5, 16.5, 23.5, 33.0, 46.5, 66.0, 94.0, 135.0]
PING_BANDS = [[1500.0, 2500.0], [2500.0, 4000.0], [4000.0, 6000.0], [6000.0, 8500.0],
              [8500.0, 11000.0]]
# The attack residual's peak is looked for this soon after the strike; by the start of the
# rendered residual's closing fade it has fallen at least this far under its peak.
RESIDUAL_PEAK_S = 0.1
RESIDUAL_END_S = 0.35
RESIDUAL_FALL_DB = 40.0
RESIDUAL_EDGES = [40.0, 93.0, 156.5, 232.5, 323.5, 432.5, 562.9, 719.1, 906.1, 1130.0, 1398.0,
                  1718.9, 2103.2, 2563.2, 3113.9, 3773.3, 4562.7, 5507.9, 6639.5, 7994.3,
                  9616.3, 11558.3, 13883.4, 16667.2, 20000.0]


def analyse_note(x, sr, key, track=None, window=None, hop=None, fitted=None):
    """fitted: how many partials, from the fundamental up, get a two-stage fit (all when None);
    the envelopes of every tracked partial are read all the same."""
    onset = an.strike_onset(x, sr)
    if track is None:
        f0, b, freqs, found = an.track_partials(x, sr, onset, key)
    else:
        f0, b, freqs, found = track
    duration = min(ANALYSIS_S, (len(x) - onset) / sr)
    times, amps, noise = an.partial_envelopes(x, sr, onset, freqs, f0, duration,
                                              size=window, hop=hop)
    fits = []
    for i in range(len(freqs) if fitted is None else min(fitted, len(freqs))):
        fits.append(an.fit_partial(times, amps[i], noise[i]))
    return {"onset": onset, "f0": f0, "b": b, "freqs": freqs, "found": found, "times": times,
            "amps": amps, "noise": noise, "fits": fits, "x": x, "sr": sr,
            "level_db": an.level_db(x, sr, onset, 0.0, 0.5)}


def strike_levels(note):
    """Each partial's level at the strike (dB), None where no decay was fitted."""
    return [f[0][0] if f[0] is not None else None for f in note["fits"]]


def balance(levels, freqs):
    """Partial levels relative to the note's partial energy, read at the ratios (None beyond
    the last measured partial): linear in the log of the ratio between partials."""
    pts = [(freqs[i] / freqs[0], l) for i, l in enumerate(levels) if l is not None]
    if not pts or levels[0] is None:
        return [None] * len(RATIOS)
    total = 10.0 * math.log10(sum(10.0 ** (l / 10.0) for _, l in pts))
    pts = [(r, l - total) for r, l in pts]
    out = []
    for r in RATIOS:
        if r < pts[0][0] * 0.999 or r > pts[-1][0] * 1.001:
            out.append(None if r > pts[-1][0] else pts[0][1])
            continue
        j = 0
        while j + 1 < len(pts) and pts[j + 1][0] < r:
            j += 1
        if j + 1 >= len(pts):
            out.append(pts[j][1])
            continue
        (r0, l0), (r1, l1) = pts[j], pts[j + 1]
        u = (math.log(r) - math.log(r0)) / max(math.log(r1) - math.log(r0), 1e-9)
        u = min(max(u, 0.0), 1.0)
        out.append(l0 + u * (l1 - l0))
    return out


def model_db(note, i, t):
    fit = note["fits"][i][0]
    return an.two_stage_db(t, fit[0] - 10.0 * math.log10(1.0 + 10.0 ** (fit[3] / 10.0)),
                           fit[1], fit[2], fit[3])


def partial_energy_gd(note):
    """The partials' energy as the note model weighs it for the ping: the sum of amp^2 times
    the mean of e^(-rate t) from 0.3 to 2 s, over both stages of every partial."""
    gd = 0.0
    for fit, _ in note["fits"]:
        if fit is None:
            continue
        total = 10.0 ** (fit[0] / 20.0)
        rho = 10.0 ** (fit[3] / 20.0)
        ap = total / math.sqrt(1.0 + rho * rho)
        for amp, lam in ((ap, fit[1] * fit[2]), (rho * ap, fit[1])):
            lam = max(lam, 1e-9)
            gd += amp * amp * (math.exp(-0.3 * lam) - math.exp(-2.0 * lam)) / (1.7 * lam)
    return gd


def ping_layers(note):
    """Per band: the power of the high partials (5 and up) in the first 0.1 s above their
    fitted two-stage decays, relative to the partials' energy, and the time in which that excess
    falls 60 dB."""
    gd = partial_energy_gd(note)
    out = []
    for low, high in PING_BANDS:
        excess = None
        for i, f in enumerate(note["freqs"]):
            if i < 4 or not (low <= f < high) or note["fits"][i][0] is None:
                continue
            t = note["times"]
            sel = t <= 0.1
            if sel.sum() < 2:
                continue
            data = note["amps"][i][sel] ** 2
            model = 10.0 ** (model_db(note, i, t[sel]) / 10.0)
            e = np.maximum(data - model, 0.0)
            excess = e if excess is None else excess + e
        if excess is None or gd <= 0 or excess[0] <= 0:
            out.append(None)
            continue
        t = note["times"][note["times"] <= 0.1]
        pos = excess > excess[0] * 1e-4
        if pos.sum() >= 2:
            slope = np.polyfit(t[pos], 10.0 * np.log10(excess[pos]), 1)[0]  # power dB/s
        else:
            slope = -120.0
        ring = 60.0 / max(-slope / 2.0, 1e-3) if slope < 0 else 1.5
        ring = min(max(ring, 0.05), 1.5)
        level = 10.0 * math.log10(float(excess[0]) / gd)
        if level < -80.0:
            out.append(None)
            continue
        out.append([level, ring])
    return out


def residual_layers(note):
    """Per band: the strike's sound that no fitted partial explains, over its first 0.4 s, as
    [peak dB, peak time, slope over the 0.1 s after the peak, slope after that], its level
    relative to the partials' RMS between 50 and 500 ms as the note model renders it."""
    x, sr, onset = note["x"], note["sr"], note["onset"]
    times, power = an.band_power(x, sr, onset, RESIDUAL_EDGES, 0.45)
    hs2 = 0.0
    for fit, _ in note["fits"]:
        if fit is None:
            continue
        total = 10.0 ** (fit[0] / 20.0)
        rho = 10.0 ** (fit[3] / 20.0)
        ap = total / math.sqrt(1.0 + rho * rho)
        for amp, lam in ((ap, fit[1] * fit[2]), (rho * ap, fit[1])):
            r = 2.0 * max(lam, 1e-6)
            hs2 += amp * amp * 0.5 * (math.exp(-0.05 * r) - math.exp(-0.5 * r)) / (0.45 * r)
    if hs2 <= 0:
        return [None] * (len(RESIDUAL_EDGES) - 1)
    partial_power = np.zeros_like(power)
    for i, f in enumerate(note["freqs"]):
        fit = note["fits"][i][0]
        if fit is None:
            continue
        b = np.searchsorted(RESIDUAL_EDGES, f, side="right") - 1
        if 0 <= b < len(RESIDUAL_EDGES) - 1:
            partial_power[b] += 0.5 * 10.0 ** (model_db(note, i, times) / 10.0)
    out = []
    for b in range(len(RESIDUAL_EDGES) - 1):
        band = power[b]
        res = band - partial_power[b]
        keep = res > 0.1 * band
        if band.max() <= 0 or keep.sum() < 8:
            out.append(None)
            continue
        db = np.where(keep, 10.0 * np.log10(np.maximum(res, 1e-30) * 3.0 / hs2), np.nan)
        # Mean over 4 frames (about 11 ms) against the frame-to-frame scatter of noise.
        smooth = np.array([np.nanmean(db[max(0, i - 2): i + 2]) if np.isfinite(db[max(0, i - 2): i + 2]).any()
                           else np.nan for i in range(len(db))])
        if not np.isfinite(smooth).any():
            out.append(None)
            continue
        # The strike's sound peaks at the strike: a later maximum is partial energy the fits do
        # not explain, which would hold the band up to the end of the rendered residual.
        early = np.where(times - times[0] <= RESIDUAL_PEAK_S, smooth, np.nan)
        if not np.isfinite(early).any():
            out.append(None)
            continue
        k = int(np.nanargmax(early))
        peak, tpeak = float(smooth[k]), float(max(times[k] - times[0], 0.0))

        def slope(t0, t1):
            sel = (times >= t0) & (times < t1) & np.isfinite(smooth)
            if sel.sum() < 3:
                return 0.0
            return min(float(np.polyfit(times[sel], smooth[sel], 1)[0]), 0.0)

        s1 = slope(times[k], times[k] + 0.1)
        s2 = slope(times[k] + 0.1, 0.45)
        # The rendered residual ends with a short fade at RESIDUAL_END_S; what has not fallen
        # RESIDUAL_FALL_DB under the peak by then would be heard to switch off. A band that
        # falls more slowly is held to that fall after its first 0.1 s.
        late_s = RESIDUAL_END_S - tpeak - 0.1
        if late_s > 0:
            s2 = min(s2, (-RESIDUAL_FALL_DB - s1 * 0.1) / late_s, 0.0)
        if peak < -120.0:
            out.append(None)
            continue
        out.append([peak, tpeak, s1, s2])
    return out
