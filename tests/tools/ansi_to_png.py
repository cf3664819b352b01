#!/usr/bin/env python3
"""Draws a terminal capture with its colours (tmux capture-pane -e) to a PNG, for looking at a
console screen that a test kept.

    ansi_to_png.py SCREEN.ansi OUT.png

Understands the SGR codes tmux writes: reset, bold, the 16 colours, 256 colours and RGB, for
the foreground and the background; every character one cell wide."""
import re
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"
SIZE = 16
DEFAULT_FG = (220, 220, 220)
DEFAULT_BG = (24, 26, 32)
# xterm's default palette.
PALETTE = [(0, 0, 0), (205, 0, 0), (0, 205, 0), (205, 205, 0), (0, 0, 238), (205, 0, 205),
           (0, 205, 205), (229, 229, 229), (127, 127, 127), (255, 0, 0), (0, 255, 0),
           (255, 255, 0), (92, 92, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def colour_256(n):
    if n < 16:
        return PALETTE[n]
    if n < 232:
        n -= 16
        levels = [0, 95, 135, 175, 215, 255]
        return (levels[n // 36], levels[(n // 6) % 6], levels[n % 6])
    v = 8 + 10 * (n - 232)
    return (v, v, v)


def cells(text):
    """Rows of (character, fg, bg, bold)."""
    fg, bg, bold = None, None, False
    rows = []
    for line in text.split("\n"):
        row = []
        for part in re.split(r"(\x1b\[[0-9;:]*m)", line):
            if part.startswith("\x1b["):
                codes = [int(c) if c else 0 for c in re.split(r"[;:]", part[2:-1])] or [0]
                i = 0
                while i < len(codes):
                    c = codes[i]
                    if c == 0:
                        fg, bg, bold = None, None, False
                    elif c == 1:
                        bold = True
                    elif c == 22:
                        bold = False
                    elif 30 <= c <= 37:
                        fg = PALETTE[c - 30]
                    elif 90 <= c <= 97:
                        fg = PALETTE[c - 90 + 8]
                    elif 40 <= c <= 47:
                        bg = PALETTE[c - 40]
                    elif 100 <= c <= 107:
                        bg = PALETTE[c - 100 + 8]
                    elif c == 39:
                        fg = None
                    elif c == 49:
                        bg = None
                    elif c in (38, 48) and i + 1 < len(codes):
                        if codes[i + 1] == 5 and i + 2 < len(codes):
                            value = colour_256(codes[i + 2])
                            i += 2
                        elif codes[i + 1] == 2 and i + 4 < len(codes):
                            value = tuple(codes[i + 2:i + 5])
                            i += 4
                        else:
                            value = None
                        if c == 38:
                            fg = value
                        else:
                            bg = value
                    i += 1
            else:
                for ch in part:
                    row.append((ch, fg, bg, bold))
        rows.append(row)
    while rows and not rows[-1]:
        rows.pop()
    return rows


def main():
    text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
    rows = cells(text)
    font = ImageFont.truetype(FONT, SIZE)
    bold_font = ImageFont.truetype(FONT_BOLD, SIZE)
    width = int(font.getlength("M"))
    height = SIZE + 4
    columns = max([len(r) for r in rows] + [80])
    image = Image.new("RGB", (columns * width + 16, len(rows) * height + 16), DEFAULT_BG)
    draw = ImageDraw.Draw(image)
    for y, row in enumerate(rows):
        for x, (ch, fg, bg, bold) in enumerate(row):
            left, top = 8 + x * width, 8 + y * height
            if bg is not None:
                draw.rectangle([left, top, left + width - 1, top + height - 1], fill=bg)
            if ch == " ":
                continue
            code = ord(ch)
            if 0x2581 <= code <= 0x2588:  # lower eighth blocks: drawn, so they join up
                h = (code - 0x2580) * height // 8
                draw.rectangle([left, top + height - h, left + width - 1, top + height - 1],
                               fill=fg or DEFAULT_FG)
                continue
            draw.text((left, top + 1), ch, font=bold_font if bold else font, fill=fg or DEFAULT_FG)
    image.save(sys.argv[2])


if __name__ == "__main__":
    main()
