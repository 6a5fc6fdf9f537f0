"""Reads the chunk map of a .vxq container straight from the file.

Every position, count and length taken from the file is checked against the file
size before it is used, so a damaged file yields empty results or None rather
than a huge read.
"""

import io
import mmap
import os
import re
import struct
import zlib

import numpy as np

from vxq._xml import parse_xml_block

__all__ = ["read_new_chunkmap", "read_chunk"]

MAGIC = 0x0ABECEDA
ALIGNMENT = 4096
SIGNATURE_NAME = b"VXQ FILE SIGNATURE CHUNK NAME01!"
MAP_NAME = b"VXQ CHUNK MAP SIGNATURE 0000001!"
FRAME_PREFIX = b"ImageDataSeq|"
FRAME_FIELD = 8  # leading 64-bit field of every frame chunk

_HEADER = struct.Struct("<IIQ")
_ENTRY = struct.Struct("<qq")
_POSITION = struct.Struct("<q")
_VERSION = re.compile(r"\s*\S\s*\S\s*\S\s*(\d+)\s*\S\s*(\d+)")
_MAX_FRAME_INDEX = 2**31 - 1

# Maps shorter than this (about a hundred entries) are read entry by entry.
_SMALL_MAP_BYTES = 4096

# Attribute records are a few hundred bytes; anything claiming more is not one.
_MAX_ATTRIBUTES_BYTES = 16 << 20


def _file_size(file):
    try:
        return os.fstat(file.fileno()).st_size
    except (AttributeError, OSError, io.UnsupportedOperation):
        return file.seek(0, io.SEEK_END)


def _read_at(file, position, length):
    file.seek(position)
    return file.read(length)


def _chunk_header(file, position, size):
    """(name field length, data length, data start) of a valid chunk inside the file, else None."""
    if position < 0 or position + _HEADER.size > size:
        return None
    head = _read_at(file, position, _HEADER.size)
    if len(head) != _HEADER.size:
        return None
    magic, field, length = _HEADER.unpack(head)
    if magic != MAGIC or field == 0:
        return None
    start = position + _HEADER.size + field
    if start + length > size:
        return None
    return field, length, start


def read_chunk(file, position):
    """The data bytes of the chunk starting at `position`, or None when there is no valid chunk there."""
    if not isinstance(position, int) or isinstance(position, bool):
        return None
    header = _chunk_header(file, position, _file_size(file))
    if header is None:
        return None
    _, length, start = header
    data = _read_at(file, start, length)
    return data if len(data) == length else None


def _version(file, size):
    """(major, minor) from the signature chunk, or None when the file is not a container."""
    if size < 112:
        return None
    head = _read_at(file, 0, 112)
    if len(head) != 112:
        return None
    magic, field, length = _HEADER.unpack_from(head)
    if magic != MAGIC or field != 32 or length != 64 or head[16:48] != SIGNATURE_NAME:
        return None
    text = head[48:].split(b"\0", 1)[0].decode("ascii", "replace")
    match = _VERSION.match(text)
    if match is None or int(match.group(1)) < 1:
        return None
    return int(match.group(1)), int(match.group(2))


def _parse_map(data):
    """Chunk name -> (position, length) entries of a chunk-map body; length -1 when unknown."""
    entries = {}
    cursor = 0
    end = len(data)
    while cursor < end:
        bang = data.find(b"!", cursor)
        if bang < 0:
            break
        name = data[cursor:bang + 1]
        if name == MAP_NAME:
            break
        cursor = bang + 1
        if end - cursor < _ENTRY.size:
            break
        position, length = _ENTRY.unpack_from(data, cursor)
        cursor += _ENTRY.size
        if length == position:
            length = -1
        entries.setdefault(name, (position, length))
    return entries


