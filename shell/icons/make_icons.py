#!/usr/bin/env python3
"""Draws the application mark: web/icon.png and shell/icons/icon.ico.

Standard library only, so the build machine needs nothing extra. The output
is deterministic: the same bytes on every run, which lets a test check that
the committed files are exactly what this script makes.

Usage: make_icons.py [--png PATH] [--ico PATH]
       (defaults: the repository's web/icon.png and shell/icons/icon.ico)
"""

import argparse
import math
import os
import struct
import sys
import zlib

REFERENCE = 256.0

SQUARE_COLOUR = (0xDD, 0xF8, 0x8B)
MARK_COLOUR = (0x26, 0x34, 0x1D)

# Geometry in the units of the 256-pixel drawing. The square covers pixels
# 7..249 inclusive, so its edges lie at 7 and 250 and everything is centred on
# the square's middle.
SQUARE_LOW = 7.0
SQUARE_HIGH = 250.0
CORNER_RADIUS = 48.0
CENTRE = (SQUARE_LOW + SQUARE_HIGH) / 2.0
DOT_RADIUS = 18.0
# (inner radius, outer radius, direction of the opening in degrees, opening
# width in degrees); 180 is the left side, 0 the right side.
RINGS = (
    (48.0, 61.0, 180.0, 60.0),
    (69.0, 83.0, 0.0, 60.0),
)

ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)

# Samples per pixel side where a pixel straddles an edge; uniform pixels take
# one sample, which keeps a full run under a couple of seconds.
SUPERSAMPLE = 16

TRANSPARENT, SQUARE, MARK = 0, 1, 2


def _in_rounded_square(x, y):
    if not (SQUARE_LOW <= x < SQUARE_HIGH and SQUARE_LOW <= y < SQUARE_HIGH):
        return False
    lo = SQUARE_LOW + CORNER_RADIUS
    hi = SQUARE_HIGH - CORNER_RADIUS
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER_RADIUS ** 2


def _angle_gap(angle, direction, width):
    delta = (angle - direction + 180.0) % 360.0 - 180.0
    return abs(delta) < width / 2.0


def _in_mark(x, y):
    dx = x - CENTRE
    dy = y - CENTRE
    r = math.hypot(dx, dy)
    if r <= DOT_RADIUS:
        return True
    # Screen y grows downward; flip it so angles read counter-clockwise.
    angle = math.degrees(math.atan2(-dy, dx))
    for inner, outer, direction, width in RINGS:
        if inner <= r <= outer and not _angle_gap(angle, direction, width):
            return True
    return False


def _classify(x, y):
    if _in_mark(x, y):
        return MARK
    if _in_rounded_square(x, y):
        return SQUARE
    return TRANSPARENT


def _distance_to_segment(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def _near_edge(x, y, margin):
    """True when some shape boundary passes within `margin` of (x, y)."""
    # Rounded square: distance to its outline.
    lo = SQUARE_LOW + CORNER_RADIUS
    hi = SQUARE_HIGH - CORNER_RADIUS
    qx = abs(x - CENTRE) - (hi - lo) / 2.0
    qy = abs(y - CENTRE) - (hi - lo) / 2.0
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    if abs(outside + inside - CORNER_RADIUS) <= margin:
        return True
    r = math.hypot(x - CENTRE, y - CENTRE)
    radii = [DOT_RADIUS]
    for inner, outer, _, _ in RINGS:
        radii += [inner, outer]
    if any(abs(r - edge) <= margin for edge in radii):
        return True
    for inner, outer, direction, width in RINGS:
        for side in (-1.0, 1.0):
            a = math.radians(direction + side * width / 2.0)
            ux, uy = math.cos(a), -math.sin(a)
            if _distance_to_segment(x, y,
                                    CENTRE + inner * ux, CENTRE + inner * uy,
                                    CENTRE + outer * ux, CENTRE + outer * uy) <= margin:
                return True
    return False


def render(size):
    """Returns `size`×`size` straight-alpha RGBA rows (bytes per row)."""
    scale = REFERENCE / size
    # Half the pixel diagonal in reference units, with a little slack.
    margin = scale * 0.75
    colours = {SQUARE: SQUARE_COLOUR, MARK: MARK_COLOUR}
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            cx = (px + 0.5) * scale
            cy = (py + 0.5) * scale
            if not _near_edge(cx, cy, margin):
                kind = _classify(cx, cy)
                if kind == TRANSPARENT:
                    row += b"\0\0\0\0"
                else:
                    row += bytes(colours[kind]) + b"\xff"
                continue
            counts = [0, 0, 0]
            for sy in range(SUPERSAMPLE):
                y = (py + (sy + 0.5) / SUPERSAMPLE) * scale
                for sx in range(SUPERSAMPLE):
                    x = (px + (sx + 0.5) / SUPERSAMPLE) * scale
                    counts[_classify(x, y)] += 1
            covered = counts[SQUARE] + counts[MARK]
            if covered == 0:
                row += b"\0\0\0\0"
                continue
            pixel = []
            for channel in range(3):
                total = (SQUARE_COLOUR[channel] * counts[SQUARE]
                         + MARK_COLOUR[channel] * counts[MARK])
                # Integer rounding keeps the output identical everywhere.
                pixel.append((2 * total + covered) // (2 * covered))
            alpha = (2 * 255 * covered + SUPERSAMPLE ** 2) // (2 * SUPERSAMPLE ** 2)
            row += bytes(pixel) + bytes([alpha])
        rows.append(bytes(row))
    return rows


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def encode_png(size, rows):
    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(raw, 9))
            + _chunk(b"IEND", b""))


def encode_ico(images):
    """`images` is a list of (size, png bytes), stored in that order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    payload = b""
    for size, png in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
        payload += png
    return out + entries + payload


def make_all():
    pngs = [(size, encode_png(size, render(size))) for size in ICO_SIZES]
    icon_png = dict(pngs)[256]
    return icon_png, encode_ico(pngs)


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--png", default=os.path.join(root, "web", "icon.png"))
    parser.add_argument("--ico", default=os.path.join(root, "shell", "icons", "icon.ico"))
    args = parser.parse_args(argv)
    icon_png, ico = make_all()
    for path, data in ((args.png, icon_png), (args.ico, ico)):
        with open(path, "wb") as handle:
            handle.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
