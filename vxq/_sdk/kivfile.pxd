# Declarations of the flat C interface for the Cython modules of the package.
from libc.stdint cimport int32_t, uint32_t
from libc.stddef cimport size_t, wchar_t

cdef extern from "api/KivFile.h" nogil:
    ctypedef void* KivFileHandle
    ctypedef unsigned int KIVUINT

    ctypedef struct KivPicture:
        uint32_t width
        uint32_t height
        uint32_t bitsPerComponent
        uint32_t components
        size_t widthBytes
        size_t size
        void* pixels

    KivFileHandle Kiv_FileOpenForRead(const wchar_t* fileName) noexcept
    KivFileHandle Kiv_FileOpenForReadUtf8(const char* fileName) noexcept
    void Kiv_FileClose(KivFileHandle handle) noexcept

    char* Kiv_FileGetAttributes(KivFileHandle handle) noexcept
    char* Kiv_FileGetMetadata(KivFileHandle handle) noexcept
    char* Kiv_FileGetTextinfo(KivFileHandle handle) noexcept
    char* Kiv_FileGetExperiment(KivFileHandle handle) noexcept
    char* Kiv_FileGetFrameMetadata(KivFileHandle handle, KIVUINT seqIndex) noexcept
    void Kiv_FileFreeString(char* text) noexcept

    KIVUINT Kiv_FileGetSeqCount(KivFileHandle handle) noexcept
    size_t Kiv_FileGetCoordSize(KivFileHandle handle) noexcept
    KIVUINT Kiv_FileGetCoordInfo(KivFileHandle handle, KIVUINT loop, char* type, size_t typeSize) noexcept
    int32_t Kiv_FileGetSeqIndexFromCoords(KivFileHandle handle, const KIVUINT* coords, size_t coordCount,
                                          KIVUINT* seqIndex) noexcept
    size_t Kiv_FileGetCoordsFromSeqIndex(KivFileHandle handle, KIVUINT seqIndex, KIVUINT* coords,
                                         size_t capacity) noexcept

    int32_t Kiv_FileGetImageData(KivFileHandle handle, KIVUINT seqIndex, KivPicture* picture) noexcept

    size_t Kiv_InitPicture(KivPicture* picture, KIVUINT width, KIVUINT height, KIVUINT bitsPerComponent,
                           KIVUINT components) noexcept
    void Kiv_DestroyPicture(KivPicture* picture) noexcept
    size_t calcWidthBytes(uint32_t width, uint32_t bitsPerComponent, uint32_t components,
                          uint32_t alignment) noexcept

    enum:
        KIV_OK
        KIV_ERR_UNEXPECTED
        KIV_ERR_NOTIMPL
        KIV_ERR_OUTOFMEMORY
        KIV_ERR_INVALIDARG
        KIV_ERR_NOINTERFACE
        KIV_ERR_POINTER
        KIV_ERR_HANDLE
        KIV_ERR_ABORT
        KIV_ERR_FAIL
        KIV_ERR_ACCESSDENIED
        KIV_ERR_OS_FAIL
        KIV_ERR_NOTINITIALIZED
        KIV_ERR_NOTFOUND
        KIV_ERR_IMPL_FAILED
        KIV_ERR_DLG_CANCELED
        KIV_ERR_DB_PROC_FAILED
        KIV_ERR_OUTOFRANGE
        KIV_ERR_PRIVILEGES
        KIV_ERR_VERSION
