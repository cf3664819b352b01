#!/usr/bin/env python3
"""The measuring chain renders each note with the tables it was given: the engine keeps the
level law it works out from notes in a cache folder between processes, and a law worked out
under one set of tables must never be read under another (the table measurement renders with
override files that change from step to step, then the program is measured with its own). Each
case renders a note under an override and with the program's own tables, in both orders, in one
cache folder, and holds each to the same note rendered in a folder of its own.

Usage: measure_chain_test.py path/to/corvane-cli. Exits 77 (skipped) without numpy or the program.
"""

import os
import sys
import tempfile
import unittest

try:
    import numpy as np
except ImportError:
    print("numpy missing: skipped")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "measure"))
import engine  # noqa: E402

CLI = None
KEY, VELOCITY, HOLD_S = 62, 90, 0.3


def render(cache, env):
    full = dict(env)
    full["TMPDIR"] = cache
    x, _ = engine.render_note(CLI, KEY, VELOCITY, HOLD_S, "regular", full)
    return x


class LawKeptPerTables(unittest.TestCase):
    def test_override_and_own_tables_share_no_law(self):
        with tempfile.TemporaryDirectory(prefix="corvane-chain-") as tmp:
            absent = os.path.join(tmp, "absent.json")
            with open(absent, "w") as f:
                f.write("absent\n")
            cases = [  # (variable, value): each changes the notes' levels against their law
                ("MELVARK_TONE_MATCH", absent),
                ("MELVARK_VOICING", absent),
                ("MELVARK_RING_B", absent),
            ]
            own_alone = render(os.path.join(tmp, "own"), {})
            for variable, value in cases:
                with self.subTest(variable=variable):
                    override = {variable: value}
                    alone = render(os.path.join(tmp, variable + "-alone"), override)
                    self.assertFalse(np.array_equal(alone, own_alone),
                                     f"{variable} does not change the note: no case")
                    first = os.path.join(tmp, variable + "-override-first")
                    self.assertTrue(np.array_equal(render(first, override), alone))
                    self.assertTrue(np.array_equal(render(first, {}), own_alone),
                                    "the program's own tables read the override's law")
                    second = os.path.join(tmp, variable + "-own-first")
                    self.assertTrue(np.array_equal(render(second, {}), own_alone))
                    self.assertTrue(np.array_equal(render(second, override), alone),
                                    "the override read the law of the program's own tables")


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        print("no corvane-cli given: skipped")
        sys.exit(77)
    CLI = sys.argv.pop(1)
    unittest.main()
