#!/usr/bin/env python3
"""Draws the window's two header pictures: the whole instrument on a concert stage, a grand
piano with its lid open in the middle and its pianist at the keys, the string players' places
either side of it (a double bass on its stand, cellos against their chairs, violins on a stand,
music stands with their pages), warm light from above on the wood of the hall. Both are 8-bit RGB PNG, 2079 pixels
wide: the tall one (756 high) for the view with the sliders hidden, the low one (483 high) for
the view with the mix boxes, the same scene with less wall above and less floor below.

    draw_header.py TALL.png LOW.png

Shapes, soft light and shade and a faint mirroring in the polished floor, drawn at twice the
size and scaled down for smooth edges. The layout is fixed (a seeded generator varies the wood),
so every build draws the same pictures.
"""
import random
import sys

from PIL import Image, ImageDraw, ImageFilter

W, H = 2079, 756
LOW_TOP, LOW_HEIGHT = 120, 483  # the low picture: these rows of the tall one
K = 2  # supersampling factor
STAGE = 430  # where the stage floor meets the back wall
FLOOR = 586  # where the instruments and the furniture stand

CLEAR = (0, 0, 0, 0)
SEAM = (40, 22, 12, 255)
VARNISH = (150, 72, 28, 255)
VARNISH_DARK = (96, 42, 16, 255)
VARNISH_EDGE = (58, 26, 12, 255)
EBONY = (24, 18, 16, 255)
GUT = (226, 214, 188, 255)
MAPLE = (214, 176, 120, 255)
LACQUER = (14, 14, 17, 255)
BRASS = (196, 152, 72, 255)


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


def glow(img, box, colour, blur):
    """A soft ellipse of light (or of shade) added over the picture."""
    x0, y0, x1, y1 = s(*box)
    pad = 3 * blur * K
    left, top = max(0, x0 - pad), max(0, y0 - pad)
    right, bottom = min(img.width, x1 + pad), min(img.height, y1 + pad)
    layer = Image.new("RGBA", (right - left, bottom - top), CLEAR)
    ImageDraw.Draw(layer).ellipse((x0 - left, y0 - top, x1 - left, y1 - top), fill=colour)
    img.alpha_composite(layer.filter(ImageFilter.GaussianBlur(blur * K)), (left, top))


def back_wall(img, rng):
    """The concert hall's back wall: tall slats of warm wood above a dark plinth."""
    d = ImageDraw.Draw(img)
    vertical_gradient(d, (0, 0, img.width, s(STAGE)[0]),
                      [(0.0, (30, 18, 12, 255)), (0.6, (74, 42, 24, 255)), (1.0, (60, 34, 20, 255))])
    layer = Image.new("RGBA", img.size, CLEAR)
    ld = ImageDraw.Draw(layer)
    x = 0
    while x < W:
        width = rng.randint(26, 34)
        tint = rng.randint(-8, 8)
        ld.rectangle(s(x + 2, 0, x + width - 2, STAGE - 40), fill=(150 + tint, 92 + tint, 52, 70))
        ld.line(s(x, 0, x, STAGE - 40), fill=(22, 12, 8, 255), width=3 * K)
        x += width
    img.alpha_composite(layer)
    d.rectangle(s(0, STAGE - 40, W, STAGE), fill=(34, 20, 13, 255))
    d.line(s(0, STAGE - 40, W, STAGE - 40), fill=(110, 70, 40, 255), width=2 * K)


def stage_floor(img, rng):
    """Boards running back from the front edge, towards a vanishing point above the piano."""
    d = ImageDraw.Draw(img)
    vertical_gradient(d, (0, s(STAGE)[0], img.width, img.height),
                      [(0.0, (70, 40, 22, 255)), (0.5, (118, 70, 38, 255)), (1.0, (92, 54, 30, 255))])
    vx, vy = 1040, -420
    for i in range(-40, 41):
        x_front = 1040 + i * 62
        t = (STAGE - vy) / (H - vy)
        x_back = vx + (x_front - vx) * t
        d.line(s(x_back, STAGE, x_front, H), fill=SEAM, width=K)
    # a few board ends across the boards
    y = STAGE + 6
    gap = 10.0
    while y < H:
        x = rng.randint(0, 200)
        while x < W:
            d.line(s(x, y, x + 30, y), fill=mix((96, 56, 30, 255), SEAM, 0.5), width=K)
            x += rng.randint(240, 420)
        y += gap
        gap *= 1.18


