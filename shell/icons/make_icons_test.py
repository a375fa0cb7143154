#!/usr/bin/env python3
"""Checks the committed icon files against the generator and the drawing."""

import os
import struct
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import make_icons  # noqa: E402

PNG_PATH = os.path.join(ROOT, "web", "icon.png")
ICO_PATH = os.path.join(ROOT, "shell", "icons", "icon.ico")


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def parse_ico(data):
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    entries = []
    for i in range(count):
        w, h, colours, res, planes, bits, length, offset = struct.unpack_from(
            "<BBBBHHII", data, 6 + 16 * i)
        entries.append({
            "width": w or 256, "height": h or 256, "colours": colours,
            "planes": planes, "bits": bits,
            "data": data[offset:offset + length], "end": offset + length,
        })
    return reserved, kind, entries


def decode_png(data):
    """Minimal reader for 8-bit RGBA PNGs; returns (size, rows of RGBA tuples)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos = 8
    idat = b""
    width = height = None
    while pos < len(data):
        length, = struct.unpack_from(">I", data, pos)
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack_from(">I", data, pos + 8 + length)
        assert crc == zlib.crc32(kind + body), kind
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            assert (depth, colour) == (8, 6), "not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - 4] if i >= 4 else 0
            up = previous[i]
            upleft = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - upleft
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else upleft)
                row[i] = (row[i] + pred) & 0xFF
        rows.append([tuple(row[x * 4:x * 4 + 4]) for x in range(width)])
        previous = row
    return (width, height), rows


SQUARE = (0xDD, 0xF8, 0x8B, 255)
MARK = (0x26, 0x34, 0x1D, 255)
CLEAR_ALPHA = 0


class CommittedFilesTest(unittest.TestCase):
    def test_generator_reproduces_both_files_exactly(self):
        png, ico = make_icons.make_all()
        self.assertEqual(png, read(PNG_PATH), "web/icon.png is stale: rerun make_icons.py")
        self.assertEqual(ico, read(ICO_PATH), "icon.ico is stale: rerun make_icons.py")


class IcoLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = read(ICO_PATH)
        cls.reserved, cls.kind, cls.entries = parse_ico(cls.data)

    def test_header_marks_an_icon_with_seven_images(self):
        self.assertEqual((self.reserved, self.kind, len(self.entries)), (0, 1, 7))

    def test_each_image_is_a_32_bit_png_of_its_listed_size(self):
        sizes = []
        for entry in self.entries:
            with self.subTest(size=entry["width"]):
                self.assertEqual(entry["width"], entry["height"])
                self.assertEqual((entry["planes"], entry["bits"], entry["colours"]), (1, 32, 0))
                (w, h), rows = decode_png(entry["data"])
                self.assertEqual((w, h), (entry["width"], entry["height"]))
                # Every size carries real transparency (clear corners) and
                # shows the dark dot in its opaque middle.
                self.assertEqual(rows[0][0][3], CLEAR_ALPHA)
                middle = rows[h // 2][w // 2]
                self.assertEqual(middle[3], 255)
                self.assertLess(middle[1], (MARK[1] + SQUARE[1]) // 2, middle)
            sizes.append(entry["width"])
        self.assertEqual(sizes, [16, 24, 32, 48, 64, 128, 256])
        self.assertEqual(self.entries[-1]["end"], len(self.data), "trailing bytes after the images")

    def test_largest_image_is_the_page_icon_byte_for_byte(self):
        self.assertEqual(self.entries[-1]["data"], read(PNG_PATH))


class DrawingTest(unittest.TestCase):
    """Samples web/icon.png at points whose colour the drawing fixes."""

    @classmethod
    def setUpClass(cls):
        cls.size, cls.rows = decode_png(read(PNG_PATH))

    def pixel(self, x, y):
        return self.rows[y][x]

    def test_size(self):
        self.assertEqual(self.size, (256, 256))

    def test_samples(self):
        c = 128
        cases = [
            # The square spans pixels 7..249 on both axes, edges crisp.
            ("left of square", (6, c), None),
            ("square left edge", (7, c), SQUARE),
            ("square right edge", (249, c), SQUARE),
            ("right of square", (250, c), None),
            ("square top edge", (c, 7), SQUARE),
            ("below square", (c, 250), None),
            # Radius-48 corners cut the square's corner pixel away.
            ("rounded corner", (9, 9), None),
            ("image corner", (0, 0), None),
            ("inside corner arc", (7 + 48, 7 + 14), SQUARE),
            ("dot centre", (c, c), MARK),
            ("dot edge inside", (c + 16, c), MARK),
            ("between dot and ring", (c + 30, c), SQUARE),
            # Inner ring (48..61) is closed on the right, open on the left.
            ("inner ring right", (c + 55, c), MARK),
            ("inner ring top", (c, c - 55), MARK),
            ("inner ring opening", (c - 55, c), SQUARE),
            ("inner ring opening edge", (c - 48, c - 20), SQUARE),
            ("inner ring beyond opening", (c - 42, c - 34), MARK),
            ("between rings", (c, c - 65), SQUARE),
            # Outer ring (69..83) is closed on the left, open on the right.
            ("outer ring left", (c - 76, c), MARK),
            ("outer ring bottom", (c, c + 76), MARK),
            ("outer ring opening", (c + 76, c), SQUARE),
            ("outer ring beyond opening", (c + 58, c - 44), MARK),
            ("outside the rings", (c + 95, c), SQUARE),
        ]
        for name, (x, y), expected in cases:
            with self.subTest(name):
                got = self.pixel(x, y)
                if expected is None:
                    self.assertEqual(got[3], CLEAR_ALPHA, got)
                else:
                    self.assertEqual(got, expected)

    def test_mark_is_symmetric_top_to_bottom(self):
        # Everything is centred on the square (pixels 7..249, middle pixel 128)
        # and both openings face sideways, so row y mirrors row 256 - y.
        self.assertEqual(self.rows[0], self.rows[255])
        for y in range(1, 256):
            with self.subTest(row=y):
                self.assertEqual(self.rows[y], self.rows[256 - y])

    def test_edges_are_anti_aliased(self):
        # The square's outline fades out and the mark's outline blends into
        # the square, rather than stepping from one flat colour to another.
        pixels = [p for row in self.rows for p in row]
        faded = [p for p in pixels if 0 < p[3] < 255]
        blended = [p for p in pixels if p[3] == 255 and p not in (SQUARE, MARK)]
        self.assertGreater(len(faded), 100)
        self.assertGreater(len(blended), 100)


if __name__ == "__main__":
    unittest.main()
