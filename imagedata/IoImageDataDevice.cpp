// Conversions of the image data device, built only on the concrete device's layout
// answers and plane, strip and tile primitives.
#include "imagedata/IoImageDataDevice.h"

#include "imagedata/Exception.h"
#include "imagedata/ParallelFor.h"
#include "imagedata/PixelCopy.h"
#include "imagedata/QuickScale.h"
#include "io/ByteVector.h"
#include "io/SampledReadAdvice.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace Kiv {

namespace {

// Bytes of `lines` lines of `stride` bytes; a negative or overflowing size is a broken layout.
std::size_t bufferSize(long long lines, long long stride)
{
    // The sign test comes first, so the multiplication sees only sizes of 0 or more; zero lines or
    // a zero stride give a buffer of 0 bytes.
    long long size = 0;
    if (lines < 0 || stride < 0 || __builtin_mul_overflow(lines, stride, &size))
        throw std::runtime_error("IoImageDataDevice: invalid frame geometry");
    return static_cast<std::size_t>(size);
}

// Reduced reads that sample at most one line in this many of a plane of at least this size
// advise the kernel to read just the sampled lines.
constexpr long long SparseLineStep = 2;
constexpr std::size_t SparsePlaneBytes = std::size_t{1} << 20;

// Casts to bytes so that strides can be added directly. A null pointer stays null, which the tests
// on memoryMappedPlane() depend on.
std::uint8_t* bytes(void* p) { return static_cast<std::uint8_t*>(p); }
const std::uint8_t* bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }

// The order in which scattered pixels are fetched: by line, then by column.
std::vector<std::size_t> sortedByLine(const std::vector<IoImageDataDevice::Coordinates>& coordinates)
{
    // Sorts indexes rather than the coordinates, because a pixel's result must land at its
    // original position. The points (5,2), (1,0), (3,2) give the order 1, 2, 0. Duplicates keep
    // their relative order and are each fetched.
    std::vector<std::size_t> order(coordinates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& p = coordinates[a];
        const auto& q = coordinates[b];
        return p.y != q.y ? p.y < q.y : p.x < q.x;
    });
    return order;
}

// A rectangle that does not select anything stands for the whole frame.
Rectangle effectiveRectangle(const Rectangle& rectangle, long long width, long long height)
{
    // A negative origin counts as selecting nothing, just as an empty size does.
    if (rectangle.x < 0 || rectangle.y < 0 || rectangle.width <= 0 || rectangle.height <= 0)
        return Rectangle{0, 0, width, height};
    // Only the height is cut to the frame: in 100 lines, a rectangle at y 90 asking for 20 lines
    // keeps 10, and one starting below the last line keeps 0.
    Rectangle r = rectangle;
    r.height = std::max(0LL, std::min(r.height, height - r.y));
    return r;
}

// Maps the lines and columns of a reduced picture to the frame pixels they are sampled from. The
// columns are worked out once and used for every line, while rows are computed on demand; y is the
// first requested line within the reduced picture, not within the frame.
struct DownsampleGrid {
    long long sourceStride = 0;
    long long halfY = 0;
    std::vector<long long> columns;
    long long dstHeight = 0;
    long long y = 0;
    long long height = 0;

    long long row(long long j) const { return (height * (y + j)) / dstHeight + halfY; }
};

} // namespace

// Seeds the three keys because propertyInt throws on a key that has no entry; this way they can be
// read before anyone sets them.
IoImageDataDevice::IoImageDataDevice()
    : m_properties{{Property::Reserved, 0}, {Property::ThreadCount, -1}, {Property::Strict, 0}}
{
}

IoImageDataDevice::~IoImageDataDevice() = default;

// Records the mode and does nothing else, so this version cannot fail.
bool IoImageDataDevice::open(OpenMode mode)
{
    m_mode = mode;
    return true;
}

// Closing needs a preceding open: a second close in a row is reported as a programming error
// instead of being ignored.
void IoImageDataDevice::close()
{
    if (m_mode == NotOpen)
        throw std::logic_error("IoImageDataDevice::close: already closed");
    m_mode = NotOpen;
}

// True for 9 to 15 used bits, where a 16-bit word has spare high bits that may hold stray data.
// The mask keeps the used bits: 12 bits give (1 << 12) - 1 = 4095. On false the mask is left
// unwritten, so the caller must set its own default; a null mask just asks the question.
bool IoImageDataDevice::shouldFix16bitDataOverflow(std::uint16_t* mask) const
{
    const long long used = bitsPerComponentUsed();
    if (used < 9 || used > 15)
        return false;
    if (mask)
        *mask = static_cast<std::uint16_t>((1u << used) - 1u);
    return true;
}

// Without a flag pointer the operation can't be aborted, and the answer is false.
bool IoImageDataDevice::isAborted() const
{
    // Read through volatile: the flag is set by another thread while a loop runs.
    return m_abortFlag && *static_cast<const volatile bool*>(m_abortFlag);
}

// The read loops call this once per line, strip, tile or pixel, also from inside ParallelFor
// bodies. An abort can therefore leave the destination partly written.
void IoImageDataDevice::throwIfAborted() const
{
    if (isAborted())
        throw Exception::Aborted();
}

// Throws on an unknown key instead of returning a default, so that a misspelt or unset property is
// noticed.
int IoImageDataDevice::propertyInt(Property key) const
{
    const auto found = m_properties.find(key);
    if (found == m_properties.end())
        throw std::logic_error("IoImageDataDevice::propertyInt: no such property");
    return found->second;
}

