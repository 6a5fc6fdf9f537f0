# distutils: language = c++
# cython: language_level=3
"""Binding of the public Python API over the library's image file facade.

Private: use vxq.ImageFile. Copies run with the interpreter lock released, straight into
NumPy arrays allocated by the caller.
"""

from libc.stdint cimport int64_t, uint32_t
from libcpp cimport bool as cbool
from libcpp.memory cimport unique_ptr
from libcpp.string cimport string
from libcpp.vector cimport vector
from cpython.buffer cimport PyBUF_C_CONTIGUOUS, PyBUF_WRITABLE, PyBuffer_Release, PyObject_GetBuffer
from cpython.ref cimport PyObject
from libc.string cimport memset

from vxq._errors import VxqError


cdef extern from "imagedata/IoImageDataDevice.h" namespace "Kiv":
    cdef cppclass Rectangle:
        long long x
        long long y
        long long width
        long long height


cdef extern from "imagedata/ImageRead.h" namespace "Kiv":
    cdef enum class Kind "Kiv::ImageRead::Kind":
        Whole
        Rectangle
        Reduced

    cdef cppclass ImageRead:
        Kind kind
        Rectangle rectangle
        long long reducedWidth
        long long reducedHeight
        cbool rgbOrder
        int threadCount


cdef extern from "vxq/_sdk/imagefile_support.h" namespace "VxqPythonSupport":
    cdef cppclass ErrorInfo:
        int kind
        string message
        int code

    ErrorInfo currentError()


cdef int _raise_library_error() except -1:
    cdef ErrorInfo error = currentError()
    message = error.message.decode("utf-8", "replace")
    if error.kind == 1:
        raise MemoryError(message)
    if error.kind == 2:
        raise IndexError(message)
    exception = VxqError(message)
    # the device's open code, which the public API turns into words
    exception.code = error.code if error.kind == 3 else None
    raise exception


cdef extern from "vxq/_sdk/imagefile_support.h" namespace "VxqPythonSupport":
    cdef cppclass FrameGeometry:
        long long width
        long long height
        long long components
        long long bytesPerComponent
        long long bitsUsed
        cbool isFloat

    cdef cppclass ImageFileReader:
        ImageFileReader(const string& path, cbool recover, cbool follow, cbool pages, int kind) \
            except +_raise_library_error
        ImageFileReader(PyObject* source, const string& name, cbool pages) except +_raise_library_error
        cbool refresh() nogil except +_raise_library_error
        uint32_t framesStored() nogil except +_raise_library_error
        cbool isComplete() nogil except +_raise_library_error
        string document(int which) nogil except +_raise_library_error
        string frameMetadata(uint32_t index) nogil except +_raise_library_error
        uint32_t sequenceCount() nogil except +_raise_library_error
        vector[uint32_t] loopIndexes(uint32_t index) nogil except +_raise_library_error
        void loopIndexTable(uint32_t* destination, size_t frames, size_t loops) nogil except +_raise_library_error
        long long sequenceIndex(const vector[uint32_t]& loopIndexes) nogil except +_raise_library_error
        void frameValues(double* destination, size_t count, size_t channels) nogil except +_raise_library_error
        void frameValuesOf(const uint32_t* frames, size_t count, double* destination, size_t channels) nogil except +_raise_library_error
        FrameGeometry geometry(uint32_t index) nogil except +_raise_library_error
        void checkFrame(uint32_t index) nogil except +_raise_library_error
        void read(uint32_t index, const ImageRead& read, void* destination, long long stride, size_t size,
                  const FrameGeometry& expected) except +_raise_library_error nogil
        void readFrames(const uint32_t* indexes, const int64_t* slots, size_t count, const ImageRead& read,
                        unsigned char* destination, long long stride, size_t frameBytes, size_t size,
                        const FrameGeometry& expected) except +_raise_library_error nogil
        void readTile(uint32_t index, const ImageRead& read, int tiles, unsigned char* destination, long long stride,
                      size_t size, const FrameGeometry& expected) except +_raise_library_error nogil


cdef unsigned char* _address(object array, size_t* size) except NULL:
    """The first byte of a writeable, C-contiguous array."""
    cdef unsigned char[::1] view = array.reshape(-1).view("u1")
    size[0] = view.shape[0]
    if size[0] == 0:
        raise ValueError("empty destination")
    return &view[0]


