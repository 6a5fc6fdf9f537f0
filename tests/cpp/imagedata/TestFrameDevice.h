// A frame held in memory that answers as a striped, tiled, mapped or plain device, and
// counts the primitive reads, so the base-class conversions can be checked against it.
#pragma once

#include "imagedata/IoImageDataDevice.h"
#include "io/ByteVector.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace VxqTest {

// Decides which one of memoryMappedPlane(), isStriped() and isTiled() answers positively; with
// Plain none of them does.
enum class Layout { Plain, Striped, Tiled, Mapped };

// The default 8 x 6 frame does not divide evenly into 4 x 4 tiles: the lower tile row has only 2
// real lines, so the padding path runs without special setup.
struct FrameGeometry {
    long long width = 8;
    long long height = 6;
    long long bitsUsed = 8;
    long long bitsStored = 8;
    long long components = 1;
    long long planes = 1;
    long long alignment = 1;
    Kiv::IoImageDataDevice::Interpretation interpretation = Kiv::IoImageDataDevice::Interpretation::Default;
    Layout layout = Layout::Plain;
    long long rowsPerStrip = 1;
    long long tileWidth = 4;
    long long tileHeight = 4;
};

// Each plane is one block of height * planeLineSize() bytes. The setters choose a plane, strip or
// tile, and the read methods copy from that choice and raise their counter. set(), get() and
// fill() bypass both the choice and the counters, so preparing or checking pixels doesn't disturb
// the counts.
class TestFrameDevice : public Kiv::IoImageDataDevice {
public:
    // m_g has to be set before planeLineSize() is called, because the base class learns the
    // geometry only through the overrides below, which read m_g.
    explicit TestFrameDevice(const FrameGeometry& g) : m_g(g)
    {
        for (long long p = 0; p < g.planes; ++p)
            m_planes.emplace_back(static_cast<std::size_t>(g.height * planeLineSize()), 0);
    }

    // Element c of pixel (x, y) in plane p, as stored (little-endian, bytesPerComponent() wide).
    void set(long long p, long long x, long long y, long long c, unsigned long long value)
    {
        // Copies the low bytes of value on a little-endian machine: 0x1234 stored in one byte
        // becomes 0x34. bytesPerComponent() must not exceed the 8 bytes of value.
        std::memcpy(at(p, x, y, c), &value, static_cast<std::size_t>(bytesPerComponent()));
    }
    unsigned long long get(long long p, long long x, long long y, long long c) const
    {
        // Starts at zero so that the upper bytes, which a narrow component doesn't fill, read as
        // 0.
        unsigned long long value = 0;
        std::memcpy(&value, at(p, x, y, c), static_cast<std::size_t>(bytesPerComponent()));
        return value;
    }
    // Calls valueOf(p, x, y, c) once for each component. Line padding is not touched and keeps the
    // zeros from the constructor.
    template <class F>
    void fill(F valueOf)
    {
        for (long long p = 0; p < m_g.planes; ++p)
            for (long long y = 0; y < m_g.height; ++y)
                for (long long x = 0; x < m_g.width; ++x)
                    for (long long c = 0; c < m_g.components; ++c)
                        set(p, x, y, c, valueOf(p, x, y, c));
    }
    // Gives access to the raw bytes, line padding included. Resizing the vector would break the
    // offsets computed in at() and any pointer taken from memoryMappedPlane().
    Kiv::ByteVector& plane(long long p) { return m_planes[static_cast<std::size_t>(p)]; }

    // Raised once per primitive call and not reset by this class; a test that needs a fresh count
    // sets it to 0 itself.
    int planeReads = 0;
    int stripReads = 0;
    int tileReads = 0;
    int rectReads = 0;

    const void* memoryMappedPlane() const override
    {
        // The pointer belongs to the plane selected now; after setCurrentPlane() it has to be
        // fetched again.
        return m_g.layout == Layout::Mapped ? m_planes[static_cast<std::size_t>(m_plane)].data() : nullptr;
    }
    bool isTiled(long long* tileWidth, long long* tileHeight) const override
    {
        // On false the output values stay unwritten, so callers may use them only after true.
        if (m_g.layout != Layout::Tiled)
            return false;
        *tileWidth = m_g.tileWidth;
        *tileHeight = m_g.tileHeight;
        return true;
    }
    bool isStriped(long long* rowsPerStrip) const override
    {
        if (m_g.layout != Layout::Striped)
            return false;
        *rowsPerStrip = m_g.rowsPerStrip;
        return true;
    }
    Interpretation interpretation() const override { return m_g.interpretation; }
    DataFormat dataFormat() const override { return DataFormat::Unsigned; }
    long long width() const override { return m_g.width; }
    long long height() const override { return m_g.height; }
    long long bitsPerComponentUsed() const override { return m_g.bitsUsed; }
    long long bitsPerComponentStored() const override { return m_g.bitsStored; }
    long long componentsPerPixel() const override { return m_g.components; }
    long long lineAlignment() const override { return m_g.alignment; }
    long long planes() const override { return m_g.planes; }
    long long currentPlane() const override { return m_plane; }
    // Stored without a range check, though planeBytes() uses it as an index; it must lie in [0,
    // planes).
    void setCurrentPlane(long long plane) override { m_plane = plane; }
    long long currentTileX() const override { return m_tileX; }
    long long currentTileY() const override { return m_tileY; }
    // Takes any pixel in the tile and keeps the tile's top-left pixel: with 4 x 4 tiles, (6, 5)
    // becomes (4, 4). currentTileX() and currentTileY() therefore return pixel positions, not tile
    // numbers.
    void setCurrentTile(long long x, long long y) override
    {
        m_tileX = x - x % m_g.tileWidth;
        m_tileY = y - y % m_g.tileHeight;
    }
    long long currentStrip() const override { return m_strip; }
    // Takes a row, not a strip number, and keeps the first row of its strip: with 4 rows per
    // strip, row 5 becomes 4.
    void setCurrentStrip(long long row) override { m_strip = row - row % m_g.rowsPerStrip; }