// Also adds a key that has no entry yet, after which propertyInt accepts it.
void IoImageDataDevice::setPropertyInt(Property key, int value) { m_properties[key] = value; }

// Rounds up to the element sizes 1, 2, 4 and 8: 12 bits take 2 bytes, 24 bits take 4. Above 64
// bits the result is 0, which makes line sizes derived from it 0 as well.
long long IoImageDataDevice::bytesPerComponent(long long bits)
{
    if (bits <= 8)
        return 1;
    if (bits <= 16)
        return 2;
    if (bits <= 32)
        return 4;
    if (bits <= 64)
        return 8;
    return 0;
}

// Rounds up to the next multiple: 10 aligned to 4 is 13 / 4 * 4 = 12, and 12 stays 12. An
// alignment of 0 or 1 means no padding and also avoids dividing by zero.
long long IoImageDataDevice::align(long long value, long long alignment)
{
    if (alignment <= 1)
        return value;
    return (value + alignment - 1) / alignment * alignment;
}

// Counts channels(), so it sizes a line with every channel interleaved, at an alignment the caller
// picks. planeLineSize counts the components of one plane and uses the device's own alignment; the
// two must not be swapped when sizing buffers.
long long IoImageDataDevice::packedLineSize(long long alignment) const
{
    return align(width() * bytesPerComponent() * channels(), alignment);
}

// The stride used here for buffers that take a full plane or strip, and also for stepping through
// a mapped plane, so it must match the line spacing the device itself uses.
long long IoImageDataDevice::planeLineSize() const
{
    return align(width() * bytesPerComponent() * componentsPerPixel(), lineAlignment());
}

// Gives the position inside an interleaved pixel where a plane's samples belong. For Rgb, planes
// 0, 1, 2 go to positions 2, 1, 0, which yields blue, green, red; four components are reversed in
// the same way, and other interpretations keep the plane order.
int IoImageDataDevice::componentForPlane(long long plane) const
{
    long long k = plane;
    if (interpretation() == Interpretation::Rgb)
        k = 2 - plane;
    else if (interpretation() == Interpretation::FourComponents)
        k = 3 - plane;
    // Catches an interpretation that disagrees with the plane count before it turns into a write
    // outside the pixel: Rgb with two planes maps plane 0 to 2, and Rgb with four maps plane 3 to
    // -1.
    if (k < 0 || k >= planes())
        throw std::logic_error("IoImageDataDevice: interpretation does not match the number of planes");
    return static_cast<int>(k);
}

// Element copies take their size from the used bits but buffers are sized from the
// stored bits; a frame claiming more used than stored bits would run past them.
void IoImageDataDevice::requireElementFitsStorage() const
{
    // Must run before any PixelCopy call on a buffer sized by bytesPerComponent(). A 2-byte
    // element over 1-byte storage throws; an equal or smaller element passes.
    const auto element = static_cast<long long>(PixelCopy::elementSize(bitsPerComponentUsed()));
    if (element > bytesPerComponent())
        throw std::runtime_error("IoImageDataDevice: bits per component used exceed bits stored");
}

// Line copies move elements sized by the used bits; where they fill less than the stored
// pixel the caller sized its lines by (more than 32 used bits copy nothing), the rest reads
// as zeros rather than as whatever the caller's memory held.
void IoImageDataDevice::clearUncopiedPixels(long long w, long long h, void* destination, long long stride) const
{
    // With 3 components stored in 4 bytes each but copied as 2-byte elements, 6 of 12 bytes per
    // pixel would be filled, so the lines are zeroed first. This has to happen before the copy, as
    // it would wipe the samples afterwards.
    const long long components = componentsPerPixel();
    const long long pixelSize = bytesPerComponent() * components;
    const auto copied = static_cast<long long>(PixelCopy::elementSize(bitsPerComponentUsed())) * components;
    if (copied >= pixelSize)
        return;
    // Clears w pixels per line and leaves the padding up to the stride alone, since those bytes
    // may belong to the caller's surrounding picture.
    for (long long j = 0; j < h; ++j)
        std::memset(bytes(destination) + j * stride, 0, static_cast<std::size_t>(w * pixelSize));
}

// ---- whole frames -------------------------------------------------------------------

void IoImageDataDevice::packedImage(void* destination, long long stride)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::readImage: not readible");
    const long long planeCount = planes();
    // A single plane is already interleaved, so the device reads straight into the caller's lines
    // without a buffer or reordering.
    if (planeCount == 1) {
        setCurrentPlane(0);
        readCurrentPlane(destination, stride);
        return;
    }
    requireElementFitsStorage();
    // The temporary plane uses the device's line size, as the caller's stride describes
    // interleaved output lines and not plane lines.
    const long long planeStride = planeLineSize();
    ByteVector plane(bufferSize(height(), planeStride));
    // One buffer serves the planes in turn: select, read, then spread the samples to component k
    // of each output pixel. The spread moves width() elements per line, so a plane of a
    // multi-plane frame is taken to hold one component per pixel. The plane must be selected
    // before the read, which works on the current one.
    for (long long p = 0; p < planeCount; ++p) {
        const int k = componentForPlane(p);
        setCurrentPlane(p);
        readCurrentPlane(plane.data(), planeStride);
        PixelCopy::spreadPlaneToComponent(plane.data(), planeStride, bytes(destination), stride, width(), height(),
                                          planeCount, k, bitsPerComponentUsed());
    }
}

