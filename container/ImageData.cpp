// Container frames: raw frames are read and written in place (through a mapping or line
// by line through the file), compressed frames live in memory between open and close.
// Every line position is checked against the chunk's length, so a short chunk gives an
// error instead of bytes of the next chunk or a read past a mapping.
#include "container/ImageData.h"

#include "container/ChunkedDevice.h"
#include "imagedata/Exception.h"
#include "imagedata/ParallelFor.h"
#include "imagedata/WorkerPool.h"
#include "imagedata/PixelCopy.h"
#include "io/ByteVector.h"
#include "io/Limits.h"
#include "io/ZlibInflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <exception>
#include <vector>

namespace Kiv {

namespace {

using ImageData = VxqFileDevice::ImageData;

// The frame's dimensions as given to the constructor; checkedFrameStride tests them before a size
// is derived from them.
struct Geometry {
    long long width = 0;
    long long height = 0;
    // Tested for being negative and handed to callers, but no line size depends on it: those
    // follow from bitsPerComponentStored.
    long long bitsPerComponentUsed = 0;
    long long bitsPerComponentStored = 0;
    long long componentsPerPixel = 0;
};

void throwInflateFailed() { throw std::runtime_error("VXQ ImageData: zlib uncompress failed"); }

// Inflates one zlib stream into `target` in 64 KiB input portions, so an abort request is
// seen within one portion. Output shorter than the target leaves the rest zero.
void zUncompress(std::uint8_t* target, std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize,
                 const IoImageDataDevice& device)
{
    std::size_t produced = 0;
    // The callback throws Aborted out of the inflating call, so the target may be partly filled by
    // then.
    const bool ended = inflateZlibStream(target, targetSize, source, sourceSize, &produced, [&device] {
        if (device.isAborted())
            throw Exception::Aborted();
    });
    // A stream that does not reach its end is an error even if it produced bytes; one that ends
    // properly but short is padded below.
    if (!ended)
        throwInflateFailed();
    std::fill(target + produced, target + targetSize, std::uint8_t{0});
}

// The first targetSize bytes of the stream; a stream that ends before them leaves zeros.
void zUncompressPrefix(std::uint8_t* target, std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize,
                       const IoImageDataDevice& device)
{
    std::size_t produced = 0;
    const bool ok = inflateZlibPrefix(target, targetSize, source, sourceSize, &produced, [&device] {
        if (device.isAborted())
            throw Exception::Aborted();
    });
    if (!ok)
        throwInflateFailed();
    std::fill(target + produced, target + targetSize, std::uint8_t{0});
}

// Returns the bytes of one line rounded up to LineAlignment, or throws invalid_argument. With 2
// bytes per component, 100 pixels of 3 components need 600 bytes before rounding.
long long checkedFrameStride(const Geometry& g)
{
    const long long bytes = IoImageDataDevice::bytesPerComponent(g.bitsPerComponentStored);
    long long line = 0;
    long long plane = 0;
    // The last test leaves room for one LineAlignment above the line, so rounding up cannot
    // overflow.
    if (g.width < 0 || g.height < 0 || g.componentsPerPixel < 0 || g.bitsPerComponentUsed < 0 ||
        g.bitsPerComponentStored < 0 || __builtin_mul_overflow(g.width, bytes * g.componentsPerPixel, &line) ||
        line > std::numeric_limits<long long>::max() - ImageData::LineAlignment)
        throw std::invalid_argument("VxqFileDevice::ImageData: invalid frame geometry");
    const long long stride = IoImageDataDevice::align(line, ImageData::LineAlignment);
    // The whole plane plus the leading field must fit both long long and size_t; planeSize() and
    // the sums built on it rely on this and test nothing again.
    if (__builtin_mul_overflow(stride, g.height, &plane) ||
        plane > std::numeric_limits<long long>::max() - ImageData::LeadingFieldSize ||
        static_cast<unsigned long long>(plane) > std::numeric_limits<std::size_t>::max())
        throw std::invalid_argument("VxqFileDevice::ImageData: invalid frame geometry");
    return stride;
}

} // namespace

// Raw lines that need a conversion are read in bands of about this many bytes, so the band
// is still in the processor's cache when it is copied out.
constexpr long long BandBytes = 256 * 1024;

// A raw frame read straight in is split over threads, one for each this many bytes: copying
// out of the page cache is bound by one thread's speed, and with the threads kept waiting a
// part costs little to hand out (measured on 8 MiB frames: 1 MiB a thread read 1.3 times as
// fast as 2 MiB, 512 KiB no faster).
constexpr long long ReadBytesPerThread = 1LL << 20;
constexpr long long MaxReadThreads = WorkerPool::MaxThreads;
// The parts those threads take one after another from a counter, so that a thread held up (a
// busy machine) leaves the parts it has not started to the others; smaller ones measured no faster.
constexpr long long ReadPartBytes = 1LL << 20;

long long readThreads(int property, long long bytes)
{
    // Any count: the pool has no more workers than the usable CPUs (asking the system costs a
    // file read per frame).
    const long long wanted = property < 0 ? MaxReadThreads : property;
    return std::clamp(std::min(wanted, bytes / ReadBytesPerThread), 1LL, MaxReadThreads);
}

// The lines and bytes one rectangle covers.
struct VxqFileDevice::ImageData::LineSpan {
    long long first = 0;
    // One past the last line; equal to first when no line is covered.
    long long end = 0;
    long long offset = 0; // bytes into each line
    long long length = 0; // bytes copied per line
};

class VxqFileDevice::ImageData::Impl {
public:
    // The stride is computed while the members are initialized, so impossible geometry already
    // fails the construction of the ImageData.
    Impl(ChunkedDevice& chunkedDevice, std::string name, const Geometry& g, Interpretation interp, DataFormat format,
         Compression comp, int compressionLevel)
        : chunked(chunkedDevice), chunkName(std::move(name)), geometry(g), interpretation(interp), dataFormat(format),
          compression(comp), level(compressionLevel), stride(checkedFrameStride(g))
    {
    }

