#!/usr/bin/env python3
"""Draws the window's two header pictures: string instruments (a double bass, two cellos and
violins on stands, bows beside them) on a rug in a warm wood-panelled room with a window at
sunset. Both are 8-bit RGB PNG, 2079 pixels wide: the tall one (756 high) for the view with the
sliders hidden, the low one (483 high) for the view with the mix boxes, the same scene with less
wall above and less floor below.

    draw_header.py TALL.png LOW.png

Flat shapes only, drawn at twice the size and scaled down for smooth edges. The layout is fixed
(a seeded generator varies the planks), so every build draws the same pictures.
"""
import random
import sys

from PIL import Image, ImageDraw, ImageFilter

W, H = 2079, 756
LOW_TOP, LOW_HEIGHT = 120, 483  # the low picture: these rows of the tall one
K = 2  # supersampling factor
WALL_BOTTOM = 470  # where the floor meets the wall
RAIL = 330  # the rail above the lower panelling

CLEAR = (0, 0, 0, 0)
SEAM = (62, 34, 20, 255)
VARNISH = (150, 72, 28, 255)
VARNISH_DARK = (96, 42, 16, 255)
VARNISH_EDGE = (58, 26, 12, 255)
EBONY = (24, 18, 16, 255)
GUT = (226, 214, 188, 255)
MAPLE = (214, 176, 120, 255)


def s(*values):
    return [round(v * K) for v in values]


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


