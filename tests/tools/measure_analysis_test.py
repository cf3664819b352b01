#!/usr/bin/env python3
"""The measurement tool's analysis recovers what synthetic notes are made of: stiff-string
partials with a known f0 and B, known levels and two-stage decays, and a beat between the two
stages. Exits 77 (skipped) when numpy or scipy is missing."""

import json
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

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "measure"))
import analysis as an  # noqa: E402
import checks  # noqa: E402
import measure_tables as mt  # noqa: E402
import registers  # noqa: E402

SR = 48000


def synthetic_note(f0, b, partials, seconds, beat_hz=0.0, noise=1e-6, lead_s=0.05, seed=1):
    """partials: list of (level_db, sigma_after, prompt_ratio, after_db). The prompt stage sounds
    at the law's frequency, the after stage beat_hz above it; a short silence comes first."""
    t = np.arange(int(seconds * SR)) / SR
    x = np.zeros(len(t))
    for n, (level, sigma, ratio, after) in enumerate(partials, start=1):
        f = n * f0 * math.sqrt(1.0 + b * n * n)
        total = 10.0 ** (level / 20.0)
        rho = 10.0 ** (after / 20.0)
        ap = total / math.sqrt(1.0 + rho * rho)
        x += ap * np.exp(-sigma * ratio * t) * np.sin(2 * math.pi * f * t + 0.3 * n)
        x += rho * ap * np.exp(-sigma * t) * np.sin(2 * math.pi * (f + beat_hz) * t + 1.1 * n)
    rng = np.random.default_rng(seed)
    lead = np.zeros(int(lead_s * SR))
    return np.concatenate([lead, x]) + noise * rng.standard_normal(len(lead) + len(x))


# (key, f0 Hz, B, partial count, beat Hz)
NOTES = [
    (33, 55.0, 1.5e-4, 24, 1.0),
    (57, 220.0, 4e-4, 14, 1.5),
    (81, 880.0, 2e-3, 6, 2.0),
]


def decays(count):
    """Levels falling with the partial number, rates rising: as on a real string."""
    out = []
    for n in range(1, count + 1):
        out.append((-20.0 - 1.5 * n, 0.3 + 0.05 * n, 3.0 + 0.2 * n, -12.0 - 0.3 * n))
    return out


class StiffStringLaw(unittest.TestCase):
    def test_fit_is_exact_on_the_law(self):
        for f0, b in ((27.5, 2e-4), (440.0, 5e-3)):
            ns = list(range(1, 20))
            f0_fit, b_fit = an.fit_stiff_string(ns, [an.law_frequency(n, f0, b) for n in ns])
            self.assertAlmostEqual(f0_fit, f0, delta=f0 * 1e-9)
            self.assertAlmostEqual(b_fit, b, delta=b * 1e-6)

    def test_tracking_recovers_f0_and_b(self):
        # Tolerances: f0 within 1 cent, B within 5 %.
        for key, f0, b, count, beat in NOTES:
            with self.subTest(key=key):
                x = synthetic_note(f0, b, decays(count), 3.0, beat)
                onset = an.strike_onset(x, SR)
                f0_fit, b_fit, freqs, found = an.track_partials(x, SR, onset, key)
                self.assertAlmostEqual(f0_fit, f0, delta=f0 * 5.8e-4)
                self.assertAlmostEqual(b_fit, b, delta=b * 0.05)
                self.assertGreaterEqual(sum(found), count - 1)


