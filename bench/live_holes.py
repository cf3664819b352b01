#!/usr/bin/env python3
"""Helpers of bench/live_holes.sh (Python's standard library only).

  live_holes.py holes REC.raw [RATE]        holes in a recording of the sink's monitor (raw s16le
                                            stereo): runs of exact digital silence of 1 ms or more
                                            with sound on both sides, before the last sample above
                                            about -30 dBFS; prints one JSON line
  live_holes.py chords PORT                 five sustained chords over OSC, about 12 s
  live_holes.py burst PORT N PROBES.json    N immediate OSC messages as fast as they go (note-ons
                                            and note-offs of the lowest keys at velocity 1), with
                                            loud high probe notes before, during and after; writes
                                            the probes' send times
  live_holes.py probes REC.raw PROBES.json [RATE]
                                            when each probe sounded in the recording (the level
                                            at its key), against the first probe (sent before the
                                            burst, on an idle player); a probe not heard before
                                            the next one would be counts as missing. The time
                                            origin is that idle probe as the recording holds it
                                            (found by its two warm-up probes before it), never a
                                            clock read beside the recorder: on a loaded machine
                                            such a reading lags the recording by seconds
"""
import json
import math
import re
import socket
import struct
import sys
import time


def osc_message(address, *args):
    def pad(b):
        return b + b"\0" * (4 - len(b) % 4)

    tags = "," + "".join("i" if isinstance(a, int) else "f" for a in args)
    out = pad(address.encode()) + pad(tags.encode())
    for a in args:
        out += struct.pack(">i", a) if isinstance(a, int) else struct.pack(">f", a)
    return out


class Osc:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.to = ("127.0.0.1", int(port))

    def send(self, address, *args):
        while True:
            try:
                self.sock.sendto(osc_message(address, *args), self.to)
                return
            except BlockingIOError:
                time.sleep(0.0001)


def read_frames(path):
    with open(path, "rb") as f:
        return f.read()