def _split_map(data):
    """(entries of every chunk that is not a frame, frame index -> position), as _parse_map and
    the frame names in it give them, with array operations instead of Python work per entry."""
    raw = np.frombuffer(data, dtype=np.uint8)
    candidates = np.flatnonzero(raw == 0x21)
    if len(candidates) == 0:
        return {}, {}
    bangs = candidates[_name_ends(candidates)]
    starts = np.concatenate(([0], bangs[:-1] + 1 + _ENTRY.size))
    lengths = bangs + 1 - starts
    # The map ends at its own name or at an entry cut short.
    ends = bangs + 1 + _ENTRY.size > len(raw)
    for row in np.flatnonzero(lengths == len(MAP_NAME)).tolist():
        if data[int(starts[row]):int(bangs[row]) + 1] == MAP_NAME:
            ends[row] = True
            break
    stops = np.flatnonzero(ends)
    stop = int(stops[0]) if len(stops) else len(bangs)
    bangs, starts, lengths = bangs[:stop], starts[:stop], lengths[:stop]
    if stop == 0:
        return {}, {}
    gather = bangs[:, None] + 1 + np.arange(_ENTRY.size)
    numbers = raw[gather].copy().view("<i8")
    positions, sizes = numbers[:, 0], numbers[:, 1]

    # Frame names: the prefix, then digits without a leading zero (or "0"), then "!".
    width = 10  # digits of the largest frame index
    is_frame = np.zeros(len(bangs), dtype=bool)
    value = np.zeros(len(bangs), dtype=np.int64)
    count = lengths - len(FRAME_PREFIX) - 1
    rows = np.flatnonzero(count >= 1)
    prefix = np.frombuffer(FRAME_PREFIX, dtype=np.uint8)
    rows = rows[np.all(raw[starts[rows, None] + np.arange(len(prefix))] == prefix, axis=1)]
    count = count[rows]
    leading_zero = (raw[starts[rows] + len(FRAME_PREFIX)] == 0x30) & (count > 1)
    # The ten bytes before each "!", right-aligned; bytes before the digits count as 0.
    digits = raw[bangs[rows, None] - width + np.arange(width)].astype(np.int64) - 0x30
    digits[np.arange(width) < width - np.minimum(count, width)[:, None]] = 0
    all_digits = np.all((digits >= 0) & (digits <= 9), axis=1)
    short = count <= width
    is_frame[rows[short]] = (all_digits & ~leading_zero)[short]
    value[rows] = digits @ (10 ** np.arange(width - 1, -1, -1, dtype=np.int64))
    # More digits than any frame index has: such a name is dropped, as too large.
    for row in rows[~short].tolist():
        digits_text = data[int(starts[row]) + len(FRAME_PREFIX):int(bangs[row])]
        if digits_text.isdigit() and not digits_text.startswith(b"0"):
            is_frame[row] = True
            value[row] = _MAX_FRAME_INDEX + 1
    # A digit name whose index is too large is no frame and no metadata either.
    dropped = is_frame & (value > _MAX_FRAME_INDEX)
    frame_rows = np.flatnonzero(is_frame & ~dropped)
    # The first entry of a name wins, as in _parse_map.
    _, first = np.unique(value[frame_rows], return_index=True)
    frame_rows = frame_rows[np.sort(first)]
    frames = dict(zip(value[frame_rows].tolist(), positions[frame_rows].tolist()))
    entries = {}
    for row in np.flatnonzero(~is_frame).tolist():
        name = data[int(starts[row]):int(bangs[row]) + 1]
        position, length = int(positions[row]), int(sizes[row])
        entries.setdefault(name, (position, -1 if length == position else length))
    return entries, frames


def _name_ends(candidates):
    """Which "!" bytes end names. After each name the plain parse skips 16 bytes and takes the
    next "!" from there, so a "!" inside those bytes is data: the names are the chain that
    rule walks from the first "!"."""
    following = np.searchsorted(candidates, candidates + 1 + _ENTRY.size)
    count = len(candidates)
    # The chain is the largest set that holds the first "!" and each member's follower; as
    # every follower lies after its member, shrinking towards it from all "!" bytes ends there.
    members = np.ones(count, dtype=bool)
    for _ in range(32):
        reached = np.zeros(count + 1, dtype=bool)
        reached[0] = True
        reached[following[members]] = True
        reached = reached[:count]
        if np.array_equal(reached, members):
            return np.flatnonzero(members)
        members = reached
    chain = []  # an unusual map: walk it one name at a time
    row = 0
    following = following.tolist()
    while row < count:
        chain.append(row)
        row = following[row]
    return np.array(chain, dtype=np.intp)


def _frames_of(entries):
    """Split parsed map entries into frame index -> position and the other entries."""
    frames = {}
    others = {}
    for name, entry in entries.items():
        if name.startswith(FRAME_PREFIX) and name.endswith(b"!"):
            digits = name[len(FRAME_PREFIX):-1]
            if digits.isdigit() and (digits == b"0" or not digits.startswith(b"0")):
                if int(digits) <= _MAX_FRAME_INDEX:
                    frames[int(digits)] = entry[0]
                continue
        others[name] = entry
    return others, frames


