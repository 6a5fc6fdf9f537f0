// The flat function interface: every call catches what the library throws and answers
// with a neutral result, so no exception ever reaches a C caller.
#include "api/KivFile.h"

#include "api/ImageFileDevices.h"
#include "api/KivFileOpen.h"
#include "container/ChunkedDevice.h"
#include "container/ImageData.h"
#include "container/VxqFileDevice.h"
#include "imagedata/DirectImageRead.h"
#include "imagedata/IoImageDataDevice.h"
#include "io/StringConversions.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

using Kiv::IoImageFileDevice;
using nlohmann::json;

// Carries C calls to an image file device that hides behind an opaque handle. openForRead creates
// and opens the device and hands its ownership to the handle, this cast turns the handle back into
// the device, and Kiv_FileClose deletes it, after which the handle must not be used. Queries clear
// the thread's error text on entry, check their arguments, then work inside a try block whose
// catch records the message and returns the neutral value. JSON queries share documentString, and
// their strings go back through Kiv_FileFreeString. Pictures come from malloc and are released by
// Kiv_DestroyPicture, so the two kinds of memory must not be mixed.
IoImageFileDevice* deviceOf(KivFileHandle handle) { return static_cast<IoImageFileDevice*>(handle); }

// Why the last call on this thread failed; empty after one that succeeded.
thread_local std::string t_lastError;

void succeeded() noexcept { t_lastError.clear(); }

// Copies the text, so a caller may pass the c_str() of a temporary or the what() of an exception
// that is about to be destroyed.
void failed(const char* why) noexcept
{
    try {
        t_lastError = why;
    } catch (...) {
        t_lastError.clear(); // no memory even for the message
    }
}

// Records the message of the exception being handled.
void failedWithCurrentException() noexcept
{
    // Rethrowing recovers the type of the active exception, so one helper serves all the catch
    // (...) blocks. It must run inside a handler: a bare throw with no active exception ends the
    // program.
    try {
        throw;
    } catch (const std::exception& error) {
        failed(error.what());
    } catch (...) {
        failed("unknown error");
    }
}

// `prepare` sees the device before it opens.
template <class Char, class Prepare>
KivFileHandle openForRead(const Char* fileName, Prepare&& prepare) noexcept
{
    succeeded();
    if (!fileName) {
        failed("no file name");
        return nullptr;
    }
    try {
        std::unique_ptr<IoImageFileDevice> device = Kiv::createImageFileDevice(std::basic_string<Char>(fileName));
        prepare(*device);
        std::int32_t error = 0;
        if (!device->open(Kiv::IoDevice::Read, IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap,
                          &error)) {
            failed(error ? ("could not open the file (code " + std::to_string(error) + ")").c_str()
                         : "could not open the file");
            return nullptr;
        }
        return device.release();
    } catch (...) {
        failedWithCurrentException();
        return nullptr;
    }
}

// Two-space indented UTF-8 text in a new array, or null when the document is of the wrong kind.
char* jsonString(const json& document, bool wantArray)
{
    // A document the file lacks can arrive as a JSON null, which is neither array nor object and
    // so gives a null pointer here, not the text "null".
    if (wantArray ? !document.is_array() : !document.is_object())
        return nullptr;
    // Non-ASCII characters stay as UTF-8 because escaping is off. The strict handler throws on
    // invalid UTF-8, which documentString turns into a null result with a message.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::strict);
    // The extra byte holds the terminator that c_str() supplies. The array form of new must match
    // the delete[] in Kiv_FileFreeString.
    char* result = new char[text.size() + 1];
    std::memcpy(result, text.c_str(), text.size() + 1);
    return result;
}

// Runs get on the device and converts its JSON; wantArray says whether the caller's document must
// be an array or an object. The error text tells a missing document from an exception, since both
// return null.
template <class Get>
char* documentString(KivFileHandle handle, bool wantArray, Get get) noexcept
{
    succeeded();
    if (!handle) {
        failed("no file handle");
        return nullptr;
    }
    try {
        char* text = jsonString(get(*deviceOf(handle)), wantArray);
        if (!text)
            failed("the file has no such document");
        return text;
    } catch (...) {
        failedWithCurrentException();
        return nullptr;
    }
}

