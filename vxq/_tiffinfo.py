"""The compression of a TIFF file's first image, read from its first directory, for the
descriptions of `vxq info` (the attributes document of a TIFF file does not carry it)."""

from __future__ import annotations

import struct
from typing import Optional

__all__ = ["tiff_compression", "compression_text"]

_COMPRESSION_TAG = 259
# Directories of real files hold a few dozen entries; a larger count is not believed.
_MAX_ENTRIES = 4096

_NAMES = {
    1: "uncompressed",
    2: "CCITT RLE (lossless)",
    3: "CCITT fax 3 (lossless)",
    4: "CCITT fax 4 (lossless)",
    5: "LZW (lossless)",
    6: "old-style JPEG (lossy)",
    7: "JPEG (lossy)",
    8: "deflate (lossless)",
    32773: "PackBits (lossless)",
    32946: "deflate (lossless)",
    34712: "JPEG 2000",
    34887: "LERC",
    34925: "LZMA (lossless)",
    50000: "Zstandard (lossless)",
    50001: "WebP",
}


def tiff_compression(path: str) -> Optional[int]:
    """The Compression tag of the first directory; 1 (none) when the tag is absent, None when
    the file is not a TIFF file or its first directory cannot be read."""
    try:
        with open(path, "rb") as file:
            header = file.read(16)
            if len(header) < 8 or header[:2] not in (b"II", b"MM"):
                return None
            order = "<" if header[:2] == b"II" else ">"
            (version,) = struct.unpack(order + "H", header[2:4])
            if version == 42:
                count_format, entry_size, value_at = "H", 12, 8
                (offset,) = struct.unpack(order + "I", header[4:8])
            elif version == 43 and len(header) == 16:
                count_format, entry_size, value_at = "Q", 20, 12
                (offset,) = struct.unpack(order + "Q", header[8:16])
            else:
                return None
            file.seek(offset)
            count_bytes = file.read(struct.calcsize(count_format))
            if len(count_bytes) != struct.calcsize(count_format):
                return None
            (count,) = struct.unpack(order + count_format, count_bytes)
            entries = file.read(min(count, _MAX_ENTRIES) * entry_size)
    except OSError:
        return None
    for start in range(0, len(entries) - entry_size + 1, entry_size):
        tag, kind = struct.unpack(order + "HH", entries[start:start + 4])
        if tag == _COMPRESSION_TAG:
            value = entries[start + value_at:start + value_at + 4]
            # SHORT values sit in the first two bytes of the value field, LONG ones fill four.
            return struct.unpack(order + ("H" if kind == 3 else "I"), value[:2] if kind == 3 else value)[0]
    return 1


def compression_text(code: Optional[int]) -> str:
    """Words for a TIFF compression code."""
    if code is None:
        return "unknown compression"
    return _NAMES.get(code, f"compression {code}")