class LevelsAndDecays(unittest.TestCase):
    def test_a_sine_reads_its_amplitude(self):
        t = np.arange(SR) / SR
        x = np.concatenate([np.zeros(2400), 0.25 * np.sin(2 * math.pi * 440.0 * t)])
        times, amps, _ = an.partial_envelopes(x, SR, 2400, [440.0], 440.0, 0.8)
        self.assertAlmostEqual(float(np.median(amps[0])), 0.25, delta=0.25 * 0.06)

    def test_two_stage_fit_of_an_exact_curve(self):
        t = np.linspace(0.02, 6.0, 400)
        y = an.two_stage_db(t, -10.0, 0.4, 6.0, -15.0)
        level, sigma, ratio, after = an.fit_two_stage(t, y)
        self.assertAlmostEqual(sigma, 0.4, delta=0.4 * 0.01)
        self.assertAlmostEqual(ratio, 6.0, delta=6.0 * 0.02)
        self.assertAlmostEqual(after, -15.0, delta=0.1)

    def test_levels_and_decays_of_synthetic_notes(self):
        # Tolerances: level at the strike 2 dB, slow rate 20 %, prompt ratio 30 %, takeover
        # level 2 dB, for the first partials. The beat of the after stage against the prompt
        # stage ripples the early curve by +-2 dB, which bounds what a fit can recover.
        for key, f0, b, count, beat in NOTES:
            parts = decays(count)
            x = synthetic_note(f0, b, parts, 6.0, beat)
            onset = an.strike_onset(x, SR)
            f0_fit, b_fit, freqs, _ = an.track_partials(x, SR, onset, key)
            times, amps, noise = an.partial_envelopes(x, SR, onset, freqs, f0_fit, 6.0)
            for n in range(1, 4):
                with self.subTest(key=key, partial=n):
                    fit, _ = an.fit_partial(times, amps[n - 1], noise[n - 1])
                    self.assertIsNotNone(fit)
                    level, sigma, ratio, after = parts[n - 1]
                    self.assertAlmostEqual(fit[0], level, delta=2.0)
                    self.assertAlmostEqual(fit[1], sigma, delta=sigma * 0.2)
                    self.assertAlmostEqual(fit[2], ratio, delta=ratio * 0.3)
                    self.assertAlmostEqual(fit[3], after, delta=2.0)

    def test_a_flat_stretch_of_the_slow_stage_still_gives_two_stages(self):
        # A fall of 25 dB in 0.6 s, a hump that holds the slow stage flat for a second and a
        # slow fall after it: the first start draws the fit to a slow stage that never falls
        # (a bound), and the fit starts again rather than give one stage through it all.
        t = np.arange(0.011, 10.0, 0.005)
        y = an.two_stage_db(t, -17.0, 0.35, 14.0, -27.0)
        y = y + np.where((t > 0.6) & (t < 2.0), 4.0 * np.sin(np.pi * (t - 0.6) / 1.4), 0.0)
        level, sigma, ratio, after = an.fit_two_stage(t, y)
        self.assertGreater(ratio, 5.0)
        self.assertLess(after, -15.0)
        self.assertAlmostEqual(sigma, 0.35, delta=0.35 * 0.3)

    def test_an_early_notch_does_not_end_the_run(self):
        times = np.arange(0.0, 3.0, 0.005)
        noise = np.full(len(times), 1e-5)
        amp = 0.1 * np.exp(-times)
        notch = (times > 0.03) & (times < 0.09)
        amp[notch] = 2e-5  # 6 dB above the floor for 60 ms, just after the strike
        run = an.usable_frames(times, amp, noise)
        self.assertGreater(times[run[-1]], 2.0)
        # (The level is read with beats averaged over +-15 % of the time, which blurs the
        # notch's edges; its middle is left out.)
        self.assertFalse(np.any(((times > 0.045) & (times < 0.075))[run]))
        # A dip later on (long enough to show through the averaging) ends the run there.
        late = (times > 1.0) & (times < 2.0)
        amp2 = 0.1 * np.exp(-times)
        amp2[late] = 2e-5
        run2 = an.usable_frames(times, amp2, noise)
        self.assertLess(times[run2[-1]], 1.3)

    def test_t60_of_one_exponential(self):
        sigma = 6.9078 / 2.0  # 60 dB in 2 s
        t = np.arange(6 * SR) / SR
        x = np.concatenate([np.zeros(2400), np.exp(-sigma * t) * np.sin(2 * math.pi * 330 * t)])
        self.assertAlmostEqual(an.t60_of(x, SR, 2400), 2.0, delta=0.1)


class FiguresInProcesses(unittest.TestCase):
    """The register figures are measured in a process per core and fit only the partials the
    T60 reads: the figures must be those of one process fitting every partial, note by note."""

    def test_the_figures_of_fewer_fits_are_those_of_every_fit(self):
        key, f0, b, count, beat = NOTES[0]
        x = synthetic_note(f0, b, decays(count), 7.0, beat_hz=beat)
        fewer = registers.figures(x, SR, key)
        whole = registers.analyse_note(x[: an.strike_onset(x, SR) + int(registers.HOLD_S * SR)],
                                       SR, key)
        self.assertGreater(len(whole["fits"]), registers.PARTIALS)
        t60 = [registers.t60_of_fit(f[0]) if f[0] is not None else None
               for f in whole["fits"][: registers.PARTIALS]]
        self.assertEqual(fewer["t60"], t60)
        self.assertIsNotNone(fewer["sound"]["partials"])

    def test_processes_keep_the_order_of_the_tasks(self):
        tasks = [(f"{k} {v}", k, v) for k, v in zip(range(21, 33), range(60, 72))]
        for jobs in (1, 3):
            with self.subTest(jobs=jobs):
                self.assertEqual(registers._in_processes(_square, tasks, jobs),
                                 [_square(t) for t in tasks])