def chair(img, x, facing):
    """An orchestra chair seen from the side, its back towards `facing` (-1 left, 1 right)."""
    d = ImageDraw.Draw(img)
    wood = (30, 22, 18, 255)
    seat_y = FLOOR - 66
    d.rectangle(s(x - 32, seat_y, x + 32, seat_y + 9), fill=wood)
    d.rectangle(s(x - 32, seat_y, x + 32, seat_y + 3), fill=(70, 56, 48, 255))
    for lx in (x - 28, x + 24):
        d.rectangle(s(lx, seat_y + 9, lx + 5, FLOOR), fill=wood)
    bx = x + facing * 30
    d.rectangle(s(bx - 3, seat_y - 70, bx + 3, seat_y + 9), fill=wood)
    d.rectangle(s(bx - 5, seat_y - 70, bx + 5, seat_y - 44), fill=(44, 34, 28, 255))


def music_stand(img, x, facing):
    """A black music stand with a lit page on it, tilted towards the chair at `facing`."""
    d = ImageDraw.Draw(img)
    metal = (20, 20, 22, 255)
    top = FLOOR - 150
    d.line(s(x, top + 30, x, FLOOR - 14), fill=metal, width=3 * K)
    for dx in (-26, 0, 26):
        d.line(s(x, FLOOR - 18, x + dx, FLOOR), fill=metal, width=3 * K)
    desk = [(x - 6 * facing, top), (x + 34 * facing, top + 40), (x + 24 * facing, top + 52),
            (x - 16 * facing, top + 12)]
    d.polygon(s(*[v for p in desk for v in p]), fill=metal)
    page = [(x - 2 * facing, top + 3), (x + 30 * facing, top + 36), (x + 26 * facing, top + 42),
            (x - 8 * facing, top + 10)]
    d.polygon(s(*[v for p in page for v in p]), fill=(236, 226, 198, 255))


def bass_stand(img, x):
    """A low stand holding a double bass upright: a base on the floor and a post to the neck."""
    d = ImageDraw.Draw(img)
    metal = (18, 18, 20, 255)
    d.polygon(s(x - 70, FLOOR, x + 70, FLOOR, x + 54, FLOOR - 16, x - 54, FLOOR - 16), fill=metal)
    d.line(s(x + 58, FLOOR - 10, x + 58, FLOOR - 300), fill=metal, width=5 * K)