// The reverse of packedImage: component k of the interleaved source is gathered into a plane
// buffer, which is then written as plane p. Both directions use componentForPlane, so a frame
// written here reads back in the same component order.
void IoImageDataDevice::setPackedImage(const void* source, long long stride)
{
    if (!isWritable())
        throw std::logic_error("IoImageDataDevice::readImage: not writable");
    const long long planeCount = planes();
    if (planeCount == 1) {
        setCurrentPlane(0);
        writeCurrentPlane(source, stride);
        return;
    }
    requireElementFitsStorage();
    const long long planeStride = planeLineSize();
    ByteVector plane(bufferSize(height(), planeStride));
    for (long long p = 0; p < planeCount; ++p) {
        const int k = componentForPlane(p);
        PixelCopy::gatherComponentToPlane(bytes(source), stride, plane.data(), planeStride, width(), height(),
                                          planeCount, k, bitsPerComponentUsed());
        // The next round overwrites the buffer, so writeCurrentPlane must be done with the bytes
        // when it returns.
        setCurrentPlane(p);
        writeCurrentPlane(plane.data(), planeStride);
    }
}

// Delivers the components as separate pictures stacked one after another, each height() * stride
// bytes long: with 100 lines of 64 bytes the second one starts at byte 6400. The destination has
// to hold all of them.
void IoImageDataDevice::planarImage(void* destination, long long stride)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::readImage: not readible");
    const long long components = componentsPerPixel();
    const std::size_t planeBytes = bufferSize(height(), stride);
    // Interleaved samples are read once from plane 0 and then split per component. They come out
    // in their stored order; componentForPlane is not applied.
    if (components > 1) {
        requireElementFitsStorage();
        const long long planeStride = planeLineSize();
        ByteVector plane(bufferSize(height(), planeStride));
        setCurrentPlane(0);
        readCurrentPlane(plane.data(), planeStride);
        for (long long i = 0; i < components; ++i)
            PixelCopy::gatherComponentToPlane(plane.data(), planeStride, bytes(destination) + i * planeBytes, stride,
                                              width(), height(), components, i, bitsPerComponentUsed());
        return;
    }
    // Planes that hold one component need no splitting and are read directly to their place in the
    // stack, in plane order.
    for (long long p = 0; p < planes(); ++p) {
        setCurrentPlane(p);
        readCurrentPlane(bytes(destination) + p * planeBytes, stride);
    }
}

void IoImageDataDevice::packedImageToFloat(void* destination, long long stride)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::readImage: not readible");
    const long long used = bitsPerComponentUsed();
    // Samples with 32 used bits are treated as floats already, so they are copied unconverted.
    if (used == 32) {
        packedImage(destination, stride);
        return;
    }
    // Depths without an element size are refused before a buffer is allocated or a plane is read.
    if (PixelCopy::elementSize(used) == 0)
        throw std::logic_error("copyPlaneToComponent: unsupported bitdepth for conversion");
    requireElementFitsStorage();
    const long long planeStride = planeLineSize();
    ByteVector plane(bufferSize(height(), planeStride));
    auto* out = static_cast<float*>(destination);
    const long long planeCount = planes();
    // For a single plane the interleaving is already right, so the line is converted as a plain
    // run of elements: 10 pixels of 3 components pass as 30 elements of a one-component picture.
    if (planeCount == 1) {
        setCurrentPlane(0);
        readCurrentPlane(plane.data(), planeStride);
        PixelCopy::spreadPlaneToFloatComponent(plane.data(), planeStride, out, stride, width() * componentsPerPixel(),
                                               height(), 1, 0, used);
        return;
    }
    // Same plane-to-component order as packedImage, with the conversion to float done during the
    // spread.
    for (long long p = 0; p < planeCount; ++p) {
        const int k = componentForPlane(p);
        setCurrentPlane(p);
        readCurrentPlane(plane.data(), planeStride);
        PixelCopy::spreadPlaneToFloatComponent(plane.data(), planeStride, out, stride, width(), height(), planeCount, k,
                                               used);
    }
}

void IoImageDataDevice::packedImageRect(void* destination, long long stride, const Rectangle& rectangle)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::readImage: not readible");
    // Hands the rectangle to the device unchanged and so can serve one plane only;
    // packedPlanesRect handles several.
    if (planes() != 1)
        throw std::logic_error("IoImageDataDevice::packedImageRect: not implemented for multiple plane images");
    setCurrentPlane(0);
    readCurrentPlaneRect(destination, stride, rectangle);
}

