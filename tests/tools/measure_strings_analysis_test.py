#!/usr/bin/env python3
"""The string measure's analysis recovers what synthetic notes are made of: harmonics of known
levels with noise between them, a vibrato of known rate, depth and onset, a known attack, a
known level wander, and plucked harmonics with known decay rates. Exits 77 (skipped) when numpy
or scipy is missing."""

import math
import os
import sys
import unittest

try:
    import numpy as np
    import scipy  # noqa: F401
except ImportError:
    print("numpy or scipy missing: skipped")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "measure_strings"))
import analysis as an  # noqa: E402

SR = 48000


def bowed(f0, levels_db, seconds=3.0, lead_s=0.05, vib_hz=0.0, vib_cents=0.0, vib_from_s=0.0,
          attack_s=0.0, wander_db=0.0, noise_db=-80.0, seed=1):
    """Harmonics at levels_db (the first the fundamental) over a common pitch that may carry a
    vibrato from vib_from_s; a linear rise over attack_s; each harmonic's level wandering by a
    slow sine of wander_db; white noise at noise_db under the fundamental."""
    t = np.arange(int(seconds * SR)) / SR
    depth = np.where(t >= vib_from_s, vib_cents, 0.0)
    cents = depth * np.sin(2 * math.pi * vib_hz * t)
    phase = 2 * math.pi * np.cumsum(f0 * 2.0 ** (cents / 1200.0)) / SR
    x = np.zeros(len(t))
    for h, level in enumerate(levels_db, start=1):
        if h * f0 >= SR / 2:
            break
        wander = wander_db * np.sin(2 * math.pi * (1.3 + 0.2 * h) * t + h)
        x += 10 ** ((level + wander) / 20) * np.sin(h * phase + 0.7 * h)
    if attack_s > 0:
        x *= np.minimum(1.0, t / attack_s)
    x += 10 ** (noise_db / 20) * np.random.default_rng(seed).standard_normal(len(t))
    return np.concatenate([np.zeros(int(lead_s * SR)), x])


