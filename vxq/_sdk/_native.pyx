# distutils: language = c++
# cython: language_level=3
"""Low-level access to the container layout through the C++ library."""

from libcpp cimport bool as cbool
from libcpp.memory cimport unique_ptr
from libcpp.string cimport string
from libcpp.utility cimport move
from libcpp.vector cimport vector


cdef extern from "io/IoDevice.h" namespace "Kiv":
    cdef cppclass IoDevice:
        pass

cdef extern from "io/IoDevice.h" namespace "Kiv::IoDevice":
    cdef int Read


cdef extern from "io/IoFileDevice.h" namespace "Kiv":
    cdef cppclass IoFileDevice(IoDevice):
        IoFileDevice(const string&) except +


cdef extern from "api/IoImageFileDevice.h" namespace "Kiv::IoImageFileDevice":
    cdef unsigned LoadChunkMap


cdef extern from "container/ChunkedDevice.h" namespace "Kiv::VxqFileDevice":
    cdef cppclass ChunkedDevice:
        ChunkedDevice(unique_ptr[IoDevice]) except +
        cbool open(int mode, unsigned options, int* error) except +
        vector[string] chunkNames() except +


def chunk_names(path):
    """Names of the chunks of a container file, in file order."""
    cdef string encoded = str(path).encode("utf-8")
    cdef unique_ptr[IoDevice] file_device = unique_ptr[IoDevice](new IoFileDevice(encoded))
    cdef unique_ptr[ChunkedDevice] chunked = unique_ptr[ChunkedDevice](new ChunkedDevice(move(file_device)))
    cdef int error = 0
    if not chunked.get().open(Read, LoadChunkMap, &error):
        raise ValueError(f"{path}: not a readable container (code {error})")
    return [name.decode("utf-8", "replace") for name in chunked.get().chunkNames()]



from libc.stdint cimport uint32_t
from libc.string cimport memcpy
from libcpp.memory cimport shared_ptr
from libcpp.pair cimport pair
from libcpp.string_view cimport string_view

import os

import numpy as np


cdef object _int64_array(const vector[long long]& values):
    out = np.empty(values.size(), dtype=np.int64)
    cdef long long[::1] view = out
    if values.size():
        memcpy(&view[0], values.data(), values.size() * sizeof(long long))
    return out


cdef object _chunk_map_of(shared_ptr[LoadedChunkMap] loaded):
    if not loaded:
        return None
    cdef ChunkMap chunk_map = ChunkMap.__new__(ChunkMap)
    chunk_map.loaded = loaded
    return chunk_map


cdef class ChunkMap:
    """A container's chunk map as the library parses it, read once: its frames by index and
    its other entries, and the library's table, which the reader's flat open takes over."""

    def __init__(self):
        raise TypeError("chunk maps come from ChunkMap.read or ChunkMap.parse")

    @staticmethod
    def read(int descriptor, long long map_position, long long data_offset, long long length,
             long long max_frame_index):
        """The map chunk at `map_position`, its `length` data bytes at `data_offset` of an open
        file; None when the file ends first, OSError when reading fails."""
        cdef int error = 0
        cdef shared_ptr[LoadedChunkMap] loaded
        with nogil:
            loaded = LoadedChunkMap.read(descriptor, map_position, data_offset, length, max_frame_index, &error)
        if error:
            raise OSError(error, os.strerror(error))
        return _chunk_map_of(loaded)

    @staticmethod
    def parse(data, long long max_frame_index):
        """The map of a map chunk's data bytes."""
        cdef const unsigned char[::1] view = memoryview(data).cast("B")
        cdef size_t size = view.shape[0]
        cdef const unsigned char* start = &view[0] if size else NULL
        cdef shared_ptr[LoadedChunkMap] loaded
        with nogil:
            loaded = LoadedChunkMap.parse(start, size, max_frame_index)
        return _chunk_map_of(loaded)

    def others(self):
        """(name, position, length) of every entry that is not a frame, in map order; length
        -1 when not known. A frame name whose index passes the largest frame index is neither."""
        cdef LoadedChunkMap* loaded = self.loaded.get()
        cdef const ChunkTable* table = loaded.table().get()
        cdef string_view name
        cdef ChunkTableEntry entry
        cdef size_t i, row
        result = []
        for i in range(loaded.otherRows().size()):
            row = loaded.otherRows()[i]
            name = table.name(row)
            entry = table.entry(row)
            result.append((name.data()[:name.size()], entry.position, entry.length))
        return result

    def frame_count(self):
        """How many frames the map lists."""
        return self.loaded.get().frameCount()

    def frame_position(self, long long index):
        """The position of frame `index`'s chunk, or None when the map does not list it."""
        cdef long long position = 0
        return position if self.loaded.get().framePosition(index, &position) else None

    def largest_placed(self, long long highest):
        """The largest index of a frame placed between 0 and `highest`, or -1."""
        return self.loaded.get().largestPlaced(highest)

    def placed_frames(self, long long highest):
        """(indexes, positions) of the frames placed between 0 and `highest`, by index."""
        cdef vector[long long] index_values, position_values
        self.loaded.get().placedFrames(highest, &index_values, &position_values)
        return _int64_array(index_values), _int64_array(position_values)


