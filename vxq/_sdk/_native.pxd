# The chunk map the package reads once per file, shared with the reader's flat open.
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.string_view cimport string_view
from libcpp.vector cimport vector


cdef extern from "container/ChunkTable.h" namespace "Kiv":
    cdef cppclass ChunkTableEntry "Kiv::ChunkTable::Entry":
        long long position
        long long length

    cdef cppclass ChunkTable:
        ChunkTableEntry entry(size_t index)
        string_view name(size_t index)


cdef extern from "vxq/_sdk/chunk_map_support.h" namespace "VxqPythonSupport":
    cdef cppclass ChunkMapOrigin "VxqPythonSupport::LoadedChunkMap::Origin":
        pass

    cdef cppclass LoadedChunkMap:
        @staticmethod
        shared_ptr[LoadedChunkMap] read(int fd, long long mapPosition, long long dataOffset, long long length,
                                        long long maxFrameIndex, int* error) except + nogil
        @staticmethod
        shared_ptr[LoadedChunkMap] parse(const unsigned char* data, size_t size, long long maxFrameIndex) except + nogil
        const shared_ptr[const ChunkTable]& table()
        cbool lendable()
        const ChunkMapOrigin& origin()
        const vector[size_t]& otherRows()
        size_t frameCount()
        cbool framePosition(long long index, long long* position)
        long long largestPlaced(long long highest)
        void placedFrames(long long highest, vector[long long]* indexes, vector[long long]* positions) except +


cdef class ChunkMap:
    cdef shared_ptr[LoadedChunkMap] loaded
