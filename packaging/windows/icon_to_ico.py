#!/usr/bin/env python3
"""Turns the program icon (a 256 x 256 PNG drawn at build time) into a Windows icon file with the
sizes Explorer, the task bar and the title bar ask for.
    icon_to_ico.py ICON.png OUT.ico"""
import sys

from PIL import Image

SIZES = [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    Image.open(sys.argv[1]).convert("RGBA").save(sys.argv[2], format="ICO", sizes=SIZES)


if __name__ == "__main__":
    main()
