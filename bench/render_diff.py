#!/usr/bin/env python3
"""How far one render lies from another: the RMS of the reference, the RMS of their difference,
and the difference relative to the reference, all in dB (Python's standard library only).

  render_diff.py REFERENCE.wav OTHER.wav

Both files are 32-bit float or 16-bit WAV (what `corvane-cli render` writes) with the same
channel count. A length mismatch is reported, and the shorter length is compared, the rest of
the longer counted as difference. Prints one line:
  reference_rms_db=... difference_rms_db=... relative_db=... peak_difference_db=... frames=...
"""
import array
import math
import struct
import sys


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"error: {path}: not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            code, channels, _, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if code == 0xFFFE:  # extensible: the real code opens the sub-format
                code = struct.unpack_from("<H", body, 24)[0]
            fmt = (code, channels, bits)
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        sys.exit(f"error: {path}: no fmt or data chunk")
    code, channels, bits = fmt
    if code == 3 and bits == 32:
        out = array.array("f")
        out.frombytes(samples[: len(samples) // 4 * 4])
        return channels, out
    if code == 1 and bits == 16:
        raw = array.array("h")
        raw.frombytes(samples[: len(samples) // 2 * 2])
        return channels, array.array("f", (x / 32768.0 for x in raw))
    sys.exit(f"error: {path}: only 32-bit float and 16-bit WAV are read")


def db(power):
    return 10.0 * math.log10(power) if power > 0 else float("-inf")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ch_a, a = read_wav(sys.argv[1])
    ch_b, b = read_wav(sys.argv[2])
    if ch_a != ch_b:
        sys.exit(f"error: {sys.argv[2]}: {ch_b} channels against {ch_a}")
    n = max(len(a), len(b))
    if len(a) != len(b):
        print(f"lengths differ: {len(a) // ch_a} and {len(b) // ch_b} frames", file=sys.stderr)
    ref = sum(x * x for x in a)
    diff = 0.0
    peak = 0.0
    for i in range(n):
        d = (a[i] if i < len(a) else 0.0) - (b[i] if i < len(b) else 0.0)
        diff += d * d
        if abs(d) > peak:
            peak = abs(d)
    ref_db, diff_db = db(ref / max(len(a), 1)), db(diff / max(n, 1))
    print(f"reference_rms_db={ref_db:.2f} difference_rms_db={diff_db:.2f} "
          f"relative_db={diff_db - ref_db:.2f} peak_difference_db={db(peak * peak):.2f} "
          f"frames={n // ch_a}")


if __name__ == "__main__":
    main()
