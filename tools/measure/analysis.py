"""Analysis of single recorded (or rendered) piano notes.

Call flow for one note: `strike_onset` finds the hammer's strike, `track_partials` finds the
partial frequencies and fits the stiff-string law f_n = n f0 sqrt(1 + B n^2), `partial_envelopes`
reads each partial's level over time from a short-time spectrum, and `fit_two_stage` fits the
two-stage decay (a prompt stage, then a slow after stage) to each envelope. `band_power` gives
the power in frequency bands over time, for the strike's ping and the attack residual.

Everything here is a pure function of its inputs: the same samples give the same numbers.
"""

import math

import numpy as np
from scipy.optimize import least_squares

DB_PER_NEPER = 20.0 / math.log(10.0)  # 8.685889638065035
# Where a two-stage fit that ran to a bound starts again: the prompt stage's end, seconds after
# the first frame.
SPLITS_S = (0.1, 0.2, 0.35, 0.5, 0.75, 1.0, 1.5, 2.5)
# An early notch (the strings of a unison out of step just after the strike) no longer than this
# does not end a partial's usable run while it lies within EARLY_S of the strike.
NOTCH_S = 0.1
EARLY_S = 0.25


def nominal_frequency(key):
    return 440.0 * 2.0 ** ((key - 69) / 12.0)


def strike_onset(x, sr):
    """Sample index of the strike: where the 1 ms energy first rises to 20 dB under its peak over
    the first 2 s, moved back 2 ms so the attack is whole."""
    span = x[: int(2.0 * sr)]
    win = max(1, int(0.001 * sr))
    power = np.convolve(span * span, np.ones(win) / win, mode="same")
    peak = float(power.max())
    if peak <= 0.0:
        return 0
    first = int(np.argmax(power >= peak * 0.01))
    return max(0, first - int(0.002 * sr))


def _peak_near(spectrum_db, bin_hz, freq, half_width_hz):
    """Highest local peak within +-half_width of freq: (frequency, level dB), parabolic
    interpolation on the dB spectrum; None when the range is empty."""
    lo = max(1, int(math.floor((freq - half_width_hz) / bin_hz)))
    hi = min(len(spectrum_db) - 2, int(math.ceil((freq + half_width_hz) / bin_hz)))
    if hi <= lo:
        return None
    k = lo + int(np.argmax(spectrum_db[lo : hi + 1]))
    a, b, c = spectrum_db[k - 1], spectrum_db[k], spectrum_db[k + 1]
    denom = a - 2.0 * b + c
    delta = 0.5 * (a - c) / denom if denom < 0.0 else 0.0
    delta = max(-0.5, min(0.5, delta))
    return (k + delta) * bin_hz, b - 0.25 * (a - c) * delta


def fit_stiff_string(numbers, freqs):
    """Least-squares f0 and B of f_n = n f0 sqrt(1 + B n^2): (f_n / n)^2 is linear in n^2."""
    n = np.asarray(numbers, dtype=float)
    y = (np.asarray(freqs, dtype=float) / n) ** 2
    if len(n) < 3 or np.ptp(n) == 0:
        f0 = float(np.sqrt(np.mean(y)))
        return f0, 0.0
    slope, intercept = np.polyfit(n * n, y, 1)
    if intercept <= 0:
        return float(np.sqrt(np.mean(y))), 0.0
    return float(math.sqrt(intercept)), float(max(slope / intercept, 0.0))


def law_frequency(n, f0, b):
    return n * f0 * math.sqrt(1.0 + b * n * n)


