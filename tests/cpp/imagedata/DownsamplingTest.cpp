// Reduced-size reads: nearest sampling through the mapped, striped and both tiled paths.
#include "imagedata/IoImageDataDevice.h"

#include "imagedata/Exception.h"
#include "imagedata/TestFrameDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Kiv::IoImageDataDevice;
using Interpretation = Kiv::IoImageDataDevice::Interpretation;
using VxqTest::FrameGeometry;
using VxqTest::Layout;
using VxqTest::TestFrameDevice;

// Copies the two bytes out through memcpy, because a byte buffer promises neither the alignment
// nor the type that a direct 16-bit load needs. Nothing checks the range, so the caller must keep
// offset + 2 within the buffer.
std::uint16_t at16(const std::vector<std::uint8_t>& buffer, std::size_t offset)
{
    std::uint16_t value;
    std::memcpy(&value, buffer.data() + offset, 2);
    return value;
}

// One parameter of the suite below. The three sizes describe how the frame is cut up, and the
// instantiation passes 1 for a size that its layout does not use.
struct LayoutCase {
    const char* name;
    Layout layout;
    long long rowsPerStrip;
    long long tileWidth;
    long long tileHeight;
};

// Pixels hold their own position, component 0 the column and component 1 the line,
// so every output pixel tells which source pixel was sampled.
FrameGeometry positionFrame(const LayoutCase& c, long long width, long long height)
{
    FrameGeometry g;
    g.width = width;
    g.height = height;
    // Sixteen bits hold each coordinate, since the largest frame here is 1024 pixels wide. Two
    // such components make a pixel of 4 bytes, which is where the i * 4 and + 2 offsets in the
    // tests come from.
    g.bitsUsed = 16;
    g.bitsStored = 16;
    g.components = 2;
    g.alignment = 4;
    g.layout = c.layout;
    g.rowsPerStrip = c.rowsPerStrip;
    g.tileWidth = c.tileWidth;
    g.tileHeight = c.tileHeight;
    return g;
}

class DownsamplingLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DownsamplingLayouts, SamplesNearTheCentreOfEachBlock)
{
    // dstWidth x dstHeight is the whole reduced grid, while x, y, w and h select a rectangle in
    // grid cells, not in source pixels.
    struct Grid {
        long long width, height, dstWidth, dstHeight, x, y, w, h;
    };
    // 1000 -> 100 samples 5, 15, ..., 995; 10 -> 3 samples 1, 4, 7; equal sizes copy unchanged.
    const std::vector<Grid> grids = {
        {1000, 40, 100, 4, 0, 0, 100, 4},
        {10, 10, 3, 3, 0, 0, 3, 3},
        {37, 23, 37, 23, 0, 0, 37, 23},
        {64, 48, 16, 12, 5, 3, 7, 6}, // a rectangle inside the grid lands at the destination's start
        // A large plane sampled sparsely: its lines are read on advice to the kernel.
        {1024, 1024, 128, 96, 3, 2, 120, 90},
    };
    for (const Grid& t : grids) {
        TestFrameDevice device(positionFrame(GetParam(), t.width, t.height));
        device.fill([](long long, long long x, long long y, long long c) { return static_cast<unsigned>(c ? y : x); });
        // The expected samples do not depend on the thread count, so sharing the work among three
        // threads must not move a line.
        device.setPropertyInt(IoImageDataDevice::Property::ThreadCount, 3);
        device.open(IoImageDataDevice::Read);
        const long long stride = t.w * 4 + 6;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(stride * t.h), 0xEE);
        device.readCurrentDownsampledRect(t.dstWidth, t.dstHeight, t.x, t.y, t.w, t.h, out.data(), stride);
        // Both divisions truncate, in this order: 1000 / 100 / 2 is 5, 10 / 3 / 2 is 1, and equal
        // sizes give 1 / 2 = 0, which leaves the position unshifted.
        const long long halfX = (t.width / t.dstWidth) / 2;
        const long long halfY = (t.height / t.dstHeight) / 2;
        for (long long j = 0; j < t.h; ++j)
            for (long long i = 0; i < t.w; ++i) {
                const auto offset = static_cast<std::size_t>(j * stride + i * 4);
                ASSERT_EQ(at16(out, offset), t.width * (t.x + i) / t.dstWidth + halfX) << t.width << " col " << i;
                ASSERT_EQ(at16(out, offset + 2), t.height * (t.y + j) / t.dstHeight + halfY)
                    << t.height << " line " << j;
            }
        // Literal columns back up the formula above, which could otherwise share a mistake with
        // the code it checks.
        if (t.width == 10) {
            EXPECT_EQ(at16(out, 0), 1);
            EXPECT_EQ(at16(out, 4), 4);
            EXPECT_EQ(at16(out, 8), 7);
        }
        if (t.width == 1000) {
            EXPECT_EQ(at16(out, 0), 5);
            // Pixel 99 is the last of the first line: 1000 * 99 / 100 + 5 = 995, still inside the
            // frame.
            EXPECT_EQ(at16(out, 99 * 4), 995);
        }
    }
}

