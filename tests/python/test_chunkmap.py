"""The chunk-map reader finds frames and metadata chunks and survives damaged files."""
import io
import random
import struct
import tempfile
import zlib

import numpy as np
import pytest
from bytebuilders import container, lv_attributes

from vxq._chunkmap import read_chunk, read_new_chunkmap

FRAME = 4 * 2 * 2  # 4 x 2 pixels, 16-bit


def _frame(value):
    return b"\0" * 8 + struct.pack("<8H", *range(value, value + 8))


def _sample(frames=(0, 1, 2), attributes=None, extra=()):
    chunks = [(b"ImageAttributesLV!", attributes or lv_attributes(4, 2))]
    chunks += [(b"ImageDataSeq|%d!" % i, _frame(10 * i)) for i in frames]
    chunks += list(extra)
    return container(chunks)


def _read(data):
    """Through a file object without a descriptor (every frame header read at once) and through
    a file on disk (each frame header read when the frame is looked up): both give the same maps."""
    unmapped = read_new_chunkmap(io.BytesIO(data))
    with tempfile.TemporaryFile() as file:
        file.write(data)
        file.flush()
        file.seek(0)
        mapped = read_new_chunkmap(file)
    assert mapped == unmapped
    if unmapped[0] is not None and "safe" in unmapped[0]:
        assert list(mapped[0]["safe"].items()) == list(unmapped[0]["safe"].items())
    return unmapped


def test_safe_offsets_point_at_the_pixels_after_the_leading_field():
    data, positions = _sample(extra=[(b"CustomDataVar|A!", b"<x/>"), (b"ImageTextInfoLV!", b"t")])
    chunk_map, metadata_map = _read(data)
    assert sorted(chunk_map["safe"]) == [0, 1, 2]
    for index, offset in chunk_map["safe"].items():
        assert struct.unpack_from("<8H", data, offset) == tuple(range(10 * index, 10 * index + 8))
    assert chunk_map["version"] == (3, 0) and chunk_map["compressed"] is False
    assert set(metadata_map) == {"ImageAttributesLV!", "CustomDataVar|A!", "ImageTextInfoLV!"}
    assert metadata_map["CustomDataVar|A!"] == positions[b"CustomDataVar|A!"]


def test_read_chunk_returns_data_or_none(tmp_path):
    data, positions = _sample(extra=[(b"CustomDataVar|A!", b"<payload/>")])
    path = tmp_path / "f.vxq"
    path.write_bytes(data)
    with open(path, "rb") as file:
        assert read_chunk(file, positions[b"CustomDataVar|A!"]) == b"<payload/>"
        for position in (-4096, 1, 4095, len(data), len(data) + 4096, 2**62, "4096", None, 4096.0):
            assert read_chunk(file, position) is None


@pytest.mark.parametrize("case, attributes, frames, safe", [
    ("short frame chunk is not safe", None, None, [0, 2]),
    ("compressed frames are never safe", lv_attributes(4, 2, compression=0), None, []),
    ("row padding counts towards the frame", lv_attributes(4, 2, width_bytes=12), None, []),
    ("no attributes, no safe frames", b"", None, []),
    ("zero width gives no geometry", lv_attributes(0, 2), None, []),
])
def test_frames_only_safe_when_whole_and_raw(case, attributes, frames, safe):
    chunks = [(b"ImageAttributesLV!", attributes if attributes is not None else lv_attributes(4, 2))]
    if attributes == b"":
        chunks = []
    chunks += [(b"ImageDataSeq|0!", _frame(0)), (b"ImageDataSeq|1!", _frame(0)[:-1]), (b"ImageDataSeq|2!", _frame(0))]
    chunk_map, _ = _read(container(chunks)[0])
    assert sorted(chunk_map["safe"]) == safe, case


def test_compressed_flag_and_old_level_form_and_envelope():
    chunk_map, _ = _read(_sample(attributes=lv_attributes(4, 2, compression=0))[0])
    assert chunk_map["compressed"] is True
    old = bytearray(lv_attributes(4, 2))
    old[0] = 10  # the root at offset 0: absolute and relative offsets agree
    assert sorted(_read(_sample(attributes=bytes(old))[0])[0]["safe"]) == [0, 1, 2]
    plain = lv_attributes(4, 2)
    envelope = b"LV0Z" + struct.pack("<Q", len(plain)) + zlib.compress(plain)
    assert sorted(_read(_sample(attributes=envelope)[0])[0]["safe"]) == [0, 1, 2]
    lying = b"LV0Z" + struct.pack("<Q", 2**60) + zlib.compress(plain)
    assert _read(_sample(attributes=lying)[0])[0]["safe"] == {}


