"""Analysis of single bowed or plucked string notes (rendered or recorded), mono 64-bit samples.

Call flow for one note: `onset` finds where the note starts, `envelope` its level over time;
`centroid_ratio` reads the spectral centroid against f0 at a time after the onset; `harmonics`
reads the levels of harmonics 1-10 and the energy between them from one long window of the held
sound; `fluctuation` the harmonics' level wander while held; `pitch_track` follows the pitch of
the strongest low harmonic, and `vibrato` reads its rate, depth and onset from it; `attack` the
10-90 % rise; `pizzicato_decays` the fall of harmonics 1-6 of a plucked note, in dB a second.

Everything here is a pure function of its inputs: the same samples give the same numbers.
"""

import math

import numpy as np
from scipy import signal

HARMONICS = 10
# Half the width of a harmonic's band, in f0: wide enough for +-30 cents of vibrato at the 10th.
HARMONIC_HALF_WIDTH = 0.25
# Frames of the level envelope: 5 ms windows a millisecond apart.
ENV_WINDOW_S = 0.005
ENV_HOP_S = 0.001


def nominal_frequency(key):
    return 440.0 * 2.0 ** ((key - 69) / 12.0)


def db(x):
    return 10.0 * math.log10(max(float(x), 1e-30))


def envelope(x, sr, window_s=ENV_WINDOW_S):
    """(times s, RMS level) in windows of window_s every millisecond."""
    win = max(1, int(window_s * sr))
    hop = max(1, int(ENV_HOP_S * sr))
    power = np.convolve(x * x, np.ones(win) / win, mode="same")
    idx = np.arange(0, len(x), hop)
    return idx / sr, np.sqrt(power[idx])


def onset(x, sr):
    """Seconds to the first moment the envelope reaches 40 dB under its peak."""
    t, env = envelope(x, sr)
    peak = float(env.max())
    if peak <= 0.0:
        return 0.0
    return float(t[int(np.argmax(env >= 0.01 * peak))])


def _power_spectrum(x, sr, centre_s, length_s):
    """(bin width Hz, power) of a Hann window of length_s centred at centre_s (zeros past ends)."""
    n = max(256, int(length_s * sr))
    a = int(centre_s * sr) - n // 2
    seg = np.zeros(n)
    lo, hi = max(0, a), min(len(x), a + n)
    if hi > lo:
        seg[lo - a : hi - a] = x[lo:hi]
    spec = np.abs(np.fft.rfft(seg * np.hanning(n))) ** 2
    return sr / n, spec


def centroid_ratio(x, sr, f0, at_s, start_s, length_s=0.085):
    """Spectral centroid (20 Hz .. 16 kHz) of a window (85 ms unless given) at at_s after
    start_s, over f0."""
    bin_hz, p = _power_spectrum(x, sr, start_s + at_s, length_s)
    f = np.arange(len(p)) * bin_hz
    band = (f >= 20.0) & (f <= min(16000.0, sr / 2))
    total = float(p[band].sum())
    if total <= 0.0:
        return float("nan")
    return float((f[band] * p[band]).sum() / total) / f0


def _band_power(p, bin_hz, lo_hz, hi_hz):
    lo = max(0, int(math.ceil(lo_hz / bin_hz)))
    hi = min(len(p) - 1, int(math.floor(hi_hz / bin_hz)))
    return float(p[lo : hi + 1].sum()) if hi >= lo else 0.0


