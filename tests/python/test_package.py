"""The package imports and its compiled module reads a container laid out byte by byte."""
import struct

import vxq
import vxq._sdk
from vxq._sdk import _native

MAGIC = 0x0ABECEDA
MAP_NAME = b"VXQ CHUNK MAP SIGNATURE 0000001!"


def _chunk(name, data):
    total = -(-(len(name) + len(data) + 36) // 4096) * 4096
    field = total - len(data) - 16
    return struct.pack("<IIQ", MAGIC, field, len(data)) + name.ljust(field, b"\0") + data


def _container(chunks):
    signature = struct.pack("<IIQ", MAGIC, 32, 64) + b"VXQ FILE SIGNATURE CHUNK NAME01!" + b"Ver3.0".ljust(64, b"\0")
    body = bytearray(signature.ljust(4096, b"\0"))
    entries = {}
    for name, data in chunks:
        entries[name] = (len(body), len(data))
        body += _chunk(name, data)
    map_position = len(body)
    listing = b"".join(n + struct.pack("<qq", *entries[n]) for n in sorted(entries, reverse=True))
    listing += MAP_NAME + struct.pack("<q", map_position)
    listing += b"\0" * ((4096 - (len(listing) + 108) % 4096) % 4096)
    listing += MAP_NAME + struct.pack("<q", map_position)
    return bytes(body + _chunk(MAP_NAME, listing))


def test_package_imports():
    assert vxq.__name__ == "vxq"
    assert vxq._sdk.__name__ == "vxq._sdk"


def test_chunk_names_in_file_order(tmp_path):
    path = tmp_path / "two.vxq"
    path.write_bytes(_container([(b"Z!", b"last name first"), (b"A!", b"x" * 5000)]))
    assert _native.chunk_names(path) == ["Z!", "A!"]


def test_not_a_container_is_refused(tmp_path):
    path = tmp_path / "text.vxq"
    path.write_bytes(b"just some text, long enough to fill a signature chunk " * 4)
    try:
        _native.chunk_names(path)
    except ValueError as error:
        assert "code 102" in str(error)
    else:
        raise AssertionError("a text file opened as a container")