class KeysFlaggedAgainstTheRecording(unittest.TestCase):
    """A key and layer whose partials fall too fast or too slowly, or whose softest layer is
    off, is named, as the goals bound them; keys inside the bounds are not."""

    def test_t60_and_softest_flags(self):
        plain = {"partials": None, "bright": None, "late": {}}
        cases = [  # (our T60s, the recording's, flagged)
            ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], False),
            ([0.5, 1.0, 1.5], [1.0, 2.0, 3.0], True),       # twice as fast
            ([1.3, 2.6, None], [1.0, 2.0, 3.0], True),      # 1.3 times as long
            ([1.1, 2.2, 3.3], [1.0, 2.0, 3.0], False),
            ([None, None], [1.0, 2.0], False),             # nothing to compare
        ]
        for mine, theirs, flagged in cases:
            with self.subTest(mine=mine):
                c = dict(plain, t60=checks.t60_ratio(mine, theirs))
                lines = checks.sound_flags({(60, 1): c})
                self.assertEqual(bool(lines), flagged, lines)
        self.assertEqual(checks.softest_flags({21: -1.9, 60: 2.1, 99: -6.0}),
                         ["key 60 softest layer: +2.1 dB against the recording",
                          "key 99 softest layer: -6.0 dB against the recording"])


def _square(task):
    return (task[0], task[1] * task[2])


class FiguresAgainstAnEarlierRun(unittest.TestCase):
    """registers.worse names each figure further from the recording than before: the levels
    either way, the ratios either side of 1, the late levels only under the recording, and
    changes within the printed precision are not counted."""

    BEFORE = {"level": 0.2, "bright": 0.80, "t60": 1.05, "parts": 4.0, "late1": -4.0,
              "late3": 2.0}

    @staticmethod
    def run_of(changes=None, softest=-3.9):
        changes = changes or {}
        row = [changes.get(c, FiguresAgainstAnEarlierRun.BEFORE[c]) for c in registers.COLUMNS]
        return {q: {"registers": {r: list(row) for r, _, _ in registers.REGISTERS},
                    "softest_db": softest} for q in registers.QUALITIES}

    def test_each_figure_against_its_own_target(self):
        cases = [  # (changed figure, value, worse?)
            ("level", -0.2, False), ("level", -0.3, True), ("level", 0.24, False),
            ("bright", 0.84, False), ("bright", 0.78, True), ("bright", 1.19, False),
            ("bright", 1.21, True),
            ("t60", 0.95, False), ("t60", 0.94, True), ("t60", 1.07, True),
            ("parts", 3.0, False), ("parts", 4.2, True), ("parts", 4.04, False),
            ("late1", -1.0, False), ("late1", 3.0, False), ("late1", -4.5, True),
            ("late3", 6.0, False), ("late3", -0.1, True),
            ("t60", float("nan"), True),
        ]
        before = self.run_of()
        for column, value, expected in cases:
            with self.subTest(column=column, value=value):
                got = registers.worse(before, self.run_of({column: value}))
                # Every register at both qualities moved alike.
                self.assertEqual(len(got), len(registers.QUALITIES) * len(registers.REGISTERS)
                                 if expected else 0, got)

    def test_the_softest_layer_and_an_unchanged_run(self):
        before = self.run_of()
        self.assertEqual(registers.worse(before, before), [])
        self.assertEqual(registers.worse(before, self.run_of(softest=3.0)), [])
        got = registers.worse(before, self.run_of(softest=-4.5))
        self.assertEqual(len(got), len(registers.QUALITIES))
        self.assertIn("softest layer -3.90 -> -4.50", got[0])