    // Held by reference and not owned: it must outlive this object, whose destructor may still
    // store a chunk through it.
    ChunkedDevice& chunked;
    const std::string chunkName;
    const Geometry geometry;
    const Interpretation interpretation;
    const DataFormat dataFormat;
    const Compression compression;
    const int level;
    const long long stride;

    // The line that the strip calls work on. It is stored unchecked, tested on use, and keeps its
    // value across close and open.
    long long strip = 0;
    long long dataPosition = -1; // file position of line 0 when served through the file
    long long dataLength = 0;    // bytes of the chunk from line 0 on, for the file path
    void* mapping = nullptr;     // mapped chunk data, leading field included
    std::uint8_t* plane = nullptr;
    // The inflated plane of a compressed frame, padding included; emptied by close.
    ByteVector buffer;
    // Set by writes into plane; close reads it to decide whether a compressed frame has to be
    // packed again.
    bool modified = false;
    // Taken from the properties at open, together with the mask, and kept until the next open.
    bool fix16 = false;
    std::uint16_t mask16 = 0;

    long long planeSize() const { return stride * geometry.height; }
    bool compressed() const { return compression == Compression::Zlib; }

    // A write-only file cannot read the chunk's header back; there the offset follows from
    // the layout every chunk is written with: the data fills the last bytes of the chunk.
    long long chunkDataOffset()
    {
        // With read access the device finds the offset from the chunk itself, which does not
        // depend on the layout rule used below.
        if (chunked.isReadible())
            return chunked.chunkDataOffset(chunkName);
        long long position = 0;
        long long length = 0;
        if (!chunked.hasChunkInMap(chunkName, &position, &length) || length < 0)
            throw std::runtime_error("no such chunk");
        const long long alignment = ChunkedDevice::ChunkAlignment;
        const long long nameLength = static_cast<long long>(chunkName.size());
        // Rounds the chunk up to whole alignment units. A name of 32 characters and 5000 data
        // bytes give 5068, rounded to 8192, so the data starts 3192 bytes after the chunk's
        // position.
        const long long total = (nameLength + length + 36 + alignment - 1) / alignment * alignment;
        return position + total - length;
    }

    void releaseMapping()
    {
        if (mapping) {
            void* address = mapping;
            // Cleared before the call, so if unmapping throws, the same address is not unmapped a
            // second time.
            mapping = nullptr;
            chunked.unmapChunkData(address);
        }
    }

    // Leaves mapping and buffer alone; whoever calls it must have released them, or plane would be
    // lost while they still hold memory.
    void resetPlaneState()
    {
        modified = false;
        plane = nullptr;
        dataPosition = -1;
        dataLength = 0;
    }

    // Maps the chunk's data; a mapping too short for the frame is released again so the
    // frame is served through the file, where a short chunk is reported line by line.
    void mapWholeFrame()
    {
        std::size_t length = 0;
        // A null result is no error: open then finds no mapping and serves the frame through the
        // file.
        mapping = chunked.mapChunkData(chunkName, &length);
        if (mapping &&
            static_cast<unsigned long long>(length) < static_cast<unsigned long long>(planeSize() + LeadingFieldSize))
            releaseMapping();
    }

