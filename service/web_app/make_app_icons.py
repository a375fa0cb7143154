#!/usr/bin/env python3
"""Draws the icons a browser installs the page with, from the mark's own drawing.

Usage: make_app_icons.py DIR
Writes DIR/icon-192.png and DIR/icon-512.png (the rounded square, as
/icon.png) and DIR/icon-maskable-512.png: the square's colour to every edge,
so that a phone may cut it to any shape, with the mark well inside the
circle that every such shape keeps (80 % of the side).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shell", "icons"))
import make_icons  # noqa: E402


def maskable(size):
    square = make_icons._in_rounded_square
    make_icons._in_rounded_square = lambda x, y: True
    try:
        return make_icons.render(size)
    finally:
        make_icons._in_rounded_square = square


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[0]
    os.makedirs(out, exist_ok=True)
    images = {
        "icon-192.png": (192, make_icons.render(192)),
        "icon-512.png": (512, make_icons.render(512)),
        "icon-maskable-512.png": (512, maskable(512)),
    }
    for name, (size, rows) in images.items():
        with open(os.path.join(out, name), "wb") as handle:
            handle.write(make_icons.encode_png(size, rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
