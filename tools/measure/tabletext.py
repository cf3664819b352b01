"""Writing the table texts: a fixed key order, a fixed number of decimals per kind of value,
one line per key, so the same measurement always gives the same bytes; and the range check
that every value passes before a text is written."""

import json
import math


class RangeError(ValueError):
    pass


def num(x, decimals):
    """A finite number with at most `decimals` decimals, trailing zeros dropped ("1.0" stays)."""
    if x is None:
        return "null"
    if not math.isfinite(x):
        raise RangeError(f"not a finite number: {x}")
    text = f"{round(x, decimals) + 0.0:.{decimals}f}"
    if "." in text:
        text = text.rstrip("0")
        if text.endswith("."):
            text += "0"
    if text in ("-0.0", "-0"):
        text = "0.0"
    return text


def arr(values, decimals):
    return "[" + ", ".join(num(v, decimals) for v in values) + "]"


def check(condition, what):
    if not condition:
        raise RangeError(what)


def check_decay(d, where):
    # Checked as written, so rounding cannot turn a small rate into 0.
    s = float(num(d["sigma_after"], 4))
    p = float(num(d["prompt_ratio"], 3))
    a = float(num(d["after_db"], 2))
    check(math.isfinite(s) and s > 0, f"{where}: sigma_after {s} not > 0")
    check(math.isfinite(p) and p >= 1, f"{where}: prompt_ratio {p} not >= 1")
    check(math.isfinite(a) and a <= 0, f"{where}: after_db {a} not <= 0")


def voicing_text(velocities, notes):
    """notes: {key: {"freq": [...], "amp_db": [[...] per layer], "decay": [[dict|None]]}}."""
    lines = ["{\"velocities\": " + arr(velocities, 1) + ",", "\"notes\": {"]
    keys = sorted(notes)
    for i, key in enumerate(keys):
        nd = notes[key]
        for layer, decays in enumerate(nd["decay"]):
            for n, d in enumerate(decays):
                if d is not None:
                    check_decay(d, f"voicing key {key} layer {layer} partial {n + 1}")
        for f in nd["freq"]:
            check(math.isfinite(f) and f > 0, f"voicing key {key}: frequency {f}")
        amp = "[" + ", ".join(arr(layer, 2) for layer in nd["amp_db"]) + "]"
        decay = "[" + ", ".join(
            "[" + ", ".join(
                "null" if d is None else
                "{\"sigma_after\": " + num(d["sigma_after"], 4) + ", \"prompt_ratio\": "
                + num(d["prompt_ratio"], 3) + ", \"after_db\": " + num(d["after_db"], 2) + "}"
                for d in layer) + "]"
            for layer in nd["decay"]) + "]"
        sep = "," if i + 1 < len(keys) else ""
        lines.append(f"\"{key}\": {{\"freq\": {arr(nd['freq'], 3)}, \"amp_db\": {amp}, "
                     f"\"decay\": {decay}}}{sep}")
    lines.append("}}")
    return "\n".join(lines) + "\n"


def touch_text(velocities, top, rows):
    check(len(rows) == 88 and velocities, "touch: 88 rows and velocities")
    lines = ["{\"velocities\": " + arr(velocities, 1) + ", \"top\": " + num(top, 1) + ",",
             "\"db\": ["]
    for i, row in enumerate(rows):
        sep = "," if i + 1 < len(rows) else ""
        lines.append("[" + ", ".join(arr(layer, 2) for layer in row) + "]" + sep)
    lines.append("]}")
    return "\n".join(lines) + "\n"


def regulation_text(velocities, rows):
    check(len(rows) == 88 and all(len(r) == len(velocities) for r in rows) and velocities,
          "regulation: 88 rows of one value per velocity")
    lines = ["{\"velocities\": " + arr(velocities, 1) + ",", "\"db\": ["]
    for i, row in enumerate(rows):
        sep = "," if i + 1 < len(rows) else ""
        lines.append(arr(row, 2) + sep)
    lines.append("]}")
    return "\n".join(lines) + "\n"