    // Inflates the frame's chunk into `target` (the plane's size), or only its first `prefix`
    // bytes when that is above 0.
    void inflateInto(std::uint8_t* target, const IoImageDataDevice& device, bool mayMap, std::size_t prefix = 0)
    {
        const auto size = prefix > 0 ? prefix : static_cast<std::size_t>(planeSize());
        const bool whole = prefix == 0;
        long long chunkLength = 0;
        const bool exists = chunked.hasChunk(chunkName, &chunkLength);
        // A length of -1 means the header could not be read; loading the chunk reports that.
        if (!exists || (chunkLength >= 0 && chunkLength <= LeadingFieldSize)) {
            std::fill(target, target + size, std::uint8_t{0}); // nothing stored yet
            return;
        }
        if (mayMap) {
            std::size_t length = 0;
            if (void* mapped = chunked.mapChunkData(chunkName, &length)) {
                struct Unmap {
                    ChunkedDevice& chunked;
                    void* address;
                    ~Unmap()
                    {
                        try {
                            chunked.unmapChunkData(address);
                        } catch (...) {
                            // the inflated plane is what matters; a failed unmap only leaks address space
                        }
                    }
                } unmap{chunked, mapped};
                inflateFrom(static_cast<const std::uint8_t*>(mapped), length, target, size, device, whole);
                return;
            }
        }
        const ByteVector chunk = chunked.loadChunk(chunkName);
        if (chunk.empty())
            throw std::runtime_error("error reading chunk header");
        inflateFrom(chunk.data(), chunk.size(), target, size, device, whole);
    }

    static void inflateFrom(const std::uint8_t* data, std::size_t length, std::uint8_t* target, std::size_t size,
                            const IoImageDataDevice& device, bool whole)
    {
        if (length <= static_cast<std::size_t>(LeadingFieldSize)) {
            std::fill(target, target + size, std::uint8_t{0});
            return;
        }
        if (size == 0)
            return; // a frame of no bytes has nothing to inflate into
        if (whole)
            zUncompress(target, size, data + LeadingFieldSize, length - LeadingFieldSize, device);
        else
            zUncompressPrefix(target, size, data + LeadingFieldSize, length - LeadingFieldSize, device);
    }

    // Packs the buffer into a new chunk made of a zeroed leading field followed by one zlib
    // stream, the form inflateFrom expects.
    void storeCompressedPlane()
    {
        const auto size = static_cast<uLong>(buffer.size());
        // compressBound gives the worst-case size, so the packed data fits even when the pixels do
        // not compress.
        ByteVector packed(static_cast<std::size_t>(LeadingFieldSize) + compressBound(size));
        std::fill(packed.begin(), packed.begin() + LeadingFieldSize, std::uint8_t{0});
        // Holds the room available going in and the bytes really produced coming out; only the
        // latter are stored.
        uLongf packedSize = compressBound(size);
        if (compress2(packed.data() + LeadingFieldSize, &packedSize, buffer.data(), size, level) != Z_OK)
            throw std::runtime_error("zlib compress2 failed");
        chunked.storeChunk(chunkName, packed.data(), static_cast<std::size_t>(LeadingFieldSize) + packedSize);
    }

    LineSpan wholePlane(long long callerStride) const
    {
        LineSpan s;
        s.end = geometry.height;
        // Copies no more than the caller's line or the stored line holds. With a stride of 608, a
        // caller stride of 600 moves 600 bytes and one of 700 moves 608; a negative one moves
        // none.
        s.length = std::min(std::max(callerStride, 0LL), stride);
        return s;
    }

    // The span of a rectangle; one that selects nothing stands for the whole plane.
    LineSpan span(long long callerStride, const Rectangle& r, const char* operation) const
    {
        const bool selects = r.x >= 0 && r.y >= 0 && (r.width > 0 ? r.height > 0 : r.height < 0 && r.width < 0);
        if (!selects)
            return wholePlane(callerStride);
        if (r.width < 0 || r.height < 0 || r.width > geometry.width - r.x)
            throw std::invalid_argument(std::string("VxqFileDevice::ImageData::") + operation +
                                        ": rectangle runs past the end of the line");
        // Pixels take whole bytes per component in a line, as the stride counts them; bits
        // stored that are not a multiple of 8 (or none) must not shift or shorten the copy.
        const long long pixelBytes =
            IoImageDataDevice::bytesPerComponent(geometry.bitsPerComponentStored) * geometry.componentsPerPixel;
        LineSpan s;
        s.first = r.y;
        s.end = r.y < geometry.height ? r.y + std::min(r.height, geometry.height - r.y) : r.y;
        s.offset = r.x * pixelBytes;
        // Only the rectangle's own bytes move, so a write never touches pixels beside it.
        const long long rectangleBytes = r.width * pixelBytes;
        s.length = std::min({std::max(callerStride, 0LL), rectangleBytes, stride - s.offset});
        return s;
    }

    // Serves both directions, plane to caller and caller to plane. Mind the argument order:
    // copyMasked16 takes the source first, memcpy the target.
    void copyLine(std::uint8_t* to, const std::uint8_t* from, long long length) const
    {
        // The masked copy counts 16-bit samples, hence half the byte length.
        if (fix16)
            PixelCopy::copyMasked16(from, to, static_cast<std::size_t>(length / 2), mask16);
        else
            std::memcpy(to, from, static_cast<std::size_t>(length));
    }

    bool lineInChunk(long long line, long long offset, long long length) const
    {
        return line * stride + offset + length <= dataLength;
    }