class TheSoftestToneMatchColumn(unittest.TestCase):
    """The tone match's column for the softest layer comes first and says so on its first line;
    its offsets are the 35 column's, and the absolute level is set by the four strengths alone,
    so they keep the levels a four-column fit gives them."""

    DB = [[[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]],
          [[-1.0, -2.0], [-3.0, -4.0], [-5.0, -6.0], [-7.0, -8.0]]]

    def test_texts_with_and_without_the_column(self):
        cases = [  # (soft strength, levels, velocities read back, first db column)
            (None, [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]], mt.STRENGTHS, [1.0, 2.0]),
            (10.0, [[9.0, 1.0, 2.0, 3.0, 4.0], [9.0, 5.0, 6.0, 7.0, 8.0]],
             [10.0] + mt.STRENGTHS, [1.0, 2.0]),
        ]
        for soft, level, velocities, first_db in cases:
            with self.subTest(soft=soft):
                text = mt.tone_match_text([21, 24], self.DB, level, soft)
                table = json.loads(text)
                self.assertEqual(table["velocities"], velocities)
                self.assertEqual(table["db"][0][0], first_db)
                self.assertEqual(table["db"][0][-4:], self.DB[0])
                self.assertEqual(table["level"], level)
                first = text.split("\n")[0]
                if soft is None:
                    self.assertNotIn("about", table)
                    self.assertTrue(first.startswith('{"keys"'), first)
                else:
                    self.assertTrue(first.startswith('{"about"'), first)
                    self.assertIn("softest recorded layer", table["about"])

    def test_the_soft_column_does_not_move_the_absolute_level(self):
        four = [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]]
        five = [[-20.0] + row for row in four]
        got4, shift4 = mt.calibrated(four)
        got5, shift5 = mt.calibrated(five, 1)
        self.assertEqual(shift4, shift5)
        self.assertEqual([row[1:] for row in got5], got4)
        self.assertEqual([row[0] for row in got5], [-24.5, -24.5])


class TheEvenToneFit(unittest.TestCase):
    """The even tone is fitted on the balance our notes and the recordings have 50 ms after the
    strike, evened along the keyboard."""

    def test_a_steady_notes_balance_is_its_partials_against_their_energy(self):
        levels = [-20.0 - 3.0 * n for n in range(1, 9)]
        # One stage, falling 0.001/s: the levels hold over the first frames.
        x = synthetic_note(220.0, 0.0, [(l, 0.001, 1.0, -300.0) for l in levels], 1.0)
        got = mt.early_balance(x, SR, 57)
        total = 10.0 * math.log10(sum(10.0 ** (l / 10.0) for l in levels))
        for r, ratio in enumerate(mt.RATIOS[:4]):
            with self.subTest(ratio=ratio):
                self.assertAlmostEqual(got[r], levels[int(ratio) - 1] - total, delta=0.5)
        self.assertIsNone(got[mt.RATIOS.index(11.5)], "beyond the last partial")

    def test_offsets_follow_the_register_not_the_key(self):
        keys = list(range(21, 109, 3))
        near = math.exp(-0.5 * (3.0 / mt.EVEN_SPREAD_KEYS) ** 2)
        cases = [  # (name, difference at each key, key read, expected, tolerance)
            ("the same everywhere", lambda k: 3.0, 60, 3.0, 1e-9),
            ("key to key alternating", lambda k: 4.0 if k % 2 else -4.0, 60, 0.0, 1.5),
            ("one key alone fades", lambda k: 6.0 if k == 60 else None, 60,
             6.0 / mt.EVEN_MIN_WEIGHT, 1e-9),
            ("its neighbour less", lambda k: 6.0 if k == 60 else None, 63,
             6.0 * near / mt.EVEN_MIN_WEIGHT, 1e-9),
            ("nothing measured", lambda k: None, 60, 0.0, 0.0),
        ]
        for name, diff, key, expected, tolerance in cases:
            with self.subTest(name):
                diffs = {k: [[diff(k)] * len(mt.RATIOS)] for k in keys}
                got = mt.evened_along_keys(diffs, keys)[key][0]
                for value in got:
                    self.assertAlmostEqual(value, expected, delta=tolerance)

    def test_the_bass_keeps_the_table_it_had(self):
        fitted = {k: [[2.0] * len(mt.RATIOS) for _ in mt.STRENGTHS] for k in range(21, 109, 3)}
        kept = [[[7.0] * len(mt.RATIOS) for _ in mt.STRENGTHS] for _ in range(88)]
        for name, keep, first in [("kept", kept, mt.EVEN_FIRST_KEY), ("all fitted", None, 21)]:
            with self.subTest(name):
                rows = json.loads(mt.even_tone_text(fitted, keep))["db"]
                self.assertEqual(len(rows), 88)
                for key in (21, first - 1, first, 108):
                    if key < 21:
                        continue
                    want = 7.0 if key < first else 2.0
                    self.assertEqual(rows[key - 21], [[want] * len(mt.RATIOS)] * 4, key)


if __name__ == "__main__":
    unittest.main()