def harmonics(x, sr, f0, at_s, start_s):
    """Levels of harmonics 1-10 in dB against the fundamental, and the energy between harmonics
    0.5 f0 .. 10.5 f0 against the harmonics' own, dB; from a 0.5 s window (at least eight periods)
    at at_s after start_s. Harmonics above the Nyquist frequency are None."""
    length = max(0.5, 8.0 / f0)
    bin_hz, p = _power_spectrum(x, sr, start_s + at_s, length)
    w = HARMONIC_HALF_WIDTH * f0
    levels, between = [], 0.0
    for h in range(1, HARMONICS + 1):
        if (h + 0.5) * f0 >= sr / 2:
            levels.append(None)
            continue
        levels.append(_band_power(p, bin_hz, h * f0 - w, h * f0 + w))
        between += _band_power(p, bin_hz, h * f0 - 0.5 * f0, h * f0 - w - bin_hz / 2)
        between += _band_power(p, bin_hz, h * f0 + w + bin_hz / 2, h * f0 + 0.5 * f0)
    fundamental = levels[0]
    heard = sum(v for v in levels if v is not None)
    rel = [None if v is None else db(v) - db(fundamental) for v in levels]
    return rel, db(between) - db(heard)


def _harmonic_tracks(x, sr, f0, start_s, end_s, count, frame_s, hop_s):
    """Levels (dB) of harmonics 1..count in frames from start_s to end_s: (times, levels[h][i])."""
    n = max(int(frame_s * sr), int(6.0 / f0 * sr))
    hop = max(1, int(hop_s * sr))
    a0, a1 = int(start_s * sr), min(len(x) - n, int(end_s * sr))
    win = np.hanning(n)
    times, rows = [], []
    for a in range(a0, max(a0, a1) + 1, hop):
        if a + n > len(x):
            break
        spec = np.abs(np.fft.rfft(x[a : a + n] * win)) ** 2
        bin_hz = sr / n
        rows.append([db(_band_power(spec, bin_hz, (h - 0.5) * f0, (h + 0.5) * f0))
                     for h in range(1, count + 1)])
        times.append((a + n / 2) / sr)
    return np.array(times), np.array(rows).T if rows else np.zeros((count, 0))


def fluctuation(x, sr, f0, start_s, end_s):
    """Median over harmonics 1-6 of each one's level spread (standard deviation, dB) in 50 ms
    frames over start_s .. end_s."""
    count = min(6, int(sr / 2 / f0 - 0.5))
    _, levels = _harmonic_tracks(x, sr, f0, start_s, end_s, count, 0.05, 0.025)
    if levels.shape[1] < 4:
        return float("nan")
    return float(np.median(levels.std(axis=1)))


def pitch_track(x, sr, f0, start_s, end_s, harmonic=1):
    """(times s, cents) of the pitch from start_s to end_s, 1000 values a second: the chosen
    harmonic's band (+-0.45 f0) through its analytic signal's phase, smoothed under 20 Hz;
    cents against the nominal f0."""
    fc = harmonic * f0
    lo, hi = max(5.0, fc - 0.45 * f0), min(sr / 2 * 0.98, fc + 0.45 * f0)
    sos = signal.butter(4, [lo, hi], btype="bandpass", fs=sr, output="sos")
    a, b = int(start_s * sr), min(len(x), int(end_s * sr))
    pad = int(0.2 * sr)
    seg = x[max(0, a - pad) : min(len(x), b + pad)]
    y = signal.sosfiltfilt(sos, seg)
    phase = np.unwrap(np.angle(signal.hilbert(y)))
    freq = np.diff(phase) * sr / (2 * math.pi) / harmonic
    smooth = signal.sosfiltfilt(signal.butter(4, 20.0, fs=sr, output="sos"), freq)
    offset = a - max(0, a - pad)
    smooth = smooth[offset : offset + (b - a)]
    step = max(1, int(sr / 1000))
    f = np.maximum(smooth[::step], 1e-3)
    t = (a + np.arange(len(f)) * step) / sr
    return t, 1200.0 * np.log2(f / f0)