def _read_map_data(file, size):
    if size < 40:
        return None
    tail = _read_at(file, size - 40, 40)
    if len(tail) != 40 or tail[:32] != MAP_NAME:
        return None
    (position,) = _POSITION.unpack_from(tail, 32)
    header = _chunk_header(file, position, size)
    if header is None:
        return None
    _, length, start = header
    if length == 0:
        return None
    data = _read_at(file, start, length)
    if len(data) != length:
        return None
    return data


def _read_map_split(file, size):
    """(entries of the chunks that are not frames, frame index -> position), or None."""
    data = _read_map_data(file, size)
    if data is None:
        return None
    # Array set-up costs more than it saves on the few entries of a small map.
    if len(data) < _SMALL_MAP_BYTES:
        return _frames_of(_parse_map(data))
    return _split_map(data)


# --- frame geometry from the attributes record -------------------------------------------

_LV_FIXED = {1: 1, 2: 4, 3: 4, 4: 8, 5: 8, 6: 8, 7: 8}
_LV_FORMATS = {1: "<B", 2: "<i", 3: "<I", 4: "<q", 5: "<Q", 6: "<d"}


def _lite_variant_scalars(buffer):
    """Name -> value of the scalar items directly inside the root level of a lite-variant buffer."""
    if buffer[:4] == b"LV0Z" and len(buffer) >= 13:
        (stated,) = struct.unpack_from("<Q", buffer, 4)
        if stated == 0 or stated > _MAX_ATTRIBUTES_BYTES:
            return {}
        inflater = zlib.decompressobj()
        try:
            buffer = inflater.decompress(buffer[12:], stated)
        except zlib.error:
            return {}
    values = {}
    try:
        code, units = buffer[0], buffer[1]
        if code not in (10, 11):
            return values
        body = 2 + 2 * units
        count, index = struct.unpack_from("<IQ", buffer, body)
        level_end = min(index, len(buffer))  # the root sits at offset 0: both forms agree
        cursor = body + 12
        for _ in range(count):
            if cursor + 2 > level_end:
                break
            code, units = buffer[cursor], buffer[cursor + 1]
            name_end = cursor + 2 + 2 * units
            if name_end > level_end:
                break
            name = buffer[cursor + 2:name_end].decode("utf-16-le", "replace").rstrip("\0")
            if code in _LV_FIXED:
                size = _LV_FIXED[code]
                if name_end + size > level_end:
                    break
                if code in _LV_FORMATS:
                    (values[name],) = struct.unpack_from(_LV_FORMATS[code], buffer, name_end)
                next_item = name_end + size
            elif code == 8:
                stop = name_end
                while stop + 2 <= level_end and buffer[stop:stop + 2] != b"\0\0":
                    stop += 2
                values[name] = buffer[name_end:stop].decode("utf-16-le", "replace")
                next_item = stop + 2
            elif code == 9:
                (length,) = struct.unpack_from("<Q", buffer, name_end)
                next_item = name_end + 8 + length
            elif code in (10, 11):
                child_count, child_index = struct.unpack_from("<IQ", buffer, name_end)
                base = 0 if code == 10 else cursor
                next_item = base + child_index + 8 * child_count
            else:
                break
            if next_item <= cursor or next_item > level_end:
                break
            cursor = next_item
    except (IndexError, struct.error):
        pass
    return values