// An empty rectangle inside a valid grid is a legal request that does nothing, unlike a grid with
// a zero side, which ArgumentsOutsideTheFrameOrGridAreRefused expects to throw.
TEST_P(DownsamplingLayouts, EmptyRectangleWritesNothing)
{
    TestFrameDevice device(positionFrame(GetParam(), 20, 20));
    device.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(64, 0xEE);
    // Zero width with five lines comes first, then zero height with five columns, so either side
    // alone must be enough to leave the buffer untouched.
    device.readCurrentDownsampledRect(10, 10, 2, 2, 0, 5, out.data(), 16);
    device.readCurrentDownsampledRect(10, 10, 2, 2, 5, 0, out.data(), 16);
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, 0xEE));
}

// Line copies move elements sized by the used bits: 8 used bits stored in 16 fill half of each
// stored pixel, more than 32 used bits nothing (the per-pixel tile form copies whole stored
// pixels). The caller's lines were sized by the stored pixel; none of their bytes may keep
// what they held before.
TEST_P(DownsamplingLayouts, PixelBytesTheCopiesCannotFillReadAsZeros)
{
    struct Bits {
        long long used, stored;
    };
    for (const Bits bits : {Bits{8, 16}, Bits{40, 40}, Bits{64, 64}}) {
        SCOPED_TRACE(bits.used);
        FrameGeometry g = positionFrame(GetParam(), 20, 20);
        g.bitsUsed = bits.used;
        g.bitsStored = bits.stored;
        TestFrameDevice device(g);
        device.fill([](long long, long long x, long long y, long long c) { return 1 + x + 20 * y + c; });
        device.open(IoImageDataDevice::Read);
        // Two components of the stored size: 4 bytes for 16 stored bits, 16 bytes for 40 or 64,
        // since 33 to 64 bits take 8 bytes each.
        const long long pixelSize = device.bytesPerComponent() * 2;
        const long long w = 5, h = 4, stride = w * pixelSize + 3;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(stride * h), 0xEE);
        device.readCurrentDownsampledRect(10, 10, 2, 3, w, h, out.data(), stride);
        // The inner loop ends at the last pixel byte and leaves out the 3 bytes of padding, which
        // are expected to keep the filler.
        for (long long j = 0; j < h; ++j)
            for (long long i = 0; i < w * pixelSize; ++i)
                ASSERT_NE(out[static_cast<std::size_t>(j * stride + i)], 0xEE) << "line " << j << " byte " << i;
        EXPECT_EQ(out.back(), 0xEE); // the padding past the pixels stays the caller's
    }
}

TEST_P(DownsamplingLayouts, AbortFlagStopsBeforeAnyRead)
{
    TestFrameDevice device(positionFrame(GetParam(), 20, 20));
    // The flag is already set when the read begins, so the very first check has to stop it.
    bool abort = true;
    device.setAbortFlag(&abort);
    device.setPropertyInt(IoImageDataDevice::Property::ThreadCount, 2);
    device.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(1024);
    EXPECT_THROW(device.readCurrentDownsampledRect(10, 10, 0, 0, 10, 10, out.data(), 40), Kiv::Exception::Aborted);
    // Zero counts show that the flag is looked at before the first strip or tile is fetched, not
    // only between fetches.
    EXPECT_EQ(device.stripReads + device.tileReads, 0);
}