    void readCurrentPlane(void* buffer, long long stride) override
    {
        ++planeReads;
        copyLines(buffer, stride, 0, m_g.height);
    }
    void readCurrentStrip(void* buffer, long long stride) override
    {
        ++stripReads;
        // The last strip may be short: with 6 lines and 4 rows per strip, the strip at 4 copies
        // rows 4 and 5 only and leaves the rest of the buffer alone.
        copyLines(buffer, stride, m_strip, std::min(m_g.height, m_strip + m_g.rowsPerStrip));
    }
    // Fills all tileHeight lines of the buffer, also where the tile reaches past the frame.
    void readCurrentTile(void* buffer, long long stride) override
    {
        ++tileReads;
        const long long pixel = pixelSize();
        for (long long ty = 0; ty < m_g.tileHeight; ++ty) {
            auto* out = static_cast<std::uint8_t*>(buffer) + ty * stride;
            // Clearing comes before the range check, so lines below the frame and pixels right of
            // it come out as zeros instead of old buffer content.
            std::memset(out, 0, static_cast<std::size_t>(m_g.tileWidth * pixel));
            const long long y = m_tileY + ty;
            if (y >= m_g.height)
                continue;
            // Pixels of this tile that lie inside the frame: a width of 6 and a tile at 4 leave 2
            // of 4.
            const long long count = std::min(m_g.tileWidth, m_g.width - m_tileX);
            std::memcpy(out, planeBytes() + y * planeLineSize() + m_tileX * pixel,
                        static_cast<std::size_t>(count * pixel));
        }
    }
    void writeCurrentPlane(const void* data, long long stride) override
    {
        // A stride shorter than the stored line limits the copy, and the tail of the stored line
        // keeps its old bytes.
        const long long n = std::min(stride, planeLineSize());
        for (long long y = 0; y < m_g.height; ++y)
            std::memcpy(planeBytes() + y * planeLineSize(), static_cast<const std::uint8_t*>(data) + y * stride,
                        static_cast<std::size_t>(n));
    }
    // An unexpected write throws, so a conversion that takes this path fails visibly instead of
    // losing data.
    void writeCurrentTile(const void*, long long) override { throw std::logic_error("not used"); }
    void writeCurrentStrip(const void*, long long) override { throw std::logic_error("not used"); }
    void readCurrentPlaneRect(void* buffer, long long stride, const Kiv::Rectangle& r) override
    {
        ++rectReads;
        const long long pixel = pixelSize();
        // Lines past the bottom are skipped and their part of the buffer stays unchanged. The
        // horizontal extent is not clipped, so r.x + r.width must fit in the stored line.
        for (long long y = r.y; y < std::min(m_g.height, r.y + r.height); ++y)
            std::memcpy(static_cast<std::uint8_t*>(buffer) + (y - r.y) * stride,
                        planeBytes() + y * planeLineSize() + r.x * pixel, static_cast<std::size_t>(r.width * pixel));
    }
    void writeCurrentPlaneRect(const void*, long long, const Kiv::Rectangle&) override
    {
        throw std::logic_error("not used");
    }

private:
    long long pixelSize() const { return bytesPerComponent() * m_g.components; }
    std::uint8_t* planeBytes() { return m_planes[static_cast<std::size_t>(m_plane)].data(); }
    std::uint8_t* at(long long p, long long x, long long y, long long c)
    {
        // Components of a pixel lie side by side: with 3 one-byte components, x = 2 and c = 1 give
        // byte 7 of the line.
        return m_planes[static_cast<std::size_t>(p)].data() + y * planeLineSize() +
               (x * m_g.components + c) * bytesPerComponent();
    }
    const std::uint8_t* at(long long p, long long x, long long y, long long c) const
    {
        // Reuses the offset arithmetic of the other overload. The cast only forms an address, and
        // the result is const again.
        return const_cast<TestFrameDevice*>(this)->at(p, x, y, c);
    }
    // Copies rows [first, end) of the current plane; row first lands at the start of the buffer,
    // whatever its place in the frame.
    void copyLines(void* buffer, long long stride, long long first, long long end)
    {
        // Limits each copy to the stride, so that a line neither spills into the next one nor runs
        // past the stored line.
        const long long n = std::min(stride, planeLineSize());
        for (long long y = first; y < end; ++y)
            std::memcpy(static_cast<std::uint8_t*>(buffer) + (y - first) * stride, planeBytes() + y * planeLineSize(),
                        static_cast<std::size_t>(n));
    }

    FrameGeometry m_g;
    std::vector<Kiv::ByteVector> m_planes;
    long long m_plane = 0;
    long long m_tileX = 0;
    long long m_tileY = 0;
    long long m_strip = 0;
};

} // namespace VxqTest
