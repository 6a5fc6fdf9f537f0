"""Reads the chunk map of a .vxq container straight from the file.

The map itself is parsed once, by the library (vxq._sdk._native.ChunkMap), into the table
the reader's flat open then takes over. Every position, count and length taken from the
file is checked against the file size before it is used, so a damaged file yields empty
results or None rather than a huge read.
"""

import codecs
import io
import os
import re
import struct
import weakref
import zlib
from collections.abc import Mapping

from vxq._sdk._native import ChunkMap
from vxq._xml import parse_xml_block

__all__ = ["read_new_chunkmap", "read_chunk"]

MAGIC = 0x0ABECEDA
ALIGNMENT = 4096
SIGNATURE_NAME = b"VXQ FILE SIGNATURE CHUNK NAME01!"
MAP_NAME = b"VXQ CHUNK MAP SIGNATURE 0000001!"
FRAME_PREFIX = b"ImageDataSeq|"
FRAME_FIELD = 8  # leading 64-bit field of every frame chunk

_HEADER = struct.Struct("<IIQ")
_POSITION = struct.Struct("<q")
_VERSION = re.compile(r"\s*\S\s*\S\s*\S\s*(\d+)\s*\S\s*(\d+)")
_MAX_FRAME_INDEX = 2**31 - 1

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


def _locate_map(file, size):
    """(position, data start, data length) of the map chunk the trailer names, or None."""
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
    return position, start, length


def _descriptor(file):
    try:
        return file.fileno()
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


def _read_map(file, size):
    """The chunk map the trailer names, parsed by the library (a ChunkMap), or None."""
    located = _locate_map(file, size)
    if located is None:
        return None
    position, start, length = located
    descriptor = _descriptor(file)
    if descriptor is not None:
        # Read by the library straight into the table the reader's flat open takes over.
        return ChunkMap.read(descriptor, position, start, length, _MAX_FRAME_INDEX)
    data = _read_at(file, start, length)
    if len(data) != length:
        return None
    return ChunkMap.parse(data, _MAX_FRAME_INDEX)


# --- frame geometry from the attributes record -------------------------------------------

def _utf16(data):
    # The codec itself: looking "utf-16-le" up by name imports a module on first use.
    return codecs.utf_16_le_decode(data, "replace", True)[0]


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
            name = _utf16(buffer[cursor + 2:name_end]).rstrip("\0")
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
                values[name] = _utf16(buffer[name_end:stop])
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
    table = _read_map(file, size)
    if table is None:
        return chunk_map, metadata_map
    others = table.others()
    if not (others or table.frame_count()):
        return chunk_map, metadata_map
    entries = {}
    for name, position, length in others:
        entries[name] = (position, length)
        metadata_map[name.decode("utf-8", "replace")] = position

    geometry = _frame_geometry(file, entries, size, version)
    frame_bytes, compressed = geometry if geometry is not None else (None, False)
    chunk_map["compressed"] = compressed
    if frame_bytes is None or compressed:
        # No frame is read straight from the file; the map still goes to the reader's flat open.
        chunk_map["safe"] = _SafeFrames(table, None, size, None)
        return chunk_map, metadata_map
    try:
        descriptor = os.dup(file.fileno())
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        descriptor = None
    if descriptor is not None:
        name = getattr(file, "name", None)
        path = os.path.abspath(name) if isinstance(name, (str, bytes)) else None
        chunk_map["safe"] = _SafeFrames(table, descriptor, size, frame_bytes, path)
        return chunk_map, metadata_map
    # A file object without a descriptor (in memory): every frame header read now.
    safe = chunk_map["safe"]
    indexes, positions = table.placed_frames(_highest_frame_position(size, frame_bytes))
    for index, position in zip(indexes.tolist(), positions.tolist()):
        header = _chunk_header(file, position, size)
        if header is None:
            continue
        _, length, start = header
        if length >= FRAME_FIELD + frame_bytes:
            safe[index] = start + FRAME_FIELD
    return chunk_map, metadata_map


_UNSEEN = object()


def _highest_frame_position(size, frame_bytes):
    """The last position at which a chunk holding a whole frame still ends inside the file:
    room for a header, a name of at least one byte, the leading field and the frame."""
    return size - (_HEADER.size + 1 + FRAME_FIELD + frame_bytes)