// Seven rows per strip divide none of the frame heights used in this suite, so the last strip is
// always a short one. The two tiled cases differ in tile size, 16 x 8 against 2 x 2, to reach both
// tiled paths. The lambda turns the case name into the test's suffix, so names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Paths, DownsamplingLayouts,
                         ::testing::Values(LayoutCase{"Mapped", Layout::Mapped, 1, 1, 1},
                                           LayoutCase{"StripOfOneRow", Layout::Striped, 1, 1, 1},
                                           LayoutCase{"StripOfSevenRows", Layout::Striped, 7, 1, 1},
                                           LayoutCase{"TileBand", Layout::Tiled, 1, 16, 8},
                                           LayoutCase{"TilePerPixel", Layout::Tiled, 1, 2, 2}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(Downsampling, ArgumentsOutsideTheFrameOrGridAreRefused)
{
    FrameGeometry g;
    g.width = 20;
    g.height = 10;
    g.layout = Layout::Mapped;
    TestFrameDevice device(g);
    device.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(4096, 0xEE);
    struct Args {
        long long dstWidth, dstHeight, x, y, w, h;
    };
    // In order: a grid larger than the frame in either direction, a rectangle that leaves the grid
    // (6 + 5 > 10 columns, 1 + 5 > 5 lines), a grid without columns or lines even for an empty
    // rectangle, a negative origin, and a negative size.
    const std::vector<Args> refused = {
        {21, 10, 0, 0, 1, 1}, {20, 11, 0, 0, 1, 1}, {10, 5, 6, 0, 5, 1},  {10, 5, 0, 1, 1, 5},  {0, 5, 0, 0, 0, 0},
        {10, 0, 0, 0, 0, 0},  {10, 5, -1, 0, 1, 1}, {10, 5, 0, -1, 1, 1}, {10, 5, 2, 0, -1, 1}, {10, 5, 0, 2, 1, -1},
    };
    for (const Args& a : refused)
        for (auto call : {&IoImageDataDevice::readCurrentDownsampledRect, &IoImageDataDevice::packedDownsampledRect,
                          &IoImageDataDevice::planarDownsampledRect}) {
            try {
                (device.*call)(a.dstWidth, a.dstHeight, a.x, a.y, a.w, a.h, out.data(), 64);
                // Reached only when the call returned normally. An exception of an unrelated type
                // leaves the loop and fails the test as well.
                ADD_FAILURE() << "accepted " << a.dstWidth << "x" << a.dstHeight << " " << a.x << "," << a.y << " "
                              << a.w << "x" << a.h;
            } catch (const std::invalid_argument& e) {
                // All three entry points must report the name readCurrentDownsampledRect here,
                // whereas the closed-device message in the next test names the function that was
                // called.
                EXPECT_EQ(std::string(e.what()), "IoImageDataDevice::readCurrentDownsampledRect: wrong dst size");
            }
        }
    // Compared once after all 30 calls, so a single byte written by any refused request shows up.
    EXPECT_EQ(out, std::vector<std::uint8_t>(4096, 0xEE));
}

TEST(Downsampling, ClosedDeviceAndPlainDevice)
{
    FrameGeometry g;
    TestFrameDevice device(g);
    std::vector<std::uint8_t> out(256, 0xEE);
    // Pointers to members let one loop drive all three functions, each paired with the exact text
    // expected from it.
    const std::vector<std::pair<void (IoImageDataDevice::*)(long long, long long, long long, long long, long long,
                                                            long long, void*, long long),
                                std::string>>
        calls = {{&IoImageDataDevice::readCurrentDownsampledRect,
                  "IoImageDataDevice::readCurrentDownsampledRect: not readible"},
                 {&IoImageDataDevice::packedDownsampledRect, "IoImageDataDevice::packedDownsampledRect: not readible"},
                 {&IoImageDataDevice::planarDownsampledRect, "IoImageDataDevice::planarDownsampledRect: not readible"}};
    for (const auto& [call, message] : calls) {
        try {
            (device.*call)(4, 3, 0, 0, 4, 3, out.data(), 8);
            ADD_FAILURE() << message;
        } catch (const std::logic_error& e) {
            // std::invalid_argument derives from std::logic_error and would be caught here too, so
            // the text is what tells a closed device from refused arguments.
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Neither mapped, striped nor tiled: nothing to read from, nothing written.
    device.open(IoImageDataDevice::Read);
    device.readCurrentDownsampledRect(4, 3, 0, 0, 4, 3, out.data(), 8);
    EXPECT_EQ(out, std::vector<std::uint8_t>(256, 0xEE));
}

// Pins a difference between the paths: callers get clean 12-bit values from mapped frames, but
// must expect whatever the upper four bits hold when the data comes from strips.
TEST(Downsampling, MappedTwelveBitValuesAreMaskedStripValuesAreNot)
{
    for (const Layout layout : {Layout::Mapped, Layout::Striped}) {
        FrameGeometry g;
        g.width = 8;
        g.height = 8;
        g.bitsUsed = 12;
        g.bitsStored = 16;
        g.layout = layout;
        TestFrameDevice device(g);
        // Sets the four bits above the 12 used ones. The mask 0x0FFF turns 0xF001 into 0x0001, and
        // without it the value arrives whole.
        device.fill([](long long, long long x, long long, long long) { return 0xF000u | static_cast<unsigned>(x); });
        device.open(IoImageDataDevice::Read);
        std::vector<std::uint8_t> out(4 * 8);
        device.readCurrentDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), 8);
        const std::uint16_t expected = layout == Layout::Mapped ? 0x0001 : 0xF001; // column 1 sampled first
        EXPECT_EQ(at16(out, 0), expected);
    }
}

TEST(Downsampling, StripsAreReadOncePerRunOfLines)
{
    FrameGeometry g;
    g.width = 16;
    g.height = 1024;
    g.layout = Layout::Striped;
    g.rowsPerStrip = 1;
    TestFrameDevice device(g);
    device.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(256 * 16);
    device.readCurrentDownsampledRect(16, 256, 0, 0, 16, 256, out.data(), 16);
    // 1024 lines reduced to 256 sample every fourth line, and each has a strip to itself: 256
    // reads, with the 768 strips in between skipped.
    EXPECT_EQ(device.stripReads, 256);

    FrameGeometry tall = g;
    tall.rowsPerStrip = 64;
    TestFrameDevice banded(tall);
    banded.open(IoImageDataDevice::Read);
    banded.readCurrentDownsampledRect(16, 256, 0, 0, 16, 256, out.data(), 16);
    // Now 1024 / 64 = 16 strips hold 16 sampled lines each. The lines of one strip must be served
    // from a single read, so splitting a strip between two runs would raise the count.
    EXPECT_EQ(banded.stripReads, 16);
}

TEST(Downsampling, TileFormsReadWhatTheyNeed)
{
    FrameGeometry g;
    g.width = 64;
    g.height = 64;
    g.layout = Layout::Tiled;
    g.tileWidth = 16;
    g.tileHeight = 16;
    TestFrameDevice band(g);
    band.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(64 * 64);
    // Columns 4..60 step 8 in 4 tiles; lines 4..60 step 8 in 4 tile rows: one band of 4 tiles per tile row.
    band.readCurrentDownsampledRect(8, 8, 0, 0, 8, 8, out.data(), 64);
    // Each tile holds 2 x 2 of the samples yet is read once, giving 4 x 4 reads for 64 samples.
    EXPECT_EQ(band.tileReads, 16);

    g.tileWidth = 2;
    g.tileHeight = 2;
    TestFrameDevice perPixel(g);
    perPixel.open(IoImageDataDevice::Read);
    perPixel.readCurrentDownsampledRect(8, 8, 0, 0, 8, 8, out.data(), 64);
    // Samples lie 8 pixels apart and tiles are 2 pixels wide and high, so no two samples share a
    // tile.
    EXPECT_EQ(perPixel.tileReads, 64); // one tile per sample

    // Found by fuzzing: a band across a wide frame reads the tiles holding a sampled column,
    // not every tile of the row (columns 64, 192, ... 960 lie in 8 of the 64 tiles per row).
    g.width = 1024;
    g.height = 32;
    g.tileWidth = 16;
    g.tileHeight = 16;
    TestFrameDevice wide(g);
    // The value grows by one for each 64 columns, so a sample taken from a neighbouring block
    // shows. It peaks at 15 + 31 = 46, well inside 8 bits.
    wide.fill([](long long, long long x, long long y, long long) { return static_cast<unsigned>((x / 64 + y) % 251); });
    wide.open(IoImageDataDevice::Read);
    wide.readCurrentDownsampledRect(8, 2, 0, 0, 8, 2, out.data(), 8);
    EXPECT_EQ(wide.tileReads, 16);
    for (long long j = 0; j < 2; ++j)
        for (long long i = 0; i < 8; ++i)
            EXPECT_EQ(out[static_cast<std::size_t>(j * 8 + i)], ((128 * i + 64) / 64 + 16 * j + 8) % 251)
                << i << "," << j;
}

TEST(Downsampling, PackedDownsamplingFollowsTheInterpretation)
{
    for (const Layout layout : {Layout::Mapped, Layout::Striped}) {
        FrameGeometry g;
        g.width = 12;
        g.height = 9;
        g.planes = 3;
        g.alignment = 4;
        g.interpretation = Interpretation::Rgb;
        g.layout = layout;
        TestFrameDevice device(g);
        device.fill([](long long p, long long x, long long y, long long) {
            return static_cast<unsigned>(p * 100 + y * 12 + x) & 0xFF;
        });
        device.open(IoImageDataDevice::Read);
        // Nine bytes of pixels and one of padding, a line length that is not a multiple of the
        // frame's alignment of 4.
        const long long stride = 3 * 3 + 1;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(stride * 2));
        // Grid 4 x 3 of the 12 x 9 frame, rectangle (1, 1) of 3 x 2: columns 4, 7, 10; lines 4, 7.
        device.packedDownsampledRect(4, 3, 1, 1, 3, 2, out.data(), stride);
        // Plane p belongs in byte 2 - p of its pixel. For the first pixel, plane 0 holds 4 * 12 +
        // 4 = 52 and lands in byte 2, while plane 2 holds 252 and lands in byte 0.
        for (long long j = 0; j < 2; ++j)
            for (long long i = 0; i < 3; ++i)
                for (long long p = 0; p < 3; ++p)
                    EXPECT_EQ(out[static_cast<std::size_t>(j * stride + i * 3 + (2 - p))],
                              (p * 100 + (4 + 3 * j) * 12 + 4 + 3 * i) & 0xFF);
    }
}