def holes(data, rate, min_ms=1.0):
    """(start_s, length_s) of every run of zero frames >= min_ms between two sounding frames."""
    frame = 4  # s16le stereo
    least = max(1, int(round(rate * min_ms / 1000.0)))
    n = len(data) // frame
    nonzero = [m.start() for m in re.finditer(rb"[^\x00]", data[: n * frame], re.S)]
    if not nonzero:
        return [], None, None
    first = nonzero[0] // frame
    last = nonzero[-1] // frame
    found = []
    pattern = re.compile(rb"\x00{%d,}" % (least * frame))
    for m in pattern.finditer(data, first * frame, (last + 1) * frame):
        start = -(-m.start() // frame)  # whole frames inside the run
        end = m.end() // frame
        if end - start >= least and start > first and end <= last:
            found.append((start / rate, (end - start) / rate))
    return found, first / rate, last / rate


def last_loud(data, rate, level=1000):
    """Seconds to the last frame with a sample of `level` or more (about -30 dBFS)."""
    n = len(data) // 2
    step = 4800  # look back in 50 ms windows, then within the window
    i = n
    while i > 0:
        lo = max(0, i - step)
        window = struct.unpack("<%dh" % (i - lo), data[2 * lo: 2 * i])
        for k in range(len(window) - 1, -1, -1):
            if abs(window[k]) >= level:
                return (lo + k) // 2 / rate
        i = lo
    return None


def cmd_holes(argv):
    rate = float(argv[1]) if len(argv) > 1 else 48000.0
    data = read_frames(argv[0])
    found, first, last = holes(data, rate)
    loud = last_loud(data, rate)
    # A dying sound rounds to exact zero now and then at its very end: only holes before the
    # last loud sample count.
    if loud is not None:
        found = [(s, l) for s, l in found if s < loud]
    print(json.dumps({
        "holes": len(found),
        "hole_s": round(sum(l for _, l in found), 4),
        "longest_s": round(max((l for _, l in found), default=0.0), 4),
        "first_sound_s": first,
        "last_sound_s": last,
        "heard_s": None if first is None or loud is None else round(loud - first, 3),
        "where": [[round(s, 3), round(l, 4)] for s, l in found[:20]],
    }))


def cmd_chords(argv):
    osc = Osc(argv[0])
    chords = [([48, 55, 60, 64], 70), ([50, 57, 62, 65], 85), ([43, 55, 59, 62, 67], 127),
              ([45, 57, 60, 64], 90), ([41, 53, 57, 60, 65], 75)]
    time.sleep(0.5)
    for keys, velocity in chords:
        osc.send("/mk/cc", 64, 127)
        for k in keys:
            osc.send("/mk/note_on", k, velocity)
        time.sleep(2.0)
        for k in keys:
            osc.send("/mk/note_off", k)
        osc.send("/mk/cc", 64, 0)
        time.sleep(0.05)
    time.sleep(1.0)


PROBE_KEY = 96
PROBE_HZ = 440.0 * 2 ** ((PROBE_KEY - 69) / 12.0)


def cmd_burst(argv):
    osc = Osc(argv[0])
    n = int(argv[1])
    probes = []

    # The burst plays the lowest keys at velocity 1; the probes strike a high key at full
    # velocity, found in the recording by the level at its fundamental.
    def probe(record=True):
        if record:
            probes.append(time.monotonic())
        osc.send("/mk/note_on", PROBE_KEY, 127, 1)
        osc.send("/mk/note_off", PROBE_KEY, 1)

    warmups = []
    for _ in range(2):  # the first notes of a fresh engine take longer
        warmups.append(time.monotonic())
        probe(record=False)
        time.sleep(1.0)
    probe()  # the reference: an idle player
    time.sleep(1.5)
    start = time.monotonic()
    sent = 0
    next_probe = start + 0.5
    keys = list(range(21, 45))
    while sent < n:
        k = keys[(sent // 2) % len(keys)]
        if sent % 2 == 0:
            osc.send("/mk/note_on", k, 1, 2)
        else:
            osc.send("/mk/note_off", k, 2)
        sent += 1
        if sent % 256 == 0 and time.monotonic() >= next_probe:
            probe()
            next_probe += 0.5
    burst_s = time.monotonic() - start
    for _ in range(8):  # after the burst
        time.sleep(0.5)
        probe()
    time.sleep(1.5)
    with open(argv[2], "w") as f:
        json.dump({"warmups": warmups, "probes": probes, "burst_s": burst_s, "sent": sent}, f)


def tone_envelope(data, rate, freq, win_ms=5.0):
    """Level of the left channel at `freq` (Goertzel) per window, as a list."""
    frame = 4
    w = max(1, int(rate * win_ms / 1000.0))
    n = len(data) // frame
    left = struct.unpack("<%dh" % (2 * n), data[: n * frame])[0::2]
    c = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    out = []
    for i in range(0, n - w + 1, w):
        s1 = s2 = 0.0
        for v in left[i:i + w]:
            s1, s2 = v + c * s1 - s2, s1
        out.append(math.sqrt(max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / w)
    return out, w / rate


def onsets(env, step, loud, quiet_s=0.3):
    """Every window that passes `loud` and doubles the mean of the 50 ms before it (a probe struck
    while the one before still rings rises less than from silence), at least `quiet_s` apart."""
    found = []
    for i in range(len(env)):
        if found and i * step - found[-1] < quiet_s:
            continue
        before = env[max(0, i - 10):i]
        if env[i] >= loud and (not before or env[i] >= 2 * (sum(before) / len(before))):
            found.append(i * step)
    return found


def idle_probe(heard, warmups, reference):
    """Where the idle probe lies in the recording: the onset whose two before it stand from it as
    the two warm-up probes were sent (each about 1 s before the next); None when no onset fits
    within 0.25 s. The recording alone sets the time origin, whatever the recorder's start."""
    best, best_miss = None, 0.25
    gaps = [reference - w for w in warmups]  # the warm-ups' distances before the idle probe
    for i in range(len(heard)):
        miss = 0.0
        for g in gaps:
            miss = max(miss, min((abs(heard[i] - h - g) for h in heard[:i]), default=1e9))
        if miss < best_miss:
            best, best_miss = heard[i], miss
        if best is not None and heard[i] > best + 1.0:
            break
    return best


def cmd_probes(argv):
    data = read_frames(argv[0])
    info = json.load(open(argv[1]))
    rate = float(argv[2]) if len(argv) > 2 else 48000.0
    env, step = tone_envelope(data, rate, PROBE_HZ)
    probes = info["probes"]
    # The burst's notes lie below one 16-bit step, so every sound at the probe's key is a probe;
    # all are struck alike, and an attack reaches a good part of the loudest one.
    peak = max(env, default=0)
    heard = onsets(env, step, peak * 0.3) if peak > 0 else []
    ref_heard = idle_probe(heard, info.get("warmups", []), probes[0]) if info.get("warmups") else None

    def onset(after_s, before_s):
        for h in heard:
            if after_s <= h < before_s:
                return h
        return None

    rows = []
    dues = [None if ref_heard is None else ref_heard + (p - probes[0]) for p in probes]
    for k, due in enumerate(dues):
        if due is None:
            rows.append(None)
            continue
        # Where the probe would sound with the idle probe's latency; looked for from halfway
        # after the one before to halfway before the next: a probe heard early or late is
        # found as such, one never heard counts as missing, not as its neighbour heard late.
        since = (dues[k - 1] + due) / 2 if k > 0 else due - 0.25
        until = (due + dues[k + 1]) / 2 if k + 1 < len(dues) else due + 1.0
        at = onset(since, until)
        rows.append(None if at is None else round(at - due, 4))
    later = rows[1:]
    found = [r for r in later if r is not None]
    print(json.dumps({"idle_probe_at_s": None if ref_heard is None else round(ref_heard, 4),
                      "later_than_idle_s": later,
                      "latest_s": max(found) if found else None,
                      "missing": sum(1 for r in later if r is None),
                      "burst_s": round(info["burst_s"], 2), "sent": info["sent"]}))


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    cmd, argv = sys.argv[1], sys.argv[2:]
    {"holes": cmd_holes, "chords": cmd_chords, "burst": cmd_burst, "probes": cmd_probes}[cmd](argv)


if __name__ == "__main__":
    main()
