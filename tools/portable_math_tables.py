#!/usr/bin/env python3
"""Writes melvark-core/base/portable_math_tables.h: the constants, tables and polynomial
coefficients of melvark-core/base/portable_math.cpp, computed here at 60 digits with mpmath
(python3-mpmath) and rounded once to double, written as hexadecimal literals so that the
compiler reads exactly these bits.

    python3 tools/portable_math_tables.py > melvark-core/base/portable_math_tables.h
"""
import mpmath
from mpmath import mp, mpf

mp.dps = 60


def hexd(v):
    """The double nearest v as a C++ hexadecimal literal."""
    return float(v).hex().replace("0x1.0000000000000p", "0x1p")


def split(v):
    """v as a double-double: the nearest double and the nearest double to what is left."""
    hi = float(v)
    lo = float(v - mpf(hi))
    return hi, lo


def chop(v, bits):
    """v rounded to a double with `bits` significant bits, so products with small integers are exact."""
    e = mpmath.floor(mpmath.log(abs(v), 2))
    q = mpf(2) ** (e - bits + 1)
    return mpmath.nint(v / q) * q


def dd_line(name, v):
    hi, lo = split(v)
    return f"inline constexpr DoubleDouble {name}{{{hexd(hi)}, {hexd(lo)}}};"


def chebyshev_fit(f, a, b, degree):
    """Near-minimax coefficients (lowest power first) of f on [a, b] and the largest error seen."""
    coeffs, err = mpmath.chebyfit(f, [a, b], degree + 1, error=True)
    coeffs = list(reversed(coeffs))
    rounded = [mpf(float(c)) for c in coeffs]
    worst = mpf(0)
    for i in range(2001):
        x = a + (b - a) * i / 2000
        p = mpf(0)
        for c in reversed(rounded):
            p = p * x + c
        worst = max(worst, abs(p - f(x)))
    return rounded, worst


out = []
w = out.append
w("// Written by tools/portable_math_tables.py: do not edit by hand.")
w("#pragma once")
w("")
w("#include <cstdint>")
w("")
w("namespace melvark::pmath::detail {")
w("")
w("struct DoubleDouble {")
w("  double hi, lo;")
w("};")
w("")

ln2 = mpmath.log(2)
w("// ln 2 in three forms: a head with 32 significant bits (k * head is exact for |k| < 2^21)")
w("// and its tail; and as a double-double.")
ln2_head = chop(ln2, 32)
w(f"inline constexpr double kLn2Head = {hexd(ln2_head)};")
w(f"inline constexpr double kLn2Tail = {hexd(ln2 - ln2_head)};")
w(dd_line("kLn2", ln2))
w(dd_line("kInvLn2", 1 / ln2))
w(dd_line("kInvLn10", 1 / mpmath.log(10)))
w("")

# exp: 2^(j/128) and ln2/128 split for the reduction.
step = ln2 / 128
step_head = chop(step, 32)
w("// ln 2 / 128 split for the reduction x = k ln2/128 + r (k * head exact for |k| < 2^21).")
w(f"inline constexpr double kExpStepHead = {hexd(step_head)};")
w(f"inline constexpr double kExpStepTail = {hexd(step - step_head)};")
w(f"inline constexpr double kExpInvStep = {hexd(128 / ln2)};")
w("// 2^(j/128), j = 0..127, as double-doubles.")
w("inline constexpr DoubleDouble kExp2Table[128] = {")
for j in range(128):
    hi, lo = split(mpf(2) ** (mpf(j) / 128))
    w(f"    {{{hexd(hi)}, {hexd(lo)}}},")
w("};")
w("")