def test_version_two_reads_xml_attributes():
    xml = (b'<?xml version="1.0" encoding="UTF-8"?><variant version="1.0">'
           b'<SQxImageAttributes runtype="SQxImageAttributes">'
           b'<uiWidth runtype="qx_uint32" value="4"/><uiHeight runtype="qx_uint32" value="2"/>'
           b'<uiComp runtype="qx_uint32" value="1"/><uiBpcInMemory runtype="qx_uint32" value="16"/>'
           b'<eCompression runtype="qx_int32" value="2"/></SQxImageAttributes></variant>')
    data, _ = container([(b"ImageAttributes!", xml), (b"ImageDataSeq|0!", _frame(0))], version=b"Ver2.1")
    chunk_map, _ = _read(data)
    assert chunk_map["version"] == (2, 1)
    assert list(chunk_map["safe"]) == [0]


def test_not_a_container_gives_empty_maps():
    for data in (b"", b"plain text " * 100, b"\0\0\0\x0cjP  " + b"\0" * 200):
        assert _read(data) == ({"safe": {}}, {})
    data, _ = _sample()
    assert _read(data.replace(b"Ver3.0", b"Ver0.9")) == ({"safe": {}}, {})


def test_map_entries_with_absurd_positions_and_lengths_are_ignored():
    data, positions = _sample()
    # Point frame 1 far beyond the end and frame 2 at a negative position; give the
    # metadata entry a huge length: nothing may be read from there.
    patched = data
    for name, position in ((b"ImageDataSeq|1!", 2**62), (b"ImageDataSeq|2!", -4096)):
        old = name + struct.pack("<q", positions[name])
        patched = patched.replace(old, name + struct.pack("<q", position))
    chunk_map, _ = _read(patched)
    assert list(chunk_map["safe"]) == [0]
    index = bytearray(data)
    trailer = len(index) - 8
    struct.pack_into("<q", index, trailer, 2**62)  # trailer points outside the file
    assert _read(bytes(index)) == ({"safe": {}, "version": (3, 0), "compressed": False}, {})


def test_huge_frame_index_is_not_mapped():
    data, _ = container([(b"ImageAttributesLV!", lv_attributes(4, 2)), (b"ImageDataSeq|4294967296!", _frame(0)),
                         (b"ImageDataSeq|007!", _frame(0)), (b"ImageDataSeq|3!", _frame(0))])
    chunk_map, metadata_map = _read(data)
    assert list(chunk_map["safe"]) == [3]
    assert "ImageDataSeq|007!" in metadata_map  # not the name of any frame


def _check_consistent(data):
    chunk_map, metadata_map = _read(data)
    assert isinstance(chunk_map, dict) and isinstance(metadata_map, dict)
    for offset in chunk_map["safe"].values():
        assert 0 <= offset and offset + FRAME <= len(data)
    for position in metadata_map.values():
        chunk = read_chunk(io.BytesIO(data), position)
        assert chunk is None or len(chunk) <= len(data)


def test_truncated_files_never_map_outside_the_file():
    data, _ = _sample()
    for cut in list(range(0, len(data), 97)) + [len(data) - 1, len(data) - 40, len(data) - 41]:
        _check_consistent(data[:cut])


def test_corrupted_bytes_never_map_outside_the_file():
    data, positions = _sample(extra=[(b"CustomDataVar|A!", b"<x/>")])
    interesting = [0, 4, 8, 16, 48] + [p + k for p in positions.values() for k in (0, 4, 8, 12, 16, 4096 - 40)]
    interesting += list(range(len(data) - 4096, len(data), 7))
    for offset in interesting:
        if offset >= len(data):
            continue
        for value in (0x00, 0xFF, 0x21, 0x7F):
            damaged = bytearray(data)
            damaged[offset] = value
            _check_consistent(bytes(damaged))


_MAP_NAME = b"VXQ CHUNK MAP SIGNATURE 0000001!"
_MAX_FRAME_INDEX = 2**31 - 1


def _entries_one_by_one(body):
    """The map body's entries as the container layout defines them, entry by entry: name ->
    (position, length), the first of a name kept, length -1 when equal to the position."""
    entries = {}
    cursor = 0
    while cursor < len(body):
        bang = body.find(b"!", cursor)
        if bang < 0:
            break
        name = body[cursor:bang + 1]
        if name == _MAP_NAME:
            break
        cursor = bang + 1
        if len(body) - cursor < 16:
            break
        position, length = struct.unpack_from("<qq", body, cursor)
        cursor += 16
        entries.setdefault(name, (position, -1 if length == position else length))
    return entries


def _frames_and_others(entries):
    """Frame index -> position, and the other entries in map order. A frame name is the prefix,
    an index without leading zeros and "!"; one whose index is too large is neither."""
    frames, others = {}, []
    for name, (position, length) in entries.items():
        digits = name[len(b"ImageDataSeq|"):-1]
        if name.startswith(b"ImageDataSeq|") and digits.isdigit() and (digits == b"0" or digits[:1] != b"0"):
            if int(digits) <= _MAX_FRAME_INDEX:
                frames[int(digits)] = position
            continue
        others.append((name, position, length))
    return frames, others


