# distutils: language = c++
# cython: language_level=3, auto_pickle=False
"""The container file reader: metadata through the flat interface, frames from a memory map."""

from libc.stdlib cimport calloc, free
from libc.string cimport memset
from libc.stdint cimport int32_t

from libcpp.memory cimport shared_ptr

from vxq._sdk._native cimport ChunkMap, ChunkMapOrigin, ChunkTable
from vxq._sdk.kivfile cimport *
from vxq._sdk.picture cimport PicWrapper

cdef extern from "api/KivFileOpen.h" namespace "Kiv" nogil:
    KivFileHandle openFileForReadUtf8(const char* fileName, shared_ptr[const ChunkTable] chunkMap,
                                      const ChunkMapOrigin& origin) noexcept

import json
import mmap
import os
import weakref
from pathlib import Path
from typing import List, Sequence, Tuple

import numpy as np

from vxq._chunkmap import read_new_chunkmap
from vxq import structures

KIV_ERR_CODE = {
    KIV_OK: "KIV_OK",
    KIV_ERR_UNEXPECTED: "KIV_ERR_UNEXPECTED",
    KIV_ERR_NOTIMPL: "KIV_ERR_NOTIMPL",
    KIV_ERR_OUTOFMEMORY: "KIV_ERR_OUTOFMEMORY",
    KIV_ERR_INVALIDARG: "KIV_ERR_INVALIDARG",
    KIV_ERR_NOINTERFACE: "KIV_ERR_NOINTERFACE",
    KIV_ERR_POINTER: "KIV_ERR_POINTER",
    KIV_ERR_HANDLE: "KIV_ERR_HANDLE",
    KIV_ERR_ABORT: "KIV_ERR_ABORT",
    KIV_ERR_FAIL: "KIV_ERR_FAIL",
    KIV_ERR_ACCESSDENIED: "KIV_ERR_ACCESSDENIED",
    KIV_ERR_OS_FAIL: "KIV_ERR_OS_FAIL",
    KIV_ERR_NOTINITIALIZED: "KIV_ERR_NOTINITIALIZED",
    KIV_ERR_NOTFOUND: "KIV_ERR_NOTFOUND",
    KIV_ERR_IMPL_FAILED: "KIV_ERR_IMPL_FAILED",
    KIV_ERR_DLG_CANCELED: "KIV_ERR_DLG_CANCELED",
    KIV_ERR_DB_PROC_FAILED: "KIV_ERR_DB_PROC_FAILED",
    KIV_ERR_OUTOFRANGE: "KIV_ERR_OUTOFRANGE",
    KIV_ERR_PRIVILEGES: "KIV_ERR_PRIVILEGES",
    KIV_ERR_VERSION: "KIV_ERR_VERSION",
}

__test__ = {}

_CUSTOM_DATA_PREFIX = "CustomDataVar|"


cdef object _loads(char* s, object default=dict):
    """Decode a JSON string of the flat interface and give the string back."""
    if s == NULL:
        return default()
    try:
        return json.loads(s.decode("utf-8"))
    finally:
        Kiv_FileFreeString(s)


cdef str _type_name(object value):
    return type(value).__name__


cdef object _expect_str(object value):
    if value is not None and not isinstance(value, str):
        raise TypeError("Expected %.16s, got %.200s" % ("unicode", _type_name(value)))
    return value