def _frame_geometry(file, entries, size, version):
    """(frame bytes, compressed) from the attributes record, or None when it cannot be read."""
    values = None
    lite = entries.get(b"ImageAttributesLV!")
    xml = entries.get(b"ImageAttributes!")
    if lite is not None and (version is None or version[0] != 2 or xml is None):
        data = read_chunk(file, lite[0])
        if data is not None and len(data) <= _MAX_ATTRIBUTES_BYTES:
            values = _lite_variant_scalars(data)
    elif xml is not None:
        data = read_chunk(file, xml[0])
        if data is not None and len(data) <= _MAX_ATTRIBUTES_BYTES:
            try:
                parsed = parse_xml_block(data)
            except ValueError:
                parsed = None
            values = parsed if isinstance(parsed, dict) else None
    if not values:
        return None

    def number(name):
        value = values.get(name)
        return value if isinstance(value, int) and not isinstance(value, bool) else 0

    width, height = number("uiWidth"), number("uiHeight")
    components, width_bytes = number("uiComp"), number("uiWidthBytes")
    bits = number("uiBpcInMemory")
    compression = values.get("eCompression", 0)
    if not isinstance(compression, int):
        compression = 0
    if width <= 0 or height <= 0 or components <= 0 or bits <= 0:
        return None
    element = 1 if bits <= 8 else 2 if bits <= 16 else 4 if bits <= 32 else 8 if bits <= 64 else 0
    if element == 0:
        return None
    stride = -(-(width * element * components) // 4) * 4
    frame_bytes = max(height * stride, height * width_bytes)
    return frame_bytes, compression == 0


def read_new_chunkmap(file):
    """Read the chunk map of a container opened in binary mode.

    Returns (chunk_map, metadata_map). chunk_map holds "safe": frame index -> byte
    offset of that frame's pixel lines, for every uncompressed frame whose chunk holds
    the whole frame; "version": the format version or None; "compressed": whether
    frames are stored compressed. metadata_map maps the name of every other chunk to
    its position, as read_chunk accepts it. A file that is not a container gives
    ({"safe": {}}, {}); a damaged container gives empty maps.
    """
    size = _file_size(file)
    version = _version(file, size)
    if version is None:
        # Not a container (a TIFF file, say): its frames come through the library.
        return {"safe": {}}, {}
    chunk_map = {"safe": {}, "version": version, "compressed": False}
    metadata_map = {}
    split = _read_map_split(file, size) if version is not None else None
    if not split or not (split[0] or split[1]):
        return chunk_map, metadata_map
    entries, frames = split
    for name, (position, _) in entries.items():
        metadata_map[name.decode("utf-8", "replace")] = position

    geometry = _frame_geometry(file, entries, size, version)
    if geometry is None:
        return chunk_map, metadata_map
    frame_bytes, compressed = geometry
    chunk_map["compressed"] = compressed
    if compressed:
        return chunk_map, metadata_map
    offsets = _mapped_frame_offsets(file, frames, size, frame_bytes)
    if offsets is not None:
        chunk_map["safe"] = offsets
        return chunk_map, metadata_map
    safe = chunk_map["safe"]
    for index in sorted(frames):
        header = _chunk_header(file, frames[index], size)
        if header is None:
            continue
        _, length, start = header
        if length >= FRAME_FIELD + frame_bytes:
            safe[index] = start + FRAME_FIELD
    return chunk_map, metadata_map


def _mapped_frame_offsets(file, frames, size, frame_bytes):
    """The "safe" entry built from every frame chunk header at once, through a mapping of the
    file: the same checks as _chunk_header, without a seek and a read per frame. None when the
    file cannot be mapped."""
    if not frames:
        return {}
    try:
        mapped = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None
    try:
        if len(mapped) != size:
            return None
        indexes = sorted(frames)
        positions = np.array([frames[i] for i in indexes], dtype=np.int64)
        inside = (positions >= 0) & (positions <= size - _HEADER.size)
        heads = np.zeros((len(indexes), _HEADER.size), dtype=np.uint8)
        view = np.frombuffer(mapped, dtype=np.uint8)
        try:
            heads[inside] = view[positions[inside, None] + np.arange(_HEADER.size)]
        finally:
            del view  # the map cannot close while a view exports it
    finally:
        mapped.close()
    magic = heads[:, 0:4].copy().view("<u4")[:, 0]
    field = heads[:, 4:8].copy().view("<u4")[:, 0].astype(np.int64)
    length = heads[:, 8:16].copy().view("<u8")[:, 0]
    start = positions + _HEADER.size + field
    room = np.where(inside & (start <= size), size - start, -1)
    valid = inside & (magic == MAGIC) & (field != 0) & (room >= 0)
    valid &= length <= room.clip(0).astype(np.uint64)
    needed = FRAME_FIELD + frame_bytes
    if needed > np.iinfo(np.uint64).max:
        return {}
    valid &= length >= np.uint64(needed)
    chosen = np.flatnonzero(valid)
    return dict(zip([indexes[i] for i in chosen.tolist()], (start[chosen] + FRAME_FIELD).tolist()))