def piano(img):
    """A concert grand seen from the hall, about 2.7 m long: the keyboard to the left, the lid
    open towards us on its long stick."""
    d = ImageDraw.Draw(img)
    case_top, case_bottom = FLOOR - 196, FLOOR - 138
    key_x, tail_x = 810, 1340
    # the lid, raised on its stick, its underside catching the light
    lid = [(826, case_top - 2), (930, 300), (1100, 236), (1262, 266), (1350, case_top - 8)]
    d.polygon(s(*[v for p in lid for v in p]), fill=(20, 20, 24, 255))
    shine = Image.new("RGBA", img.size, CLEAR)
    ImageDraw.Draw(shine).polygon(s(880, 360, 990, 290, 1100, 252, 1060, 310, 930, 380),
                                  fill=(190, 170, 140, 60))
    img.alpha_composite(shine.filter(ImageFilter.GaussianBlur(18 * K)))
    d.line(s(826, case_top - 2, 930, 300, 1100, 236, 1262, 266, 1350, case_top - 8),
           fill=(90, 90, 100, 255), width=2 * K, joint="curve")
    # the gold plate and strings seen under the lid
    d.polygon(s(846, case_top, 1336, case_top, 1330, case_top - 14, 862, case_top - 8),
              fill=(176, 132, 58, 255))
    for i in range(26):
        x = 866 + i * 18
        d.line(s(x, case_top - 9, x + 6, case_top), fill=(226, 206, 160, 255), width=K)
    d.line(s(1120, case_top, 1090, 254), fill=(40, 40, 44, 255), width=5 * K)  # the lid's stick
    # the music desk standing behind the keys, a page on it
    d.polygon(s(826, case_top + 2, 846, case_top - 44, 930, case_top - 44, 920, case_top + 2),
              fill=(16, 16, 19, 255))
    d.polygon(s(838, case_top - 4, 852, case_top - 38, 912, case_top - 38, 904, case_top - 4),
              fill=(232, 222, 196, 255))
    # the case: black lacquer with the hall's light along it
    d.rounded_rectangle(s(key_x, case_top, tail_x, case_bottom), radius=22 * K, fill=LACQUER)
    band = Image.new("RGBA", img.size, CLEAR)
    ImageDraw.Draw(band).rectangle(s(key_x + 30, case_top + 16, tail_x - 40, case_top + 24),
                                   fill=(200, 190, 170, 70))
    img.alpha_composite(band.filter(ImageFilter.GaussianBlur(5 * K)))
    d.line(s(key_x + 14, case_top + 1, tail_x - 18, case_top + 1), fill=(120, 118, 120, 255), width=2 * K)
    # the keyboard standing out in front of the case: the key bed, the keys' tops and the cheek
    d.rectangle(s(764, case_top + 8, key_x + 4, case_top + 34), fill=(12, 12, 15, 255))
    d.rectangle(s(768, case_top + 8, key_x, case_top + 11), fill=(228, 224, 212, 255))
    d.rectangle(s(758, case_top + 2, 772, case_top + 38), fill=(24, 24, 28, 255))
    # legs with brass casters, and the lyre with its pedals
    for lx, far in ((1120, True), (846, False), (1296, False)):
        # The far leg stands in the case's shade; the near ones catch the light on one edge.
        leg = (8, 8, 10, 255) if far else (18, 18, 21, 255)
        foot = FLOOR - 6 if far else FLOOR
        w = 14 if far else 17
        d.polygon(s(lx - w, case_bottom - 4, lx + w, case_bottom - 4, lx + w - 7, foot - 12,
                    lx - w + 7, foot - 12), fill=leg)
        if not far:
            d.line(s(lx - w + 2, case_bottom, lx - w + 8, foot - 14), fill=(70, 70, 76, 255), width=K)
        d.ellipse(s(lx - 9, foot - 14, lx + 9, foot), fill=(96, 76, 40, 255) if far else BRASS)
    for rx in (918, 942):
        d.line(s(rx, case_bottom, rx, FLOOR - 20), fill=(20, 20, 23, 255), width=4 * K)
    d.rectangle(s(902, FLOOR - 22, 958, FLOOR - 8), fill=(18, 18, 21, 255))
    for px in (910, 926, 942):
        d.rectangle(s(px, FLOOR - 18, px + 10, FLOOR - 12), fill=BRASS)
    # the bench, at a pianist's height before the keys
    d.rectangle(s(640, FLOOR - 96, 740, FLOOR - 78), fill=(16, 16, 19, 255))
    d.rectangle(s(638, FLOOR - 102, 742, FLOOR - 92), fill=(40, 30, 28, 255))
    for bx in (648, 724):
        d.rectangle(s(bx, FLOOR - 78, bx + 8, FLOOR), fill=(16, 16, 19, 255))


def pianist(img):
    """The pianist on the bench, in concert black, turned to the keys on the right: the hall's
    light from above catches the hair, the shoulders and the hands on the keys."""
    layer = Image.new("RGBA", img.size, CLEAR)
    d = ImageDraw.Draw(layer)
    suit, rim, skin, hair = (20, 18, 22, 255), (96, 74, 56, 255), (188, 138, 104, 255), (28, 18, 14, 255)
    seat = FLOOR - 102
    # legs first: the thigh along the bench, the shin down to a shoe under the keyboard
    d.line(s(694, seat - 8, 772, seat - 10), fill=suit, width=30 * K)
    d.line(s(770, seat - 14, 780, FLOOR - 10), fill=suit, width=22 * K)
    d.ellipse(s(764, FLOOR - 14, 804, FLOOR), fill=(10, 10, 12, 255))
    # the torso, leaning a little towards the keys, and its lit edge
    torso = [(672, seat), (722, seat), (734, seat - 116), (690, seat - 120)]
    d.polygon(s(*[v for p in torso for v in p]), fill=suit)
    d.ellipse(s(680, seat - 126, 716, seat - 90), fill=suit)  # the rounded back
    d.arc(s(680, seat - 126, 716, seat - 90), 200, 290, fill=rim, width=3 * K)
    d.line(s(698, seat - 121, 733, seat - 114), fill=rim, width=3 * K)
    # the neck and the head, the face turned to the music desk
    d.rectangle(s(704, seat - 134, 718, seat - 114), fill=mix(skin, suit, 0.45))
    d.ellipse(s(694, seat - 170, 730, seat - 126), fill=mix(skin, suit, 0.25))
    d.chord(s(692, seat - 174, 730, seat - 136), 160, 360, fill=hair)
    d.ellipse(s(690, seat - 160, 706, seat - 136), fill=hair)
    # the arm: upper arm down to the elbow, forearm forward to the keys, the hand on them
    d.line(s(722, seat - 110, 738, seat - 64), fill=suit, width=18 * K, joint="curve")
    d.line(s(738, seat - 64, 776, seat - 86), fill=suit, width=15 * K)
    d.line(s(724, seat - 112, 740, seat - 68), fill=rim, width=2 * K)
    d.ellipse(s(770, seat - 94, 792, seat - 80), fill=skin)
    img.alpha_composite(layer)