cdef class Reader:
    """One open image file; every method is safe to call from several threads at once. Calls
    run without the interpreter lock: a file read through a Python source (`source`, a
    vxq._remote.RemoteSource; `path` then only names its kind) takes it around each read."""

    cdef unique_ptr[ImageFileReader] _reader
    cdef FrameGeometry _geometry
    cdef readonly object path

    def __cinit__(self, path, recover=False, live=False, pages=False, int kind=-1, source=None):
        self.path = path
        cdef string name = path.encode("utf-8", "surrogateescape")
        if source is not None:
            self._reader.reset(new ImageFileReader(<PyObject*>source, name, bool(pages)))
        else:
            self._reader.reset(new ImageFileReader(name, bool(recover), bool(live), bool(pages), kind))
        try:
            self._take_geometry()
        except VxqError:
            if not live:
                raise
            # a file whose writer has not stored its attributes yet: taken on a later refresh

    def _take_geometry(self):
        cdef uint32_t count
        with nogil:
            count = self._reader.get().sequenceCount()
            if count > 0:
                self._geometry = self._reader.get().geometry(0)

    def refresh(self):
        """A file opened with ``live``: pick up what its writer added; True when anything was."""
        cdef cbool changed
        with nogil:
            changed = self._reader.get().refresh()
        if changed:
            try:
                self._take_geometry()
            except VxqError:
                pass  # the attributes are still to come
        return changed

    def frames_stored(self):
        """Frames from 0 on that the file holds whole (all of them for a finished file)."""
        cdef uint32_t count
        with nogil:
            count = self._reader.get().framesStored()
        return count

    def is_complete(self):
        """False while the writer of a file opened with ``live`` has not stored its map."""
        cdef cbool complete
        with nogil:
            complete = self._reader.get().isComplete()
        return complete

    def document(self, int which):
        """JSON text of a document: 0 attributes, 1 metadata, 2 experiment, 3 text info, 4 raw."""
        cdef string text
        with nogil:
            text = self._reader.get().document(which)
        return text.decode("utf-8")

    def frame_metadata(self, uint32_t index):
        cdef string text
        with nogil:
            text = self._reader.get().frameMetadata(index)
        return text.decode("utf-8")

    def sequence_count(self):
        cdef uint32_t count
        with nogil:
            count = self._reader.get().sequenceCount()
        return count

    def loop_index_table(self, out):
        """Fill `out`, uint32 (frames, loops), with every frame's loop indexes."""
        cdef uint32_t[:, ::1] view = out
        if view.shape[0] == 0 or view.shape[1] == 0:
            return
        with nogil:
            self._reader.get().loopIndexTable(&view[0, 0], view.shape[0], view.shape[1])

    def loop_indexes(self, uint32_t index):
        """The loop indexes of frame `index`."""
        return tuple(self._reader.get().loopIndexes(index))

    def sequence_index(self, loop_indexes):
        """The frame at `loop_indexes`, or None when no frame is there."""
        cdef vector[uint32_t] key = loop_indexes
        cdef long long index = self._reader.get().sequenceIndex(key)
        return None if index < 0 else index

    def frame_values(self, out):
        """Fill `out`, float64 (frames, channels, 5): relative time ms, absolute Julian day,
        stage X, Y, Z µm of the first `frames` frames and every channel, NaN where absent."""
        cdef double[:, :, ::1] view = out
        cdef size_t channels = view.shape[1]
        cdef size_t count = view.shape[0] * view.shape[1] * view.shape[2]
        if view.shape[2] != 5 or count == 0:
            raise ValueError("frame values need an array of shape (frames, channels, 5)")
        with nogil:
            self._reader.get().frameValues(&view[0, 0, 0], count, channels)

    def frame_values_of(self, frames, out):
        """Fill `out`, float64 (len(frames), channels, 5), with the values of frame_values for the
        frames `frames` (uint32) names, row k for frames[k]; NaN for a frame the file lacks."""
        cdef const uint32_t[::1] chosen = frames
        cdef double[:, :, ::1] view = out
        if view.shape[2] != 5 or view.shape[0] != chosen.shape[0] or view.shape[1] == 0:
            raise ValueError("frame values need an array of shape (frames, channels, 5)")
        if chosen.shape[0] == 0:
            return
        with nogil:
            self._reader.get().frameValuesOf(&chosen[0], chosen.shape[0], &view[0, 0, 0], view.shape[1])

    def geometry(self):
        """(height, width, components, bytes per component, bits used, is float) of frame 0."""
        g = self._geometry
        return (g.height, g.width, g.components, g.bytesPerComponent, g.bitsUsed, g.isFloat)

    def check_frame(self, uint32_t index):
        """Raises what reading frame `index` would raise for a size the file cannot explain."""
        self._reader.get().checkFrame(index)

    cdef int _read(self, uint32_t index, ImageRead& request, long long width, object out) except -1:
        # The buffer protocol refuses an array that is not C-contiguous and writeable, and costs
        # less than a view of it: small tiles pay for every step taken with the lock held.
        cdef Py_buffer view
        PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
        cdef long long stride = width * self._geometry.components * self._geometry.bytesPerComponent
        try:
            if view.len == 0:
                raise ValueError("empty destination")
            with nogil:
                self._reader.get().read(index, request, view.buf, stride, <size_t>view.len, self._geometry)
        finally:
            PyBuffer_Release(&view)
        return 0

    cdef int _read_block(self, uint32_t index, long long y0, long long y1, long long x0, long long x1, int tiles,
                         object out) except -1:
        # `tiles`: the tiles of the grid that share these lines (1: the block is read alone).
        cdef ImageRead request
        request.rgbOrder = True
        request.threadCount = 1  # dask spreads the blocks over its threads
        if y0 == 0 and x0 == 0 and y1 == self._geometry.height and x1 == self._geometry.width:
            request.kind = Kind.Whole
            return self._read(index, request, x1 - x0, out)
        request.kind = Kind.Rectangle
        request.rectangle.x = x0
        request.rectangle.y = y0
        request.rectangle.width = x1 - x0
        request.rectangle.height = y1 - y0
        if tiles < 2:
            return self._read(index, request, x1 - x0, out)
        cdef Py_buffer view
        PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
        cdef long long stride = (x1 - x0) * self._geometry.components * self._geometry.bytesPerComponent
        try:
            with nogil:
                self._reader.get().readTile(index, request, tiles, <unsigned char*>view.buf, stride,
                                            <size_t>view.len, self._geometry)
        finally:
            PyBuffer_Release(&view)
        return 0

    def read_frame(self, uint32_t index, out, bint rgb=True, int threads=0):
        """Copy frame `index` into `out`, a C-contiguous array of the frame's layout. With `rgb`,
        the samples of an RGB frame arrive as red, green, blue (else blue, green, red);
        `threads` caps the threads of the copy (0: chosen from the frame's size)."""
        cdef ImageRead request
        request.kind = Kind.Whole
        request.rgbOrder = rgb
        request.threadCount = threads
        self._read(index, request, self._geometry.width, out)

    def read_frames(self, const uint32_t[::1] indexes, const int64_t[::1] slots, out, bint rgb=True,
                    int threads=0):
        """Copy frame ``indexes[k]`` into ``out[slots[k]]`` for every k, in one call without the
        interpreter lock; `out` is C-contiguous, its first axis the slots, each a frame of the
        frame's layout. A frame missing from the file reads as zeros."""
        if indexes.shape[0] != slots.shape[0]:
            raise ValueError("one slot for every frame index")
        if indexes.shape[0] == 0:
            return
        cdef ImageRead request
        request.kind = Kind.Whole
        request.rgbOrder = rgb
        request.threadCount = threads
        cdef size_t size = 0
        cdef unsigned char* destination = _address(out, &size)
        cdef FrameGeometry g = self._geometry
        cdef long long stride = g.width * g.components * g.bytesPerComponent
        cdef size_t frame_bytes = <size_t>(stride * g.height)
        with nogil:
            self._reader.get().readFrames(&indexes[0], &slots[0], indexes.shape[0], request, destination, stride,
                                          frame_bytes, size, g)

    def read_rect(self, uint32_t index, long long x, long long y, long long width, long long height, out,
                  bint rgb=True, int threads=0):
        """Copy the rectangle (x, y, width, height) of frame `index` into `out`."""
        cdef ImageRead request
        request.kind = Kind.Rectangle
        request.rectangle.x = x
        request.rectangle.y = y
        request.rectangle.width = width
        request.rectangle.height = height
        request.rgbOrder = rgb
        request.threadCount = threads
        self._read(index, request, width, out)

    def read_reduced(self, uint32_t index, long long width, long long height, out, bint rgb=True, int threads=0):
        """Copy frame `index` reduced by nearest sampling to width x height pixels into `out`."""
        cdef ImageRead request
        request.kind = Kind.Reduced
        request.reducedWidth = width
        request.reducedHeight = height
        request.rgbOrder = rgb
        request.threadCount = threads
        self._read(index, request, width, out)