def track_partials(x, sr, onset, key, max_partials=120, fmax=None):
    """Partial frequencies of a note, found one by one from the predicted position of the next
    partial under the stiff-string law fitted to those found so far.

    Returns (f0, B, freqs, found): freqs has one entry per partial up to the last one found
    (the law's value where a partial was not found), found says which were measured."""
    fnom = nominal_frequency(key)
    fmax = min(0.45 * sr, 20000.0) if fmax is None else fmax
    start = onset + int(0.03 * sr)
    length = int(min(2.0, max(0.25, 40.0 / fnom)) * sr)
    seg = x[start : start + length]
    if len(seg) < 1024:
        seg = x[onset : onset + max(length, 1024)]
    nfft = 1 << int(math.ceil(math.log2(len(seg) * 4)))
    spec = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), nfft))
    spec_db = 20.0 * np.log10(spec + 1e-20)
    bin_hz = sr / nfft
    top_db = float(spec_db.max())

    numbers, measured = [], []
    f0, b = fnom, 0.0
    misses = 0
    n = 0
    while n < max_partials:
        n += 1
        if len(numbers) >= 2:
            f0, b = fit_stiff_string(numbers, measured)
            if len(numbers) < 5:
                b = 0.0 if len(numbers) < 3 else b
        predicted = law_frequency(n, f0, b)
        if predicted > fmax:
            break
        half = 0.12 * f0 if n > 1 else 0.04 * fnom
        peak = _peak_near(spec_db, bin_hz, predicted, half)
        ok = False
        if peak is not None:
            lo = max(1, int((predicted - 0.5 * f0) / bin_hz))
            hi = min(len(spec_db) - 1, int((predicted + 0.5 * f0) / bin_hz))
            floor_db = float(np.median(spec_db[lo : hi + 1]))
            ok = peak[1] > floor_db + 10.0 and peak[1] > top_db - 90.0
        if ok:
            numbers.append(n)
            measured.append(peak[0])
            misses = 0
        else:
            misses += 1
            if misses >= (8 if key < 48 else 4) and n > 3:
                break
    if not numbers:
        return fnom, 0.0, [fnom], [False]
    f0, b = fit_stiff_string(numbers, measured)
    # One outlier pass: a peak more than 0.6 % off the law is another component (a phantom
    # partial, a body mode) and leaves the fit.
    keep = [i for i, (k, f) in enumerate(zip(numbers, measured))
            if abs(f / law_frequency(k, f0, b) - 1.0) < 0.006]
    if len(keep) >= 3 and len(keep) < len(numbers):
        numbers = [numbers[i] for i in keep]
        measured = [measured[i] for i in keep]
        f0, b = fit_stiff_string(numbers, measured)
    last = numbers[-1]
    by_number = dict(zip(numbers, measured))
    freqs = [by_number.get(k, law_frequency(k, f0, b)) for k in range(1, last + 1)]
    found = [k in by_number for k in range(1, last + 1)]
    return f0, b, freqs, found


def stft_window(f0, sr):
    """A window that parts neighbouring partials (four main-lobe half widths per partial
    spacing), from 1024 to 8192 samples."""
    need = 4.0 * sr / max(f0, 1.0)
    size = 1024
    while size < need and size < 8192:
        size *= 2
    return size


