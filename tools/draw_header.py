#!/usr/bin/env python3
"""Draws the window's two header pictures: the whole instrument on a concert stage, a grand
piano with its lid open in the middle and its pianist at the keys, the string players either
side of it in concert black (a double bass player standing and a cellist seated to its left, two
violinists and a cellist seated to its right, each holding the instrument and bow), warm light
from above on the wood of the hall. Both are 8-bit RGB PNG, 2079 pixels wide: the tall one (756
high) for the view with the sliders hidden, the low one (483 high) for the view with the mix
boxes, the same scene with less wall above and less floor below.

    draw_header.py TALL.png LOW.png

Shapes, soft light and shade and a faint mirroring in the polished floor, drawn at twice the
size and scaled down for smooth edges. The layout is fixed (a seeded generator varies the wood),
so every build draws the same pictures.
"""
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter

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
    limb(d, [(692, seat - 10), (768, seat - 14)], 28, suit)
    limb(d, [(768, seat - 14), (778, FLOOR - 14)], 21, suit)
    lit_edge(d, [(694, seat - 24), (766, seat - 28)])
    d.ellipse(s(762, FLOOR - 13, 804, FLOOR), fill=(10, 10, 12, 255))
    d.arc(s(762, FLOOR - 13, 804, FLOOR), 200, 340, fill=(70, 66, 66, 255), width=K)
    # the torso, leaning a little towards the keys, and its lit edge
    torso = [(672, seat), (722, seat), (734, seat - 116), (690, seat - 120)]
    d.polygon(s(*[v for p in torso for v in p]), fill=suit)
    d.ellipse(s(680, seat - 126, 716, seat - 90), fill=suit)  # the rounded back
    d.arc(s(680, seat - 126, 716, seat - 90), 200, 290, fill=rim, width=3 * K)
    d.line(s(698, seat - 121, 733, seat - 114), fill=rim, width=3 * K)
    # the neck and the head, the face turned to the music desk
    d.rectangle(s(704, seat - 134, 718, seat - 114), fill=mix(skin, suit, 0.45))
    d.ellipse(s(694, seat - 170, 730, seat - 126), fill=mix(skin, suit, 0.25))
    d.polygon(s(727, seat - 156, 734, seat - 146, 727, seat - 144), fill=mix(skin, suit, 0.25))
    d.line(s(716, seat - 148, 722, seat - 148), fill=mix(skin, suit, 0.6), width=K)
    d.chord(s(692, seat - 174, 730, seat - 136), 160, 360, fill=hair)
    d.ellipse(s(690, seat - 160, 706, seat - 136), fill=hair)
    d.arc(s(692, seat - 174, 730, seat - 136), 195, 320, fill=mix(hair, (255, 214, 160, 255), 0.45),
          width=2 * K)
    shirt = (206, 200, 188, 255)
    d.polygon(s(714, seat - 120, 722, seat - 118, 726, seat - 108, 717, seat - 110), fill=shirt)
    # the arm: upper arm down to the elbow, forearm forward to the keys, the hand on them
    limb(d, [(722, seat - 108), (738, seat - 64), (768, seat - 86)], 16, suit)
    d.line(s(724, seat - 112, 740, seat - 68), fill=rim, width=2 * K)
    d.ellipse(s(764, seat - 93, 772, seat - 81), fill=shirt)  # the cuff
    d.ellipse(s(770, seat - 94, 792, seat - 80), fill=skin)
    d.arc(s(770, seat - 94, 792, seat - 80), 200, 340, fill=mix(skin, (255, 236, 210, 255), 0.35), width=K)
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


SEAT = FLOOR - 92  # an orchestra chair's seat, about 0.47 m at the piano's scale
SUIT = (20, 18, 22, 255)
RIM = (104, 80, 60, 255)  # the light from above on black cloth
SHOE = (10, 10, 12, 255)


def limb(d, points, width, colour):
    """A rounded limb through `points`: thick segments with round joints and ends."""
    flat = [v for p in points for v in p]
    d.line(s(*flat), fill=colour, width=width * K, joint="curve")
    r = width / 2
    for x, y in points:
        d.ellipse(s(x - r, y - r, x + r, y + r), fill=colour)


def lit_edge(d, points, width=2):
    """The top edge of cloth catching the light from above."""
    d.line(s(*[v for p in points for v in p]), fill=RIM, width=width * K, joint="curve")


