/* The flat function interface of vxq: plain C functions over an opaque file handle.
   No exception crosses it; failures are null results, zero counts or negative codes. */
#ifndef VXQ_KIV_FILE_H
#define VXQ_KIV_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* KivFileHandle;
typedef uint32_t KIVUINT;

typedef struct KivPicture {
    uint32_t width;            /* pixels per line */
    uint32_t height;           /* number of lines */
    uint32_t bitsPerComponent; /* bits per component */
    uint32_t components;       /* components per pixel, all planes together */
    size_t widthBytes;         /* bytes per line, a multiple of 4 */
    size_t size;               /* widthBytes * height */
    void* pixels;              /* malloc'd buffer of size bytes */
} KivPicture;

enum {
    KIV_OK = 0,
    KIV_ERR_UNEXPECTED = -1,
    KIV_ERR_NOTIMPL = -2,
    KIV_ERR_OUTOFMEMORY = -3,
    KIV_ERR_INVALIDARG = -4,
    KIV_ERR_NOINTERFACE = -5,
    KIV_ERR_POINTER = -6,
    KIV_ERR_HANDLE = -7,
    KIV_ERR_ABORT = -8,
    KIV_ERR_FAIL = -9,
    KIV_ERR_ACCESSDENIED = -10,
    KIV_ERR_OS_FAIL = -11,
    KIV_ERR_NOTINITIALIZED = -12,
    KIV_ERR_NOTFOUND = -13,
    KIV_ERR_IMPL_FAILED = -14,
    KIV_ERR_DLG_CANCELED = -15,
    KIV_ERR_DB_PROC_FAILED = -16,
    KIV_ERR_OUTOFRANGE = -17,
    KIV_ERR_PRIVILEGES = -18,
    KIV_ERR_VERSION = -19
};

KivFileHandle Kiv_FileOpenForRead(const wchar_t* fileName);
KivFileHandle Kiv_FileOpenForReadUtf8(const char* fileName);
void Kiv_FileClose(KivFileHandle handle);

/* JSON documents as new UTF-8 strings; give each back with Kiv_FileFreeString. */
char* Kiv_FileGetAttributes(KivFileHandle handle);
char* Kiv_FileGetMetadata(KivFileHandle handle);
char* Kiv_FileGetTextinfo(KivFileHandle handle);
char* Kiv_FileGetExperiment(KivFileHandle handle);
char* Kiv_FileGetFrameMetadata(KivFileHandle handle, KIVUINT seqIndex);
void Kiv_FileFreeString(char* text);

/* Why the last call of this interface on the calling thread failed: the message of the error
   it turned into its neutral result; an empty text after a call that succeeded. The text
   belongs to the library and stays valid until the thread's next call. */
const char* Kiv_GetLastError(void);

KIVUINT Kiv_FileGetSeqCount(KivFileHandle handle);
size_t Kiv_FileGetCoordSize(KivFileHandle handle);
KIVUINT Kiv_FileGetCoordInfo(KivFileHandle handle, KIVUINT loop, char* type, size_t typeSize);
int32_t Kiv_FileGetSeqIndexFromCoords(KivFileHandle handle, const KIVUINT* coords, size_t coordCount,
                                      KIVUINT* seqIndex);
size_t Kiv_FileGetCoordsFromSeqIndex(KivFileHandle handle, KIVUINT seqIndex, KIVUINT* coords, size_t capacity);

int32_t Kiv_FileGetImageData(KivFileHandle handle, KIVUINT seqIndex, KivPicture* picture);

size_t Kiv_InitPicture(KivPicture* picture, KIVUINT width, KIVUINT height, KIVUINT bitsPerComponent,
                       KIVUINT components);
void Kiv_DestroyPicture(KivPicture* picture);
size_t calcWidthBytes(uint32_t width, uint32_t bitsPerComponent, uint32_t components, uint32_t alignment);

#ifdef __cplusplus
}
#endif

#endif /* VXQ_KIV_FILE_H */