cdef class VXQReader:
    """Reader of one .vxq container file."""

    cdef KivFileHandle _handle
    cdef object _path
    cdef int _open
    cdef dict _chunk_map
    cdef dict _safe_offsets  # "safe" look-ups already made: the chunk map's mapping may check a header per look-up
    cdef dict _metadata_map
    cdef int32_t _last_safe_frame
    cdef object _file_map
    cdef object __strides
    cdef object __attributes
    cdef object __dtype
    cdef object __frame_shape
    # Per open: a byte view over the map and the geometry of a frame over it, so that
    # _read_image needs one lookup, one bounds check and the array itself per call.
    cdef object _frame_view
    cdef object _frame_args
    cdef Py_ssize_t _frame_extent
    cdef Py_ssize_t _map_length
    # Views handed out by _read_image, as (weak reference, offset): once a view is dropped and
    # another frame is asked for, its pages are given back, so the process does not keep every
    # frame it ever viewed resident.
    cdef list _views
    cdef Py_ssize_t _last_view_offset
    # The chunk map the constructor read, offered to the first open so the file's map is
    # parsed once; every later open reads the file as it is then.
    cdef object _unopened_map

    def __cinit__(self):
        self._handle = NULL
        self._open = 0
        self._views = []
        self._last_view_offset = -1

    def __init__(self, path):
        self._path = os.fsdecode(path) if isinstance(path, (bytes, os.PathLike)) else str(path)
        with open(path, "rb") as file:
            maps = read_new_chunkmap(file)
        self._chunk_map, self._metadata_map = maps
        self._safe_offsets = {}
        # A file without directly readable frames (compressed, or none yet) still opens;
        # its frames come through _image.
        safe = self._chunk_map["safe"]
        # The chunk map's own frame mapping knows its largest key without visiting them all.
        largest = getattr(safe, "largest", None)
        self._last_safe_frame = largest(-1) if largest is not None else max(safe, default=-1)
        chunk_table = getattr(safe, "chunk_table", None)
        self._unopened_map = chunk_table() if chunk_table is not None else None
        self.open()

    def __dealloc__(self):
        # The flat handle is a C resource: never leak it with the object.
        if self._handle != NULL:
            Kiv_FileClose(self._handle)
            self._handle = NULL

    @property
    def path(self):
        return self._path

    @path.setter
    def path(self, value):
        self._path = _expect_str(value)

    @path.deleter
    def path(self):
        self._path = None

    # --- lifecycle -----------------------------------------------------------------------

    cpdef open(self):
        if self._open:
            return
        path = self._path
        encoded = path.encode("utf-8", "surrogateescape") if isinstance(path, str) else path
        if isinstance(encoded, bytearray):
            encoded = bytes(encoded)
        if not isinstance(encoded, bytes):
            raise TypeError("expected str, bytes or bytearray path, not %.200s" % _type_name(path))
        if b"\0" in encoded:
            raise ValueError("embedded null byte in path")
        if self._handle != NULL:
            # Left over from an open whose mapping step failed.
            Kiv_FileClose(self._handle)
            self._handle = NULL
        self._handle = self._open_handle(encoded)
        if self._handle == NULL:
            raise OSError("Could not open file: %s" % (path,))
        with open(path, "rb") as file:
            self._file_map = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        reopen = getattr(self._chunk_map["safe"], "reopen", None)
        if reopen is not None:
            reopen()
        self._open = 1

    cdef KivFileHandle _open_handle(self, bytes encoded):
        cdef ChunkMap lent
        offered, self._unopened_map = self._unopened_map, None
        if isinstance(offered, ChunkMap):
            lent = offered
            if lent.loaded.get().lendable():
                return openFileForReadUtf8(encoded, lent.loaded.get().table(), lent.loaded.get().origin())
        return Kiv_FileOpenForReadUtf8(encoded)

    cpdef close(self):
        if not self._open:
            return
        Kiv_FileClose(self._handle)
        self._handle = NULL
        # Arrays handed out keep their own reference to the view, so the map still refuses
        # to close while any of them lives.
        self._frame_view = None
        self._views = []
        self._last_view_offset = -1
        self._file_map.close()
        # The chunk map's descriptor for its frame checks goes too; lookups made while closed
        # are not remembered.
        close_frames = getattr(self._chunk_map["safe"], "close", None)
        if close_frames is not None:
            close_frames()
        self._safe_offsets = {}
        self._open = 0

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *args):
        self.close()

    def __reduce__(self):
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def __setstate__(self, state):
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    # --- metadata ------------------------------------------------------------------------

    cpdef dict _attributes(self):
        return _loads(Kiv_FileGetAttributes(self._handle))

    @property
    def attributes(self):
        if self.__attributes is not None:
            return self.__attributes
        contents = self._metadata().get("contents")
        attributes = self._attributes()
        if contents and "channelCount" in contents:
            channel_count = contents["channelCount"]
        else:
            channel_count = attributes.get("componentCount", 1)
        self.__attributes = structures.Attributes(**attributes, channelCount=channel_count)
        return self.__attributes

    def _metadata(self):
        cdef dict document = _loads(Kiv_FileGetMetadata(self._handle))
        return document

    def metadata(self):
        document = self._metadata()
        if document is not None:
            document = dict(document)
        return structures.Metadata(**document)

    def _frame_metadata(self, KIVUINT seq_index):
        cdef dict document = _loads(Kiv_FileGetFrameMetadata(self._handle, seq_index))
        return document

    def text_info(self):
        cdef dict document = _loads(Kiv_FileGetTextinfo(self._handle))
        return document

    def _description(self):
        return _expect_str(self.text_info().get("description", ""))

    def _experiment(self):
        cdef list document = _loads(Kiv_FileGetExperiment(self._handle), list)
        return document

    def experiment(self):
        from vxq.structures import _Loop
        return [_Loop.create(loop) for loop in self._experiment()]

    def voxel_size(self):
        metadata = self.metadata()
        if not metadata:
            return (1, 1, 1)
        if not metadata.channels:
            return (1, 1, 1)
        return metadata.channels[0].volume.axesCalibration

    cpdef channel_names(self):
        channels = self.metadata().channels
        if not channels:
            return []
        return [entry.channel.name for entry in channels]

    def _custom_data(self):
        from vxq._xml import parse_xml_block
        result = {}
        for key, _ in self._metadata_map.items():
            if key.startswith(_CUSTOM_DATA_PREFIX):
                # Chunk names end with "!"; the item's own name does not.
                name = key[len(_CUSTOM_DATA_PREFIX):]
                if name.endswith("!"):
                    name = name[:-1]
                result[name] = parse_xml_block(self._get_meta_chunk(key))
        return result

    def _get_meta_chunk(self, key):
        from vxq._chunkmap import read_chunk
        try:
            position = self._metadata_map[key]
        except KeyError:
            raise KeyError("No metdata chunk with key %s. Options include %s"
                           % (key, set(self._metadata_map.keys()))) from None
        with open(self._path, "rb") as file:
            data = read_chunk(file, position)
        if data is not None and not isinstance(data, bytes):
            raise TypeError("Expected %.16s, got %.200s" % ("bytes", _type_name(data)))
        return data

    # --- frames and coordinates ----------------------------------------------------------

    cpdef KIVUINT _seq_count(self) noexcept:
        return Kiv_FileGetSeqCount(self._handle)

    cpdef size_t _coord_size(self) noexcept:
        return Kiv_FileGetCoordSize(self._handle)

    cdef int _validate_seq(self, KIVUINT seq_index) except -1:
        cdef KIVUINT count = self._seq_count()
        if seq_index >= count:
            raise IndexError("Sequence " + str(seq_index) + " out of range (sequence count: " + str(count) + ")")
        return 0

    cdef object _raw_frame_shape(self):
        if self.__frame_shape is None:
            a = self.attributes
            channels = a.channelCount or 1
            self.__frame_shape = (a.heightPx, a.widthPx or -1, channels, a.componentCount // channels)
        return self.__frame_shape

    cdef object _dtype(self):
        if self.__dtype is None:
            a = self.attributes
            kind = a.pixelDataType[0] if a.pixelDataType else "u"
            self.__dtype = np.dtype("%s%d" % (kind, a.bitsPerComponentInMemory // 8))
        return self.__dtype

    cdef object _missing_frame(self, object index=0):
        return np.zeros(self._raw_frame_shape(), dtype=self._dtype())

    @property
    def _strides(self):
        if self.__strides is None:
            a = self.attributes
            w = a.widthPx
            k = a.componentCount
            # Without a width, a line length, bits or components NumPy's own strides are used,
            # as for any attribute the document leaves out.
            if not w or not a.widthBytes or not a.bitsPerComponentInMemory or not k:
                return None
            q = a.bitsPerComponentInMemory // 8
            padding = a.widthBytes - q * w * k
            if padding == 0:
                return None
            self.__strides = (padding + w * q * k, k * q, (k // (a.channelCount or 1)) * q, q)
        return self.__strides

    def _seq_index_from_coords(self, coords):
        cdef size_t n = self._coord_size()
        cdef size_t i
        cdef KIVUINT found = 0xFFFFFFFF
        cdef KIVUINT* indexes
        if n == 0:
            return -1
        if len(coords) != n:
            raise ValueError("Coords must be length: %d" % n)
        indexes = <KIVUINT*>calloc(n, sizeof(KIVUINT))
        if indexes == NULL:
            raise MemoryError()
        try:
            for i in range(n):
                indexes[i] = coords[i]
            if not Kiv_FileGetSeqIndexFromCoords(self._handle, indexes, n, &found):
                raise ValueError("Coordinate " + repr(coords) + " has no sequence index")
            return found
        finally:
            free(indexes)

    def _coords_from_seq_index(self, KIVUINT seq_index):
        cdef size_t n = self._coord_size()
        cdef size_t i
        cdef KIVUINT* indexes
        if n == 0:
            return ()
        # The flat interface does not define loop indexes beyond the last frame.
        self._validate_seq(seq_index)
        indexes = <KIVUINT*>calloc(n, sizeof(KIVUINT))
        if indexes == NULL:
            raise MemoryError()
        try:
            Kiv_FileGetCoordsFromSeqIndex(self._handle, seq_index, indexes, n)
            return tuple([indexes[i] for i in range(n)])
        finally:
            free(indexes)

    def _coord_info(self):
        cdef size_t n = self._coord_size()
        cdef size_t i
        cdef char name[257]
        cdef KIVUINT count
        result = []
        for i in range(n):
            memset(name, 0, sizeof(name))
            count = Kiv_FileGetCoordInfo(self._handle, <KIVUINT>i, name, 256)
            name[256] = 0
            result.append((i, name.decode("utf-8"), count))
        return result

    def _image(self, KIVUINT seq_index):
        cdef KivPicture picture
        cdef int32_t code
        self._validate_seq(seq_index)
        memset(&picture, 0, sizeof(KivPicture))
        code = Kiv_FileGetImageData(self._handle, seq_index, &picture)
        if code != 0:
            # A failed copy may leave a buffer it allocated in the record.
            Kiv_DestroyPicture(&picture)
            raise RuntimeError("Error retrieving image data: %s" % KIV_ERR_CODE.get(code, code))
        wrapper = PicWrapper()
        wrapper.adopt_picture(picture, Kiv_DestroyPicture)
        return wrapper.to_array()

    cpdef _read_image(self, index):
        """Read a chunk directly without using SDK"""
        if index > self._last_safe_frame:
            raise IndexError("Frame out of range: " + str(index))
        offset = self._safe_offsets.get(index, _UNSEEN)
        if offset is _UNSEEN:
            offset = self._chunk_map["safe"].get(index)
            self._safe_offsets[index] = offset
        if offset is None:
            return self._missing_frame(index)
        if self._frame_view is not None and type(offset) is int and 0 <= offset <= self._map_length - self._frame_extent:
            shape, dtype, strides = self._frame_args
            array = _ndarray(shape, dtype, self._frame_view, offset, strides)
            self._track_view(array, offset)
            return array
        return self._read_image_checked(index, offset)

    cdef void _track_view(self, object array, Py_ssize_t offset):
        cdef Py_ssize_t start
        if offset == self._last_view_offset:
            # The same frame again: its pages stay. Should this view outlive the one tracked,
            # giving them back later costs this view page faults, never its data.
            return
        kept = []
        for reference, held in self._views:
            if reference() is not None:
                kept.append((reference, held))
            elif held != offset:
                start = held - held % _PAGE
                try:
                    self._file_map.madvise(_DONTNEED, start, held + self._frame_extent - start)
                except (OSError, ValueError):
                    pass  # only memory is at stake
        kept.append((_weakref(array), offset))
        self._views = kept
        self._last_view_offset = offset

    cdef object _read_image_checked(self, index, offset):
        if self._file_map is None:
            raise ValueError("the file is not mapped: open the reader first")
        shape = self._raw_frame_shape()
        dtype = self._dtype()
        strides = self._strides
        if not _fits(shape, dtype, strides, offset, len(self._file_map)):
            return self._missing_frame(index)
        try:
            # Over a frombuffer view, which holds an export of the map: the map then refuses to
            # close while the array lives, instead of leaving it pointing at unmapped memory.
            view = np.frombuffer(self._file_map, dtype=np.uint8)
            array = np.ndarray(shape, dtype=dtype, buffer=view, offset=offset, strides=strides)
        except TypeError:
            return self._missing_frame(index)
        if self._open and all(d >= 0 for d in shape):
            self._frame_view = view
            self._frame_args = (shape, dtype, strides)
            self._frame_extent = _extent(shape, dtype, strides)
            self._map_length = len(self._file_map)
            if type(offset) is int:
                self._track_view(array, offset)
        return array


_ndarray = np.ndarray
_UNSEEN = object()
_weakref = weakref.ref
_PAGE = mmap.PAGESIZE
_DONTNEED = getattr(mmap, "MADV_DONTNEED", 4)


cdef object _extent(tuple shape, object dtype, object strides):
    """Bytes an array of that geometry spans from its offset (0 when it has no elements)."""
    if any(d == 0 for d in shape):
        return 0
    itemsize = dtype.itemsize
    if strides is None:
        extent = itemsize
        for d in shape:
            extent *= d
        return extent
    return itemsize + sum((d - 1) * abs(s) for d, s in zip(shape, strides))


cdef bint _fits(tuple shape, object dtype, object strides, object offset, Py_ssize_t available) except -1:
    """Whether an array of that geometry at `offset` lies inside `available` bytes."""
    if offset < 0 or any(d < 0 for d in shape):
        return True  # NumPy refuses these itself
    return offset + _extent(shape, dtype, strides) <= available