def hand(d, x, y, skin, w=13, h=11):
    d.ellipse(s(x - w / 2, y - h / 2, x + w / 2, y + h / 2), fill=skin)
    d.arc(s(x - w / 2, y - h / 2, x + w / 2, y + h / 2), 200, 340, fill=mix(skin, (255, 236, 210, 255), 0.35),
          width=K)


def front_chair(img, x):
    """An orchestra chair seen from the front, wider than the player's knees; the player hides
    most of its back."""
    d = ImageDraw.Draw(img)
    wood, shade, lit = (56, 40, 30, 255), (28, 20, 15, 255), (128, 98, 74, 255)
    for bx in (x - 34, x + 28):
        d.rectangle(s(bx, SEAT - 84, bx + 6, SEAT), fill=shade)
    d.rectangle(s(x - 34, SEAT - 84, x + 34, SEAT - 58), fill=wood)
    d.line(s(x - 34, SEAT - 84, x + 34, SEAT - 84), fill=lit, width=2 * K)
    for lx in (x - 38, x + 32):  # the back legs, further away
        d.rectangle(s(lx, SEAT + 6, lx + 5, FLOOR - 5), fill=shade)
    d.rectangle(s(x - 49, SEAT - 3, x + 49, SEAT + 7), fill=wood)
    d.line(s(x - 49, SEAT - 3, x + 49, SEAT - 3), fill=lit, width=2 * K)
    for lx in (x - 49, x + 43):
        d.rectangle(s(lx, SEAT + 7, lx + 6, FLOOR), fill=wood)
        d.line(s(lx, SEAT + 7, lx, FLOOR), fill=mix(wood, lit, 0.5), width=K)


def upper_body(img, x, hips, skin, hair, head_dx=0, head_dy=0, tilt=0):
    """A player in concert black from the hips up, facing the hall; the head may lean `tilt`
    degrees towards the player's left (towards a violin)."""
    d = ImageDraw.Draw(img)
    d.polygon(s(x - 24, hips + 2, x + 24, hips + 2, x + 31, hips - 100, x - 31, hips - 100), fill=SUIT)
    d.rounded_rectangle(s(x - 37, hips - 114, x + 37, hips - 86), radius=13 * K, fill=SUIT)
    # the jacket open on a white shirt and a bow tie
    d.polygon(s(x - 9, hips - 113, x + 9, hips - 113, x, hips - 76), fill=(206, 200, 188, 255))
    d.polygon(s(x - 8, hips - 110, x - 8, hips - 102, x, hips - 106), fill=SUIT)
    d.polygon(s(x + 8, hips - 110, x + 8, hips - 102, x, hips - 106), fill=SUIT)
    for side in (-1, 1):
        d.line(s(x + side * 10, hips - 113, x + side * 2, hips - 70), fill=(44, 42, 48, 255), width=K)
    d.rectangle(s(x - 7, hips - 126, x + 7, hips - 110), fill=mix(skin, SUIT, 0.4))
    lit_edge(d, [(x - 34, hips - 106), (x - 26, hips - 113), (x - 10, hips - 114)])
    lit_edge(d, [(x + 10, hips - 114), (x + 26, hips - 113), (x + 34, hips - 106)])
    # the head on its own layer, so that it can lean
    layer = Image.new("RGBA", img.size, CLEAR)
    h = ImageDraw.Draw(layer)
    hx, hy = x + head_dx, hips - 148 + head_dy
    h.ellipse(s(hx - 18, hy - 24, hx + 18, hy + 23), fill=skin)
    h.chord(s(hx - 18, hy - 24, hx + 18, hy + 23), 30, 150, fill=mix(skin, SUIT, 0.18))
    for side in (-1, 1):  # eyes lowered to the music, the nose's shade
        h.line(s(hx + side * 4, hy - 1, hx + side * 10, hy - 1), fill=mix(skin, SUIT, 0.6), width=K)
    h.line(s(hx, hy + 2, hx + 1, hy + 8), fill=mix(skin, SUIT, 0.3), width=K)
    h.line(s(hx - 3, hy + 14, hx + 3, hy + 14), fill=mix(skin, (120, 50, 40, 255), 0.25), width=K)
    h.chord(s(hx - 20, hy - 29, hx + 20, hy + 8), 180, 360, fill=hair)
    h.ellipse(s(hx - 21, hy - 19, hx - 13, hy + 4), fill=hair)
    h.ellipse(s(hx + 13, hy - 19, hx + 21, hy + 4), fill=hair)
    h.arc(s(hx - 19, hy - 28, hx + 19, hy + 6), 205, 335, fill=mix(hair, (255, 214, 160, 255), 0.45),
          width=2 * K)
    img.alpha_composite(layer.rotate(-tilt, resample=Image.BICUBIC, center=s(x, hips - 116)[0:2]))


