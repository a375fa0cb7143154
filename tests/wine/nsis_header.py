"""Reads the header of an NSIS installer or uninstaller: the block that holds
its pages, language table and every text it shows, in UTF-16 for a Unicode
build. Both compressions NSIS writes with LZMA are read: solid (one stream
for header and files) and per block (each block its own stream)."""

import lzma
import struct

SIGNATURE = b"\xef\xbe\xad\xdeNullsoftInst"


def _lzma(data, limit):
    props = data[0]
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    (dict_size,) = struct.unpack_from("<I", data, 1)
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
    return decoder.decompress(data[5:], max_length=limit)


def header(path):
    """The decompressed header of the NSIS program at `path`."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(SIGNATURE)
    if at < 4:
        raise ValueError(f"{path}: not an NSIS program")
    header_size, _ = struct.unpack_from("<II", data, at + len(SIGNATURE))
    body = data[at + len(SIGNATURE) + 8:]
    try:
        # Solid: one stream, starting with the header's own length.
        out = _lzma(body, header_size + 4)
        (size,) = struct.unpack_from("<I", out, 0)
        if size == header_size:
            return out[4:4 + size]
    except lzma.LZMAError:
        pass
    # Per block: a length with its top bit set, then that block's own stream.
    (first,) = struct.unpack_from("<I", body, 0)
    return _lzma(body[4:4 + (first & 0x7FFFFFFF)], header_size)


def holds(block, text):
    return text.encode("utf-16-le") in block