def partial_envelopes(x, sr, onset, freqs, f0, duration_s, size=None, hop=None):
    """Amplitude of each partial over time from a Hann short-time spectrum whose windows start
    at the strike or later.

    Returns (times_s, amps, noise): amps[n][i] is partial n+1's amplitude (a sine of amplitude a
    reads a) in frame i, noise[n][i] the level of the spectrum half-way to the neighbouring
    partials, against which a partial counts as heard."""
    size = size or stft_window(f0, sr)
    hop = hop or min(480, size // 4)
    end = min(len(x), onset + int(duration_s * sr))
    starts = np.arange(onset, max(onset + 1, end - size + 1), hop)
    window = np.hanning(size)
    gain = 4.0 / size  # Hann peak of a sine of amplitude a reads a * size / 4
    frames = np.stack([x[s : s + size] * window for s in starts]) if len(x) >= onset + size else None
    if frames is None:
        return np.zeros(0), np.zeros((len(freqs), 0)), np.zeros((len(freqs), 0))
    spec = np.abs(np.fft.rfft(frames, axis=1)) * gain
    bin_hz = sr / size
    times = (starts - onset + size / 2.0) / sr
    nbins = spec.shape[1]
    amps = np.zeros((len(freqs), len(starts)))
    noise = np.zeros((len(freqs), len(starts)))
    for i, f in enumerate(freqs):
        k = f / bin_hz
        lo = max(0, int(math.floor(k)) - 1)
        hi = min(nbins - 1, int(math.ceil(k)) + 1)
        amps[i] = _interpolated_peak(spec, lo, hi)
        spacing = f0 if i == 0 else f - freqs[i - 1]
        for offset in (-0.5 * spacing, 0.5 * spacing):
            kk = int(round((f + offset) / bin_hz))
            if 0 <= kk < nbins:
                noise[i] = np.maximum(noise[i], spec[:, kk])
    return times, amps, noise


def _interpolated_peak(spec, lo, hi):
    """Per frame, the highest bin in [lo, hi] corrected for where the peak lies between bins
    (a parabola through the dB levels of the bin and its neighbours), so a sine between bins
    reads its own amplitude."""
    rows = np.arange(spec.shape[0])
    k = lo + np.argmax(spec[:, lo : hi + 1], axis=1)
    k = np.clip(k, 1, spec.shape[1] - 2)
    a = 20.0 * np.log10(spec[rows, k - 1] + 1e-30)
    b = 20.0 * np.log10(spec[rows, k] + 1e-30)
    c = 20.0 * np.log10(spec[rows, k + 1] + 1e-30)
    denom = a - 2.0 * b + c
    delta = np.where(denom < 0.0, 0.5 * (a - c) / np.where(denom < 0.0, denom, -1.0), 0.0)
    delta = np.clip(delta, -0.5, 0.5)
    return 10.0 ** ((b - 0.25 * (a - c) * delta) / 20.0)


def two_stage_db(t, level_db, sigma_after, prompt_ratio, after_db):
    """Level in dB of a prompt component and a slow one that starts after_db under it, summed
    in power (they sound at slightly different frequencies)."""
    sp = sigma_after * prompt_ratio
    # In the log domain, so neither stage underflows at late times.
    prompt = -2.0 * sp * np.asarray(t, dtype=float)
    slow = after_db / 10.0 * math.log(10.0) - 2.0 * sigma_after * np.asarray(t, dtype=float)
    return level_db + 10.0 / math.log(10.0) * np.logaddexp(prompt, slow)


def fit_two_stage(t, level_db):
    """Fits the two-stage decay to a level curve (dB, times in s from the strike).

    Returns (strike_db, sigma_after, prompt_ratio, after_db) with the rates in 1/s of amplitude,
    prompt_ratio >= 1 and after_db <= 0; strike_db is the model's level at t = 0 (both stages);
    None with fewer than six points."""
    t = np.asarray(t, dtype=float)
    y = np.asarray(level_db, dtype=float)
    if len(t) < 6:
        return None
    span = t[-1] - t[0]
    if span <= 0:
        return None
    whole = np.polyfit(t, y, 1)
    late = t >= t[0] + 0.5 * span
    early = t <= t[0] + 0.2 * span
    late_fit = np.polyfit(t[late], y[late], 1) if late.sum() >= 3 else whole
    early_fit = np.polyfit(t[early], y[early], 1) if early.sum() >= 3 else whole
    a0 = early_fit[1]

    def residual(p):
        return two_stage_db(t, p[0], math.exp(p[1]), 1.0 + math.exp(p[2]), p[3]) - y

    lower = [a0 - 60.0, math.log(1e-4), math.log(1e-4), -90.0]
    upper_ratio = 500.0
    upper = [a0 + 60.0, math.log(300.0), math.log(upper_ratio), 0.0]

    def start(early_fit, late_fit):
        sa0 = max(-late_fit[0] / DB_PER_NEPER, 1e-3)
        sp0 = max(-early_fit[0] / DB_PER_NEPER, sa0 * 1.05)
        a0 = early_fit[1]
        r0 = min(late_fit[1] - a0, -0.5)
        x0 = [a0, math.log(sa0), math.log(max(sp0 / sa0 - 1.0, 1e-3)), max(r0, -89.0)]
        return [min(max(v, lo + 1e-9), hi - 1e-9) for v, lo, hi in zip(x0, lower, upper)]

    def run(x0):
        return least_squares(residual, x0, bounds=(lower, upper), loss="soft_l1", f_scale=1.5,
                             x_scale=[10.0, 1.0, 1.0, 10.0], max_nfev=400)

    def at_bound(fit):
        return (1.0 + math.exp(fit.x[2]) > 0.9 * upper_ratio or math.exp(fit.x[1]) < 2e-3
                or fit.x[3] < -85.0)

    fit = run(start(early_fit, late_fit))
    if at_bound(fit):
        # A flat stretch of the slow stage (a beat, a hump of the ring) can draw the fit to a
        # slow stage that never falls: the fit starts again from the two stages parted at later
        # times, and the best of the starts that end inside the bounds is taken.
        best = None
        for split in SPLITS_S:
            first = t <= t[0] + split
            rest = t >= t[0] + split
            if first.sum() < 3 or rest.sum() < 3:
                continue
            again = run(start(np.polyfit(t[first], y[first], 1), np.polyfit(t[rest], y[rest], 1)))
            if not at_bound(again) and (best is None or again.cost < best.cost):
                best = again
        fit = best if best is not None else fit
    level, sigma, ratio, after = fit.x[0], math.exp(fit.x[1]), 1.0 + math.exp(fit.x[2]), fit.x[3]
    if at_bound(fit):
        # No start ends inside the bounds (a curve too short or too rough for two stages): one
        # stage.
        if whole[0] >= 0:
            return None
        return float(whole[1]), float(-whole[0] / DB_PER_NEPER), 1.0, 0.0
    strike_db = level + 10.0 * math.log10(1.0 + 10.0 ** (after / 10.0))
    return strike_db, sigma, ratio, after


def usable_frames(times, amp, noise, min_t=0.0, margin_db=10.0):
    """Frames from the first at or after min_t up to where the partial last stands margin_db
    above the spectrum between partials (three frames in a row below it end the run)."""
    # Judged on levels with beats averaged out, so a beat's notch does not end the run.
    level = smoothed_db(times, amp)
    floor = smoothed_db(times, noise)
    ok = level > floor + margin_db
    idx = []
    below = 0
    gap_start = None
    for i in range(len(times)):
        if times[i] < min_t:
            continue
        if ok[i]:
            idx.append(i)
            below = 0
            gap_start = None
        elif idx:
            below += 1
            gap_start = times[i] if gap_start is None else gap_start
            notch = gap_start < EARLY_S and times[i] - gap_start <= NOTCH_S
            if below >= 3 and not notch:
                break
    return np.array(idx, dtype=int)


def smoothed_db(times, amp, share=0.15):
    """Level in dB with the power averaged over the frames within +-share * t of each frame:
    the early fall stays sharp while beats of the later ring are averaged out."""
    p = amp * amp
    c = np.concatenate([[0.0], np.cumsum(p)])
    lo = np.searchsorted(times, times * (1.0 - share), side="left")
    hi = np.searchsorted(times, times * (1.0 + share), side="right")
    mean = (c[hi] - c[lo]) / np.maximum(hi - lo, 1)
    return 10.0 * np.log10(mean + 1e-40)


def fit_partial(times, amp, noise):
    """The two-stage fit of one partial's envelope over its usable frames, with beats averaged
    out: (fit or None, indexes of the frames used)."""
    idx = usable_frames(times, amp, noise)
    if len(idx) < 6 or times[idx[-1]] - times[idx[0]] < 0.08:
        return None, idx
    return fit_two_stage(times[idx], smoothed_db(times[idx], amp[idx])), idx


def band_power(x, sr, onset, edges_hz, duration_s, size=512, hop=128):
    """Mean power per sample in each band [edge b, edge b+1) over time, from a Hann short-time
    spectrum whose windows start at the strike; a sine of amplitude a reads a^2 / 2 in its band.
    Returns (times_s, power[band][frame])."""
    end = min(len(x), onset + int(duration_s * sr))
    starts = np.arange(onset, max(onset + 1, end - size + 1), hop)
    window = np.hanning(size)
    frames = np.stack([x[s : s + size] * window for s in starts])
    spec = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    # A sine of amplitude a puts (a size / 4)^2 * 1.5 into its main lobe (Hann window).
    scale = 2.0 / (size * size * 0.375)
    freqs = np.arange(spec.shape[1]) * sr / size
    out = np.zeros((len(edges_hz) - 1, len(starts)))
    for b in range(len(edges_hz) - 1):
        sel = (freqs >= edges_hz[b]) & (freqs < edges_hz[b + 1])
        if sel.any():
            out[b] = spec[:, sel].sum(axis=1) * scale / 2.0
    times = (starts - onset + size / 2.0) / sr
    return times, out


def t60_of(x, sr, onset, duration_s=6.0, block_s=0.05):
    """Time for the note's broadband level (50 ms blocks) to fall 60 dB from its peak, from a
    line fitted over the run from 5 dB to 35 dB under the peak (T30, doubled), or over as much
    of it as lies above the noise. Seconds; None when under 10 dB of fall is seen."""
    seg = x[onset : onset + int(duration_s * sr)]
    n = int(block_s * sr)
    blocks = len(seg) // n
    if blocks < 4:
        return None
    p = (seg[: blocks * n].reshape(blocks, n) ** 2).mean(axis=1)
    db = 10.0 * np.log10(p + 1e-30)
    peak = int(np.argmax(db))
    floor = float(np.median(db[-max(2, blocks // 10):]))
    top = db[peak]
    sel = [i for i in range(peak, blocks) if top - 35.0 <= db[i] <= top - 5.0]
    if len(sel) < 3:
        return None
    if db[sel[-1]] > top - 15.0 and floor > top - 20.0:
        return None
    t = np.array(sel) * block_s
    slope = np.polyfit(t, db[sel], 1)[0]
    if slope >= 0:
        return None
    return -60.0 / slope


def centroid_at(x, sr, onset, at_s=0.1, size=4096):
    """Spectral centroid (Hz) of a Hann window centred at_s after the strike."""
    c = onset + int(at_s * sr)
    lo = max(0, c - size // 2)
    seg = x[lo : lo + size]
    if len(seg) < size:
        seg = np.pad(seg, (0, size - len(seg)))
    spec = np.abs(np.fft.rfft(seg * np.hanning(size))) ** 2
    freqs = np.arange(len(spec)) * sr / size
    total = spec.sum()
    return float((spec * freqs).sum() / total) if total > 0 else 0.0


def level_db(x, sr, onset, start_s=0.0, length_s=0.5):
    """Mean power in dB over a window after the strike."""
    seg = x[onset + int(start_s * sr) : onset + int((start_s + length_s) * sr)]
    return 10.0 * math.log10(float(np.mean(seg * seg)) + 1e-30)
