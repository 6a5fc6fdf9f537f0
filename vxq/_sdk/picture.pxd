# The picture wrapper: owns one filled KivPicture and exposes it as a NumPy array.
from vxq._sdk.kivfile cimport KivPicture

ctypedef void (*PictureDestroyer)(KivPicture*) noexcept nogil

cdef class PicWrapper:
    cdef KivPicture picture
    cdef PictureDestroyer destroy
    cdef Py_ssize_t exports

    cdef void adopt_picture(self, KivPicture picture, PictureDestroyer destroy) noexcept
    cdef object to_array(self)
    cdef void _release(self) noexcept