class Figures(unittest.TestCase):
    def test_harmonics_and_centroid(self):
        # (f0, levels of harmonics 1..10): a low and a high note; the high note's upper harmonics
        # lie beyond Nyquist.
        for f0, levels in [(98.0, [0, -6, -3, -12, -20, -9, -30, -15, -24, -18]),
                           (587.33, [0, 3, -8, -14, -11, -25, -20, -28, -30, -35]),
                           (2349.3, [0, -10, -20, -25, -30, -35, -40, -45, -50, -55])]:
            with self.subTest(f0=f0):
                x = bowed(f0, levels, noise_db=-60.0)
                t0 = an.onset(x, SR)
                self.assertAlmostEqual(t0, 0.05, delta=0.003)
                rel, between = an.harmonics(x, SR, f0, 1.0, t0)
                for h, (got, want) in enumerate(zip(rel, levels), start=1):
                    if (h + 0.5) * f0 >= SR / 2:
                        self.assertIsNone(got)
                    else:
                        self.assertAlmostEqual(got, want - levels[0], delta=0.3, msg=f"h{h}")
                self.assertLess(between, -25.0)
                amps = [10 ** (v / 20) for h, v in enumerate(levels, 1) if h * f0 < 16000]
                want = sum(h * a * a for h, a in enumerate(amps, 1)) / sum(a * a for a in amps)
                self.assertAlmostEqual(an.centroid_ratio(x, SR, f0, 1.0, t0), want,
                                       delta=0.03 * want)

    def test_noise_between_harmonics(self):
        quiet = bowed(220.0, [0, -6, -10], noise_db=-70.0)
        loud = bowed(220.0, [0, -6, -10], noise_db=-40.0)
        _, b_quiet = an.harmonics(quiet, SR, 220.0, 1.0, 0.05)
        _, b_loud = an.harmonics(loud, SR, 220.0, 1.0, 0.05)
        self.assertAlmostEqual(b_loud - b_quiet, 30.0, delta=2.0)

    def test_vibrato_rate_depth_onset(self):
        # (f0, rate Hz, depth cents, onset s): a violin's, a slow cello's, a bass's on its 2nd.
        for f0, rate, depth, start in [(587.33, 5.6, 18.0, 0.35), (130.8, 4.6, 12.0, 0.6),
                                       (55.0, 5.0, 8.0, 0.2)]:
            with self.subTest(f0=f0):
                x = bowed(f0, [0, -3, -6, -9], vib_hz=rate, vib_cents=depth,
                          vib_from_s=start)
                t0 = an.onset(x, SR)
                t, cents = an.pitch_track(x, SR, f0, t0, t0 + 2.95, 1)
                got_rate, got_depth, got_start = an.vibrato(t, cents, t0, t0 + 1.0)
                self.assertAlmostEqual(got_rate, rate, delta=0.15)
                self.assertAlmostEqual(got_depth, depth, delta=0.08 * depth)
                self.assertAlmostEqual(got_start, start, delta=0.15)
        still = bowed(440.0, [0, -3])
        t, cents = an.pitch_track(still, SR, 440.0, 0.05, 3.0, 1)
        self.assertLess(an.vibrato(t, cents, 0.05, 1.05)[1], 0.5)

    def test_attack_and_fluctuation(self):
        for attack in (0.05, 0.3):
            x = bowed(220.0, [0, -6], attack_s=attack)
            self.assertAlmostEqual(an.attack(x, SR, 220.0, 1.05, 2.8), 0.8 * attack, delta=0.01)
        steady = an.fluctuation(bowed(220.0, [0, -6, -8, -10, -12, -14]), SR, 220.0, 0.5, 2.8)
        wandering = an.fluctuation(bowed(220.0, [0, -6, -8, -10, -12, -14], wander_db=3.0), SR,
                                   220.0, 0.5, 2.8)
        self.assertLess(steady, 0.2)
        self.assertAlmostEqual(wandering, 3.0 / math.sqrt(2), delta=0.4)

    def test_pizzicato_decays(self):
        for f0 in (98.0, 392.0):
            rates = [30.0, 40.0, 55.0, 70.0, 90.0, 120.0]
            t = np.arange(int(2.5 * SR)) / SR
            x = sum(10 ** (-3 * h / 20) * 10 ** (-r * t / 20) * np.sin(2 * math.pi * h * f0 * t)
                    for h, r in enumerate(rates, 1))
            x = np.concatenate([np.zeros(int(0.05 * SR)), x])
            x += 1e-7 * np.random.default_rng(2).standard_normal(len(x))
            got = an.pizzicato_decays(x, SR, f0, an.onset(x, SR))
            for h, (g, want) in enumerate(zip(got, rates), 1):
                self.assertAlmostEqual(g, want, delta=0.05 * want, msg=f"f0 {f0} h{h}")


class Against(unittest.TestCase):
    def test_lists_what_moved_beyond_its_precision(self):
        import contextlib
        import io
        import measure_strings as ms

        held = {"c100": 2.0, "c1s": 1.5, "between_db": -40.0, "fluct_db": 1.0,
                "vib_rate_hz": 5.5, "vib_depth_cents": 11.0, "vib_onset_s": 0.3,
                "attack_s": 0.1, "harmonics_db": [0.0, -3.0, -6.0, -9.0, -12.0] + [None] * 5}
        earlier = {"families": {"solo": {"violin": {"ours": held}}}}
        now = dict(held, vib_depth_cents=16.4, c100=2.004,
                   harmonics_db=[0.0, -3.0, -7.5, -9.0, -12.0] + [None] * 5)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            ms.print_against(earlier, {"solo": {"violin": {"ours": now, "reference": held}}}, "x")
        lines = [ln.split() for ln in out.getvalue().strip().splitlines()[1:]]
        self.assertEqual([(ln[2], ln[3], ln[5]) for ln in lines],
                         [("vib_depth_cents", "11.0", "16.4"), ("h3", "-6.0", "-7.5")])


if __name__ == "__main__":
    unittest.main()