cdef bint _bounds(object k, long long size, long long* start, long long* stop) except -1:
    """The bounds of `k` when it is a slice of step 1 inside 0..size holding at least one
    element, as dask gives its blocks; else False."""
    if type(k) is not slice:
        return False
    first, last, step = (<slice>k).start, (<slice>k).stop, (<slice>k).step
    if step is not None and step != 1:
        return False
    if (first is not None and type(first) is not int) or (last is not None and type(last) is not int):
        return False
    start[0] = 0 if first is None else first
    stop[0] = size if last is None else last
    return 0 <= start[0] < stop[0] <= size


_UNKNOWN = object()


cdef class BlockReader:
    """The blocks dask asks of a file's whole-file array (the loop axes, then Y, X and the
    rest of the frame). A block of one loop position, a rectangle of Y and X and the rest of
    the frame whole goes straight into a new array with no Python code on the way (small
    tiles cost little more than their bytes); any other key goes to `fallback(key)`.
    `reader_of()` gives the file's reader for each block, so that closing the file still
    releases it; `frame_at(position)` the frame at a loop position or None (zeros);
    `failed(index, error)` the exception raised for a VxqError. With `cache`, the frames at
    positions are remembered (not for a file that grows). `reduce` is what pickling gives.
    `rows` and `columns` are the chunk sizes along Y and X: the tiles of one row of that grid
    share one read of their lines."""

    cdef object _reader_of, _frame_at, _fallback, _failed, _empty, _reduce
    cdef readonly tuple shape
    cdef readonly object dtype
    cdef readonly Py_ssize_t ndim
    cdef Py_ssize_t _loops
    cdef tuple _rest
    cdef dict _frames, _rows, _columns
    cdef bint _cache
    cdef int _tiles

    def __init__(self, reader_of, frame_at, fallback, failed, tuple shape, Py_ssize_t loops, dtype, bint cache,
                 tuple reduce, tuple rows=(), tuple columns=()):
        import numpy

        if not 0 <= loops <= len(shape) - 2:
            raise ValueError("the shape needs Y and X after the loop axes")
        self._reader_of, self._frame_at, self._fallback, self._failed = reader_of, frame_at, fallback, failed
        self._empty = numpy.empty
        self.shape, self.ndim, self._loops = shape, len(shape), loops
        self.dtype = numpy.dtype(dtype)
        self._rest = shape[loops + 2:]
        self._frames = {}
        self._cache = cache
        self._reduce = reduce
        self._rows, self._columns = _cells(rows), _cells(columns)
        self._tiles = len(columns)

    def __reduce__(self):
        return self._reduce

    def __getitem__(self, key):
        cdef long long start, stop, y0, y1, x0, x1
        cdef Py_ssize_t axis
        if type(key) is not tuple or len(<tuple>key) != self.ndim:
            return self._fallback(key)
        position = []
        for axis in range(self._loops):
            if not _bounds(key[axis], self.shape[axis], &start, &stop) or stop - start != 1:
                return self._fallback(key)
            position.append(start)
        for axis in range(self._loops + 2, self.ndim):
            if not _bounds(key[axis], self.shape[axis], &start, &stop) or start != 0 or stop != self.shape[axis]:
                return self._fallback(key)
        if not (_bounds(key[self._loops], self.shape[self._loops], &y0, &y1) and
                _bounds(key[self._loops + 1], self.shape[self._loops + 1], &x0, &x1)):
            return self._fallback(key)
        reader = self._reader_of()
        if type(reader) is not Reader:
            return self._fallback(key)
        where = tuple(position)
        index = self._frames.get(where, _UNKNOWN)
        if index is _UNKNOWN:
            index = self._frame_at(where)
            if self._cache:
                self._frames[where] = index
        out = self._empty((1,) * self._loops + (y1 - y0, x1 - x0) + self._rest, self.dtype)
        if index is None:
            _zero(out)
            return out
        # Tiles of the grid share the reading of their lines; any other rectangle is read alone.
        grid = self._tiles > 1 and self._rows.get(y0) == y1 and self._columns.get(x0) == x1
        try:
            (<Reader>reader)._read_block(index, y0, y1, x0, x1, self._tiles if grid else 1, out)
        except VxqError as error:
            explained = self._failed(index, error)
            if explained is error:
                raise
            raise explained from error
        return out


cdef dict _cells(tuple sizes):
    """{start: stop} of the cells that chunk sizes make along an axis."""
    cdef dict cells = {}
    cdef long long start = 0
    for size in sizes:
        cells[start] = start + size
        start += size
    return cells


cdef int _zero(object out) except -1:
    cdef Py_buffer view
    PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
    with nogil:
        memset(view.buf, 0, <size_t>view.len)
    PyBuffer_Release(&view)
    return 0