# log: for m in [1, 2), j = round((m - 1) * 128): c_j ~ 1 / (1 + j/128), and -ln c_j,
# less ln 2 from j = 53 on (where the caller adds one to the exponent, so that x just under
# a power of two sits near 1, never as a difference of two large terms).
w("// For m in [1, 2) and j = round((m - 1) 128): c_j near 1/m (exactly 1 for j = 0, 1/2 for")
w("// j = 128) and ln(1/c_j) as a double-double, less ln 2 from j = kLogUpperFrom on, where the")
w("// exponent is counted one higher.")
w("inline constexpr int kLogUpperFrom = 53;")
w("struct LogEntry {")
w("  double c;")
w("  DoubleDouble neg_log_c;")
w("};")
w("inline constexpr LogEntry kLogTable[129] = {")
for j in range(129):
    if j == 0:
        c = mpf(1)
    elif j == 128:
        c = mpf("0.5")
    else:
        c = mpf(float(1 / (1 + mpf(j) / 128)))
    v = -mpmath.log(c)
    if j >= 53:
        v -= ln2
    if j == 128:
        v = mpf(0)
    hi, lo = split(v)
    w(f"    {{{hexd(c)}, {{{hexd(hi)}, {hexd(lo)}}}}},")
w("};")
w("")

# sin and cos on |r| <= pi/4 (a little more for the reduction's rounding).
z_max = (mpmath.pi / 4 + mpf("1e-6")) ** 2


def sin_tail(z):
    if z == 0:
        return mpf(-1) / 6
    s = mpmath.sqrt(z)
    return (mpmath.sin(s) - s) / (z * s)


def cos_tail(z):
    if z == 0:
        return mpf(1) / 24
    s = mpmath.sqrt(z)
    return (mpmath.cos(s) - 1 + z / 2) / (z * z)


sin_c, sin_err = chebyshev_fit(sin_tail, mpf(0), z_max, 7)
cos_c, cos_err = chebyshev_fit(cos_tail, mpf(0), z_max, 7)
w(f"// sin r = r + r^3 S(r^2), |r| <= pi/4; largest error of S {mpmath.nstr(sin_err, 3)}")
w("inline constexpr double kSinPoly[] = {" + ", ".join(hexd(c) for c in sin_c) + "};")
w(f"// cos r = 1 - r^2/2 + r^4 C(r^2), |r| <= pi/4; largest error of C {mpmath.nstr(cos_err, 3)}")
w("inline constexpr double kCosPoly[] = {" + ", ".join(hexd(c) for c in cos_c) + "};")
w("")

# pi/2 for the reduction: two heads of 33 bits (n * head exact for n < 2^20) and a tail.
pio2 = mpmath.pi / 2
p1 = chop(pio2, 33)
p2 = chop(pio2 - p1, 33)
p3 = pio2 - p1 - p2
w("// pi/2 = head1 + head2 + tail; n * head is exact for n < 2^20.")
w(f"inline constexpr double kPio2Head1 = {hexd(p1)};")
w(f"inline constexpr double kPio2Head2 = {hexd(p2)};")
w(f"inline constexpr double kPio2Tail = {hexd(p3)};")
w(dd_line("kPio2", pio2))
w(dd_line("kPi", mpmath.pi))
w(f"inline constexpr double kTwoOverPi = {hexd(2 / mpmath.pi)};")
# 2/pi's fraction bits, most significant first, 64 to a word.
mp.dps = 450
bits = mpmath.floor((2 / mpmath.pi) * mpf(2) ** (64 * 20))
mp.dps = 60
words = []
bits = int(bits)
for i in range(20):
    words.append((bits >> (64 * (19 - i))) & ((1 << 64) - 1))
w("// The fraction bits of 2/pi, most significant first: bit i (from 1) weighs 2^-i.")
w("inline constexpr std::uint64_t kTwoOverPiBits[20] = {")
for i in range(0, 20, 3):
    w("    " + " ".join(f"0x{v:016x}ull," for v in words[i:i + 3]))
w("};")
w("")

w("// atan(j/16), j = 0..16.")
w("inline constexpr DoubleDouble kAtanTable[17] = {")
for j in range(17):
    hi, lo = split(mpmath.atan(mpf(j) / 16))
    w(f"    {{{hexd(hi)}, {hexd(lo)}}},")
w("};")
w("")
w("}  // namespace melvark::pmath::detail")
print("\n".join(out))
