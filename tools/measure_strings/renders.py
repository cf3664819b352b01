"""The sounds the string measure reads: ours, rendered by `corvane-cli render`, and the reference,
Debian's fluid-soundfont-gm (the FluidR3 General MIDI set) rendered by fluidsynth with its reverb
and chorus off. Both are written from the same small Standard MIDI File and read back as mono
64-bit samples (the two channels averaged). The reference renders are kept in a cache folder
outside the checkout, named by the fluidsynth version, the sound font's size and time and the
MIDI file's bytes, so only a first run renders them.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import warnings

import numpy as np
from scipy.io import wavfile

SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RATE = 48000
# General MIDI programs of the reference (zero-based).
GM_VIOLIN, GM_VIOLA, GM_CELLO, GM_CONTRABASS = 40, 41, 42, 43
GM_PIZZICATO, GM_ENSEMBLE = 45, 48


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "corvane-measure-strings")


def reference_missing():
    """None when fluidsynth and the sound font are there, else what is missing, in words."""
    if shutil.which("fluidsynth") is None:
        return "fluidsynth is not installed (apt-get install fluidsynth)"
    if not os.path.exists(SOUND_FONT):
        return f"{SOUND_FONT} is missing (apt-get install fluid-soundfont-gm)"
    return None


def midi_file(events, path):
    """Writes a format-0 file at 120 bpm, 480 ticks a beat (960 ticks a second). events: a list
    of (seconds, status bytes), written in time order."""

    def vlq(value):
        out = [value & 0x7F]
        value >>= 7
        while value:
            out.insert(0, (value & 0x7F) | 0x80)
            value >>= 7
        return bytes(out)

    track = vlq(0) + bytes([0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20])
    tick = 0
    for seconds, data in sorted(events, key=lambda e: e[0]):
        at = int(round(seconds * 960))
        track += vlq(at - tick) + bytes(data)
        tick = at
    track += vlq(0) + bytes([0xFF, 0x2F, 0x00])
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def note_events(key, velocity, hold_s, program=None, cc1=None):
    """One note from 0.01 s held hold_s, with a program change and a first controller 1 value
    before it when given."""
    events = []
    if program is not None:
        events.append((0.0, [0xC0, program]))
    if cc1 is not None:
        events.append((0.0, [0xB0, 1, cc1]))
    events.append((0.01, [0x90, key, velocity]))
    events.append((0.01 + hold_s, [0x80, key, 0]))
    return events


def read_mono(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", wavfile.WavFileWarning)  # our own chunks beside the data
        rate, data = wavfile.read(path)
    x = data.astype(np.float64)
    if data.dtype == np.int16:
        x /= 32768.0
    elif data.dtype == np.int32:
        x /= 2147483648.0
    if x.ndim > 1:
        x = x.mean(axis=1)
    return x, rate


def ours(cli, events, preset, sets=(), tail_s=2.0):
    """(samples, rate) of our render of events with a built-in preset, dry."""
    with tempfile.TemporaryDirectory(prefix="corvane-strings-") as tmp:
        mid = os.path.join(tmp, "notes.mid")
        wav = os.path.join(tmp, "notes.wav")
        midi_file(events, mid)
        args = [cli, "render", mid, "-o", wav, "--format", "f32", "--preset", preset,
                "--max-tail", str(tail_s), "--rate", str(RATE), "--set", "reverb_amount=0"]
        for s in sets:
            args += ["--set", s]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return read_mono(wav)


def _fluidsynth_version():
    out = subprocess.run(["fluidsynth", "--version"], capture_output=True, text=True).stdout
    return out.splitlines()[0] if out else "unknown"


def reference(events):
    """(samples, rate) of the sound font's render of events: no reverb, no chorus, 32-bit float."""
    with tempfile.TemporaryDirectory(prefix="corvane-strings-") as tmp:
        mid = os.path.join(tmp, "notes.mid")
        midi_file(events, mid)
        with open(mid, "rb") as f:
            body = f.read()
        st = os.stat(SOUND_FONT)
        key = hashlib.sha256(body + f"|{_fluidsynth_version()}|{st.st_size}|{int(st.st_mtime)}"
                             .encode()).hexdigest()[:24]
        folder = cache_dir()
        kept = os.path.join(folder, key + ".wav")
        if not os.path.exists(kept):
            os.makedirs(folder, exist_ok=True)
            wav = os.path.join(tmp, "notes.wav")
            subprocess.run(["fluidsynth", "-ni", "-q", "-o", "synth.reverb.active=0", "-o",
                            "synth.chorus.active=0", "-r", str(RATE), "-O", "float", "-F", wav,
                            SOUND_FONT, mid], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
            part = f"{kept}.{os.getpid()}.part"
            shutil.copyfile(wav, part)
            os.replace(part, kept)
        return read_mono(kept)