void IoImageDataDevice::packedPlanesRect(void* destination, long long stride, const Rectangle& rectangle)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::readImage: not readible");
    const long long planeCount = planes();
    // Compares x with width() - rectangle.width instead of adding the two, so a huge x or width
    // can't overflow and slip through. Unlike effectiveRectangle, nothing is clipped here: a
    // rectangle reaching past the frame is an error.
    if (rectangle.x < 0 || rectangle.y < 0 || rectangle.width < 0 || rectangle.height < 0 ||
        rectangle.x > width() - rectangle.width || rectangle.y > height() - rectangle.height)
        throw std::invalid_argument("IoImageDataDevice::packedPlanesRect: rectangle outside the frame");
    // Has to return before any read, because a device takes an empty rectangle as the whole plane
    // and would write far more than the caller made room for.
    if (rectangle.width == 0 || rectangle.height == 0)
        return;
    if (planeCount == 1) {
        setCurrentPlane(0);
        readPlaneRectByParts(bytes(destination), stride, rectangle);
        return;
    }
    requireElementFitsStorage();
    // The buffer holds just the rectangle, with unpadded lines; readPlaneRectByParts takes any
    // stride that fits a line.
    const long long planeStride = rectangle.width * componentsPerPixel() * bytesPerComponent();
    ByteVector plane(bufferSize(rectangle.height, planeStride));
    for (long long p = 0; p < planeCount; ++p) {
        const int k = componentForPlane(p);
        setCurrentPlane(p);
        readPlaneRectByParts(plane.data(), planeStride, rectangle);
        PixelCopy::spreadPlaneToComponent(plane.data(), planeStride, bytes(destination), stride, rectangle.width,
                                          rectangle.height, planeCount, k, bitsPerComponentUsed());
    }
}

// The current plane's rectangle through the device's own read, else from the strips or tiles
// it crosses: a device that reads no plane rectangles (TIFF) would otherwise have its whole
// frame read for a few lines of it.
void IoImageDataDevice::readPlaneRectByParts(std::uint8_t* destination, long long stride, const Rectangle& r)
{
    // A logic_error is the device's way of saying it reads no rectangles. Exception::Aborted and
    // other runtime errors are not caught, so an abort or failed read ends the call instead of
    // starting a second attempt through strips or tiles. The caller must have selected the plane
    // and checked the rectangle.
    try {
        readCurrentPlaneRect(destination, stride, r);
        return;
    } catch (const std::logic_error&) {
        // no rectangles of its own
    }
    const long long pixel = componentsPerPixel() * bytesPerComponent();
    const auto rowBytes = static_cast<std::size_t>(r.width * pixel);
    long long rowsPerStrip = 0;
    long long tileWidth = 0;
    long long tileHeight = 0;
    if (isStriped(&rowsPerStrip) && rowsPerStrip > 0) {
        const long long lineBytes = planeLineSize();
        // The strip height is limited to the frame's, since a device may report more rows per
        // strip than there are lines.
        ByteVector strip(bufferSize(std::min(rowsPerStrip, height()), lineBytes));
        for (long long y = r.y; y < r.y + r.height;) {
            throwIfAborted();
            const long long first = y - y % rowsPerStrip;
            setCurrentStrip(y);
            readCurrentStrip(strip.data(), lineBytes);
            // The end is fixed before y moves: it is the strip's last line or the rectangle's,
            // whichever comes first.
            for (const long long end = std::min(first + rowsPerStrip, r.y + r.height); y < end; ++y)
                std::memcpy(destination + (y - r.y) * stride, strip.data() + (y - first) * lineBytes + r.x * pixel,
                            rowBytes);
        }
        return;
    }
    if (isTiled(&tileWidth, &tileHeight) && tileWidth > 0 && tileHeight > 0) {
        const long long tileStride = align(tileWidth * pixel, lineAlignment());
        // One spare line: a device may pad the last tile line to its alignment.
        ByteVector tile(bufferSize(tileHeight + 1, tileStride));
        // Starts at the tile that contains the rectangle's corner, which may lie above and left of
        // it: with 64-line tiles, y 100 starts at 64.
        for (long long ty = r.y - r.y % tileHeight; ty < r.y + r.height; ty += tileHeight)
            for (long long tx = r.x - r.x % tileWidth; tx < r.x + r.width; tx += tileWidth) {
                throwIfAborted();
                setCurrentTile(tx, ty);
                readCurrentTile(tile.data(), tileStride);
                // x0 and x1 bound the part of the tile inside the rectangle, so edge tiles
                // contribute just their overlap and nothing is written beside the requested area.
                const long long x0 = std::max(tx, r.x);
                const long long x1 = std::min(tx + tileWidth, r.x + r.width);
                for (long long y = std::max(ty, r.y); y < std::min(ty + tileHeight, r.y + r.height); ++y)
                    std::memcpy(destination + (y - r.y) * stride + (x0 - r.x) * pixel,
                                tile.data() + (y - ty) * tileStride + (x0 - tx) * pixel,
                                static_cast<std::size_t>((x1 - x0) * pixel));
            }
        return;
    }
    // Reached when the device has no usable layout; throwing keeps an unfilled destination from
    // passing as a picture.
    throw std::logic_error("IoImageDataDevice::packedPlanesRect: neither rectangles, strips nor tiles");
}

void IoImageDataDevice::packedImageRectToFloat(void* destination, long long stride, const Rectangle& rectangle)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::readImage: not readible");
    if (planes() != 1)
        throw std::logic_error("IoImageDataDevice::packedImageRect: not implemented for multiple plane images");
    const long long used = bitsPerComponentUsed();
    // Float samples need no conversion, and the original rectangle goes on to packedImageRect.
    if (used == 32) {
        packedImageRect(destination, stride, rectangle);
        return;
    }
    if (PixelCopy::elementSize(used) == 0)
        throw std::logic_error("copyPlaneToComponent: unsupported bitdepth for conversion");
    requireElementFitsStorage();
    // The buffer must hold what the device will deliver, which for an empty rectangle is the whole plane.
    const Rectangle r = effectiveRectangle(rectangle, width(), height());
    const long long tempStride = align(r.width * bytesPerComponent() * channels(), lineAlignment());
    ByteVector temp(bufferSize(r.height, tempStride));
    setCurrentPlane(0);
    // Passes the resolved rectangle r, not the caller's, so that the read matches the buffer sized
    // from it.
    readCurrentPlaneRect(temp.data(), tempStride, r);
    PixelCopy::spreadPlaneToFloatComponent(temp.data(), tempStride, static_cast<float*>(destination), stride,
                                           r.width * componentsPerPixel(), r.height, 1, 0, used);
}

