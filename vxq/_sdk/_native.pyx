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