cdef extern from "vxq/_sdk/native_support.h" namespace "VxqPythonSupport":
    void writeContainer(const string& path, const string& rawMetadata,
                        const vector[pair[uint32_t, string]]& frames,
                        const vector[pair[string, string]]& chunks, int major, int minor) except +


cdef extern from "vxq/_sdk/native_support.h" namespace "VxqPythonSupport":
    cdef cppclass CppContainerWriter "VxqPythonSupport::ContainerWriter":
        CppContainerWriter(const string& path, const string& rawMetadata, int major, int minor) except +
        void addChunk(const string& name, const void* data, size_t size) except +
        void addFrame(uint32_t index, const void* data, size_t size) except + nogil
        void beginFrame(uint32_t index) except +
        void writeRows(long long firstRow, long long rows, const void* data, size_t size, long long stride) except + nogil
        void endFrame() except +
        void flush() except +
        void close() except +


def _raw_metadata_text(raw_metadata):
    import json
    if not isinstance(raw_metadata, (str, bytes)):
        raw_metadata = json.dumps(raw_metadata)
    if isinstance(raw_metadata, str):
        raw_metadata = raw_metadata.encode("utf-8")
    return raw_metadata


cdef class ContainerWriter:
    """A container written through the library one frame at a time, so memory stays flat in
    the file's size: the raw metadata (JSON text or a dict) first, then chunks and frames in
    the order given. ``flush()`` makes what was written visible to readers following the file;
    ``close()`` (or leaving the ``with`` block) stores the chunk map and completes it."""

    cdef unique_ptr[CppContainerWriter] _writer

    def __init__(self, path, raw_metadata, version=(3, 0)):
        self._writer.reset(new CppContainerWriter(str(path).encode("utf-8"), _raw_metadata_text(raw_metadata),
                                                  version[0], version[1]))

    cdef CppContainerWriter* _open(self) except NULL:
        if not self._writer:
            raise ValueError("the writer is closed")
        return self._writer.get()

    def add_chunk(self, name, data):
        """Store a chunk of bytes under `name` (the name ends with "!")."""
        cdef const unsigned char[::1] view = memoryview(data).cast("B")
        cdef string encoded = name.encode("utf-8") if isinstance(name, str) else name
        self._open().addChunk(encoded, &view[0] if view.shape[0] else NULL, view.shape[0])

    def add_frame(self, index, data):
        """Store frame `index`: packed lines of its pixels (any C-contiguous buffer)."""
        cdef const unsigned char[::1] view = memoryview(data).cast("B")
        cdef CppContainerWriter* writer = self._open()
        cdef uint32_t position = index
        with nogil:
            writer.addFrame(position, &view[0] if view.shape[0] else NULL, view.shape[0])

    def add_frame_rows(self, index, bands):
        """Store frame `index` from `bands`, an iterable of (first row, lines) where lines is a
        C-contiguous 2-D buffer (rows, bytes of a packed line); memory holds one band at a time
        (a compressed frame is gathered by the library, then deflated). The frame is complete
        once `bands` is exhausted; rows never given stay zero."""
        cdef CppContainerWriter* writer = self._open()
        cdef const unsigned char[::1] view
        cdef long long first, rows, stride
        writer.beginFrame(index)
        try:
            for first_row, lines in bands:
                block = memoryview(lines)
                if block.ndim != 2 or not block.c_contiguous:
                    raise ValueError("a band is a C-contiguous (rows, line bytes) buffer")
                rows = block.shape[0]
                view = block.cast("B")
                stride = view.shape[0] // rows if rows else 0
                first = first_row
                with nogil:
                    writer.writeRows(first, rows, &view[0] if view.shape[0] else NULL, view.shape[0], stride)
        except BaseException:
            try:
                writer.endFrame()
            except Exception:
                pass  # the first failure is the one to report
            raise
        writer.endFrame()

    def flush(self):
        """Hand what was written so far to the file."""
        self._open().flush()

    def close(self):
        """Store the chunk map; the file is then complete. Closing again does nothing."""
        if self._writer:
            try:
                self._writer.get().close()
            finally:
                self._writer.reset()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()