size_t initPicture(KivPicture* picture, KIVUINT width, KIVUINT height, KIVUINT bitsPerComponent, KIVUINT components,
                   bool zeroed)
{
    if (!picture)
        return 0;
    picture->width = width;
    picture->height = height;
    picture->bitsPerComponent = bitsPerComponent;
    picture->components = components;
    picture->widthBytes = calcWidthBytes(width, bitsPerComponent, components, 4);
    picture->size = picture->widthBytes * height;
    picture->pixels = zeroed ? std::calloc(picture->size, 1) : std::malloc(picture->size);
    if (!picture->pixels) {
        picture->size = 0;
        return 0;
    }
    return picture->size;
}

} // namespace

extern "C" {

KivFileHandle Kiv_FileOpenForRead(const wchar_t* fileName)
{
    return openForRead(fileName, [](IoImageFileDevice&) {});
}

KivFileHandle Kiv_FileOpenForReadUtf8(const char* fileName)
{
    return openForRead(fileName, [](IoImageFileDevice&) {});
}

void Kiv_FileClose(KivFileHandle handle)
{
    try {
        delete deviceOf(handle);
    } catch (...) {
        // a failing close has nobody to report to
    }
}

char* Kiv_FileGetAttributes(KivFileHandle handle)
{
    return documentString(handle, false, [](IoImageFileDevice& d) { return d.attributes(); });
}

char* Kiv_FileGetMetadata(KivFileHandle handle)
{
    return documentString(handle, false, [](IoImageFileDevice& d) { return d.metadata(); });
}

char* Kiv_FileGetTextinfo(KivFileHandle handle)
{
    return documentString(handle, false, [](IoImageFileDevice& d) { return d.textInfo(); });
}

char* Kiv_FileGetExperiment(KivFileHandle handle)
{
    return documentString(handle, true, [](IoImageFileDevice& d) { return d.experiment(); });
}

char* Kiv_FileGetFrameMetadata(KivFileHandle handle, KIVUINT seqIndex)
{
    return documentString(handle, false, [seqIndex](IoImageFileDevice& d) {
        // An index past the end yields a JSON null, so documentString reports a missing document
        // and the device is not asked for that frame.
        return seqIndex < d.sequenceCount() ? d.frameMetadata(seqIndex, "") : json();
    });
}

void Kiv_FileFreeString(char* text) { delete[] text; }

const char* Kiv_GetLastError(void) { return t_lastError.c_str(); }

// A result of 0 can mean a file without frames or a failure; Kiv_GetLastError is empty in the
// first case.
KIVUINT Kiv_FileGetSeqCount(KivFileHandle handle)
{
    succeeded();
    if (!handle) {
        failed("no file handle");
        return 0;
    }
    try {
        return deviceOf(handle)->sequenceCount();
    } catch (...) {
        failedWithCurrentException();
        return 0;
    }
}

size_t Kiv_FileGetCoordSize(KivFileHandle handle)
{
    succeeded();
    if (!handle) {
        failed("no file handle");
        return 0;
    }
    try {
        // The number of loops is the length of the index list of frame 0.
        return deviceOf(handle)->loopIndexes(0).size();
    } catch (...) {
        failedWithCurrentException();
        return 0;
    }
}

KIVUINT Kiv_FileGetCoordInfo(KivFileHandle handle, KIVUINT loop, char* type, size_t typeSize)
{
    succeeded();
    if (!handle) {
        failed("no file handle");
        return 0;
    }
    try {
        const json experiment = deviceOf(handle)->experiment();
        // The JSON pointer picks the loop by its position in the array: loop 2 gives "/2/type" and
        // "/2/count".
        const std::string base = "/" + std::to_string(loop);
        if (type) {
            // The inner try keeps a missing or non-text type from hiding the count, which is still
            // looked up below.
            try {
                const std::string& name =
                    experiment.at(json::json_pointer(base + "/type")).get_ref<const std::string&>();
                // Copies at most typeSize bytes and fills what is left with zeros: a 5-byte name
                // in a 16-byte buffer is followed by 11 zero bytes.
                const std::size_t copied = std::min(name.size(), typeSize);
                std::memcpy(type, name.data(), copied);
                std::memset(type + copied, 0, typeSize - copied);
            } catch (const std::exception&) {
                // no such loop or no type: the buffer stays as it was
            }
        }
        // A loop that does not exist makes at() throw, so the caller gets 0 and the message of the
        // JSON library.
        return experiment.at(json::json_pointer(base + "/count")).get<std::uint32_t>();
    } catch (...) {
        failedWithCurrentException();
        return 0;
    }
}

int32_t Kiv_FileGetSeqIndexFromCoords(KivFileHandle handle, const KIVUINT* coords, size_t coordCount, KIVUINT* seqIndex)
{
    succeeded();
    // A null list is accepted together with a count of 0, which asks for the frame with an empty
    // index list.
    if (!handle || (!coords && coordCount != 0)) {
        failed("no file handle or no loop indexes");
        return 0;
    }
    try {
        const std::vector<std::uint32_t> indexes(coords, coords + coordCount);
        std::uint32_t found = 0;
        if (!deviceOf(handle)->sequenceIndex(indexes, &found)) {
            failed("no frame has these loop indexes");
            return 0;
        }
        // The output is optional, so a caller can merely test whether the frame exists. Success is
        // 1 here, unlike KIV_OK, which is 0.
        if (seqIndex)
            *seqIndex = found;
        return 1;
    } catch (...) {
        failedWithCurrentException();
        return 0;
    }
}

size_t Kiv_FileGetCoordsFromSeqIndex(KivFileHandle handle, KIVUINT seqIndex, KIVUINT* coords, size_t capacity)
{
    succeeded();
    if (!handle) {
        failed("no file handle");
        return 0;
    }
    try {
        IoImageFileDevice& device = *deviceOf(handle);
        if (seqIndex >= device.sequenceCount()) {
            failed("frame index out of range");
            return 0;
        }
        const std::vector<std::uint32_t> indexes = device.loopIndexes(seqIndex);
        // A null buffer asks for the needed length and ignores capacity, so a caller can size its
        // array first and call again.
        if (!coords)
            return indexes.size();
        // A short buffer gets the leading indexes: with 3 loops and a capacity of 2, two are
        // written and 2 is returned.
        const std::size_t count = std::min(indexes.size(), capacity);
        std::copy_n(indexes.begin(), count, coords);
        return count;
    } catch (...) {
        failedWithCurrentException();
        return 0;
    }
}

int32_t Kiv_FileGetImageData(KivFileHandle handle, KIVUINT seqIndex, KivPicture* picture)
{
    succeeded();
    if (!handle || !picture) {
        failed("no file handle or no picture");
        return KIV_ERR_INVALIDARG;
    }
    try {
        IoImageFileDevice& device = *deviceOf(handle);
        if (seqIndex >= device.sequenceCount()) {
            failed("frame index out of range");
            return KIV_ERR_FAIL;
        }
        std::unique_ptr<Kiv::IoImageDataDevice> frame = device.imageData(seqIndex);
        // A container frame's picture allocated here is not zeroed first: its direct read fills
        // every byte, line padding included, and on any other way out the picture is zeroed,
        // so no earlier heap contents show. Other kinds' pictures start zeroed.
        const bool allocated = !picture->pixels && picture->size == 0;
        const bool fillsWholly = dynamic_cast<const Kiv::VxqFileDevice::ImageData*>(frame.get()) != nullptr;
        if (allocated &&
            initPicture(picture, static_cast<KIVUINT>(frame->width()), static_cast<KIVUINT>(frame->height()),
                        static_cast<KIVUINT>(frame->bitsPerComponentUsed()), static_cast<KIVUINT>(frame->channels()),
                        !fillsWholly) == 0 &&
            frame->height() != 0) {
            failed("could not allocate the picture");
            return KIV_ERR_FAIL;
        }
        struct ZeroUnlessFilled {
            KivPicture* picture;
            bool armed;
            void zero()
            {
                if (armed && picture->pixels)
                    std::memset(picture->pixels, 0, picture->size);
                armed = false;
            }
            ~ZeroUnlessFilled() { zero(); }
        } unfilled{picture, allocated && fillsWholly};
        // The caller's picture must hold the whole frame at the frame's own stride.
        const auto pictureHoldsFrame = [&] {
            const long long stride = frame->packedLineSize(4);
            return picture->pixels && stride >= 0 && frame->height() >= 0 &&
                   static_cast<unsigned long long>(stride) * static_cast<unsigned long long>(frame->height()) <=
                       picture->size;
        };
        // A frame with a direct path (a container frame) is read or inflated straight into
        // the picture: one read costs less than mapping, copying and releasing the frame.
        if (auto* direct = dynamic_cast<Kiv::DirectImageRead*>(frame.get()); direct && pictureHoldsFrame()) {
            switch (direct->readDirect(Kiv::ImageRead{}, picture->pixels, frame->packedLineSize(4))) {
            case Kiv::DirectImageRead::Result::Done: unfilled.armed = false; return KIV_OK;
            case Kiv::DirectImageRead::Result::Missing: failed("could not open the frame"); return KIV_ERR_FAIL;
            case Kiv::DirectImageRead::Result::Unsupported: break;
            }
        }
        // Mapping allowed: a raw frame is then copied from the mapped chunk over several
        // threads; a device or frame that cannot be mapped is read through the file.
        if (!frame->open(Kiv::IoImageDataDevice::Read | Kiv::IoImageDataDevice::MappingAllowed)) {
            failed("could not open the frame");
            return KIV_ERR_FAIL;
        }
        if (!pictureHoldsFrame()) {
            failed("the picture cannot hold the frame");
            return KIV_ERR_FAIL;
        }
        unfilled.zero(); // the conversions may leave line padding as they found it
        frame->packedImage(picture->pixels, frame->packedLineSize(4));
        return KIV_OK;
    } catch (...) {
        failedWithCurrentException();
        return KIV_ERR_FAIL;
    }
}

size_t calcWidthBytes(uint32_t width, uint32_t bitsPerComponent, uint32_t components, uint32_t alignment)
{
    // Indexed by the bits rounded up to whole bytes, giving the storage size: 12 bits take 2
    // bytes, 24 take 4 and 40 take 8. Above 64 bits the index leaves the table and the result is
    // 0.
    static const std::uint64_t bytesPerComponent[] = {0, 1, 2, 4, 4, 8, 8, 8, 8};
    const std::uint64_t index = (static_cast<std::uint64_t>(bitsPerComponent) + 7) / 8;
    if (index >= std::size(bytesPerComponent) || alignment == 0)
        return 0;
    // The product is formed in 64 bits, then rounded up to the alignment: 5 pixels of 3 components
    // at 12 bits make 30 bytes, or 32 with an alignment of 4.
    const std::uint64_t n = static_cast<std::uint64_t>(width) * bytesPerComponent[index] * components;
    return static_cast<size_t>((n + alignment - 1) / alignment * alignment);
}

size_t Kiv_InitPicture(KivPicture* picture, KIVUINT width, KIVUINT height, KIVUINT bitsPerComponent, KIVUINT components)
{
    // Zeroed, so line padding and anything a failed read leaves behind never hold earlier heap
    // contents; large zeroed blocks come straight from the kernel at no extra cost.
    return initPicture(picture, width, height, bitsPerComponent, components, true);
}

void Kiv_DestroyPicture(KivPicture* picture)
{
    // Frees the pixels but not the struct, whose fields keep their old values; it must be
    // initialised again before reuse.
    if (picture)
        std::free(picture->pixels);
}

} // extern "C"

KivFileHandle Kiv::openFileForReadUtf8(const char* fileName, std::shared_ptr<const ChunkTable> chunkMap,
                                       const VxqFileDevice::ChunkedDevice::ChunkMapOrigin& origin) noexcept
{
    return openForRead(fileName, [&](IoImageFileDevice& device) {
        if (auto* container = dynamic_cast<Kiv::VxqFileDevice*>(&device); container && chunkMap)
            container->chunkedDevice().lendChunkMap(std::move(chunkMap), origin);
    });
}
