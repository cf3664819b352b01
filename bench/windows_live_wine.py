#!/usr/bin/env python3
"""Helpers of bench/windows_live_wine.sh (Python's standard library only).

  windows_live_wine.py probes PORT N TIMES.json > reference.raw
        N loud probe notes over OSC, one a second; at the instant each is sent, a short 1 kHz
        burst starts in a reference stream written to standard output in real time (raw s16le
        stereo 48 kHz, for `pacat` into the same sink). Writes the send times.
  windows_live_wine.py latency REC.raw TIMES.json REFERENCE_BUFFER_S
        From a recording of the sink's monitor: when each probe and each reference burst was
        heard; a probe's latency is its distance from its burst plus the reference stream's own
        buffer (what the server said of it). Prints one JSON line.
"""
import json
import math
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_holes  # noqa: E402  (the OSC sender and the tone envelope)

RATE = 48000
REF_HZ = 1000.0
CHUNK = 120  # frames written at a time: 2.5 ms


def cmd_probes(argv):
    osc = live_holes.Osc(argv[0])
    n = int(argv[1])
    out = sys.stdout.buffer
    silence = b"\0" * (CHUNK * 4)
    burst = bytearray()
    for i in range(CHUNK * 4):  # 10 ms of 1 kHz at -15 dBFS, in four chunks
        v = int(6000 * math.sin(2 * math.pi * REF_HZ * i / RATE))
        burst += struct.pack("<hh", v, v)
    burst_chunks = [bytes(burst[k * CHUNK * 4:(k + 1) * CHUNK * 4]) for k in range(4)]
    # Warm-up: the first notes of a fresh engine take longer; not measured.
    for _ in range(2):
        osc.send("/mk/note_on", live_holes.PROBE_KEY, 127, 1)
        osc.send("/mk/note_off", live_holes.PROBE_KEY, 1)
        time.sleep(0.6)
    sent = []
    start = time.monotonic()
    chunk_s = CHUNK / RATE
    total = int((n + 1.5) / chunk_s)
    per_probe = int(round(1.0 / chunk_s))
    burst_left = 0
    for k in range(total):
        due = start + k * chunk_s
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if k % per_probe == 0 and k // per_probe < n and k > 0:
            osc.send("/mk/note_on", live_holes.PROBE_KEY, 127, 1)
            sent.append(time.monotonic())
            burst_left = 4
        if burst_left:
            out.write(burst_chunks[4 - burst_left])
            burst_left -= 1
        else:
            out.write(silence)
        out.flush()
        if k % per_probe == per_probe // 2:
            osc.send("/mk/note_off", live_holes.PROBE_KEY, 1)
    with open(argv[2], "w") as f:
        json.dump({"sent": sent}, f)


def onsets(env, step, expected):
    """The first window near each expected time that passes a third of the strongest level."""
    peak = max(env, default=0)
    loud = peak * 0.3
    found = []
    i = 0
    while i < len(env):
        if env[i] >= loud and (not found or i * step - found[-1] > 0.5):
            found.append(i * step)
        i += 1
    return found[:expected] if expected else found


def cmd_latency(argv):
    data = open(argv[0], "rb").read()
    info = json.load(open(argv[1]))
    ref_buffer_s = float(argv[2])
    n = len(info["sent"])
    ref_env, step = live_holes.tone_envelope(data, RATE, REF_HZ, 5.0)
    probe_env, pstep = live_holes.tone_envelope(data, RATE, live_holes.PROBE_HZ, 5.0)
    refs = onsets(ref_env, step, 0)
    lat = []
    for r in refs:
        # The probe struck at the burst's instant: its attack within 0.5 s after the burst, looked
        # for once the burst (10 ms, which leaks a little into the probe's band) has passed.
        a, b = int((r + 0.015) / pstep), int((r + 0.5) / pstep)
        window = probe_env[a:b]
        if not window:
            continue
        # The envelope of the attack: the first window above a third of this probe's peak.
        peak = max(window)
        for i, v in enumerate(window):
            if v >= peak * 0.3:
                lat.append(round((a + i) * pstep - r + ref_buffer_s, 4))
                break
    lat_sorted = sorted(lat)
    med = lat_sorted[len(lat_sorted) // 2] if lat_sorted else None
    print(json.dumps({"probes_sent": n, "references_heard": len(refs), "latency_s": lat,
                      "min_s": lat_sorted[0] if lat else None, "median_s": med,
                      "max_s": lat_sorted[-1] if lat else None,
                      "reference_buffer_s": ref_buffer_s}))


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    cmd, argv = sys.argv[1], sys.argv[2:]
    {"probes": cmd_probes, "latency": cmd_latency}[cmd](argv)


if __name__ == "__main__":
    main()
