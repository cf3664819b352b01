"""Our own engine's single notes, for analysis by synthesis: a one-note Standard MIDI File is
written and rendered by `corvane-cli render` to a WAV file, which is read back as mono samples.
"""

import os
import struct
import subprocess
import tempfile

import numpy as np

# Rendered dry: the recordings carry their own room, and a reverb tail would be read as ring.
DRY = ["reverb_amount=0"]


def note_midi(key, velocity, hold_s, path):
    """Writes a format-0 file: one note at 120 bpm, 480 ticks a beat (1 tick = 1/960 s)."""
    ticks = int(round(hold_s * 960))

    def vlq(value):
        out = [value & 0x7F]
        value >>= 7
        while value:
            out.insert(0, (value & 0x7F) | 0x80)
            value >>= 7
        return bytes(out)

    track = (vlq(0) + bytes([0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20])
             + vlq(0) + bytes([0x90, key, velocity])
             + vlq(ticks) + bytes([0x80, key, 0])
             + vlq(0) + bytes([0xFF, 0x2F, 0x00]))
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def read_wav(path):
    """Mono 64-bit samples and rate of a 16/24-bit integer or 32-bit float WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 12
    fmt = None
    while pos + 8 <= len(data):
        cid, size = data[pos : pos + 4], struct.unpack("<I", data[pos + 4 : pos + 8])[0]
        body = data[pos + 8 : pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            tag, channels, rate, bits = fmt
            if tag == 3:
                x = np.frombuffer(body, dtype="<f4").astype(np.float64)
            elif bits == 16:
                x = np.frombuffer(body, dtype="<i2").astype(np.float64) / 32768.0
            else:
                b = np.frombuffer(body, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
                v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
                v = np.where(v >= 1 << 23, v - (1 << 24), v)
                x = v.astype(np.float64) / float(1 << 23)
            x = x[: len(x) // channels * channels].reshape(-1, channels).mean(axis=1)
            return x, rate
        pos += 8 + size + (size & 1)
    raise ValueError(f"{path}: no audio data")


def render_note(cli, key, velocity, hold_s, quality="regular", env=None, extra_sets=(),
                threads=None):
    """(mono samples, rate) of one note held hold_s seconds and let ring 2 s after release;
    threads: the render's worker threads (the program's default when None)."""
    with tempfile.TemporaryDirectory(prefix="corvane-measure-") as tmp:
        mid = os.path.join(tmp, "note.mid")
        wav = os.path.join(tmp, "note.wav")
        note_midi(key, velocity, hold_s, mid)
        args = [cli, "render", mid, "-o", wav, "--format", "f32", "-q", quality,
                "--max-tail", "2"]
        if threads is not None:
            args += ["--threads", str(threads)]
        for s in list(DRY) + list(extra_sets):
            args += ["--set", s]
        full_env = dict(os.environ)
        full_env.update(env or {})
        subprocess.run(args, check=True, env=full_env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
        return read_wav(wav)
