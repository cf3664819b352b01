#!/usr/bin/env python3
"""Draws the program icon: a white bowed string instrument with its bow on a blue rounded square,
256 x 256 RGBA, written as PNG.

    draw_icon.py OUTPUT.png

Drawn at four times the size and scaled down, so that edges are smooth without relying on the
drawing library's own antialiasing.
"""
import sys

from PIL import Image, ImageDraw

SIZE = 256
K = 4  # supersampling factor
BLUE = (58, 150, 221, 255)
DEEP = (36, 104, 170, 255)
WHITE = (255, 255, 255, 255)


def s(*values):
    return [v * K for v in values]


def main():
    out = sys.argv[1]
    img = Image.new("RGBA", (SIZE * K, SIZE * K), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle(s(8, 8, 248, 248), radius=44 * K, fill=BLUE)

    # The body: an upper and a lower bout joined by a narrower waist, tilted by drawing upright
    # on its own layer and rotating.
    body = Image.new("RGBA", img.size, (0, 0, 0, 0))
    b = ImageDraw.Draw(body)
    b.ellipse(s(92, 60, 164, 128), fill=WHITE)     # upper bout
    b.ellipse(s(82, 118, 174, 206), fill=WHITE)    # lower bout
    b.rectangle(s(104, 100, 152, 150), fill=WHITE)  # waist
    # C-bouts: the waist's sides cut in
    b.ellipse(s(84, 108, 108, 140), fill=(0, 0, 0, 0))
    b.ellipse(s(148, 108, 172, 140), fill=(0, 0, 0, 0))
    b.rectangle(s(122, 18, 134, 72), fill=WHITE)    # neck
    b.ellipse(s(118, 8, 138, 28), fill=WHITE)       # scroll
    # f-holes and the bridge in the square's deep blue
    b.line(s(110, 132, 112, 170), fill=DEEP, width=3 * K)
    b.line(s(146, 132, 144, 170), fill=DEEP, width=3 * K)
    b.rectangle(s(114, 150, 142, 154), fill=DEEP)
    # strings over the body
    for x in (124, 127, 130, 133):
        b.line(s(x, 28, x, 186), fill=DEEP, width=1 * K)
    b.rectangle(s(118, 186, 138, 204), fill=DEEP)  # tailpiece
    body = body.rotate(-28, resample=Image.BICUBIC, center=(128 * K, 128 * K))
    img.alpha_composite(body)

    # The bow: a stick and its hair crossing the strings.
    d = ImageDraw.Draw(img)
    d.line(s(44, 186, 212, 104), fill=WHITE, width=6 * K)
    d.line(s(50, 198, 212, 118), fill=WHITE, width=2 * K)
    d.rectangle(s(40, 184, 54, 202), fill=WHITE)  # frog

    img = img.resize((SIZE, SIZE), Image.LANCZOS)
    img.save(out, "PNG", optimize=True)


if __name__ == "__main__":
    main()