def write_container(path, raw_metadata, frames=(), chunks=(), version=(3, 0)):
    """Write a container through the library: raw metadata (JSON text or a dict), then the
    extra (name, bytes) chunks, then the frames, each bytes or (index, bytes); None skips an index."""
    raw_metadata = _raw_metadata_text(raw_metadata)
    cdef vector[pair[uint32_t, string]] frame_list
    cdef vector[pair[string, string]] chunk_list
    for position, frame in enumerate(frames):
        if isinstance(frame, tuple):
            position, frame = frame
        if frame is not None:
            frame_list.push_back(pair[uint32_t, string](position, bytes(frame)))
    for name, data in chunks:
        chunk_list.push_back(pair[string, string](name.encode("utf-8") if isinstance(name, str) else name, bytes(data)))
    writeContainer(str(path).encode("utf-8"), raw_metadata, frame_list, chunk_list, version[0], version[1])


cdef extern from "container/ContainerRecovery.h" namespace "Kiv":
    cdef cppclass CutOffChunk "Kiv::VxqFileDevice::ChunkedDevice::ScanReport::CutOffChunk":
        long long position
        string name
        unsigned long long dataLength

    cdef cppclass ContainerRecovery:
        cbool mapRebuilt
        vector[string] metadataChunks
        vector[uint32_t] framesPresent
        uint32_t expectedFrames
        vector[pair[uint32_t, uint32_t]] framesMissing
        vector[CutOffChunk] cutOff
        vector[string] unreadable

    ContainerRecovery recoverContainer(const string& source, const string& target) except +


def recover_container(source, target):
    """Copy every chunk still complete in a container whose chunk map is lost or damaged into
    a new container `target` with a fresh map; `source` is only read. Returns what was found:
    a dict with "map_rebuilt", "metadata_chunks", "frames_present", "expected_frames",
    "frames_missing" (inclusive (first, last) ranges), "cut_off" ((position, name, data
    length) tuples; the name is empty when the cut fell before its end) and "unreadable"."""
    cdef ContainerRecovery report = recoverContainer(str(source).encode("utf-8", "surrogateescape"),
                                                     str(target).encode("utf-8", "surrogateescape"))
    return {
        "map_rebuilt": report.mapRebuilt,
        "metadata_chunks": [name.decode("utf-8", "replace") for name in report.metadataChunks],
        "frames_present": list(report.framesPresent),
        "expected_frames": report.expectedFrames,
        "frames_missing": [(gap.first, gap.second) for gap in report.framesMissing],
        "cut_off": [(chunk.position, chunk.name.decode("utf-8", "replace"), chunk.dataLength)
                    for chunk in report.cutOff],
        "unreadable": [name.decode("utf-8", "replace") for name in report.unreadable],
    }