// ---- scattered pixels ---------------------------------------------------------------

void IoImageDataDevice::readCurrentPixels(const std::vector<Coordinates>& coordinates, void* destination,
                                          std::size_t size)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::readCurrentPixels: not readible");
    const long long components = componentsPerPixel();
    const long long pixelSize = bytesPerComponent() * components;
    const std::size_t count = coordinates.size();
    // The max keeps a negative pixel size from turning into a huge unsigned number in the
    // multiplication. Each coordinate needs one full stored pixel in the destination.
    if (size < count * static_cast<std::size_t>(std::max(0LL, pixelSize)))
        throw std::invalid_argument("IoImageDataDevice::readCurrentPixels: size too small");
    const long long frameWidth = width();
    const long long frameHeight = height();
    // Every coordinate is checked before anything is written, so one bad point fails the call with
    // the destination untouched. The reads below index by these values without further tests.
    for (const Coordinates& c : coordinates)
        if (c.x < 0 || c.y < 0 || c.x >= frameWidth || c.y >= frameHeight)
            throw std::invalid_argument("IoImageDataDevice::readCurrentPixels: coordinates outside the frame");
    requireElementFitsStorage();
    // The bytes moved per pixel follow the used bits, while results are spaced by the stored pixel
    // size; the two can differ.
    const std::size_t copyBytes = PixelCopy::elementSize(bitsPerComponentUsed()) * static_cast<std::size_t>(components);
    if (count == 0)
        return;
    // When a copy fills less than its slot, the slots are zeroed first so that the remaining bytes
    // don't show old memory.
    if (copyBytes < static_cast<std::size_t>(std::max(0LL, pixelSize)))
        std::memset(destination, 0, count * static_cast<std::size_t>(pixelSize));

    // Sorting by line groups the points that share a strip, so the buffered path below reads a
    // strip once however the caller ordered the points.
    const std::vector<std::size_t> order = sortedByLine(coordinates);
    std::uint8_t* out = bytes(destination);
    const long long planeStride = planeLineSize();

    // With the plane in memory the pixels are copied in parallel. The order holds each index once,
    // so no two threads write the same slot and no locking is needed.
    if (const auto* mapped = bytes(memoryMappedPlane())) {
        ParallelFor<long long>(
            0, static_cast<long long>(count),
            [&](long long n) {
                throwIfAborted();
                const std::size_t i = order[static_cast<std::size_t>(n)];
                const Coordinates& c = coordinates[i];
                std::memcpy(out + i * pixelSize, mapped + c.y * planeStride + c.x * pixelSize, copyBytes);
            },
            threadCount());
        return;
    }

    long long rowsPerStrip = 0;
    long long tileWidth = 0;
    long long tileHeight = 0;
    if (isStriped(&rowsPerStrip)) {
        if (rowsPerStrip < 1)
            throw std::logic_error("IoImageDataDevice: invalid strip layout");
        // Holds one strip at a time; the limit to the frame height covers a strip said to be
        // taller than the frame.
        ByteVector strip(bufferSize(std::min(rowsPerStrip, frameHeight), planeStride));
        // -1 matches no strip, which forces the first read.
        long long held = -1;
        for (const std::size_t i : order) {
            throwIfAborted();
            const Coordinates& c = coordinates[i];
            setCurrentStrip(c.y);
            // setCurrentStrip is given a frame line and currentStrip() tells which strip that
            // selected. Comparing the latter skips the read while successive points stay in the
            // held strip.
            if (currentStrip() != held) {
                readCurrentStrip(strip.data(), planeStride);
                held = currentStrip();
            }
            std::memcpy(out + i * pixelSize, strip.data() + (c.y % rowsPerStrip) * planeStride + c.x * pixelSize,
                        copyBytes);
        }
    } else if (isTiled(&tileWidth, &tileHeight)) {
        if (tileWidth < 1 || tileHeight < 1)
            throw std::logic_error("IoImageDataDevice: invalid tile layout");
        const long long tileStride = align(tileWidth * pixelSize, lineAlignment());
        ByteVector tile(bufferSize(tileHeight, tileStride));
        // Just the last tile is kept. With 64-pixel tiles, points (10,0), (70,0), (10,1) cause
        // three reads, because the second point replaces the tile that the third needs again.
        long long heldX = -1;
        long long heldY = -1;
        for (const std::size_t i : order) {
            throwIfAborted();
            const Coordinates& c = coordinates[i];
            setCurrentTile(c.x, c.y);
            if (currentTileX() != heldX || currentTileY() != heldY) {
                readCurrentTile(tile.data(), tileStride);
                heldX = currentTileX();
                heldY = currentTileY();
            }
            // The output slot follows the caller's index i, and the source position is the point's
            // offset within its tile.
            std::memcpy(out + i * pixelSize,
                        tile.data() + (c.y % tileHeight) * tileStride + (c.x % tileWidth) * pixelSize, copyBytes);
        }
    }
}