    // The message comes from the caller, so that strip and plane reads report their own operation.
    void readFileLine(long long line, long long offset, std::uint8_t* to, long long length, const char* message)
    {
        // The range test comes first and stops the read, so a line beyond the chunk is refused
        // before the file is touched.
        if (!lineInChunk(line, offset, length) ||
            chunked.readChunkData(dataPosition + line * stride + offset, to, static_cast<std::size_t>(length)) !=
                static_cast<std::size_t>(length))
            throw std::runtime_error(message);
        // The bytes are already in the caller's buffer, so the mask is applied in place.
        if (fix16)
            PixelCopy::copyMasked16(to, to, static_cast<std::size_t>(length / 2), mask16);
    }

    // Writes only within the length the chunk has; going further would overwrite whatever follows
    // it in the file.
    void writeFileLine(long long line, long long offset, const std::uint8_t* from, long long length)
    {
        if (!lineInChunk(line, offset, length) ||
            chunked.writeChunkData(dataPosition + line * stride + offset, from, static_cast<std::size_t>(length)) !=
                static_cast<std::size_t>(length))
            throw std::runtime_error("VxqFileDevice::ImageData::writeCurrentStrip: could not write all data");
    }

    // A raw frame's lines come from its chunk only. When the chunk cannot hold even the first
    // line, no line can be read, and nothing may be sized by a line first (a 32 KB file
    // declaring lines of 12 GB had reduced reads allocate one).
    void requireFirstLineInChunk() const
    {
        if (geometry.height > 0 && stride > dataLength)
            throw std::runtime_error("VxqFileDevice::ImageData::readCurrentPlane: could not read all data");
    }