def seated_legs(img, x, knees, thighs=True):
    """Thighs towards us, the knees at `knees` (x offsets), the shins down to the shoes."""
    d = ImageDraw.Draw(img)
    for k in knees:
        kx = x + k
        if thighs:
            limb(d, [(x + (12 if k > 0 else -12), SEAT - 6), (kx, SEAT + 4)], 30, SUIT)
        fx = kx + (5 if k > 0 else -5)
        limb(d, [(kx, SEAT + 4), (fx, FLOOR - 14)], 22, SUIT)
        lit_edge(d, [(kx - 10, SEAT - 6), (kx + 4, SEAT - 11)])
        d.ellipse(s(fx - 15, FLOOR - 13, fx + 15, FLOOR), fill=SHOE)
        d.arc(s(fx - 15, FLOOR - 13, fx + 15, FLOOR), 200, 340, fill=(70, 66, 66, 255), width=K)


def held_bow(img, frog, tip, small=False):
    """A bow in the player's hand: the stick, its hair a little below, the frog."""
    d = ImageDraw.Draw(img)
    (x0, y0), (x1, y1) = frog, tip
    d.line(s(x0, y0 + 3, x1, y1 + 2), fill=(232, 226, 208, 255), width=K)
    d.line(s(x0, y0, x1, y1), fill=(88, 42, 20, 255), width=(2 if small else 3) * K)
    d.ellipse(s(x0 - 5, y0 - 3, x0 + 5, y0 + 7), fill=EBONY)


def cellist(img, x, skin, hair):
    """Seated, the cello between the knees on its endpin, its neck past the left shoulder,
    the bow across the strings above the bridge."""
    front_chair(img, x)
    seated_legs(img, x, (-30, 44), thighs=True)
    upper_body(img, x, SEAT, skin, hair, head_dx=-3)
    instrument(img, x + 2, FLOOR - 242, 240, -10, pin=0.12)
    seated_legs(img, x, (-34, 58), thighs=False)  # the knees hold the lower bout
    d = ImageDraw.Draw(img)
    limb(d, [(x + 30, SEAT - 102), (x + 62, SEAT - 78), (x + 42, SEAT - 94)], 16, SUIT)
    lit_edge(d, [(x + 34, SEAT - 110), (x + 64, SEAT - 86)])
    hand(d, x + 40, SEAT - 95, skin)
    limb(d, [(x - 31, SEAT - 102), (x - 58, SEAT - 60), (x - 48, SEAT - 28)], 16, SUIT)
    lit_edge(d, [(x - 36, SEAT - 110), (x - 64, SEAT - 66)])
    held_bow(img, (x - 50, SEAT - 27), (x + 92, SEAT - 2))
    hand(d, x - 47, SEAT - 25, skin)


def violinist(img, x, skin, hair):
    """Seated, the violin under the chin on the left shoulder, the left hand at its neck, the
    bow crossing the strings near the bridge."""
    front_chair(img, x)
    seated_legs(img, x, (-25, 27))
    upper_body(img, x, SEAT, skin, hair, head_dx=2, head_dy=-2, tilt=12)
    d = ImageDraw.Draw(img)
    limb(d, [(x + 30, SEAT - 102), (x + 54, SEAT - 66), (x + 90, SEAT - 128)], 15, SUIT)
    instrument(img, x + 14, SEAT - 212, 100, -80)
    lit_edge(d, [(x + 34, SEAT - 110), (x + 58, SEAT - 74)])
    hand(d, x + 92, SEAT - 133, skin, 12, 12)
    limb(d, [(x - 31, SEAT - 102), (x - 52, SEAT - 70), (x - 14, SEAT - 94)], 15, SUIT)
    lit_edge(d, [(x - 36, SEAT - 110), (x - 58, SEAT - 78)])
    held_bow(img, (x - 16, SEAT - 95), (x + 114, SEAT - 164), small=True)
    hand(d, x - 13, SEAT - 93, skin)


