#!/usr/bin/env python3
"""What the Windows programs ship with, read from their PE files: each is stripped (no debug
sections) and names its symbols file by a debug link, and that file beside the build holds the
debug information; the window program carries its icon (a group icon with its images) and its
manifest (the system DPI awareness and the common controls) among its resources.

  shipped_programs_test.py SYMBOLS_FOLDER WINDOW_PROGRAM PROGRAM...
"""
import os
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24


class Pe:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError(f"{path}: not an MZ file")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE header")
        sections, optional_size = struct.unpack_from("<H12xH", d, pe + 6)
        optional = pe + 24
        if struct.unpack_from("<H", d, optional)[0] != 0x20B:
            raise ValueError(f"{path}: not a PE32+ (x86-64) file")
        # PE32+: the data directories start 112 bytes into the optional header.
        self.directories = [struct.unpack_from("<II", d, optional + 112 + 8 * i) for i in range(16)]
        table = optional + optional_size
        strings = struct.unpack_from("<I", d, pe + 12)[0]  # COFF string table (long names)
        symbols = struct.unpack_from("<I", d, pe + 16)[0]
        self.sections = []
        for i in range(sections):
            raw = d[table + 40 * i:table + 40 * i + 40]
            name = raw[:8].rstrip(b"\0").decode("latin-1")
            if name.startswith("/") and strings:  # "/N": offset N in the string table
                at = strings + 18 * symbols + int(name[1:])
                name = d[at:d.index(b"\0", at)].decode("latin-1")
            vsize, va, rsize, raw_at = struct.unpack_from("<IIII", raw, 8)
            self.sections.append((name, va, max(vsize, rsize), raw_at))

    def offset(self, rva):
        for _, va, size, raw_at in self.sections:
            if va <= rva < va + size:
                return raw_at + rva - va
        raise ValueError(f"address {rva:#x} lies in no section")

    def resources(self):
        """{type id: {name id: [data bytes per language]}}"""
        rva, size = self.directories[2]
        if size == 0:
            return {}
        base = self.offset(rva)
        d = self.data

        def entries(at):
            named, numbered = struct.unpack_from("<HH", d, base + at + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", d, base + at + 16 + 8 * i)
                yield ident, target

        found = {}
        for kind, to_names in entries(0):
            names = found.setdefault(kind, {})
            for name, to_languages in entries(to_names & 0x7FFFFFFF):
                for _, leaf in entries(to_languages & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from("<II", d, base + leaf)
                    at = self.offset(data_rva)
                    names.setdefault(name, []).append(d[at:at + data_size])
        return found


failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what)
    if not ok:
        failures.append(what)


symbols, window, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
for program in [window] + programs:
    name = os.path.basename(program)
    pe = Pe(program)
    sections = [s[0] for s in pe.sections]
    debug = [s for s in sections if s.startswith(".debug")]
    check(not debug, f"{name} ships stripped (debug sections: {', '.join(debug) or 'none'})")
    link = next((s for s in pe.sections if s[0] == ".gnu_debuglink"), None)
    linked = ""
    if link:
        raw = pe.data[link[3]:link[3] + link[2]]
        linked = raw[:raw.index(b"\0")].decode()
    check(linked == name + ".debug", f"{name} names its symbols file ({linked or 'no debug link'})")
    kept = os.path.join(symbols, name + ".debug")
    has_info = os.path.exists(kept) and ".debug_info" in [s[0] for s in Pe(kept).sections]
    check(has_info, f"{kept} holds its debug information")

resources = Pe(window).resources()
name = os.path.basename(window)
groups = resources.get(RT_GROUP_ICON, {})
check(bool(groups), f"{name} carries a group icon")
for group in groups.values():
    reserved, kind, count = struct.unpack_from("<HHH", group[0], 0)
    images = [struct.unpack_from("<H", group[0], 6 + 14 * i + 12)[0] for i in range(count)]
    present = resources.get(RT_ICON, {})
    check(kind == 1 and count > 0 and all(i in present for i in images),
          f"its group icon's {count} images are all there")
manifests = [m for langs in resources.get(RT_MANIFEST, {}).values() for m in langs]
check(len(manifests) == 1, f"{name} carries one manifest")
if manifests:
    text = manifests[0].decode("utf-8", "replace")
    check("dpiAware" in text, "its manifest declares DPI awareness")
    check("Microsoft.Windows.Common-Controls" in text, "its manifest asks for the common controls")

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("all passed")