    // setCurrentStrip accepts any number, so the test is made here, before the strip is turned
    // into an address. A frame of height 0 has no valid strip.
    void requireStripInFrame(const char* operation) const
    {
        if (strip < 0 || strip >= geometry.height)
            throw std::invalid_argument(std::string("VxqFileDevice::ImageData::") + operation +
                                        ": strip outside the frame");
    }
};

// Checks the geometry and stores the description; whether the chunk exists is first asked in open.
VxqFileDevice::ImageData::ImageData(ChunkedDevice& chunked, std::string chunkName, long long width, long long height,
                                    long long bitsPerComponentUsed, long long bitsPerComponentStored,
                                    long long componentsPerPixel, Interpretation interpretation, DataFormat dataFormat,
                                    Compression compression, int compressionLevel)
    : m_impl(std::make_unique<Impl>(
          chunked, std::move(chunkName),
          Geometry{width, height, bitsPerComponentUsed, bitsPerComponentStored, componentsPerPixel}, interpretation,
          dataFormat, compression, compressionLevel))
{
    setPropertyInt(Property::ThreadCount, -1);
}

// Closes a frame left open, which can still store a changed compressed plane. Code that must learn
// of a failed store has to call close itself.
VxqFileDevice::ImageData::~ImageData()
{
    if (!isOpen())
        return;
    try {
        close();
    } catch (...) {
        // a destructor must not throw; an unstorable compressed frame is lost here
    }
}

void VxqFileDevice::ImageData::requireReadable() const
{
    Impl& d = *m_impl;
    long long chunkLength = 0;
    if (d.chunked.hasChunk(d.chunkName, &chunkLength)) {
        // Nothing to inflate: refused before the plane is allocated.
        if (d.compressed() && chunkLength < 0)
            throw std::runtime_error("error reading chunk header");
        return;
    }
    const double fileBytes = static_cast<double>(std::max<long long>(d.chunked.device()->size(), 0));
    const double limit = std::max(static_cast<double>(Limits::AlwaysAcceptedMissingFrameBytes),
                                  fileBytes * static_cast<double>(Limits::MaxDeflateRatio));
    if (static_cast<double>(d.planeSize()) > limit)
        throw std::runtime_error("VXQ ImageData: the frame is larger than the file can hold");
}

const std::string& VxqFileDevice::ImageData::chunkName() const { return m_impl->chunkName; }
VxqFileDevice::ImageData::Compression VxqFileDevice::ImageData::compression() const { return m_impl->compression; }
// The distance between stored lines, padding included; readCompressedFrame accepts a destination
// with exactly this stride.
long long VxqFileDevice::ImageData::stride() const { return m_impl->stride; }

bool VxqFileDevice::ImageData::open(OpenMode mode)
{
    Impl& d = *m_impl;
    if (isOpen())
        throw std::logic_error("VxqFileDevice::ImageData::open: already open");
    const bool reading = (mode & Read) != 0;
    const bool writing = (mode & Write) != 0;
    if (writing && !d.chunked.isWritable())
        throw std::logic_error("VxqFileDevice::ImageData::open: write access denied");
    if (reading && !d.chunked.isReadible())
        throw std::logic_error("VxqFileDevice::ImageData::open: read access denied");
    if (reading && !writing && !d.chunked.hasChunk(d.chunkName, nullptr)) {
        requireReadable(); // a missing frame too large for its file is refused, not read as zeros
        return false;
    }
    if (reading) {
        d.chunked.willReadChunks({d.chunkName});
        if (!writing)
            requireReadable();
    }

    d.resetPlaneState();
    // Mapping needs a device open for reading as well.
    const bool mayMap = (mode & MappingAllowed) && !(mode & MappingSuppressed) && d.chunked.isReadible();
    d.fix16 = shouldFix16bitDataOverflow(&d.mask16);
    try {
        if (d.compressed()) {
            d.buffer.resize(static_cast<std::size_t>(d.planeSize()));
            if (reading)
                d.inflateInto(d.buffer.data(), *this, mayMap);
            else
                std::fill(d.buffer.begin(), d.buffer.end(), std::uint8_t{0});
            d.plane = d.buffer.data();
        } else {
            const long long frameChunkSize = d.planeSize() + LeadingFieldSize;
            if (writing && !d.chunked.hasChunk(d.chunkName, nullptr)) {
                const std::size_t reserved =
                    d.chunked.storeChunk(d.chunkName, nullptr, static_cast<std::size_t>(frameChunkSize));
                if (reserved != static_cast<std::size_t>(frameChunkSize))
                    throw std::logic_error("VxqFileDevice::ImageData::open: could not write chunk");
            }
            if (mayMap && (writing || reading))
                d.mapWholeFrame();
            if (d.mapping) {
                d.plane = static_cast<std::uint8_t*>(d.mapping) + LeadingFieldSize;
            } else {
                long long chunkLength = 0;
                d.chunked.hasChunk(d.chunkName, &chunkLength);
                d.dataPosition = d.chunkDataOffset() + LeadingFieldSize;
                d.dataLength = std::max(0LL, chunkLength - LeadingFieldSize);
                if (reading)
                    d.requireFirstLineInChunk();
            }
        }
    } catch (...) {
        d.releaseMapping();
        d.buffer = ByteVector();
        d.resetPlaneState();
        throw;
    }
    setOpenMode(d.mapping ? (mode | Mapped) : (mode & ~Mapped));
    return true;
}

// Writes back a changed compressed frame and lets go of the memory or mapping. An exception from
// either is passed on after the object has been closed.
void VxqFileDevice::ImageData::close()
{
    Impl& d = *m_impl;
    if (!isOpen())
        throw std::logic_error("VxqFileDevice::ImageData::close: already closed");
    try {
        if (d.compressed()) {
            // An unchanged plane is not packed again, so closing a frame that was only read leaves
            // its chunk as it was.
            if (!d.buffer.empty() && d.modified)
                d.storeCompressedPlane();
        } else {
            // Nothing to store for an uncompressed frame: its lines were written straight into the
            // mapping or the file.
            d.releaseMapping();
        }
    } catch (...) {
        // The object ends closed either way; the plane buffer is released in any case.
        d.buffer = ByteVector();
        d.plane = nullptr;
        IoImageDataDevice::close();
        throw;
    }
    d.buffer = ByteVector();
    d.plane = nullptr;
    IoImageDataDevice::close();
}

// How a line reaches the caller: as it is, masked to its used bits, or with the first and
// third sample of every pixel swapped.
struct VxqFileDevice::ImageData::LineCopy {
    bool swap = false;
    std::uint16_t mask = 0; // 0: no masking
    std::size_t elementBytes = 1;

    bool plain() const { return !swap && mask == 0; }