def vibrato(t, cents, onset_s, steady_from_s):
    """(rate Hz, depth cents each way, onset s after the note's onset) of a 1 kHz pitch track:
    the track's 2.5-10 Hz part, its depth sqrt(2) x RMS over the steady part (from steady_from_s),
    its rate the spectral peak within 3-9 Hz there, its onset where the depth over 0.25 s last
    rose through half the steady depth before the steady part (the attack's own pitch settling
    can look like an early wobble). The onset is None when the depth stays under 2 cents."""
    # The first 80 ms hold the string's own settling into its pitch, not vibrato, and a wild
    # value there would ring through the band-pass.
    keep = t >= onset_s + 0.08
    t, cents = t[keep], cents[keep]
    if len(cents) < 600:
        return float("nan"), float("nan"), None
    centre = float(np.median(cents))
    sos = signal.butter(2, [2.5, 10.0], btype="bandpass", fs=1000.0, output="sos")
    wobble = signal.sosfiltfilt(sos, np.clip(cents - centre, -150.0, 150.0))
    steady = wobble[t >= steady_from_s]
    if len(steady) < 500:
        return float("nan"), float("nan"), None
    depth = math.sqrt(2.0) * float(np.sqrt(np.mean(steady * steady)))
    n = 1 << 16
    spec = np.abs(np.fft.rfft(steady * np.hanning(len(steady)), n))
    f = np.fft.rfftfreq(n, 1e-3)
    band = (f >= 3.0) & (f <= 9.0)
    rate = float(f[band][int(np.argmax(spec[band]))])
    start = None
    if depth >= 2.0:
        w = 250
        running = np.sqrt(np.convolve(wobble * wobble, np.ones(w) / w, mode="same")) * math.sqrt(2)
        before = np.nonzero((running < 0.5 * depth) & (t >= onset_s) & (t < steady_from_s))[0]
        start = float(t[before[-1] + 1 if len(before) else 0] - onset_s)
    return rate, depth, start


def attack(x, sr, f0, steady_from_s, steady_to_s):
    """Seconds from 10 % to 90 % of the held level (the envelope's median over the steady part),
    the envelope read over three periods (at least 5 ms) so that it does not ripple."""
    t, env = envelope(x, sr, max(ENV_WINDOW_S, 3.0 / f0))
    steady = env[(t >= steady_from_s) & (t <= steady_to_s)]
    if len(steady) == 0:
        return float("nan")
    level = float(np.median(steady))
    t10 = t[int(np.argmax(env >= 0.1 * level))]
    t90 = t[int(np.argmax(env >= 0.9 * level))]
    return float(t90 - t10)


def pizzicato_decays(x, sr, f0, start_s, count=6, span_db=40.0, most_s=1.5):
    """Decay rates (dB a second, positive) of harmonics 1..count of a plucked note: least-squares
    slopes of each harmonic's level from its peak (within 0.1 s of start_s) until it has fallen
    span_db, most_s have passed or it meets the floor (the recording's last 0.2 s + 6 dB).
    None where a harmonic lies above Nyquist or has fewer than five frames."""
    count = min(count, int(sr / 2 / f0 - 0.5))
    end = min(len(x) / sr, start_s + most_s + 0.2)
    times, levels = _harmonic_tracks(x, sr, f0, start_s, end, count, 0.046, 0.01)
    _, tail = _harmonic_tracks(x, sr, f0, max(0.0, len(x) / sr - 0.3), len(x) / sr, count, 0.046,
                               0.01)
    rates = []
    for h in range(count):
        row = levels[h]
        if len(row) < 5:
            rates.append(None)
            continue
        early = times <= start_s + 0.1 + 0.05
        k0 = int(np.argmax(np.where(early, row, -np.inf)))
        floor = (float(np.median(tail[h])) + 6.0) if tail.shape[1] else -np.inf
        stop = k0
        while (stop + 1 < len(row) and row[stop + 1] > row[k0] - span_db
               and row[stop + 1] > floor and times[stop + 1] - times[k0] <= most_s):
            stop += 1
        if stop - k0 + 1 < 5:
            rates.append(None)
            continue
        slope = np.polyfit(times[k0 : stop + 1], row[k0 : stop + 1], 1)[0]
        rates.append(float(-slope))
    return rates + [None] * (6 - len(rates))
