"""Small byte builders for container files laid out by hand (damaged-file tests)."""
import struct

MAGIC = 0x0ABECEDA
MAP_NAME = b"VXQ CHUNK MAP SIGNATURE 0000001!"


def chunk(name, data):
    total = -(-(len(name) + len(data) + 36) // 4096) * 4096
    field = total - len(data) - 16
    return struct.pack("<IIQ", MAGIC, field, len(data)) + name.ljust(field, b"\0") + data


def container(chunks, version=b"Ver3.0"):
    """A container holding (name, data) chunks in order, with its chunk map; returns (bytes, positions)."""
    signature = struct.pack("<IIQ", MAGIC, 32, 64) + b"VXQ FILE SIGNATURE CHUNK NAME01!" + version.ljust(64, b"\0")
    body = bytearray(signature.ljust(4096, b"\0"))
    entries = {}
    for name, data in chunks:
        entries[name] = (len(body), len(data))
        body += chunk(name, data)
    map_position = len(body)
    listing = b"".join(n + struct.pack("<qq", *entries[n]) for n in sorted(entries, reverse=True))
    listing += MAP_NAME + struct.pack("<q", map_position)
    listing += b"\0" * ((4096 - (len(listing) + 108) % 4096) % 4096)
    listing += MAP_NAME + struct.pack("<q", map_position)
    return bytes(body + chunk(MAP_NAME, listing)), {n: p for n, (p, _) in entries.items()}


def _lv_name(name):
    if not name:
        return b"\0"
    encoded = (name + "\0").encode("utf-16-le")
    return bytes([len(encoded) // 2]) + encoded


def lv_item(code, name, value):
    return bytes([code]) + _lv_name(name) + value


def lv_level(name, children, code=11):
    """A level item over already encoded (name, bytes) children, with its sorted index."""
    head = bytes([code]) + _lv_name(name)
    body = b""
    offsets = []
    for child_name, item in children:
        offsets.append((child_name, len(head) + 12 + len(body)))
        body += item
    index_offset = len(head) + 12 + len(body)
    ordered = sorted(offsets, key=lambda entry: (entry[0] + "\0").encode("utf-16-le"))
    index = b"".join(struct.pack("<Q", offset) for _, offset in ordered)
    return head + struct.pack("<IQ", len(children), index_offset) + body + index


def lv_attributes(width, height, components=1, bits=16, width_bytes=None, compression=2):
    """An "SQxImageAttributes" lite-variant record as the library stores it."""
    values = [
        ("uiWidth", lv_item(3, "uiWidth", struct.pack("<I", width))),
        ("uiWidthBytes", lv_item(3, "uiWidthBytes", struct.pack("<I", width_bytes or width * components * bits // 8))),
        ("uiHeight", lv_item(3, "uiHeight", struct.pack("<I", height))),
        ("uiComp", lv_item(3, "uiComp", struct.pack("<I", components))),
        ("uiBpcInMemory", lv_item(3, "uiBpcInMemory", struct.pack("<I", bits))),
        ("uiBpcSignificant", lv_item(3, "uiBpcSignificant", struct.pack("<I", bits))),
        ("eCompression", lv_item(2, "eCompression", struct.pack("<i", compression))),
        ("dCompressionParam", lv_item(6, "dCompressionParam", struct.pack("<d", 0.0))),
        ("wsName", lv_item(8, "wsName", "text".encode("utf-16-le") + b"\0\0")),
        ("nested", lv_level("nested", [("x", lv_item(2, "x", struct.pack("<i", 1)))])),
    ]
    return lv_level("SQxImageAttributes", values)