    void operator()(std::uint8_t* to, const std::uint8_t* from, long long length) const
    {
        const auto bytes = static_cast<std::size_t>(length);
        if (swap)
            PixelCopy::copySwappedTriples(from, to, bytes / (3 * elementBytes), elementBytes, mask);
        else if (mask)
            PixelCopy::copyMasked16(from, to, bytes / 2, mask);
        else
            std::memcpy(to, from, bytes);
    }
};

DirectImageRead::Result VxqFileDevice::ImageData::readDirect(const ImageRead& read, void* destination, long long stride)
{
    Impl& d = *m_impl;
    if (isOpen() || !d.chunked.isReadible() || read.kind == ImageRead::Kind::Reduced)
        return Result::Unsupported;
    // A device that fetches in round trips gets the chunk's header with the lines asked for:
    // a rectangle of a raw frame needs the chunk only up to its last line.
    if (read.kind == ImageRead::Kind::Rectangle && !d.compressed() && read.rectangle.height > 0)
        d.chunked.willReadChunkStart(
            d.chunkName,
            LeadingFieldSize + std::min(read.rectangle.y + read.rectangle.height, d.geometry.height) * d.stride);
    else
        d.chunked.willReadChunks({d.chunkName});
    // A raw frame's chunk is looked up once: its data offset and length come from the map.
    long long chunkLength = 0;
    long long dataOffset = 0;
    const bool listed = d.compressed() ? (requireReadable(), d.chunked.hasChunk(d.chunkName, &chunkLength))
                                       : d.chunked.listedChunkData(d.chunkName, &dataOffset, &chunkLength);
    if (!listed) {
        requireReadable();
        return Result::Missing;
    }

    const Geometry& g = d.geometry;
    LineCopy copy;
    copy.elementBytes = static_cast<std::size_t>(bytesPerComponent(g.bitsPerComponentStored));
    copy.swap = read.rgbOrder && d.interpretation == Interpretation::Rgb && g.componentsPerPixel == 3 &&
                g.bitsPerComponentStored % 8 == 0;
    if (!shouldFix16bitDataOverflow(&copy.mask) || copy.elementBytes != 2)
        copy.mask = 0;
    LineSpan span;
    if (read.kind == ImageRead::Kind::Rectangle) {
        span = d.span(stride, read.rectangle, "readCurrentPlane");
    } else {
        // As packedImage: whole lines up to the caller's stride, padding included, except
        // where samples are swapped (whole pixels only).
        span = d.wholePlane(stride);
        if (copy.swap)
            span.length =
                std::min(span.length, g.width * g.componentsPerPixel * static_cast<long long>(copy.elementBytes));
    }
    auto* out = static_cast<std::uint8_t*>(destination);
    const bool wholeAsStored = read.kind == ImageRead::Kind::Whole && stride == d.stride && copy.plain();

    if (d.compressed()) {
        if (wholeAsStored) {
            d.inflateInto(out, *this, false);
            return Result::Done;
        }
        if (read.kind == ImageRead::Kind::Rectangle) {
            readCompressedLines(out, stride, span, copy);
            return Result::Done;
        }
        if (!open(Read | MappingSuppressed))
            return Result::Missing;
        struct CloseAfter {
            ImageData& frame;
            ~CloseAfter() { frame.close(); }
        } closeAfter{*this};
        copyPlaneLines(out, stride, span, copy);
        return Result::Done;
    }

    d.dataPosition = dataOffset + LeadingFieldSize;
    d.dataLength = std::max(0LL, chunkLength - LeadingFieldSize);
    d.requireFirstLineInChunk();
    if (wholeAsStored) {
        readWholeRawFrame(out);
        return Result::Done;
    }
    readRawLines(out, stride, span, copy);
    return Result::Done;
}

// Reads straight into the destination: as fast as copying from a mapping that is then
// released (measured), without the risk of a fault when the file is cut meanwhile. A large
// frame is read in parts on several threads where the file can be read by position.
void VxqFileDevice::ImageData::readWholeRawFrame(std::uint8_t* destination)
{
    Impl& d = *m_impl;
    const long long bytes = d.planeSize();
    const char* shortRead = "VxqFileDevice::ImageData::readCurrentPlane: could not read all data";
    if (bytes > d.dataLength)
        throw std::runtime_error(shortRead);
    const long long parts = d.chunked.readsByPosition() ? readThreads(threadCount(), bytes) : 1;
    if (parts == 1) {
        const auto length = static_cast<std::size_t>(bytes);
        const std::size_t read = d.chunked.readsByPosition()
                                     ? d.chunked.readChunkDataAt(d.dataPosition, destination, length)
                                     : d.chunked.readChunkData(d.dataPosition, destination, length);
        if (read != length)
            throw std::runtime_error(shortRead);
        return;
    }
    WorkerPool::shared().run((bytes + ReadPartBytes - 1) / ReadPartBytes, static_cast<int>(parts), [&](long long part) {
        const long long start = part * ReadPartBytes;
        const auto length = static_cast<std::size_t>(std::min(ReadPartBytes, bytes - start));
        if (d.chunked.readChunkDataAt(d.dataPosition + start, destination + start, length) != length)
            throw std::runtime_error(shortRead);
    });
}

void VxqFileDevice::ImageData::copyPlaneLines(std::uint8_t* destination, long long stride, const LineSpan& s,
                                              const LineCopy& copy)
{
    const Impl& d = *m_impl;
    ParallelFor<long long>(
        s.first, s.end,
        [&](long long line) {
            throwIfAborted();
            copy(destination + (line - s.first) * stride, d.plane + line * d.stride + s.offset, s.length);
        },
        threadCount());
}

// A rectangle needs the frame's stream only up to its last line: that much is inflated into
// a buffer of the frame's lines, and the rectangle's bytes go out from there.
void VxqFileDevice::ImageData::readCompressedLines(std::uint8_t* destination, long long stride, const LineSpan& s,
                                                   const LineCopy& copy)
{
    Impl& d = *m_impl;
    if (s.end <= s.first || s.length <= 0)
        return;
    ByteVector lines(static_cast<std::size_t>(s.end * d.stride));
    d.inflateInto(lines.data(), *this, false, lines.size());
    for (long long line = s.first; line < s.end; ++line)
        copy(destination + (line - s.first) * stride, lines.data() + line * d.stride + s.offset, s.length);
}

// Whole bands of lines come through the file into a small buffer and go out line by line.
void VxqFileDevice::ImageData::readRawLines(std::uint8_t* destination, long long stride, const LineSpan& s,
                                            const LineCopy& copy)
{
    Impl& d = *m_impl;
    if (s.end <= s.first || s.length <= 0)
        return;
    // Whole lines wanted as they are stored come in one read, with no buffer between.
    if (stride == d.stride && s.offset == 0 && s.length == d.stride && copy.plain()) {
        const long long position = d.dataPosition + s.first * d.stride;
        const auto bytes = static_cast<std::size_t>((s.end - s.first) * d.stride);
        if (!d.lineInChunk(s.end - 1, 0, s.length) ||
            (d.chunked.readsByPosition() ? d.chunked.readChunkDataAt(position, destination, bytes)
                                         : d.chunked.readChunkData(position, destination, bytes)) != bytes)
            throw std::runtime_error("VxqFileDevice::ImageData::readCurrentPlane: could not read all data");
        return;
    }
    const long long bandLines = std::max(1LL, BandBytes / std::max(1LL, d.stride));
    ByteVector band(static_cast<std::size_t>(std::min(bandLines, s.end - s.first) * d.stride));
    for (long long first = s.first; first < s.end; first += bandLines) {
        throwIfAborted();
        const long long lines = std::min(bandLines, s.end - first);
        // From the rectangle's first byte in the band's first line to its last byte in the last.
        const long long bytes = (lines - 1) * d.stride + s.length;
        if (!d.lineInChunk(first + lines - 1, s.offset, s.length) ||
            d.chunked.readChunkData(d.dataPosition + first * d.stride + s.offset, band.data(),
                                    static_cast<std::size_t>(bytes)) != static_cast<std::size_t>(bytes))
            throw std::runtime_error("VxqFileDevice::ImageData::readCurrentPlane: could not read all data");
        for (long long line = 0; line < lines; ++line)
            copy(destination + (first - s.first + line) * stride, band.data() + line * d.stride, s.length);
    }
}

const void* VxqFileDevice::ImageData::memoryMappedPlane() const
{
    if (!isOpen())
        throw std::logic_error("VxqFileDevice::ImageData::memoryMappedPlane: not open");
    return (openMode() & Mapped) ? m_impl->plane : nullptr;
}

bool VxqFileDevice::ImageData::isTiled(long long*, long long*) const { return false; }

// A strip is a single line, so strip numbers and line numbers are the same.
bool VxqFileDevice::ImageData::isStriped(long long* rowsPerStrip) const
{
    if (rowsPerStrip)
        *rowsPerStrip = 1;
    return true;
}

IoImageDataDevice::Interpretation VxqFileDevice::ImageData::interpretation() const { return m_impl->interpretation; }
IoImageDataDevice::DataFormat VxqFileDevice::ImageData::dataFormat() const { return m_impl->dataFormat; }
long long VxqFileDevice::ImageData::width() const { return m_impl->geometry.width; }
long long VxqFileDevice::ImageData::height() const { return m_impl->geometry.height; }
long long VxqFileDevice::ImageData::bitsPerComponentUsed() const { return m_impl->geometry.bitsPerComponentUsed; }
long long VxqFileDevice::ImageData::bitsPerComponentStored() const { return m_impl->geometry.bitsPerComponentStored; }
long long VxqFileDevice::ImageData::componentsPerPixel() const { return m_impl->geometry.componentsPerPixel; }
long long VxqFileDevice::ImageData::lineAlignment() const { return LineAlignment; }
long long VxqFileDevice::ImageData::planes() const { return 1; }
long long VxqFileDevice::ImageData::currentPlane() const { return 0; }
// The frame has a single plane, so the choice is accepted and has no effect.
void VxqFileDevice::ImageData::setCurrentPlane(long long) {}
// isTiled answers false, so a tile call is a mistake of the caller and throws.
long long VxqFileDevice::ImageData::currentTileX() const { throw std::logic_error("Illegal call"); }
long long VxqFileDevice::ImageData::currentTileY() const { throw std::logic_error("Illegal call"); }
void VxqFileDevice::ImageData::setCurrentTile(long long, long long) { throw std::logic_error("Illegal call"); }
long long VxqFileDevice::ImageData::currentStrip() const { return m_impl->strip; }
// Takes the number unchecked, also while closed; reading or writing the strip tests it.
void VxqFileDevice::ImageData::setCurrentStrip(long long row) { m_impl->strip = row; }
void VxqFileDevice::ImageData::readCurrentTile(void*, long long) { throw std::logic_error("Illegal call"); }
void VxqFileDevice::ImageData::writeCurrentTile(const void*, long long) { throw std::logic_error("Illegal call"); }

void VxqFileDevice::ImageData::readCurrentStrip(void* buffer, long long callerStride)
{
    Impl& d = *m_impl;
    if (!isReadable())
        throw std::logic_error("VxqFileDevice::ImageData::readCurrentStrip: not readible");
    d.requireStripInFrame("readCurrentStrip");
    // Bytes of the caller's line beyond the stored stride are left as they were.
    const long long n = std::min(std::max(callerStride, 0LL), d.stride);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (d.plane)
        d.copyLine(out, d.plane + d.strip * d.stride, n);
    else
        d.readFileLine(d.strip, 0, out, n, "VxqFileDevice::ImageData::readCurrentStrip: could not read all data");
}

void VxqFileDevice::ImageData::writeCurrentStrip(const void* data, long long callerStride)
{
    Impl& d = *m_impl;
    if (!isWritable())
        throw std::logic_error("VxqFileDevice::ImageData::writeCurrentStrip: not writable");
    d.requireStripInFrame("writeCurrentStrip");
    const long long n = std::min(std::max(callerStride, 0LL), d.stride);
    const auto* in = static_cast<const std::uint8_t*>(data);
    if (d.plane) {
        d.copyLine(d.plane + d.strip * d.stride, in, n);
        // Makes close pack a compressed frame again; for a mapped frame it has no effect.
        d.modified = true;
    } else {
        d.writeFileLine(d.strip, 0, in, n);
    }
}

void VxqFileDevice::ImageData::readCurrentPlane(void* buffer, long long callerStride)
{
    if (!isReadable())
        throw std::logic_error("VxqFileDevice::ImageData::readCurrentPlane: not readible");
    readLines(buffer, callerStride, m_impl->wholePlane(callerStride));
}

void VxqFileDevice::ImageData::writeCurrentPlane(const void* data, long long callerStride)
{
    if (!isWritable())
        throw std::logic_error("VxqFileDevice::ImageData::writeCurrentPlane: not writable");
    writeLines(data, callerStride, m_impl->wholePlane(callerStride));
}

// The buffer holds just the rectangle: its first line goes to the start of the buffer, and the
// lines follow at callerStride.
void VxqFileDevice::ImageData::readCurrentPlaneRect(void* buffer, long long callerStride, const Rectangle& rectangle)
{
    if (!isReadable())
        throw std::logic_error("VxqFileDevice::ImageData::readCurrentPlane: not readible");
    readLines(buffer, callerStride, m_impl->span(callerStride, rectangle, "readCurrentPlane"));
}

void VxqFileDevice::ImageData::writeCurrentPlaneRect(const void* data, long long callerStride,
                                                     const Rectangle& rectangle)
{
    if (!isWritable())
        throw std::logic_error("VxqFileDevice::ImageData::writeCurrentPlane: not writable");
    writeLines(data, callerStride, m_impl->span(callerStride, rectangle, "writeCurrentPlane"));
}

// Copies the span line by line, in parallel when a plane is in memory and one after another
// through the file. An abort or a failed read throws and leaves the lines copied so far in the
// buffer.
void VxqFileDevice::ImageData::readLines(void* buffer, long long callerStride, const LineSpan& s)
{
    Impl& d = *m_impl;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (d.plane) {
        const std::uint8_t* plane = d.plane;
        ParallelFor<long long>(
            s.first, s.end,
            [&](long long line) {
                throwIfAborted();
                d.copyLine(out + (line - s.first) * callerStride, plane + line * d.stride + s.offset, s.length);
            },
            threadCount());
        return;
    }
    for (long long line = s.first; line < s.end; ++line) {
        // Asked before each line, so an abort waits for one line's read at most.
        throwIfAborted();
        d.readFileLine(line, s.offset, out + (line - s.first) * callerStride, s.length,
                       "VxqFileDevice::ImageData::readCurrentPlane: could not read all data");
    }
}

void VxqFileDevice::ImageData::writeLines(const void* data, long long callerStride, const LineSpan& s)
{
    Impl& d = *m_impl;
    const auto* in = static_cast<const std::uint8_t*>(data);
    if (d.plane) {
        std::uint8_t* plane = d.plane;
        // Set before the copying starts, because an abort midway leaves some lines changed and
        // close must still store them.
        d.modified = true;
        ParallelFor<long long>(
            s.first, s.end,
            [&](long long line) {
                throwIfAborted();
                // Mirror of the copy in readLines. Each line goes to its own part of the plane, so
                // the threads do not write to the same bytes.
                d.copyLine(plane + line * d.stride + s.offset, in + (line - s.first) * callerStride, s.length);
            },
            threadCount());
        return;
    }
    for (long long line = s.first; line < s.end; ++line) {
        throwIfAborted();
        // Goes straight to the file, so lines written before an abort or an error stay written.
        d.writeFileLine(line, s.offset, in + (line - s.first) * callerStride, s.length);
    }
}

} // namespace Kiv