TEST(Downsampling, PlanarDownsamplingPlacesPlanesByFrameHeight)
{
    FrameGeometry g;
    g.width = 64;
    g.height = 512;
    g.components = 3;
    g.layout = Layout::Mapped;
    TestFrameDevice device(g);
    device.fill(
        [](long long, long long x, long long y, long long c) { return static_cast<unsigned>(c * 50 + (x + y) % 50); });
    device.open(IoImageDataDevice::Read);
    const long long stride = 20;
    // Planes start 512 lines apart, the height of the frame and not of the reduced grid, so the
    // buffer needs 3 * 512 lines although only 3 * 128 are filled.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(3 * 512 * stride), 0xEE);
    device.planarDownsampledRect(16, 128, 0, 0, 16, 128, out.data(), stride);
    for (long long c = 0; c < 3; ++c)
        for (long long j = 0; j < 128; ++j)
            for (long long i = 0; i < 16; ++i)
                ASSERT_EQ(out[static_cast<std::size_t>(c * 512 * stride + j * stride + i)],
                          c * 50 + (4 * i + 2 + 4 * j + 2) % 50);
    EXPECT_EQ(out[static_cast<std::size_t>(128 * stride)], 0xEE); // lines past dstHeight of plane 0 untouched

    // One component in several planes: one read per plane, at the same plane offsets.
    FrameGeometry planes = g;
    planes.components = 1;
    planes.planes = 3;
    TestFrameDevice split(planes);
    split.fill(
        [](long long p, long long x, long long y, long long) { return static_cast<unsigned>(p * 50 + (x + y) % 50); });
    split.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> other(out.size(), 0xEE);
    split.planarDownsampledRect(16, 128, 0, 0, 16, 128, other.data(), stride);
    // The whole buffers are compared, gaps included, so this form must also leave the filler
    // between the planes alone.
    EXPECT_EQ(other, out);
}

} // namespace