void IoImageDataDevice::packedPixels(const std::vector<Coordinates>& coordinates, void* destination, std::size_t size)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::packedPixels: not readible");
    const long long planeCount = planes();
    // A single plane needs neither a buffer nor reordering, and readCurrentPixels checks the size
    // itself.
    if (planeCount == 1) {
        setCurrentPlane(0);
        readCurrentPixels(coordinates, destination, size);
        return;
    }
    const std::size_t count = coordinates.size();
    const auto pixelSize = static_cast<std::size_t>(std::max(0LL, bytesPerComponent() * componentsPerPixel()));
    // Checks the size for all planes together, since the reads below only see the temporary buffer
    // and can't notice a short destination.
    if (size < count * pixelSize * static_cast<std::size_t>(std::max(0LL, planeCount)))
        throw std::invalid_argument("IoImageDataDevice::readCurrentPixels: size too small");
    ByteVector temp(count * pixelSize);
    for (long long p = 0; p < planeCount; ++p) {
        const int k = componentForPlane(p);
        setCurrentPlane(p);
        readCurrentPixels(coordinates, temp.data(), temp.size());
        // The points are handled as a picture one line high and count pixels wide, so the strides
        // are never stepped by and can be 0. The preceding readCurrentPixels has already made sure
        // that the elements fit their storage.
        PixelCopy::spreadPlaneToComponent(temp.data(), 0, bytes(destination), 0, static_cast<long long>(count), 1,
                                          planeCount, k, bitsPerComponentUsed());
    }
}

void IoImageDataDevice::planarPixels(const std::vector<Coordinates>& coordinates, void* destination, std::size_t size)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::planarPixels: not readible");
    const std::size_t count = coordinates.size();
    const long long components = componentsPerPixel();
    const auto pixelSize = static_cast<std::size_t>(std::max(0LL, bytesPerComponent() * components));
    // Splits interleaved pixels into one run per component, packed by element size: 10 points of 3
    // two-byte components place the runs at bytes 0, 20 and 40. The size check uses the same
    // element size, not the stored one.
    if (components > 1) {
        requireElementFitsStorage();
        const long long used = bitsPerComponentUsed();
        const std::size_t element = PixelCopy::elementSize(used);
        if (size < count * element * static_cast<std::size_t>(components))
            throw std::invalid_argument("IoImageDataDevice::readCurrentPixels: size too small");
        ByteVector temp(count * pixelSize);
        setCurrentPlane(0);
        readCurrentPixels(coordinates, temp.data(), temp.size());
        for (long long i = 0; i < components; ++i)
            PixelCopy::gatherComponentToPlane(temp.data(), 0, bytes(destination) + i * count * element, 0,
                                              static_cast<long long>(count), 1, components, i, used);
        return;
    }
    const long long planeCount = planes();
    if (size < count * pixelSize * static_cast<std::size_t>(std::max(0LL, planeCount)))
        throw std::invalid_argument("IoImageDataDevice::readCurrentPixels: size too small");
    // Here the runs are count stored pixels long. Passing the size that remains after the offset
    // lets readCurrentPixels check each plane's share again.
    for (long long p = 0; p < planeCount; ++p) {
        setCurrentPlane(p);
        const std::size_t offset = static_cast<std::size_t>(p) * count * pixelSize;
        readCurrentPixels(coordinates, bytes(destination) + offset, size - offset);
    }
}

// ---- reduced-size reads -------------------------------------------------------------

namespace {

// The reduced size must lie between 1 and the frame's, so enlarging is refused and the divisions
// by it can't hit zero. The rectangle is measured in the reduced picture, and subtracting x from
// dstWidth avoids an overflowing sum. An empty rectangle passes; the reader returns early for it.
void checkDownsampleArguments(long long frameWidth, long long frameHeight, long long dstWidth, long long dstHeight,
                              long long x, long long y, long long w, long long h)
{
    const bool valid = dstWidth >= 1 && dstWidth <= frameWidth && dstHeight >= 1 && dstHeight <= frameHeight &&
                       x >= 0 && y >= 0 && w >= 0 && h >= 0 && w <= dstWidth - x && h <= dstHeight - y;
    if (!valid)
        throw std::invalid_argument("IoImageDataDevice::readCurrentDownsampledRect: wrong dst size");
}

} // namespace

