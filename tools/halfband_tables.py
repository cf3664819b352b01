#!/usr/bin/env python3
"""Prints the half-band interpolator taps of melvark-core/stream/rates.cpp, one table per step.

Step k carries up to kRateBand[k] of its own Nyquist frequency; doubling its rate puts the images
of that band at the mirror of the passband, so each half-band filter has its passband edge at
band/4 and its stopband edge at 1/2 - band/4 of its output rate. Each is a Kaiser-windowed sinc
of 4M - 1 taps: the smallest M (and then the window's beta) whose ripple, which a half-band
filter has alike in both bands, stays under kDesignDb measured on a dense grid after the taps
are rounded to 32-bit floats. Only the M distinct side taps h[c + 1], h[c + 3], ... are printed,
doubled (the interpolator's gain of 2); the centre tap is 1/2 and the rest are zero.

    python3 tools/halfband_tables.py
"""
import math
import struct

BANDS = [0.8, 0.6, 0.5, 0.4]
DESIGN_DB = -120.0


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def hexf(v):
    """v as a C++ float literal in hexadecimal, so the compiler reads exactly these bits."""
    text = v.hex()
    mantissa, exponent = text.split("p")
    return f"{mantissa.rstrip('0').rstrip('.')}p{exponent}f"


def i0(x):
    s = t = 1.0
    k = 1
    while True:
        t *= (x / (2 * k)) ** 2
        s += t
        k += 1
        if t < 1e-22 * s:
            return s


def side_taps(m, beta):
    """h[c + t] for t = 1, 3, ..., 2m - 1 (c = 2m - 1), doubled and rounded to floats."""
    c = 2 * m - 1
    taps = []
    for q in range(m):
        t = 2 * q + 1
        window = i0(beta * math.sqrt(max(0.0, 1 - (t / c) ** 2))) / i0(beta)
        taps.append(f32(2 * math.sin(math.pi * t / 2) / (math.pi * t) * window))
    return taps


def ripple(taps, band, grid=2000):
    worst = 0.0
    for g in range(grid + 1):
        f = band / 4 * g / grid
        # The response at f: the centre's 1/2 plus each symmetric pair of side taps.
        h = 0.5 + sum(w * math.cos(2 * math.pi * f * (2 * q + 1)) for q, w in enumerate(taps))
        worst = max(worst, abs(h - 1))
    return worst


def design(band):
    limit = 10 ** (DESIGN_DB / 20)
    for m in range(2, 64):
        best = None
        for b10 in range(40, 220):
            taps = side_taps(m, b10 / 10)
            err = ripple(taps, band, 300)
            if best is None or err < best[0]:
                best = (err, b10 / 10, taps)
        if best[0] < limit and ripple(best[2], band) < limit:
            return m, best[1], best[2], ripple(best[2], band)
    raise SystemExit("no design")


for k, band in enumerate(BANDS, start=1):
    m, beta, taps, err = design(band)
    print(f"// Step {k}: band {band}, {4 * m - 1} taps, beta {beta}, ripple "
          f"{20 * math.log10(err):.1f} dB.")
    print(f"constexpr std::array<float, {m}> kStep{k}Taps = {{")
    line = " "
    for w in taps:
        item = f" {hexf(w)},"
        if len(line) + len(item) > 99:
            print(line)
            line = " "
        line += item
    print(line)
    print("};")