def test_library_parse_of_the_map_matches_the_entry_by_entry_parse():
    """The library parses the map once; the frames and other entries it gives must be those
    the layout defines, "!" bytes inside entries, damage and absurd positions included."""
    from vxq._sdk._native import ChunkMap

    names = [b"ImageDataSeq|0!", b"ImageDataSeq|7!", b"ImageDataSeq|12345678!", b"ImageDataSeq|123456789!",
             b"ImageDataSeq|1234:678!", b"ImageDataSeq|2147483647!", b"ImageDataSeq|2147483648!",
             b"ImageDataSeq|12345678901!", b"ImageDataSeq|007!", b"ImageDataSeq|00000000000!", b"ImageDataSeq|!",
             b"ImageDataSeq|1a!", b"ImageAttributesLV!", b"CustomDataVar|x!", b"!", _MAP_NAME]
    numbers = [4096, 0x21212121, -1, 0x2100000000000021, 0x2121212121212121]  # "!" bytes in the data
    rng = random.Random(16)

    def check(body):
        frames, others = _frames_and_others(_entries_one_by_one(body))
        parsed = ChunkMap.parse(body, _MAX_FRAME_INDEX)
        assert parsed.others() == others
        assert parsed.frame_count() == len(frames)
        for index in list(frames) + [max(frames, default=0) + 1, 2**31, -1]:
            assert parsed.frame_position(index) == frames.get(index), index
        for highest in (-1, 0, 4096, 0x21212121, 2**62):
            placed = sorted((i, p) for i, p in frames.items() if 0 <= p <= highest)
            indexes, positions = parsed.placed_frames(highest)
            assert list(zip(indexes.tolist(), positions.tolist())) == placed
            assert parsed.largest_placed(highest) == max((i for i, _ in placed), default=-1)

    regular = b"".join(b"ImageDataSeq|%d!" % i + struct.pack("<qq", 4096 * (i + 3), 4104) for i in range(300))
    check(regular)
    check(b"".join(b"ImageDataSeq|%d!" % i + struct.pack("<qq", 4096 * i, 8) for i in (5, 900, 12)))  # sparse
    for _ in range(600):
        chosen = [rng.choice(names) for _ in range(rng.randint(0, 12))]
        body = bytearray(b"".join(n + struct.pack("<qq", rng.choice(numbers), rng.choice(numbers)) for n in chosen))
        for _ in range(rng.randint(0, 3)):
            if body:
                body[rng.randrange(len(body))] = rng.choice([0x21, 0x00, 0x30, 0x39, rng.randrange(256)])
        if rng.random() < 0.3:
            body = body[:rng.randrange(len(body) + 1)]
        check(bytes(body))
    for body in (b"", b"!" * 200, b"!" * 17 + b"A!" + b"!" * 40, bytes(range(256)) * 3):
        check(body)
    # A whole file with a map that large goes the same way.
    data, _ = _sample(frames=range(150))
    assert list(_read(data)[0]["safe"]) == list(range(150))


def test_frame_headers_on_disk_are_read_when_a_frame_is_looked_up(tmp_path):
    """Opening reads no frame header: a frame whose header is damaged is still listed, and is
    missing from the mapping once looked up, as a frame the map does not list."""
    data, positions = _sample(frames=range(4))
    damaged = bytearray(data)
    damaged[positions[b"ImageDataSeq|3!"]] ^= 0xFF  # the magic number of frame 3's chunk
    struct.pack_into("<Q", damaged, positions[b"ImageDataSeq|1!"] + 8, FRAME)  # frame 1: field cut off
    path = tmp_path / "damaged.vxq"
    path.write_bytes(bytes(damaged))
    with open(path, "rb") as file:
        safe = read_new_chunkmap(file)[0]["safe"]
    assert list(safe) == [0, 1, 2, 3] and max(safe) == 3 == safe.largest(-1)
    assert [index in safe for index in range(5)] == [True, False, True, False, False]
    assert safe.get(3) is None and safe.get(3, -1) == -1 and safe.get("0") is None and safe.get(2**80) is None
    # Keys compare as a dict's: 2.0 and numpy's 2 are frame 2, 0.5 is no key.
    assert safe.get(0.5) is None and safe.get(2.0) == safe[np.int64(2)] == safe[2] and 0.0 in safe
    with pytest.raises(KeyError):
        safe[1]
    assert dict(safe.items()) == read_new_chunkmap(io.BytesIO(bytes(damaged)))[0]["safe"]
    assert struct.unpack_from("<8H", damaged, safe[2]) == tuple(range(20, 28))


def test_frames_on_disk_listed_in_index_order(tmp_path):
    for frames in ((9, 2, 5), (3, 0, 1, 2), ()):
        path = tmp_path / "frames.vxq"
        path.write_bytes(_sample(frames=frames)[0])
        with open(path, "rb") as file:
            safe = read_new_chunkmap(file)[0]["safe"]
        assert list(safe) == sorted(frames) and safe.largest(-1) == max(frames, default=-1)
        assert dict(safe.items()) == read_new_chunkmap(io.BytesIO(path.read_bytes()))[0]["safe"]