def tonematch_text(keys, velocities, ratios, db, level, about=None):
    """about: a line of text the table begins with (a member the reader skips), to say what a
    column is where the strengths alone do not."""
    check(len(db) == len(keys) and all(len(v) == len(velocities) for v in db), "tone match shape")
    check(not level or (len(level) == len(keys)
                        and all(len(v) == len(velocities) for v in level)), "tone match level")
    keys_line = "\"keys\": [" + ", ".join(str(int(k)) for k in keys) + "],"
    lines = ["{\"about\": " + json.dumps(about) + ",", keys_line] if about else ["{" + keys_line]
    lines += ["\"velocities\": " + arr(velocities, 1) + ",",
              "\"ratios\": " + arr(ratios, 1) + ",", "\"db\": ["]
    for i, per_key in enumerate(db):
        sep = "," if i + 1 < len(db) else ""
        lines.append("[" + ", ".join(arr(v, 2) for v in per_key) + "]" + sep)
    lines.append("],")
    lines.append("\"level\": [")
    for i, per_key in enumerate(level):
        sep = "," if i + 1 < len(level) else ""
        lines.append(arr(per_key, 2) + sep)
    lines.append("]}")
    return "\n".join(lines) + "\n"


def ring_text(velocities, late, after):
    check(len(late) == 88 and velocities, "ring: 88 rows and velocities")
    for row in late:
        for layer in row:
            for s in layer:
                check(s is None or float(num(s, 3)) < 0, f"ring slope {s} not < 0")
    lines = ["{\"velocities\": " + arr(velocities, 1) + ",", "\"late\": ["]
    for i, row in enumerate(late):
        sep = "," if i + 1 < len(late) else ""
        lines.append("[" + ", ".join(arr(layer, 3) for layer in row) + "]" + sep)
    lines.append("],")
    lines.append("\"after\": [")
    for i, row in enumerate(after):
        sep = "," if i + 1 < len(after) else ""
        lines.append(arr(row, 2) + sep)
    lines.append("]}")
    return "\n".join(lines) + "\n"


def ring_tone_text(rows):
    check(len(rows) == 88, "ring tone: 88 rows")
    for row in rows:
        for v in row:
            check(math.isfinite(v) and v <= 0, f"ring tone value {v} not <= 0")
    lines = ["{\"partials\": ["]
    for i, row in enumerate(rows):
        sep = "," if i + 1 < len(rows) else ""
        lines.append(arr(row, 2) + sep)
    lines.append("]}")
    return "\n".join(lines) + "\n"


def ping_text(velocities, bands, notes):
    lines = ["{\"velocities\": " + arr(velocities, 1) + ",",
             "\"bands\": [" + ", ".join(arr(b, 1) for b in bands) + "],", "\"notes\": {"]
    keys = sorted(notes)
    for i, key in enumerate(keys):
        layers = notes[key]
        check(len(layers) == len(velocities) and all(len(l) == len(bands) for l in layers),
              f"ping key {key}: layers of bands")
        for layer in layers:
            for e in layer:
                if e is not None:
                    check(math.isfinite(e[0]) and math.isfinite(e[1]) and e[1] > 0,
                          f"ping key {key}: element {e}")
        body = "[" + ", ".join(
            "[" + ", ".join("null" if e is None else "[" + num(e[0], 2) + ", " + num(e[1], 3) + "]"
                            for e in layer) + "]" for layer in layers) + "]"
        sep = "," if i + 1 < len(keys) else ""
        lines.append(f"\"{key}\": {body}{sep}")
    lines.append("}}")
    return "\n".join(lines) + "\n"


def residual_text(edges, velocities, notes):
    check(len(edges) == 25, "residual: 25 band edges")
    lines = ["{\"band_edges_hz\": " + arr(edges, 1) + ",",
             "\"velocities\": " + arr(velocities, 1) + ",", "\"notes\": {"]
    keys = sorted(notes)
    for i, key in enumerate(keys):
        layers = notes[key]
        for layer in layers:
            for e in layer:
                if e is not None:
                    check(all(math.isfinite(v) for v in e) and e[1] >= 0 and e[2] <= 0
                          and e[3] <= 0, f"residual key {key}: envelope {e}")
        body = "[" + ", ".join(
            "[" + ", ".join("null" if e is None else
                            "[" + ", ".join([num(e[0], 2), num(e[1], 4), num(e[2], 1),
                                             num(e[3], 1)]) + "]"
                            for e in layer) + "]" for layer in layers) + "]"
        sep = "," if i + 1 < len(keys) else ""
        lines.append(f"\"{key}\": {body}{sep}")
    lines.append("}}")
    return "\n".join(lines) + "\n"