void IoImageDataDevice::readCurrentDownsampledRect(long long dstWidth, long long dstHeight, long long x, long long y,
                                                   long long w, long long h, void* destination, long long dstStride)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::readCurrentDownsampledRect: not readible");
    const long long frameWidth = width();
    const long long frameHeight = height();
    checkDownsampleArguments(frameWidth, frameHeight, dstWidth, dstHeight, x, y, w, h);
    // Returning here also protects the later front() and back() calls, which need at least one
    // column.
    if (w == 0 || h == 0)
        return;
    requireElementFitsStorage();
    // Runs before any sample is copied, as the copies may fill only part of each pixel.
    clearUncopiedPixels(w, h, destination, dstStride);

    DownsampleGrid grid;
    grid.sourceStride = planeLineSize();
    grid.halfY = (frameHeight / dstHeight) / 2;
    grid.dstHeight = dstHeight;
    grid.y = y;
    grid.height = frameHeight;
    // Half a sampling step, as for the rows. For 1000 columns reduced to 300, the step is 3 and
    // halfX is 1, so the samples are columns 1, 4 and so on up to 996 + 1 = 997.
    const long long halfX = (frameWidth / dstWidth) / 2;
    grid.columns.resize(static_cast<std::size_t>(w));
    for (long long i = 0; i < w; ++i)
        grid.columns[static_cast<std::size_t>(i)] = (frameWidth * (x + i)) / dstWidth + halfX;

    // Holds what the output lines have in common; each path below adds its source and then sets
    // the line numbers per output line.
    QuickScale::Line line;
    line.destination = bytes(destination);
    line.destinationStride = dstStride;
    line.count = w;
    line.bits = bitsPerComponentUsed();
    line.components = componentsPerPixel();
    line.columns = grid.columns.data();

    if (const auto* mapped = bytes(memoryMappedPlane())) {
        // The mask takes stray high bits off samples that come straight from the mapping; it is
        // reset to 0 when the sample depth needs no such cut.
        std::uint16_t mask = 0;
        if (!shouldFix16bitDataOverflow(&mask))
            mask = 0;
        line.source = mapped;
        line.sourceStride = grid.sourceStride;
        line.mask = mask;
        // Declared outside the if so that the advice object lives until ParallelFor has finished
        // with the mapping.
        std::optional<SampledReadAdvice> advice;
        const std::size_t planeBytes = bufferSize(frameHeight, grid.sourceStride);
        // The integer step decides: 4000 lines reduced to 2000 give 2 and are advised, while 2001
        // give 1 and are not.
        if (frameHeight / dstHeight >= SparseLineStep && planeBytes >= SparsePlaneBytes) {
            // Few lines of a large plane: read those lines only, all requested at once.
            advice.emplace(mapped, planeBytes);
            const long long pixel = componentsPerPixel() * bytesPerComponent();
            // The columns ascend, so the bytes from the first to the end of the last sampled pixel
            // cover what a line needs; narrower rectangles request less.
            const long long first = grid.columns.front() * pixel;
            const long long span = (grid.columns.back() + 1) * pixel - first;
            for (long long j = 0; j < h; ++j)
                advice->prefetch(mapped + grid.row(j) * grid.sourceStride + first, static_cast<std::size_t>(span));
        }
        ParallelFor<long long>(
            0, h,
            [&](long long j) {
                throwIfAborted();
                // Each thread works on its own copy, because outputLine and sourceLine differ per
                // line and the shared one must stay unchanged.
                QuickScale::Line mine = line;
                mine.outputLine = j;
                mine.sourceLine = grid.row(j);
                QuickScale::quickScaleLine(mine);
            },
            threadCount());
        return;
    }

    const long long pixelSize = componentsPerPixel() * bytesPerComponent();
    long long rowsPerStrip = 0;
    long long tileWidth = 0;
    long long tileHeight = 0;
    if (isStriped(&rowsPerStrip)) {
        if (rowsPerStrip < 1)
            throw std::logic_error("IoImageDataDevice: invalid strip layout");
        // Without a mapping the work is sequential: there is one strip buffer, and the device's
        // current strip is shared state.
        ByteVector strip(bufferSize(std::min(rowsPerStrip, frameHeight), grid.sourceStride));
        line.source = strip.data();
        line.sourceStride = grid.sourceStride;
        // Rows never decrease with j, so remembering the last strip is enough to read each needed
        // one once.
        long long held = -1;
        for (long long j = 0; j < h; ++j) {
            throwIfAborted();
            const long long row = grid.row(j);
            setCurrentStrip(row);
            if (currentStrip() != held) {
                readCurrentStrip(strip.data(), grid.sourceStride);
                held = currentStrip();
            }
            line.outputLine = j;
            // QuickScale sees the strip as its whole source, so the frame row is turned into a
            // line of the strip.
            line.sourceLine = row % rowsPerStrip;
            QuickScale::quickScaleLine(line);
        }
        return;
    }
    if (!isTiled(&tileWidth, &tileHeight))
        return;
    if (tileWidth < 1 || tileHeight < 1)
        throw std::logic_error("IoImageDataDevice: invalid tile layout");
    const long long tileStride = align(tileWidth * pixelSize, lineAlignment());

    // When a step exceeds the tile in both directions, two samples can't share a tile, so there is
    // nothing to gain from keeping one. With a step of 100 and 64-pixel tiles each sample reads
    // its own tile.
    if (tileWidth < frameWidth / dstWidth && tileHeight < frameHeight / dstHeight) {
        // Tiles smaller than one sampling step: read just the tile under each sample.
        ByteVector tile(bufferSize(tileHeight, tileStride));
        std::uint8_t* out = bytes(destination);
        for (long long j = 0; j < h; ++j) {
            throwIfAborted();
            const long long row = grid.row(j);
            for (long long i = 0; i < w; ++i) {
                const long long col = grid.columns[static_cast<std::size_t>(i)];
                setCurrentTile(col, row);
                readCurrentTile(tile.data(), tileStride);
                // Copies the whole stored pixel without QuickScale, as every sample comes from a
                // different buffer content.
                std::memcpy(out + j * dstStride + i * pixelSize,
                            tile.data() + (row % tileHeight) * tileStride + (col % tileWidth) * pixelSize,
                            static_cast<std::size_t>(pixelSize));
            }
        }
        return;
    }

    // A band of whole tiles across the requested columns, read once per tile row; only the
    // tiles holding a sampled column are read (a few samples across a frame of a hundred
    // thousand tiles per row read those few tiles, not the row).
    const long long first = grid.columns.front();
    const long long last = grid.columns.back();
    const long long start = first - first % tileWidth;
    const long long end = last - last % tileWidth + tileWidth;
    std::vector<long long> sampledTiles;
    // Since columns ascend, comparing with the last entry is enough to list each tile once.
    for (const long long column : grid.columns)
        if (sampledTiles.empty() || sampledTiles.back() != column - column % tileWidth)
            sampledTiles.push_back(column - column % tileWidth);
    const long long bandLine = (end - start) * pixelSize;
    // One spare aligned tile line: a device may pad the last tile's last line to its alignment.
    ByteVector band(bufferSize(tileHeight, bandLine) + bufferSize(1, tileStride));
    // Columns are counted from the band's left edge: with a start of 256, column 300 becomes 44.
    std::vector<long long> bandColumns(grid.columns.size());
    for (std::size_t i = 0; i < bandColumns.size(); ++i)
        bandColumns[i] = grid.columns[i] - start;
    line.source = band.data();
    line.sourceStride = bandLine;
    line.columns = bandColumns.data();
    long long heldRow = -1;
    for (long long j = 0; j < h; ++j) {
        throwIfAborted();
        const long long row = grid.row(j);
        // Selects a tile only to learn which tile row the line falls in; nothing is read unless
        // that row has changed.
        setCurrentTile(start, row);
        if (currentTileY() != heldRow) {
            // Tiles are read side by side with the band's line length as stride, so that one band
            // line is continuous across tiles. Gaps for tiles without samples keep old content,
            // but no entry of bandColumns points there.
            for (const long long tx : sampledTiles) {
                setCurrentTile(tx, row);
                readCurrentTile(band.data() + (tx - start) * pixelSize, bandLine);
            }
            heldRow = currentTileY();
        }
        line.outputLine = j;
        line.sourceLine = row % tileHeight;
        QuickScale::quickScaleLine(line);
    }
}