def vertical_gradient(draw, box, stops):
    """Fills `box` with colours interpolated between (position 0..1, colour) stops, top to bottom."""
    x0, y0, x1, y1 = box
    for y in range(y0, y1):
        t = (y - y0) / max(1, y1 - y0 - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                draw.line([(x0, y), (x1 - 1, y)], fill=mix(c0, c1, (t - p0) / max(1e-9, p1 - p0)))
                break


def wall(img, rng):
    d = ImageDraw.Draw(img)
    x = 0
    while x < W:
        width = rng.randint(62, 84)
        tint = rng.randint(-14, 14)
        base = (118 + tint, 70 + tint // 2, 38 + tint // 3, 255)
        d.rectangle(s(x, 0, x + width, RAIL), fill=base)
        # a few grain lines along each plank
        for _ in range(3):
            gx = x + rng.randint(6, width - 6)
            d.line(s(gx, 0, gx + rng.randint(-3, 3), RAIL), fill=mix(base, SEAM, 0.35), width=K)
        d.line(s(x, 0, x, RAIL), fill=SEAM, width=2 * K)
        x += width
    # The lower panelling: framed boxes under a moulded rail, a dark skirting at the floor.
    d.rectangle(s(0, RAIL, W, WALL_BOTTOM), fill=(92, 52, 28, 255))
    box_w = 190
    for bx in range(14, W, box_w + 16):
        d.rectangle(s(bx, RAIL + 26, bx + box_w, WALL_BOTTOM - 34), fill=(104, 60, 32, 255),
                    outline=(66, 36, 20, 255), width=3 * K)
        d.line(s(bx + 4, RAIL + 30, bx + box_w - 4, RAIL + 30), fill=(132, 84, 48, 255), width=K)
    d.rectangle(s(0, RAIL - 6, W, RAIL + 10), fill=(146, 94, 54, 255))
    d.line(s(0, RAIL + 10, W, RAIL + 10), fill=SEAM, width=2 * K)
    d.rectangle(s(0, WALL_BOTTOM - 18, W, WALL_BOTTOM), fill=(54, 30, 18, 255))


def window(img):
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = 1430, 128, 1850, RAIL - 8
    sky = Image.new("RGBA", (s(x1 - x0)[0], s(y1 - y0)[0]))
    sd = ImageDraw.Draw(sky)
    vertical_gradient(sd, (0, 0, sky.width, sky.height),
                      [(0.0, (74, 58, 118, 255)), (0.45, (226, 116, 82, 255)),
                       (0.8, (255, 184, 104, 255)), (1.0, (255, 206, 132, 255))])
    # the sun low over far hills
    sd.ellipse(s(210 - 46, 150 - 46, 210 + 46, 150 + 46), fill=(255, 232, 170, 255))
    sd.polygon(s(0, 160, 70, 138, 150, 150, 240, 128, 330, 146, 420, 132, 420, 200, 0, 200),
               fill=(92, 52, 74, 255))
    sd.polygon(s(0, 176, 120, 160, 260, 172, 420, 156, 420, 200, 0, 200), fill=(64, 36, 58, 255))
    img.alpha_composite(sky, (s(x0)[0], s(y0)[0]))
    frame = (84, 48, 26, 255)
    d.rectangle(s(x0 - 18, y0 - 18, x1 + 18, y1 + 6), outline=frame, width=18 * K)
    d.rectangle(s(x0 - 24, y1 + 2, x1 + 24, y1 + 14), fill=(150, 98, 58, 255))  # sill
    mid = (x0 + x1) // 2
    d.rectangle(s(mid - 6, y0, mid + 6, y1), fill=frame)
    d.rectangle(s(x0, y0 + 72 - 5, x1, y0 + 72 + 5), fill=frame)


def floor(img, rng):
    d = ImageDraw.Draw(img)
    y = WALL_BOTTOM
    height = 14.0
    while y < H:
        tint = rng.randint(-10, 10)
        colour = (146 + tint, 88 + tint // 2, 46 + tint // 3, 255)
        d.rectangle(s(0, y, W, y + height), fill=colour)
        # the boards' ends, staggered
        x = rng.randint(0, 300)
        while x < W:
            d.line(s(x, y, x, y + height), fill=mix(colour, SEAM, 0.6), width=K)
            x += rng.randint(260, 420)
        d.line(s(0, y, W, y), fill=mix(colour, SEAM, 0.7), width=K)
        y += height
        height *= 1.12


def rug(img):
    d = ImageDraw.Draw(img)
    outer = [(330, 536), (1500, 536), (1640, 724), (190, 724)]
    d.polygon(s(*[v for p in outer for v in p]), fill=(150, 122, 70, 255))
    border = [(352, 544), (1478, 544), (1610, 716), (220, 716)]
    d.polygon(s(*[v for p in border for v in p]), fill=(120, 30, 36, 255))
    inner = [(400, 560), (1430, 560), (1546, 700), (284, 700)]
    d.polygon(s(*[v for p in inner for v in p]), fill=(150, 44, 44, 255))
    # a band of small diamonds along the border, and a medallion in the middle
    for i in range(26):
        t = (i + 0.5) / 26
        for y, left, right in ((551, 352, 1478), (709, 220, 1610)):
            cx = left + (right - left) * t
            d.polygon(s(cx - 9, y, cx, y - 5, cx + 9, y, cx, y + 5), fill=(214, 168, 84, 255))
    d.ellipse(s(760, 596, 1070, 664), fill=(32, 44, 92, 255), outline=(214, 168, 84, 255),
              width=4 * K)
    d.ellipse(s(850, 614, 980, 646), fill=(214, 168, 84, 255))
    # fringe at the front
    for x in range(196, 1640, 9):
        d.line(s(x, 724, x - 2, 734), fill=(214, 200, 160, 255), width=K)


def shadow(img, box):
    layer = Image.new("RGBA", img.size, CLEAR)
    ImageDraw.Draw(layer).ellipse(s(*box), fill=(20, 10, 6, 120))
    img.alpha_composite(layer.filter(ImageFilter.GaussianBlur(10 * K)))


def instrument(img, cx, top, height, angle, pin=0.0, scroll=True):
    """A bowed string instrument standing at (cx, top) `height` tall, tilted by `angle` degrees
    about its foot; `pin` is the endpin's share of the height."""
    layer = Image.new("RGBA", img.size, CLEAR)
    d = ImageDraw.Draw(layer)
    h = height * (1 - pin)
    body_top = top + 0.36 * h
    body_h = 0.64 * h
    bw = 0.60 * body_h  # the lower bout's width
    upper = (cx - 0.40 * bw, body_top, cx + 0.40 * bw, body_top + 0.42 * body_h)
    lower = (cx - 0.5 * bw, body_top + 0.42 * body_h, cx + 0.5 * bw, body_top + body_h)
    waist = (cx - 0.32 * bw, body_top + 0.30 * body_h, cx + 0.32 * bw, body_top + 0.62 * body_h)

    def bouts(grow, colour):
        for box in (upper, lower):
            d.ellipse(s(box[0] - grow, box[1] - grow, box[2] + grow, box[3] + grow), fill=colour)
        d.rectangle(s(waist[0] - grow, waist[1], waist[2] + grow, waist[3]), fill=colour)

    bouts(3, VARNISH_EDGE)
    bouts(0, VARNISH)
    # the C-bouts cut in at the waist
    cut_w, cut_h = 0.16 * bw, 0.22 * body_h
    cy = body_top + 0.46 * body_h
    for side in (-1, 1):
        x = cx + side * (0.38 * bw)
        d.ellipse(s(x - cut_w / 2, cy - cut_h / 2, x + cut_w / 2, cy + cut_h / 2), fill=CLEAR)
    # a darker flame down the middle of the front
    d.ellipse(s(cx - 0.18 * bw, body_top + 0.1 * body_h, cx + 0.18 * bw, body_top + 0.95 * body_h),
              fill=VARNISH_DARK)
    d.ellipse(s(cx - 0.13 * bw, body_top + 0.14 * body_h, cx + 0.13 * bw, body_top + 0.9 * body_h),
              fill=mix(VARNISH, VARNISH_DARK, 0.4))
    # neck, scroll and fingerboard
    neck_w = 0.07 * bw
    d.rectangle(s(cx - neck_w, top + 0.07 * h, cx + neck_w, body_top + 4), fill=VARNISH_DARK)
    if scroll:
        r = 0.045 * h
        d.ellipse(s(cx - r, top, cx + r, top + 2 * r), fill=VARNISH_DARK)
        d.ellipse(s(cx - r * 0.45, top + r * 0.55, cx + r * 0.45, top + r * 1.45), fill=VARNISH_EDGE)
    d.polygon(s(cx - neck_w * 0.9, top + 0.09 * h, cx + neck_w * 0.9, top + 0.09 * h,
                cx + neck_w * 1.4, body_top + 0.34 * body_h, cx - neck_w * 1.4,
                body_top + 0.34 * body_h), fill=EBONY)
    # f-holes, bridge, tailpiece, strings
    for side in (-1, 1):
        x = cx + side * 0.2 * bw
        d.line(s(x, cy - 0.08 * body_h, x - side * 0.02 * bw, cy + 0.12 * body_h),
               fill=EBONY, width=max(1, round(0.012 * bw)) * K)
    bridge_y = cy + 0.04 * body_h
    d.rectangle(s(cx - 0.15 * bw, bridge_y - 0.012 * body_h, cx + 0.15 * bw, bridge_y + 0.012 * body_h),
                fill=MAPLE)
    d.polygon(s(cx - 0.09 * bw, cy + 0.16 * body_h, cx + 0.09 * bw, cy + 0.16 * body_h,
                cx + 0.05 * bw, body_top + 0.96 * body_h, cx - 0.05 * bw, body_top + 0.96 * body_h),
              fill=EBONY)
    for i in range(4):
        x = cx + (i - 1.5) * 0.028 * bw
        d.line(s(x, top + 0.09 * h, x, cy + 0.17 * body_h), fill=GUT, width=K)
    if pin > 0:
        d.line(s(cx, body_top + body_h, cx, top + height), fill=(160, 160, 168, 255), width=3 * K)
    img.alpha_composite(layer.rotate(angle, resample=Image.BICUBIC, center=s(cx, top + height)[0:2]))


def stand(img, cx, top, foot):
    d = ImageDraw.Draw(img)
    metal = (34, 30, 30, 255)
    d.line(s(cx, top, cx, foot - 20), fill=metal, width=5 * K)
    for dx in (-42, 0, 42):
        d.line(s(cx, foot - 24, cx + dx, foot), fill=metal, width=4 * K)
    d.arc(s(cx - 48, top - 30, cx + 48, top + 22), 20, 160, fill=metal, width=5 * K)


def bow(img, x0, y0, x1, y1):
    d = ImageDraw.Draw(img)
    d.line(s(x0, y0, x1, y1), fill=(92, 44, 22, 255), width=4 * K)
    d.line(s(x0 + 3, y0 + 7, x1, y1 + 4), fill=(236, 230, 214, 255), width=2 * K)
    d.rectangle(s(x0 - 8, y0 - 4, x0 + 16, y0 + 12), fill=EBONY)


def light(img):
    """Warm evening light from the window, and the room's corners a little darker."""
    warm = Image.new("RGBA", img.size, (255, 170, 90, 0))
    ImageDraw.Draw(warm).ellipse(s(1640 - 620, 230 - 420, 1640 + 620, 230 + 420),
                                 fill=(255, 170, 90, 64))
    img.alpha_composite(warm.filter(ImageFilter.GaussianBlur(160 * K)))
    edge = Image.radial_gradient("L").resize(img.size)
    dark = Image.new("RGBA", img.size, (12, 6, 4, 0))
    dark.putalpha(edge.point(lambda v: max(0, (v - 150) * 150 // 105)))
    img.alpha_composite(dark)


def main():
    tall_path, low_path = sys.argv[1], sys.argv[2]
    rng = random.Random(11)
    img = Image.new("RGBA", s(W, H), (0, 0, 0, 255))
    wall(img, rng)
    window(img)
    floor(img, rng)
    rug(img)
    # sunlight through the window across the floor
    patch = Image.new("RGBA", img.size, CLEAR)
    ImageDraw.Draw(patch).polygon(s(1420, 474, 1860, 474, 1760, 640, 1180, 640),
                                  fill=(255, 196, 120, 46))
    img.alpha_composite(patch.filter(ImageFilter.GaussianBlur(14 * K)))

    for box in ((470, 580, 690, 612), (770, 572, 960, 600), (1080, 576, 1260, 604),
                (240, 566, 360, 584), (1310, 566, 1430, 584)):
        shadow(img, box)
    stand(img, 300, 410, 578)
    instrument(img, 300, 300, 122, 4, scroll=True)
    stand(img, 1370, 414, 578)
    instrument(img, 1370, 306, 120, -5, scroll=True)
    instrument(img, 580, 150, 448, -6, pin=0.05)   # the double bass
    instrument(img, 865, 236, 352, 7, pin=0.08)    # a cello
    instrument(img, 1170, 244, 344, -9, pin=0.08)  # another
    bow(img, 640, 650, 1010, 612)
    bow(img, 1040, 668, 1330, 640)
    # a violin lying on the rug
    lying = Image.new("RGBA", img.size, CLEAR)
    instrument(lying, 1480, 560, 128, 0)
    img.alpha_composite(lying.rotate(-70, resample=Image.BICUBIC, center=s(1480, 640)[0:2]))
    light(img)

    tall = img.resize((W, H), Image.LANCZOS).convert("RGB")
    tall.save(tall_path, "PNG", optimize=True)
    tall.crop((0, LOW_TOP, W, LOW_TOP + LOW_HEIGHT)).save(low_path, "PNG", optimize=True)


if __name__ == "__main__":
    main()
