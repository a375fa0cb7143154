#!/usr/bin/env python3
"""Copies every image of a Windows .ico file that is stored as PNG into a
hicolor icon tree: OUT/SIZExSIZE/apps/NAME.png.

The images are copied byte for byte, so the menu shows exactly what the
Windows build carries in its icon resource.

    ico_to_hicolor.py ICON.ico OUT NAME
"""

import os
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_images(data):
    """(size, png bytes) for each square PNG image of the icon file."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        raise ValueError("not an icon file")
    images = []
    for index in range(count):
        width, height, _colours, _reserved, _planes, _bits, length, offset = \
            struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        width, height = width or 256, height or 256
        image = data[offset:offset + length]
        if len(image) != length or not image.startswith(PNG_SIGNATURE):
            raise ValueError(f"image {index} is not a complete PNG")
        # The directory's size must agree with the PNG's own header.
        png_width, png_height = struct.unpack_from(">II", image, 16)
        if (png_width, png_height) != (width, height) or width != height:
            raise ValueError(f"image {index} is {png_width}x{png_height}, "
                             f"the directory says {width}x{height}")
        images.append((width, image))
    return images


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    source, out, name = argv[1:]
    with open(source, "rb") as f:
        images = png_images(f.read())
    sizes = [size for size, _ in images]
    if len(set(sizes)) != len(sizes):
        raise SystemExit(f"{source}: more than one image of one size")
    for size, image in images:
        folder = os.path.join(out, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