def reflect(img, top, bottom, strength):
    """The polished stage mirrors what stands on it, faintly."""
    y0, y1 = s(top, bottom)
    upper = img.crop((0, y0, img.width, y1)).transpose(Image.FLIP_TOP_BOTTOM)
    alpha = Image.linear_gradient("L").resize(upper.size).point(lambda v: round((255 - v) * strength))
    upper.putalpha(alpha)
    img.alpha_composite(upper, (0, y1))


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
    """The stage lit from above: a warm pool on each group, the wall and the corners darker."""
    dark = Image.new("RGBA", img.size, (6, 4, 3, 0))
    edge = Image.radial_gradient("L").resize(img.size)
    dark.putalpha(edge.point(lambda v: min(200, max(0, (v - 90) * 200 // 165))))
    img.alpha_composite(dark)
    top = Image.new("RGBA", img.size, CLEAR)
    vertical_gradient(ImageDraw.Draw(top), (0, 0, img.width, s(STAGE)[0]),
                      [(0.0, (4, 2, 2, 170)), (1.0, (4, 2, 2, 0))])
    img.alpha_composite(top)


def main():
    tall_path, low_path = sys.argv[1], sys.argv[2]
    rng = random.Random(11)
    img = Image.new("RGBA", s(W, H), (0, 0, 0, 255))
    back_wall(img, rng)
    stage_floor(img, rng)
    # pools of light on the floor and the wall behind the players
    glow(img, (640, 500, 1480, 690), (255, 196, 130, 70), 40)
    glow(img, (60, 480, 640, 660), (255, 190, 120, 52), 40)
    glow(img, (1440, 480, 2030, 660), (255, 190, 120, 52), 40)
    glow(img, (720, 60, 1400, 440), (255, 176, 110, 40), 80)
    glow(img, (90, 120, 620, 440), (255, 176, 110, 28), 70)
    glow(img, (1450, 120, 2000, 440), (255, 176, 110, 28), 70)
    # shadows where things stand
    for box in ((600, 574, 1440, 600), (150, 574, 420, 596), (400, 576, 560, 594),
                (1470, 576, 1700, 594), (1700, 574, 1960, 596)):
        glow(img, box, (10, 6, 4, 150), 8)

    # Left of the piano: a double bass on its stand, a cellist's chair with the cello against it.
    bass_stand(img, 250)
    instrument(img, 250, 150, FLOOR - 150, -3, pin=0.04)
    chair(img, 470, 1)
    instrument(img, 446, 250, FLOOR - 250, 8, pin=0.07)
    music_stand(img, 600, -1)
    bow(img, 330, FLOOR - 4, 560, FLOOR - 10)

    piano(img)
    pianist(img)

    # Right of it: violins and a viola on their stand, a cello leaning on its chair.
    music_stand(img, 1470, 1)
    chair(img, 1570, -1)
    stand(img, 1660, 462, FLOOR)
    instrument(img, 1640, 370, 118, 6, scroll=True)
    instrument(img, 1684, 362, 130, -6, scroll=True)
    chair(img, 1830, 1)
    instrument(img, 1804, 250, FLOOR - 250, 9, pin=0.07)
    music_stand(img, 1960, -1)
    bow(img, 1700, FLOOR - 3, 1930, FLOOR - 9)
    reflect(img, FLOOR - 170, FLOOR, 0.16)
    light(img)

    tall = img.resize((W, H), Image.LANCZOS).convert("RGB")
    tall.save(tall_path, "PNG", optimize=True)
    tall.crop((0, LOW_TOP, W, LOW_TOP + LOW_HEIGHT)).save(low_path, "PNG", optimize=True)


if __name__ == "__main__":
    main()