class _SafeFrames(Mapping):
    """Frame index -> offset of the frame's pixel lines, for the frames whose chunk holds the
    whole raw frame. A file may hold hundreds of thousands of frames, so nothing is read per
    frame when the file opens: the keys are the frames the map places where a whole frame fits
    inside the file, and a frame's chunk header is read and checked when the frame is first
    looked up. A frame whose header then turns out damaged or too short is missing from the
    mapping (KeyError; get() gives the default), as when the map does not list it. Without a
    frame size (compressed frames, or no attributes) it holds no frames.

    The mapping holds a descriptor of the file for those checks until close(); reopen()
    opens the file again by its path. It also carries the file's chunk map as the library
    parsed it (chunk_table()), for the reader's flat open to take over."""

    def __init__(self, table, descriptor, size, frame_bytes, path=None):
        self._table = table
        self._path = path
        self._descriptor = None
        if descriptor is not None:
            self._adopt(descriptor)
        self._highest = -1 if frame_bytes is None else _highest_frame_position(size, frame_bytes)
        self._largest = table.largest_placed(self._highest)
        self._size = size
        self._needed = FRAME_FIELD + (frame_bytes or 0)
        self._offsets = {}  # frame index -> offset, or None when its header failed the checks
        self._keys = None

    def chunk_table(self):
        """The file's chunk map as the library parsed it (vxq._sdk._native.ChunkMap)."""
        return self._table

    def _adopt(self, descriptor):
        self._descriptor = descriptor
        self._closer = weakref.finalize(self, os.close, descriptor)

    def close(self):
        """Close the descriptor; frames not looked up yet then count as missing until reopen()."""
        if self._descriptor is not None:
            self._descriptor = None
            self._closer()

    def reopen(self):
        """Open the file again by path after close(); False when that cannot be done."""
        if self._descriptor is None and self._path is not None:
            try:
                self._adopt(os.open(self._path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0)))
            except OSError:
                return False
        return self._descriptor is not None

    def _offset(self, index):
        # Keys compare as a dict's do: 1, 1.0 and numpy's 1 are the same key.
        if type(index) is not int:
            try:
                number = int(index)
            except (TypeError, ValueError, OverflowError):
                return None
            if number != index:
                return None
            index = number
        offset = self._offsets.get(index, _UNSEEN)
        if offset is _UNSEEN:
            offset = self._check(index)
            if offset is _UNSEEN:
                return None  # closed: not decided yet
            self._offsets[index] = offset
        return offset

    def _check(self, index):
        if not 0 <= index <= min(self._largest, _MAX_FRAME_INDEX):
            return None
        position = self._table.frame_position(index)
        if position is None or not 0 <= position <= self._highest:
            return None
        if self._descriptor is None:
            return _UNSEEN
        try:
            head = os.pread(self._descriptor, _HEADER.size, position)
        except OSError:
            return None
        if len(head) != _HEADER.size:
            return None
        magic, field, length = _HEADER.unpack(head)
        start = position + _HEADER.size + field
        if magic != MAGIC or field == 0 or start + length > self._size or length < self._needed:
            return None
        return start + FRAME_FIELD

    def __getitem__(self, index):
        offset = self._offset(index)
        if offset is None:
            raise KeyError(index)
        return offset

    def get(self, index, default=None):
        offset = self._offset(index)
        return default if offset is None else offset

    def __contains__(self, index):
        return self._offset(index) is not None

    def _listed(self):
        if self._keys is None:
            indexes, _ = self._table.placed_frames(self._highest)
            count = len(indexes)
            dense = count == 0 or int(indexes[-1]) == count - 1  # sorted and unique: 0 .. count-1
            self._keys = range(count) if dense else indexes.tolist()
        return self._keys

    def __iter__(self):
        return iter(self._listed())

    def largest(self, default):
        """The largest frame index listed (what max() over the mapping gives), without
        visiting every key."""
        return self._largest if self._largest >= 0 else default

    def __len__(self):
        return len(self._listed())

    def items(self):
        """The frames whose headers pass the checks (each header read once)."""
        return [(index, offset) for index in self for offset in (self._offset(index),) if offset is not None]

    def values(self):
        return [offset for _, offset in self.items()]

    def __eq__(self, other):
        if not isinstance(other, Mapping):
            return NotImplemented
        return dict(self.items()) == dict(other.items())

    def __repr__(self):
        return "<%d frames listed in the chunk map>" % len(self)
