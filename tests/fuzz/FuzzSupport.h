// Shared pieces of the fuzz targets: every document and every frame of an opened device,
// read the way an application would (whole, a rectangle, reduced; from memory, through the file
// and through a mapping), with the library's errors counted as ordinary outcomes.
#pragma once

#include "api/IoImageFile.h"
#include "api/IoImageFileDevice.h"
#include "imagedata/ImageRead.h"
#include "imagedata/IoImageDataDevice.h"

#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace VxqFuzz {

// Whole frames are read (twice, see sameBytesTwice) up to this size; larger frames, which the
// library accepts up to its caps, are read as a rectangle of their last lines and reduced, so a
// file declaring big frames still reaches every path without slowing the search to a crawl.
constexpr long long MaxFrameBytes = 16LL << 20;
// Frames read of a file claiming more: the first ones, then the last (index arithmetic).
constexpr std::uint32_t MaxFrames = 1024;
// Side of a reduced read.
constexpr long long ReducedSide = 16;

// The side of a reduced read along a frame's `length` pixels: ReducedSide, or fewer where the
// frame has fewer, or 1 where pixels are so large that the grid would pass MaxFrameBytes, or 0
// (no reduced read) where even one pixel would.
inline long long reducedSide(long long length, long long pixelBytes)
{
    const long long side = std::min(length, ReducedSide);
    if (side * side * pixelBytes <= MaxFrameBytes)
        return side;
    return pixelBytes <= MaxFrameBytes ? 1 : 0;
}

template <class Action>
bool tolerate(Action action)
{
    try {
        action();
        return true;
    } catch (const std::exception&) {
        // The library reports damaged input by throwing; that is the expected outcome.
        return false;
    }
}

// A destination kept from run to run: a fresh buffer of megabytes per read was mapped, faulted
// in page by page and unmapped again, a third of a run. The bytes handed out end at the
// allocation's end (rounded down to 16 for alignment) and the rest is poisoned, so that a
// write before or past them is still the sanitizer's finding, as with a buffer of their size.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { release(); }

    std::uint8_t* take(std::size_t size, std::uint8_t fill)
    {
        release();
        if (size > m_bytes.size())
            m_bytes = std::vector<std::uint8_t>(size);
        const std::size_t start = (m_bytes.size() - size) & ~std::size_t{15};
        ASAN_POISON_MEMORY_REGION(m_bytes.data(), start);
        ASAN_POISON_MEMORY_REGION(m_bytes.data() + start + size, m_bytes.size() - start - size);
        std::memset(m_bytes.data() + start, fill, size);
        return m_bytes.data() + start;
    }

private:
    void release() { ASAN_UNPOISON_MEMORY_REGION(m_bytes.data(), m_bytes.size()); }

    std::vector<std::uint8_t> m_bytes;
};

// Whether `n` bytes differ, word by word: memcmp's interceptors hand every compared pair to the
// fuzzer's value profile, a cost per pixel that guides nothing (its coverage is left out too).
inline bool bytesDiffer(const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    std::uint64_t difference = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        __builtin_memcpy(&x, a + i, 8);
        __builtin_memcpy(&y, b + i, 8);
        difference |= x ^ y;
    }
    for (; i < n; ++i)
        difference |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    return difference != 0;
}

// Every byte a read hands back comes from the file or is a defined fill: two reads of the same
// pixels into buffers holding different bytes beforehand must agree on the `lineBytes` bytes
// of each of `lines` lines (padding beyond them is the caller's). A difference is memory the
// library left as it was, reported as a crash.
template <class Read>
void sameBytesTwice(long long stride, long long lines, long long lineBytes, Read read)
{
    if (stride <= 0 || lines <= 0 || lineBytes <= 0 || lineBytes > stride)
        return;
    static ReadBuffer first, second;
    const auto size = static_cast<std::size_t>(stride * lines);
    std::uint8_t* zeros = first.take(size, 0x00);
    std::uint8_t* ones = second.take(size, 0xFF);
    if (!tolerate([&] { read(zeros); }) || !tolerate([&] { read(ones); }))
        return;
    for (long long y = 0; y < lines; ++y)
        if (bytesDiffer(zeros + y * stride, ones + y * stride, static_cast<std::size_t>(lineBytes)))
            __builtin_trap();
}

