# distutils: language = c++
# cython: language_level=3, auto_pickle=False
"""Owner of one picture filled by the flat interface, seen from Python as a NumPy array."""

from libc.string cimport memset

import numpy as np


cdef object _element_type(unsigned bits):
    # 32-bit components are floating point, as the attributes document states for such data.
    if bits == 0 or bits > 64:
        raise ValueError(f"picture has an unsupported component depth of {bits} bits")
    if bits <= 8:
        return np.dtype("u1")
    if bits <= 16:
        return np.dtype("u2")
    if bits == 32:
        return np.dtype("f4")
    if bits < 32:
        return np.dtype("u4")
    if bits == 64:
        return np.dtype("f8")
    return np.dtype("u8")


cdef class PicWrapper:
    """Owns a picture record and releases its buffer with the function it was given."""

    def __cinit__(self):
        memset(&self.picture, 0, sizeof(KivPicture))
        self.destroy = NULL
        self.exports = 0

    def __dealloc__(self):
        self._release()

    cdef void _release(self) noexcept:
        if self.picture.pixels != NULL and self.destroy != NULL:
            self.destroy(&self.picture)
        memset(&self.picture, 0, sizeof(KivPicture))

    cdef void adopt_picture(self, KivPicture picture, PictureDestroyer destroy) noexcept:
        if self.exports == 0:
            self._release()
        elif picture.pixels != NULL and destroy != NULL:
            # Arrays still look at the current buffer: keep it, give the new one back.
            destroy(&picture)
            return
        self.picture = picture
        self.destroy = destroy

    cdef object to_array(self):
        cdef KivPicture* p = &self.picture
        if p.pixels == NULL:
            if p.size != 0:
                raise MemoryError("picture buffer could not be allocated")
            return np.zeros((p.height, p.width, p.components), dtype=_element_type(p.bitsPerComponent or 8))
        dtype = _element_type(p.bitsPerComponent)
        cdef size_t item = dtype.itemsize
        return np.ndarray((p.height, p.width, p.components), dtype=dtype, buffer=self, offset=0,
                          strides=(p.widthBytes, item * p.components, item))

    @property
    def width(self):
        return self.picture.width

    @property
    def height(self):
        return self.picture.height

    @property
    def components(self):
        return self.picture.components

    @property
    def bits_per_component(self):
        return self.picture.bitsPerComponent

    @property
    def width_bytes(self):
        return self.picture.widthBytes

    def __getbuffer__(self, Py_buffer* view, int flags):
        view.buf = self.picture.pixels
        view.obj = self
        view.len = <Py_ssize_t>self.picture.size
        view.readonly = 0
        view.itemsize = 1
        view.format = "B"
        view.ndim = 1
        view.shape = &view.len
        view.strides = &view.itemsize
        view.suboffsets = NULL
        view.internal = NULL
        self.exports += 1

    def __releasebuffer__(self, Py_buffer* view):
        self.exports -= 1