void IoImageDataDevice::packedDownsampledRect(long long dstWidth, long long dstHeight, long long x, long long y,
                                              long long w, long long h, void* destination, long long dstStride)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::packedDownsampledRect: not readible");
    const long long planeCount = planes();
    if (planeCount == 1) {
        setCurrentPlane(0);
        readCurrentDownsampledRect(dstWidth, dstHeight, x, y, w, h, destination, dstStride);
        return;
    }
    // Checked here as well, because the buffer is sized from dstWidth and dstHeight before the
    // first plane's read would test them.
    checkDownsampleArguments(width(), height(), dstWidth, dstHeight, x, y, w, h);
    // Sized for the whole reduced picture even if only w by h pixels are asked for; the rectangle
    // is placed at the buffer's start.
    const long long tempStride = align(bytesPerComponent() * dstWidth * componentsPerPixel(), lineAlignment());
    ByteVector temp(bufferSize(dstHeight, tempStride));
    // Each plane is sampled at the same positions, so the components of an output pixel come from
    // one frame pixel.
    for (long long p = 0; p < planeCount; ++p) {
        const int k = componentForPlane(p);
        setCurrentPlane(p);
        readCurrentDownsampledRect(dstWidth, dstHeight, x, y, w, h, temp.data(), tempStride);
        PixelCopy::spreadPlaneToComponent(temp.data(), tempStride, bytes(destination), dstStride, w, h, planeCount, k,
                                          bitsPerComponentUsed());
    }
}

void IoImageDataDevice::planarDownsampledRect(long long dstWidth, long long dstHeight, long long x, long long y,
                                              long long w, long long h, void* destination, long long dstStride)
{
    if (!isReadable())
        throw std::logic_error("IoImageDataDevice::planarDownsampledRect: not readible");
    const long long components = componentsPerPixel();
    // The distance between output planes is counted with the frame's height(): plane p starts at p
    // * height() * dstStride, and the caller has to lay out its memory accordingly.
    const std::size_t planeBytes = bufferSize(height(), dstStride);
    if (components <= 1) {
        for (long long p = 0; p < planes(); ++p) {
            setCurrentPlane(p);
            readCurrentDownsampledRect(dstWidth, dstHeight, x, y, w, h, bytes(destination) + p * planeBytes, dstStride);
        }
        return;
    }
    checkDownsampleArguments(width(), height(), dstWidth, dstHeight, x, y, w, h);
    const long long tempStride = align(bytesPerComponent() * dstWidth * components, lineAlignment());
    ByteVector temp(bufferSize(dstHeight, tempStride));
    // Interleaved samples are reduced once and then split, which avoids sampling plane 0 again for
    // every component.
    setCurrentPlane(0);
    readCurrentDownsampledRect(dstWidth, dstHeight, x, y, w, h, temp.data(), tempStride);
    for (long long i = 0; i < components; ++i)
        PixelCopy::gatherComponentToPlane(temp.data(), tempStride, bytes(destination) + i * planeBytes, dstStride, w, h,
                                          components, i, bitsPerComponentUsed());
}

// Any mode with the Write bit opens the file for writing, also when combined with other bits;
// everything else, NotOpen included, maps to reading.
IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode)
{
    return (mode & IoImageDataDevice::Write) ? IoDevice::Write : IoDevice::Read;
}

} // namespace Kiv