// Bytes of one line of a rectangle read: a frame of huge lines is read over part of its width,
// one of pixels larger than this not at all.
constexpr long long MaxRectangleLineBytes = 1LL << 20;

// The rectangle of a frame's last lines, at most four, over its middle columns.
inline Kiv::Rectangle lastLines(long long width, long long height, long long pixelBytes)
{
    Kiv::Rectangle r;
    r.x = width / 4;
    r.width = std::max<long long>(1, std::min(width / 2, MaxRectangleLineBytes / pixelBytes));
    r.height = std::min<long long>(height, 4);
    r.y = height - r.height;
    return r;
}

inline void readOpenedFrame(Kiv::IoImageDataDevice& frame)
{
    const long long width = frame.width();
    const long long height = frame.height();
    const long long pixelBytes = frame.bytesPerComponent() * frame.channels();
    if (width <= 0 || height <= 0 || pixelBytes <= 0 || width > (1LL << 40) / pixelBytes)
        return;
    const long long stride = frame.packedLineSize(4);
    const long long lineBytes = width * pixelBytes;
    if (stride > 0 && stride <= MaxFrameBytes / height)
        sameBytesTwice(stride, height, lineBytes, [&](std::uint8_t* out) { frame.packedImage(out, stride); });
    const Kiv::Rectangle r = lastLines(width, height, pixelBytes);
    const long long rectStride = Kiv::IoImageDataDevice::align(r.width * pixelBytes, 4);
    if (frame.planes() == 1 && r.width * pixelBytes <= MaxRectangleLineBytes)
        sameBytesTwice(rectStride, r.height, r.width * pixelBytes,
                       [&](std::uint8_t* out) { frame.packedImageRect(out, rectStride, r); });
    const long long w = reducedSide(width, pixelBytes);
    const long long h = reducedSide(height, pixelBytes);
    const long long reducedStride = Kiv::IoImageDataDevice::align(w * pixelBytes, 4);
    if (w > 0 && h > 0)
        sameBytesTwice(reducedStride, h, w * pixelBytes,
                       [&](std::uint8_t* out) { frame.packedDownsampledRect(w, h, 0, 0, w, h, out, reducedStride); });
}

// The frame through the image data device, once from the file's bytes and once with a mapping
// allowed (a device over a file maps its chunks then).
inline void readFrame(const Kiv::IoImageFileDevice& device, std::uint32_t index)
{
    for (const Kiv::IoImageDataDevice::OpenMode mode :
         {Kiv::IoImageDataDevice::Read, Kiv::IoImageDataDevice::Read | Kiv::IoImageDataDevice::MappingAllowed}) {
        tolerate([&] {
            auto frame = device.imageData(index);
            if (frame && frame->open(mode))
                readOpenedFrame(*frame);
        });
    }
}

// The frames to read of a file of `count`: all up to MaxFrames, and the last.
inline std::vector<std::uint32_t> framesToRead(std::uint32_t count)
{
    std::vector<std::uint32_t> frames;
    for (std::uint32_t i = 0; i < std::min(count, MaxFrames); ++i)
        frames.push_back(i);
    if (count > MaxFrames)
        frames.push_back(count - 1);
    return frames;
}

inline void readEverything(const Kiv::IoImageFileDevice& device)
{
    tolerate([&] { device.rawMetadata(); });
    tolerate([&] { device.attributes(); });
    tolerate([&] { device.experiment(); });
    tolerate([&] { device.metadata(); });
    tolerate([&] { device.textInfo(); });
    std::uint32_t count = 0;
    tolerate([&] { count = device.sequenceCount(); });
    for (const std::uint32_t i : framesToRead(count)) {
        // Per-frame documents cost the same for every frame; a few show their paths.
        if (i < 8) {
            tolerate([&] { device.frameMetadata(i, ""); });
            tolerate([&] { device.customMetadata("Name", i); });
        }
        tolerate([&] {
            std::uint32_t found = 0;
            device.sequenceIndex(device.loopIndexes(i), &found);
        });
        readFrame(device, i);
    }
}

