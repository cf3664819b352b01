#!/usr/bin/env python3
"""The string measure on the built program: one key a family at velocity 80, as soloists, as
sections and plucked, against the sampled reference (fluidsynth and fluid-soundfont-gm; exits 77,
skipped, when either or numpy/scipy is missing). Checks that every family has its figures on both
sides, that the figures are where such notes have them, and the strings' own promises.

Usage: measure_strings_test.py CORVANE_CLI"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy  # noqa: F401
    import scipy  # noqa: F401
except ImportError:
    print("numpy or scipy missing: skipped")
    sys.exit(77)

TOOL = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "measure_strings")
sys.path.insert(0, TOOL)
import renders  # noqa: E402

CLI = None
REPORT = None


def setUpModule():
    global REPORT
    with tempfile.TemporaryDirectory(prefix="corvane-strings-test-") as tmp:
        out = os.path.join(tmp, "figures.json")
        run = subprocess.run([sys.executable, os.path.join(TOOL, "measure_strings.py"), "--cli",
                              CLI, "--quick", "--swell", "--json", out], capture_output=True,
                             text=True)
        if run.returncode != 0:
            raise AssertionError(f"measure_strings.py failed ({run.returncode}): {run.stderr}")
        with open(out) as f:
            REPORT = json.load(f)


class Figures(unittest.TestCase):
    def test_every_family_on_both_sides(self):
        families = REPORT["families"]
        for kind in ("solo", "section", "pizzicato"):
            for family in ("violin", "viola", "cello", "bass"):
                with self.subTest(kind=kind, family=family):
                    for side in ("ours", "reference"):
                        m = families[kind][family][side]
                        self.assertGreater(m["c100"], 1.0)
                        self.assertLess(m["c100"], 12.0)
                        if kind == "pizzicato":
                            # Harmonics 1-3 of a plucked note fall: a few dB to a few hundred dB
                            # a second.
                            for rate in m["decays_db_s"][:3]:
                                self.assertGreater(rate, 3.0)
                                self.assertLess(rate, 600.0)
                        else:
                            self.assertEqual(len(m["harmonics_db"]), 10)
                            self.assertEqual(m["harmonics_db"][0], 0.0)
                            self.assertLess(m["between_db"], -15.0)
                            self.assertGreater(m["attack_s"], 0.0)
                            self.assertLess(m["attack_s"], 1.5)

    def test_bowed_notes_carry_a_vibrato_at_its_rate(self):
        for kind in ("solo", "section"):
            for family in ("violin", "viola", "cello"):
                with self.subTest(kind=kind, family=family):
                    m = REPORT["families"][kind][family]["ours"]
                    self.assertGreater(m["vib_depth_cents"], 4.0)
                    self.assertGreater(m["vib_rate_hz"], 3.5)
                    self.assertLess(m["vib_rate_hz"], 8.5)

    def test_soloists_play_a_wider_vibrato(self):
        # A solo violin and viola at the default depth, velocity 80: 15-20 cents each way, as
        # soloists play; their sections' narrower.
        for family in ("violin", "viola"):
            with self.subTest(family=family):
                solo = REPORT["families"]["solo"][family]["ours"]["vib_depth_cents"]
                self.assertGreaterEqual(solo, 15.0)
                self.assertLessEqual(solo, 20.0)

    def test_controller_one_swells_a_held_note(self):
        for preset, s in REPORT["swell"].items():
            with self.subTest(preset=preset):
                self.assertGreater(s["level_db"], 15.0)
                self.assertGreaterEqual(s["centroid_ratio"], 1.0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    CLI = sys.argv.pop(1)
    missing = renders.reference_missing()
    if missing:
        print(f"no reference: {missing}; skipped")
        sys.exit(77)
    unittest.main()
