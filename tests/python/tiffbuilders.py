"""Byte-level builder of classic little-endian TIFF files, for layouts no writer produces
(odd sample widths, a maximum sample value, rows per strip 2**32 - 1, private metadata tags)."""
import struct

import numpy as np
from bytebuilders import lv_item, lv_level

BYTE, ASCII, SHORT, LONG, DOUBLE = 1, 2, 3, 4, 12
_FORMATS = {BYTE: "B", ASCII: "B", SHORT: "H", LONG: "I", DOUBLE: "d"}

IMAGE_WIDTH, IMAGE_LENGTH, BITS_PER_SAMPLE, COMPRESSION, PHOTOMETRIC = 256, 257, 258, 259, 262
STRIP_OFFSETS, SAMPLES_PER_PIXEL, ROWS_PER_STRIP, STRIP_BYTE_COUNTS = 273, 277, 278, 279
MAX_SAMPLE_VALUE, PLANAR_CONFIG, COLOR_MAP = 281, 284, 320
TILE_WIDTH, TILE_LENGTH, TILE_OFFSETS, TILE_BYTE_COUNTS = 322, 323, 324, 325
EXTRA_SAMPLES, SAMPLE_FORMAT = 338, 339
KIV_COMP_PLANES, KIV_DATA, KIV_DATA_SEQ, KIV_VARIANT, KIV_VARIANT_SEQ = 65328, 65330, 65331, 65332, 65333


def image(width, height, bits, samples=1, photometric=1, strips=(), rows_per_strip=None, tiles=(), tile=None,
          extra=None):
    """One directory: standard tags, strip or tile data, and extra tags as {tag: (type, values)}."""
    directory = {
        IMAGE_WIDTH: (LONG, [width]), IMAGE_LENGTH: (LONG, [height]), BITS_PER_SAMPLE: (SHORT, [bits] * samples),
        COMPRESSION: (SHORT, [1]), PHOTOMETRIC: (SHORT, [photometric]), SAMPLES_PER_PIXEL: (SHORT, [samples]),
        PLANAR_CONFIG: (SHORT, [1]),
    }
    directory.update(extra or {})
    if tile:
        directory[TILE_WIDTH], directory[TILE_LENGTH] = (LONG, [tile[0]]), (LONG, [tile[1]])
        return {"tags": directory, "data": list(tiles), "tiled": True}
    directory[ROWS_PER_STRIP] = (LONG, [height if rows_per_strip is None else rows_per_strip])
    return {"tags": directory, "data": list(strips), "tiled": False}


def tiff(directories):
    """The file bytes: per directory its data, its long tag values, then the directory itself."""
    out = bytearray(b"II*\0\0\0\0\0")
    link = 4
    for directory in directories:
        tags = dict(directory["tags"])
        offsets, counts = [], []
        for piece in directory["data"]:
            out += b"\0" * (len(out) % 2)
            offsets.append(len(out))
            counts.append(len(piece))
            out += piece
        if directory["data"]:
            names = (TILE_OFFSETS, TILE_BYTE_COUNTS) if directory["tiled"] else (STRIP_OFFSETS, STRIP_BYTE_COUNTS)
            tags.setdefault(names[0], (LONG, offsets))
            tags.setdefault(names[1], (LONG, counts))
        encoded = {}
        for tag, (kind, values) in sorted(tags.items()):
            raw = bytes(values) if isinstance(values, (bytes, bytearray)) else struct.pack(
                "<%d%s" % (len(values), _FORMATS[kind]), *values)
            count = len(raw) // struct.calcsize(_FORMATS[kind])
            if len(raw) > 4:
                out += b"\0" * (len(out) % 2)
                encoded[tag] = (kind, count, struct.pack("<I", len(out)))
                out += raw
            else:
                encoded[tag] = (kind, count, raw.ljust(4, b"\0"))
        out += b"\0" * (len(out) % 2)
        struct.pack_into("<I", out, link, len(out))
        out += struct.pack("<H", len(encoded))
        for tag, (kind, count, field) in sorted(encoded.items()):
            out += struct.pack("<HHI", tag, kind, count) + field
        link = len(out)
        out += b"\0\0\0\0"
    return bytes(out)


def pack_rows(samples, bits):
    """A 2-D array of samples packed most significant bit first, each row padded to whole bytes."""
    rows = []
    for row in np.asarray(samples, dtype=np.uint64):
        value, held, packed = 0, 0, bytearray()
        for sample in row:
            value = (value << bits) | int(sample)
            held += bits
            while held >= 8:
                packed.append((value >> (held - 8)) & 0xFF)
                held -= 8
        if held:
            packed.append((value << (8 - held)) & 0xFF)
        rows.append(bytes(packed))
    return b"".join(rows)


def _utf16_name(name):
    return struct.pack("<I", len(name)) + name.encode("utf-16-le")


def flat_blob(sections):
    """Named sections: count, entries of (name, size, offset from the blob start), then the data."""
    table_size = 4 + sum(4 + 2 * len(name) + 8 for name, _ in sections)
    table, data = struct.pack("<I", len(sections)), b""
    for name, section in sections:
        table += _utf16_name(name) + struct.pack("<II", len(section), table_size + len(data))
        data += section
    return table + data


def per_frame_blob(sections):
    """Named per-frame sections: per entry its name and items of (key, size, offset)."""
    table_size = 4 + sum(4 + 2 * len(name) + 4 + 12 * len(items) for name, items in sections)
    table, data = struct.pack("<I", len(sections)), b""
    for name, items in sections:
        table += _utf16_name(name) + struct.pack("<I", len(items))
        for key, section in items:
            table += struct.pack("<III", key, len(section), table_size + len(data))
            data += section
    return table + data


def lite_time_loop(count, period_ms=100.0):
    """An experiment section (lite variant) holding one time loop."""
    parameters = lv_level("uLoopPars", [("uiCount", lv_item(3, "uiCount", struct.pack("<I", count))),
                                        ("dPeriod", lv_item(6, "dPeriod", struct.pack("<d", period_ms)))])
    return lv_level("SQxExperiment", [("eType", lv_item(3, "eType", struct.pack("<I", 1))),
                                      ("uLoopPars", parameters)])