// Frames through the facade's one read call (its direct paths for whole frames and rectangles
// and the generic path for reduced frames), as the public Python API reads them.
inline void readThroughFacade(const Kiv::IoImageFile& file)
{
    std::uint32_t count = 0;
    tolerate([&] { count = file.sequenceCount(); });
    for (const std::uint32_t i : framesToRead(std::min<std::uint32_t>(count, 64))) {
        Kiv::ImageRead::Layout layout;
        if (!tolerate([&] {
                const auto frame = file.imageData(i);
                layout = {frame->width(), frame->height(), frame->channels(), frame->bytesPerComponent()};
            }))
            continue;
        const long long pixelBytes = layout.channels * layout.bytesPerComponent;
        if (layout.width <= 0 || layout.height <= 0 || pixelBytes <= 0 || layout.width > (1LL << 40) / pixelBytes)
            continue;
        const auto readAs = [&](Kiv::ImageRead read, long long width, long long lines) {
            const long long stride = width * pixelBytes;
            sameBytesTwice(stride, lines, stride, [&](std::uint8_t* out) {
                file.readImage(i, read, out, stride, static_cast<std::size_t>(stride * lines));
            });
        };
        Kiv::ImageRead whole;
        if (layout.width * pixelBytes <= MaxFrameBytes / layout.height)
            readAs(whole, layout.width, layout.height);
        Kiv::ImageRead rectangle;
        rectangle.kind = Kiv::ImageRead::Kind::Rectangle;
        rectangle.rectangle = lastLines(layout.width, layout.height, pixelBytes);
        rectangle.rgbOrder = true;
        if (rectangle.rectangle.width * pixelBytes <= MaxRectangleLineBytes)
            readAs(rectangle, rectangle.rectangle.width, rectangle.rectangle.height);
        Kiv::ImageRead reduced;
        reduced.kind = Kiv::ImageRead::Kind::Reduced;
        reduced.reducedWidth = reducedSide(layout.width, pixelBytes);
        reduced.reducedHeight = reducedSide(layout.height, pixelBytes);
        if (reduced.reducedWidth > 0 && reduced.reducedHeight > 0)
            readAs(reduced, reduced.reducedWidth, reduced.reducedHeight);
    }
}

// The input as a file of this process with the given extension, so that the file and mapping
// paths of the devices (and the facade's choice of device by name) are exercised too.
class ScratchFile {
public:
    ScratchFile(const std::uint8_t* data, std::size_t size, const char* extension)
        : m_path("/tmp/vxq-fuzz-" + std::to_string(::getpid()) + extension)
    {
        if (std::FILE* file = std::fopen(m_path.c_str(), "wb")) {
            m_written = std::fwrite(data, 1, size, file) == size;
            m_written = std::fclose(file) == 0 && m_written;
        }
    }
    ~ScratchFile() { std::remove(m_path.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool written() const { return m_written; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bool m_written = false;
};

// The input read from a file: the device chosen by name, every document and frame, and the
// facade's reads.
inline void readAsFile(const std::uint8_t* data, std::size_t size, const char* extension,
                       Kiv::IoImageFileDevice::OpenOptions options)
{
    ScratchFile scratch(data, size, extension);
    if (!scratch.written())
        return;
    tolerate([&] {
        auto device = Kiv::IoImageFile::createIoImageFileDevice(scratch.path());
        if (device && device->open(Kiv::IoDevice::Read, options, nullptr))
            readEverything(*device);
    });
    tolerate([&] {
        Kiv::IoImageFile file(scratch.path());
        if (file.open(Kiv::IoDevice::Read, options, nullptr))
            readThroughFacade(file);
    });
}

} // namespace VxqFuzz