def bassist(img, x, skin, hair):
    """Standing behind the double bass, which leans back against the left shoulder."""
    d = ImageDraw.Draw(img)
    hips = FLOOR - 176
    for side in (-1, 1):
        limb(d, [(x + side * 13, hips), (x + side * 18, FLOOR - 14)], 24, SUIT)
        fx = x + side * 20
        d.ellipse(s(fx - 15, FLOOR - 13, fx + 15, FLOOR), fill=SHOE)
    upper_body(img, x, hips, skin, hair)
    instrument(img, x + 62, FLOOR - 362, 360, 4, pin=0.06)
    limb(d, [(x + 30, hips - 102), (x + 70, hips - 64), (x + 44, hips - 86)], 17, SUIT)
    lit_edge(d, [(x + 34, hips - 110), (x + 66, hips - 72)])
    hand(d, x + 43, hips - 87, skin, 14, 12)
    limb(d, [(x - 31, hips - 102), (x - 54, hips - 40), (x - 32, hips + 24)], 17, SUIT)
    lit_edge(d, [(x - 36, hips - 110), (x - 60, hips - 46)])
    held_bow(img, (x - 36, hips + 26), (x + 104, hips + 36))
    hand(d, x - 33, hips + 27, skin, 14, 12)


def lit_from_above(img, draw, *args):
    """Draws a figure on its own layer with `draw`, then lays warm light on its upper parts
    (hair, shoulders, the instrument's top) fading out towards the knees."""
    layer = Image.new("RGBA", img.size, CLEAR)
    draw(layer, *args)
    img.alpha_composite(layer)
    y0, y1 = s(FLOOR - 380, SEAT + 20)
    ramp = Image.linear_gradient("L").resize((1, y1 - y0)).point(lambda v: round(70 * (1 - v / 255) ** 1.6))
    fade = Image.new("L", img.size, 0)
    fade.paste(ramp.resize((img.width, y1 - y0)), (0, y0))
    warm = Image.new("RGBA", img.size, (255, 206, 150, 0))
    warm.putalpha(ImageChops.multiply(layer.getchannel("A"), fade))
    img.alpha_composite(warm)


def beams(img):
    """Soft shafts of light falling from above onto the pianist and each group of players."""
    layer = Image.new("RGBA", img.size, CLEAR)
    d = ImageDraw.Draw(layer)
    for top, bottom, w_top, w_bottom, alpha in ((1000, 1000, 160, 620, 30), (330, 300, 110, 420, 22),
                                                 (1720, 1750, 110, 480, 22)):
        d.polygon(s(top - w_top / 2, 0, top + w_top / 2, 0, bottom + w_bottom / 2, FLOOR,
                    bottom - w_bottom / 2, FLOOR), fill=(255, 214, 160, alpha))
    img.alpha_composite(layer.filter(ImageFilter.GaussianBlur(36 * K)))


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
    beams(img)
    # The string players either side of the piano: a double bass and a cello to its left, two
    # violins and a cello to its right; each stands or sits on the floor and casts its shade.
    left = ((190, bassist, (176, 124, 96, 255), (40, 28, 20, 255)),
            (410, cellist, (196, 146, 112, 255), (120, 104, 92, 255)))
    right = ((1570, violinist, (206, 158, 124, 255), (92, 46, 22, 255)),
             (1745, violinist, (150, 100, 72, 255), (16, 12, 10, 255)),
             (1935, cellist, (188, 140, 108, 255), (52, 36, 26, 255)))
    shade = [(600, 574, 1440, 600), (526, 580, 594, 594), (1428, 580, 1496, 594)]
    shade += [(x - 70, FLOOR - 14, x + 90, FLOOR + 8) for x, *_ in left + right]
    for box in shade:
        glow(img, box, (10, 6, 4, 150), 8)
    # and darker where feet, legs, endpins and casters touch the boards
    feet = {bassist: (-38, 76), cellist: (-58, 82), violinist: (-52, 54)}
    touch = [(x + feet[player][0], x + feet[player][1]) for x, player, *_ in left + right]
    touch += [(532, 588), (1434, 1490), (644, 806), (834, 858), (900, 960), (1108, 1132), (1284, 1308)]
    for x0, x1 in touch:
        glow(img, (x0, FLOOR - 3, x1, FLOOR + 3), (6, 4, 3, 210), 2)
    for x, player, skin, hair in left:
        lit_from_above(img, player, x, skin, hair)
    music_stand(img, 560, -1)

    piano(img)
    lit_from_above(img, pianist)

    music_stand(img, 1462, 1)
    for x, player, skin, hair in right:
        lit_from_above(img, player, x, skin, hair)
    reflect(img, FLOOR - 170, FLOOR, 0.16)
    light(img)

    tall = img.resize((W, H), Image.LANCZOS).convert("RGB")
    tall.save(tall_path, "PNG", optimize=True)
    tall.crop((0, LOW_TOP, W, LOW_TOP + LOW_HEIGHT)).save(low_path, "PNG", optimize=True)


if __name__ == "__main__":
    main()
