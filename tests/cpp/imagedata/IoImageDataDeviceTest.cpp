// Base-class conversions of the image data device, checked against an in-memory frame.
#include "imagedata/IoImageDataDevice.h"

#include "imagedata/Exception.h"
#include "imagedata/TestFrameDevice.h"
#include "support/ExpectMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using Kiv::IoImageDataDevice;
using Interpretation = Kiv::IoImageDataDevice::Interpretation;
using Coordinates = Kiv::IoImageDataDevice::Coordinates;
using VxqTest::FrameGeometry;
using VxqTest::Layout;
using VxqTest::TestFrameDevice;

// Expected value of a pixel, different for each neighbour and at least 1, so memory left at zero
// never matches. It is not cut to the pixel size: tests with 8-bit pixels must keep it within 255.
// The closest is plane 2 at (4, 3) in PackedAndPlanarPixels, with 194 + 39 + 20 + 1 = 254.
unsigned long long pattern(long long p, long long x, long long y, long long c)
{
    return static_cast<unsigned long long>(p * 97 + y * 13 + x * 5 + c * 3 + 1);
}

// Reads a value of type T at a byte offset through memcpy, so the offset need not be aligned for
// T. The caller keeps offset + sizeof(T) inside the buffer.
template <class T>
T element(const std::vector<std::uint8_t>& buffer, std::size_t offset)
{
    T value;
    std::memcpy(&value, buffer.data() + offset, sizeof(T));
    return value;
}

TEST(IoImageDataDeviceLayout, BytesPerComponentAlignmentAndLineSizes)
{
    // Sizes round up to 1, 2, 4 or 8 bytes, and the pairs sit on both sides of each step. Above 64
    // bits the answer is 0, which a caller has to handle before using it as an element size.
    const std::vector<std::pair<long long, long long>> bytesForBits = {{1, 1},  {8, 1},  {9, 2},  {16, 2}, {17, 4},
                                                                       {32, 4}, {33, 8}, {64, 8}, {65, 0}};
    for (const auto& [bits, bytes] : bytesForBits)
        EXPECT_EQ(IoImageDataDevice::bytesPerComponent(bits), bytes) << bits;
    // Rounds up to the next multiple, and a value that is already a multiple stays as it is.
    EXPECT_EQ(IoImageDataDevice::align(303, 4), 304);
    EXPECT_EQ(IoImageDataDevice::align(300, 4), 300);

    FrameGeometry g;
    g.width = 101;
    g.bitsUsed = 12;
    g.bitsStored = 16;
    g.planes = 3;
    g.alignment = 4;
    TestFrameDevice device(g);
    EXPECT_EQ(device.channels(), 3);
    // The plane line uses the frame's own alignment, while packedLineSize takes the alignment as
    // an argument. Both count the 2 stored bytes, not the 12 used bits.
    EXPECT_EQ(device.planeLineSize(), 204);   // 101 * 2 rounded up to 4
    EXPECT_EQ(device.packedLineSize(4), 608); // 101 * 2 * 3 = 606 rounded up
    EXPECT_EQ(device.packedLineSize(1), 606);
}

// The fix concerns values that occupy two bytes but use fewer than 16 bits. The mask keeps the
// used bits: 12 of them give (1 << 12) - 1 = 0x0FFF.
TEST(IoImageDataDeviceLayout, SixteenBitOverflowFixAppliesToNineToFifteenUsedBits)
{
    struct Case {
        long long used;
        bool fix;
        std::uint16_t mask;
    };
    const std::vector<Case> cases = {{8, false, 0},      {9, true, 0x01FF}, {12, true, 0x0FFF},
                                     {15, true, 0x7FFF}, {16, false, 0},    {32, false, 0}};
    for (const Case& c : cases) {
        FrameGeometry g;
        g.bitsUsed = c.used;
        // Even the case of 8 used bits is stored in 16, so its refusal depends on the used bits
        // and not on a one-byte pixel.
        g.bitsStored = c.used <= 16 ? 16 : 32;
        TestFrameDevice device(g);
        // Starts at 0, the value expected to remain when no fix applies.
        std::uint16_t mask = 0;
        EXPECT_EQ(device.shouldFix16bitDataOverflow(&mask), c.fix) << c.used;
        EXPECT_EQ(mask, c.mask) << c.used;
        // The mask is optional: a null pointer must give the same answer without being written
        // through.
        EXPECT_EQ(device.shouldFix16bitDataOverflow(nullptr), c.fix);
    }
}

TEST(IoImageDataDeviceState, OpenCloseAndProperties)
{
    TestFrameDevice device(FrameGeometry{});
    EXPECT_FALSE(device.isOpen());
    // Closing is not repeatable: a device that is not open throws instead of ignoring the call.
    vxqtest::expectMessage<std::logic_error>([&] { device.close(); }, "IoImageDataDevice::close: already closed");
    // MappingAllowed is only a permission added to the mode and must not make the device count as
    // writable.
    EXPECT_TRUE(device.open(IoImageDataDevice::Read | IoImageDataDevice::MappingAllowed));
    EXPECT_TRUE(device.isReadable());
    EXPECT_FALSE(device.isWritable());
    device.close();
    EXPECT_EQ(device.openMode(), IoImageDataDevice::NotOpen);

    EXPECT_EQ(device.propertyInt(IoImageDataDevice::Property::Reserved), 0);
    // The default of -1 means that no thread count was set, and threadCount() returns the property
    // once a value has been given.
    EXPECT_EQ(device.propertyInt(IoImageDataDevice::Property::ThreadCount), -1);
    EXPECT_EQ(device.propertyInt(IoImageDataDevice::Property::Strict), 0);
    device.setPropertyInt(IoImageDataDevice::Property::ThreadCount, 3);
    EXPECT_EQ(device.threadCount(), 3);
    vxqtest::expectMessage<std::logic_error>([&] { device.propertyInt(static_cast<IoImageDataDevice::Property>(7)); },
                                             "IoImageDataDevice::propertyInt: no such property");

    EXPECT_EQ(Kiv::toFileOpenMode(IoImageDataDevice::Read), Kiv::IoDevice::Read);
    // The two kinds of mode do not map bit by bit: reading and writing together becomes plain
    // Write for the file.
    EXPECT_EQ(Kiv::toFileOpenMode(IoImageDataDevice::Read | IoImageDataDevice::Write), Kiv::IoDevice::Write);
}

TEST(IoImageDataDeviceState, ConversionsRefuseAClosedOrReadOnlyDevice)
{
    FrameGeometry g;
    g.layout = Layout::Striped;
    TestFrameDevice device(g);
    // The buffer is ample and the positions are valid, which leaves the open mode as the only
    // ground for refusal.
    std::vector<std::uint8_t> out(4096);
    const std::vector<Coordinates> one = {{0, 0}};
    const Kiv::Rectangle r{0, 0, 2, 2};
    // Whole-image and rectangle reads share one message that names readImage, whereas each pixel
    // function reports its own name. The texts are compared exactly, odd spelling included.
    const std::vector<std::pair<std::function<void()>, std::string>> reads = {
        {[&] { device.packedImage(out.data(), 8); }, "IoImageDataDevice::readImage: not readible"},
        {[&] { device.planarImage(out.data(), 8); }, "IoImageDataDevice::readImage: not readible"},
        {[&] { device.packedImageToFloat(out.data(), 32); }, "IoImageDataDevice::readImage: not readible"},
        {[&] { device.packedImageRect(out.data(), 8, r); }, "IoImageDataDevice::readImage: not readible"},
        {[&] { device.packedImageRectToFloat(out.data(), 8, r); }, "IoImageDataDevice::readImage: not readible"},
        {[&] { device.readCurrentPixels(one, out.data(), out.size()); },
         "IoImageDataDevice::readCurrentPixels: not readible"},
        {[&] { device.packedPixels(one, out.data(), out.size()); }, "IoImageDataDevice::packedPixels: not readible"},
        {[&] { device.planarPixels(one, out.data(), out.size()); }, "IoImageDataDevice::planarPixels: not readible"},
    };
    for (const auto& [call, message] : reads)
        vxqtest::expectMessage<std::logic_error>(call, message);
    // The device is now open, but for reading only, so the write must still be refused. Its
    // message also starts with readImage.
    device.open(IoImageDataDevice::Read);
    vxqtest::expectMessage<std::logic_error>([&] { device.setPackedImage(out.data(), 8); },
                                             "IoImageDataDevice::readImage: not writable");
    // None of the refused calls may have touched the data, whichever kind of read it would have
    // used.
    EXPECT_EQ(device.stripReads + device.planeReads + device.rectReads, 0);
}

TEST(IoImageDataDevicePacked, SinglePlaneIsReadStraightIntoTheDestination)
{
    FrameGeometry g;
    g.width = 5;
    g.height = 3;
    g.components = 3;
    g.alignment = 4;
    TestFrameDevice device(g);
    device.fill(pattern);
    device.open(IoImageDataDevice::Read);
    // 5 pixels of 3 bytes make 15, rounded up to 16. This matches the line size of the frame
    // itself, with its alignment of 4, so the plane can go to the caller's buffer without an
    // intermediate copy.
    const long long stride = device.packedLineSize(4);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(stride * g.height));
    device.packedImage(out.data(), stride);
    // One plane read for the whole image shows that the components were not fetched one at a time.
    EXPECT_EQ(device.planeReads, 1);
    for (long long y = 0; y < g.height; ++y)
        for (long long x = 0; x < g.width; ++x)
            for (long long c = 0; c < 3; ++c)
                EXPECT_EQ(out[static_cast<std::size_t>(y * stride + x * 3 + c)], pattern(0, x, y, c));
}

TEST(IoImageDataDevicePacked, PlanesFillComponentsByInterpretation)
{
    // componentOfPlane[p] is the place of plane p within a packed pixel.
    struct Case {
        Interpretation interpretation;
        long long planes;
        std::vector<long long> componentOfPlane;
    };
    // Default keeps the order of the planes, while Rgb and FourComponents reverse it: with three
    // planes, plane 0 goes to component 2 and plane 2 to component 0.
    const std::vector<Case> cases = {
        {Interpretation::Default, 2, {0, 1}},
        {Interpretation::Rgb, 3, {2, 1, 0}},
        {Interpretation::FourComponents, 4, {3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        FrameGeometry g;
        g.width = 7;
        g.height = 4;
        g.bitsUsed = 16;
        g.bitsStored = 16;
        g.planes = c.planes;
        g.interpretation = c.interpretation;
        TestFrameDevice device(g);
        device.fill(pattern);
        device.open(IoImageDataDevice::Read | IoImageDataDevice::Write);
        // Seven pixels of three 16-bit components take 42 bytes, rounded up to 44, so the Rgb case
        // also has padding at the end of its lines.
        const long long stride = device.packedLineSize(4);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(stride * g.height));
        device.packedImage(out.data(), stride);
        for (long long p = 0; p < c.planes; ++p) {
            const long long k = c.componentOfPlane[static_cast<std::size_t>(p)];
            for (long long y = 0; y < g.height; ++y)
                for (long long x = 0; x < g.width; ++x)
                    ASSERT_EQ(
                        element<std::uint16_t>(out, static_cast<std::size_t>(y * stride + (x * c.planes + k) * 2)),
                        pattern(p, x, y, 0))
                        << "plane " << p;
        }

        // Writing the packed image back puts each component into its plane again.
        TestFrameDevice copy(g);
        // This device is never filled, so its planes can match only through what setPackedImage
        // writes. It is opened for writing alone, which has to suffice.
        copy.open(IoImageDataDevice::Write);
        copy.setPackedImage(out.data(), stride);
        for (long long p = 0; p < c.planes; ++p)
            EXPECT_EQ(copy.plane(p), device.plane(p)) << "plane " << p;
    }
}

// The component index must stay below the number of planes. Written anyway, component 2 of a
// two-component pixel would fall on the next pixel, and for the last one past the end of the line.
TEST(IoImageDataDevicePacked, InterpretationThatDoesNotMatchThePlanesIsRefused)
{
    FrameGeometry g;
    g.planes = 2;
    g.interpretation = Interpretation::Rgb; // plane 0 would land in component 2 of 2
    TestFrameDevice device(g);
    device.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(256);
    EXPECT_THROW(device.packedImage(out.data(), 16), std::logic_error);
}

TEST(IoImageDataDevicePlanar, ComponentsAndPlanesBecomeSeparatePlanes)
{
    // The same picture is stored once as three components in one plane and once as three planes of
    // one component, and both must give identical output.
    for (const bool packedSource : {true, false}) {
        FrameGeometry g;
        g.width = 6;
        g.height = 3;
        g.bitsUsed = 16;
        g.bitsStored = 16;
        g.components = packedSource ? 3 : 1;
        g.planes = packedSource ? 1 : 3;
        TestFrameDevice device(g);
        // One of p and c is always 0, so p + c is the index of the output plane in either form.
        device.fill([&](long long p, long long x, long long y, long long c) { return pattern(p + c, x, y, 0); });
        device.open(IoImageDataDevice::Read);
        const long long stride = 16;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(3 * g.height * stride));
        device.planarImage(out.data(), stride);
        for (long long i = 0; i < 3; ++i)
            for (long long y = 0; y < g.height; ++y)
                for (long long x = 0; x < g.width; ++x)
                    ASSERT_EQ(
                        element<std::uint16_t>(out, static_cast<std::size_t>((i * g.height + y) * stride + x * 2)),
                        pattern(i, x, y, 0))
                        << (packedSource ? "components" : "planes");
    }
}

TEST(IoImageDataDeviceFloat, IntegersBecomeTheirValuesAndThirtyTwoBitsPassUnchanged)
{
    {
        FrameGeometry g;
        g.width = 3;
        g.height = 2;
        g.bitsUsed = 12;
        g.bitsStored = 16;
        g.components = 2;
        TestFrameDevice device(g);
        // Values just below the 12-bit maximum show that the result is the plain number 4095 and
        // is not scaled to a range of 0 to 1.
        device.fill([](long long, long long x, long long y, long long c) { return 4095u - (x + y + c); });
        device.open(IoImageDataDevice::Read);
        std::vector<float> out(12);
        // The stride is counted in bytes of the float output: 3 pixels of 2 components make 6
        // floats per line.
        device.packedImageToFloat(out.data(), 6 * sizeof(float));
        EXPECT_EQ(out[0], 4095.0f);
        EXPECT_EQ(out[5], 4095.0f - 3.0f);  // x 2, c 1
        EXPECT_EQ(out[11], 4095.0f - 4.0f); // x 2, y 1, c 1
    }
    {
        FrameGeometry g;
        g.width = 2;
        g.height = 2;
        g.bitsUsed = 32;
        g.bitsStored = 32;
        TestFrameDevice device(g);
        // Frames with 32 used bits are taken to hold floats already. Treated as an integer, this
        // bit pattern would come out as a number above three billion instead of -1.5.
        const float stored = -1.5f;
        std::uint32_t bits = 0;
        std::memcpy(&bits, &stored, 4);
        device.fill([&](long long, long long, long long, long long) { return bits; });
        device.open(IoImageDataDevice::Read);
        std::vector<float> out(4);
        device.packedImageToFloat(out.data(), 2 * sizeof(float));
        for (float v : out)
            EXPECT_EQ(v, -1.5f);
    }
    {
        FrameGeometry g;
        g.width = 4;
        g.height = 2;
        g.planes = 3;
        g.interpretation = Interpretation::Rgb;
        TestFrameDevice device(g);
        device.fill(pattern);
        device.open(IoImageDataDevice::Read);
        std::vector<float> out(24);
        device.packedImageToFloat(out.data(), 12 * sizeof(float));
        EXPECT_EQ(out[2], static_cast<float>(pattern(0, 0, 0, 0)));          // plane 0 -> component 2
        // Index 12 + 3 * 3 is the second line, fourth pixel, component 0. The float form has to
        // reverse the planes just as the packed form does.
        EXPECT_EQ(out[12 + 3 * 3], static_cast<float>(pattern(2, 3, 1, 0))); // plane 2 -> component 0
    }
}

TEST(IoImageDataDeviceFloat, MoreThanThirtyTwoBitsCannotBeConverted)
{
    FrameGeometry g;
    g.bitsUsed = 64;
    g.bitsStored = 64;
    TestFrameDevice device(g);
    device.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(4096);
    // A single plane is enough to fail here, because conversion to float always needs to interpret
    // the elements.
    vxqtest::expectMessage<std::logic_error>([&] { device.packedImageToFloat(out.data(), 64); },
                                             "copyPlaneToComponent: unsupported bitdepth for conversion");

    // A second plane is needed to make packedImage and setPackedImage copy component by component,
    // and that copy has no form for 64-bit elements. Each direction reports its own helper's name.
    g.planes = 2;
    TestFrameDevice planar(g);
    planar.open(IoImageDataDevice::Read | IoImageDataDevice::Write);
    vxqtest::expectMessage<std::logic_error>([&] { planar.packedImage(out.data(), 128); },
                                             "copyPlaneToComponent: unsupported bitdepth for conversion");
    vxqtest::expectMessage<std::logic_error>([&] { planar.setPackedImage(out.data(), 128); },
                                             "copyComponentToPlane: unsupported bitdepth for conversion");
}

TEST(IoImageDataDeviceFloat, UsedBitsBeyondTheStoredBytesAreRefused)
{
    FrameGeometry g;
    g.bitsUsed = 16; // two-byte elements in one-byte slots would run past every buffer
    g.bitsStored = 8;
    g.planes = 2;
    TestFrameDevice device(g);
    device.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(4096);
    // Inconsistent bit counts raise std::runtime_error, unlike the std::logic_error for a depth
    // that is consistent but unsupported.
    EXPECT_THROW(device.packedImage(out.data(), 64), std::runtime_error);
    EXPECT_THROW(device.packedImageToFloat(out.data(), 64), std::runtime_error);
    // Asking for one pixel is refused as well, so the check does not depend on how much is read.
    EXPECT_THROW(device.readCurrentPixels({{0, 0}}, out.data(), out.size()), std::runtime_error);
}

TEST(IoImageDataDeviceRect, RectanglesOfOnePlaneAndTheirFloatForm)
{
    FrameGeometry g;
    g.width = 10;
    g.height = 5;
    g.bitsUsed = 16;
    g.bitsStored = 16;
    g.components = 2;
    TestFrameDevice device(g);
    device.fill(pattern);
    device.open(IoImageDataDevice::Read);
    const Kiv::Rectangle r{3, 1, 4, 3};

    // 4 pixels of 4 bytes fill each 16-byte line completely, so the buffer has no room for a pixel
    // outside the rectangle.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(3 * 16));
    device.packedImageRect(out.data(), 16, r);
    EXPECT_EQ(element<std::uint16_t>(out, 0), pattern(0, 3, 1, 0));
    EXPECT_EQ(element<std::uint16_t>(out, 2 * 16 + 3 * 4 + 2), pattern(0, 6, 3, 1));

    std::vector<float> floats(3 * 8);
    device.packedImageRectToFloat(floats.data(), 8 * sizeof(float), r);
    EXPECT_EQ(floats[0], static_cast<float>(pattern(0, 3, 1, 0)));
    EXPECT_EQ(floats[2 * 8 + 3 * 2 + 1], static_cast<float>(pattern(0, 6, 3, 1)));

    // With more than one plane both rectangle forms give up, and the float form reports the name
    // of the packed one.
    g.planes = 2;
    TestFrameDevice twoPlanes(g);
    twoPlanes.open(IoImageDataDevice::Read);
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { twoPlanes.packedImageRect(out.data(), 16, r); },
                                            [&] { twoPlanes.packedImageRectToFloat(floats.data(), 32, r); }})
        vxqtest::expectMessage<std::logic_error>(
            call, "IoImageDataDevice::packedImageRect: not implemented for multiple plane images");
}

// Every layout the pixel reader knows must give the same pixels in the caller's order.
class IoImageDataDevicePixels : public ::testing::TestWithParam<Layout> {};

TEST_P(IoImageDataDevicePixels, ResultsFollowTheCallersOrder)
{
    FrameGeometry g;
    // 11 x 13 is a multiple of neither the strip height nor the tile size, so the last strip and
    // the tiles at the right and bottom edges are cut short.
    g.width = 11;
    g.height = 13;
    g.bitsUsed = 16;
    g.bitsStored = 16;
    g.components = 2;
    g.layout = GetParam();
    g.rowsPerStrip = 4;
    g.tileWidth = 4;
    g.tileHeight = 3;
    TestFrameDevice device(g);
    device.fill(pattern);
    // Two threads are requested, yet the counts at the end require that pixels sharing a strip or
    // tile also share its read.
    device.setPropertyInt(IoImageDataDevice::Property::ThreadCount, 2);
    device.open(IoImageDataDevice::Read);
    // Deliberately unsorted, with (5, 9) twice and the frame's last pixel (10, 12) included.
    // Whatever order the reader works in, result i must belong to request i, and a repeated
    // position must be filled each time.
    const std::vector<Coordinates> at = {{5, 9}, {1, 2}, {5, 9}, {10, 12}, {0, 0}, {9, 2}};
    std::vector<std::uint8_t> out(at.size() * 4, 0xEE);
    device.readCurrentPixels(at, out.data(), out.size());
    if (GetParam() == Layout::Plain) {
        // A device that is neither mapped, striped nor tiled has no way to reach single pixels.
        EXPECT_EQ(out, std::vector<std::uint8_t>(at.size() * 4, 0xEE));
        // Leaves early because the checks below expect real pixels. The case still counts as
        // passed.
        return;
    }
    for (std::size_t i = 0; i < at.size(); ++i)
        for (long long c = 0; c < 2; ++c)
            EXPECT_EQ(element<std::uint16_t>(out, i * 4 + static_cast<std::size_t>(c) * 2),
                      pattern(0, at[i].x, at[i].y, c))
                << "request " << i;
    if (GetParam() == Layout::Striped) {
        // Three of the six requests fall in the strip at row 0 and two in the one at row 8. The
        // strip at row 4 holds none and must not be read.
        EXPECT_EQ(device.stripReads, 3); // strips at rows 0, 8 and 12, each read once
    }
    if (GetParam() == Layout::Tiled) {
        // (1, 2) and (0, 0) share the first tile, and the two requests for (5, 9) share another,
        // which leaves four tiles for six requests.
        EXPECT_EQ(device.tileReads, 4); // tiles at (0,0), (8,0), (4,9) and (8,12), each read once
    }
}

// Pixel copies move elements sized by the used bits: 8 used bits stored in 16 copy half of
// each stored pixel, more than 32 used bits copy nothing. The caller sized its buffer by the
// stored pixel, and no byte of it may keep what it held before.
TEST_P(IoImageDataDevicePixels, PixelBytesTheCopiesCannotFillReadAsZeros)
{
    struct Bits {
        long long used, stored;
    };
    for (const Bits bits : {Bits{8, 16}, Bits{40, 40}, Bits{64, 64}}) {
        SCOPED_TRACE(bits.used);
        FrameGeometry g;
        g.bitsUsed = bits.used;
        g.bitsStored = bits.stored;
        g.components = 2;
        g.layout = GetParam();
        g.rowsPerStrip = 2;
        g.tileWidth = 4;
        g.tileHeight = 3;
        TestFrameDevice device(g);
        // The requested pixels hold 38, 1 and 48 in component 0 and 64 more in component 1, so no
        // byte of them equals the filler 0xEE.
        device.fill([](long long, long long x, long long y, long long c) { return 1 + x + 8 * y + 64 * c; });
        device.open(IoImageDataDevice::Read);
        const std::vector<Coordinates> at = {{5, 4}, {0, 0}, {7, 5}};
        // Sized by the stored bytes: 4 per pixel for 16 stored bits and 16 for 40 or 64, whatever
        // the number of used bits.
        const auto pixelSize = static_cast<std::size_t>(device.bytesPerComponent() * 2);
        std::vector<std::uint8_t> out(at.size() * pixelSize, 0xEE);
        device.readCurrentPixels(at, out.data(), out.size());
        // This runs for the Plain layout too, which reaches no pixel and, with 16 used bits,
        // leaves the filler in place. The clearing therefore has to depend on the bit counts and
        // not on the layout.
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_NE(out[i], 0xEE) << "byte " << i;
        }
        // Here no element is copied at all, so the whole result must be zero and not merely free
        // of filler.
        if (bits.used > 32) {
            EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0));
        }
    }
}

TEST_P(IoImageDataDevicePixels, RefusesASmallDestinationAndPositionsOutsideTheFrame)
{
    FrameGeometry g;
    g.components = 3;
    g.layout = GetParam();
    TestFrameDevice device(g);
    device.open(IoImageDataDevice::Read);
    // Three pixels of 3 bytes need 9, so 6 is too small for the first call, yet it is enough for
    // the single pixels requested afterwards. Those can fail only because of their position.
    std::vector<std::uint8_t> out(6);
    vxqtest::expectMessage<std::invalid_argument>(
        [&] {
            device.readCurrentPixels({{0, 0}, {1, 1}, {2, 2}}, out.data(), out.size());
        },
        "IoImageDataDevice::readCurrentPixels: size too small");
    for (const Coordinates c : {Coordinates{-1, 0}, Coordinates{0, -1}, Coordinates{8, 0}, Coordinates{0, 6}})
        EXPECT_THROW(device.readCurrentPixels({c}, out.data(), out.size()), std::invalid_argument);
}

TEST_P(IoImageDataDevicePixels, AbortFlagStopsThePixelRead)
{
    FrameGeometry g;
    g.layout = GetParam();
    TestFrameDevice device(g);
    bool abort = true;
    device.setAbortFlag(&abort);
    device.setPropertyInt(IoImageDataDevice::Property::ThreadCount, 2);
    device.open(IoImageDataDevice::Read);
    std::vector<std::uint8_t> out(2);
    // Plain has nothing to read for single pixels, so the set flag goes unnoticed and the call
    // returns normally.
    if (GetParam() == Layout::Plain) {
        EXPECT_NO_THROW(device.readCurrentPixels({{0, 0}, {1, 1}}, out.data(), out.size()));
        return;
    }
    EXPECT_THROW(device.readCurrentPixels({{0, 0}, {1, 1}}, out.data(), out.size()), Kiv::Exception::Aborted);
    // The set flag has to be seen before the first fetch, so no strip or tile may be counted.
    EXPECT_EQ(device.stripReads + device.tileReads, 0);
}

// Supplies the suffix of each test name. The array is indexed by the enumerator's value, so it
// must follow the order in which Layout declares its values. A new layout needs an entry here, or
// the lookup runs past the end.
std::string layoutName(const ::testing::TestParamInfo<Layout>& info)
{
    static const char* const names[] = {"Plain", "Striped", "Tiled", "Mapped"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Layouts, IoImageDataDevicePixels,
                         ::testing::Values(Layout::Mapped, Layout::Striped, Layout::Tiled, Layout::Plain), layoutName);

TEST(IoImageDataDevicePixelsAllPlanes, PackedAndPlanarPixels)
{
    FrameGeometry g;
    g.width = 6;
    g.height = 5;
    g.planes = 3;
    g.interpretation = Interpretation::Rgb;
    g.layout = Layout::Striped;
    TestFrameDevice device(g);
    device.fill(pattern);
    device.open(IoImageDataDevice::Read);
    const std::vector<Coordinates> at = {{4, 3}, {0, 1}};

    // Two pixels with one byte from each of three planes. The positions are out of line order
    // again, and the results must follow the list.
    std::vector<std::uint8_t> packed(6);
    device.packedPixels(at, packed.data(), packed.size());
    for (std::size_t i = 0; i < at.size(); ++i)
        for (long long p = 0; p < 3; ++p)
            EXPECT_EQ(packed[i * 3 + static_cast<std::size_t>(2 - p)], pattern(p, at[i].x, at[i].y, 0));
    // One byte short of the 6 needed is refused, so a partial result is never accepted.
    EXPECT_THROW(device.packedPixels(at, packed.data(), 5), std::invalid_argument);

    std::vector<std::uint8_t> planar(6);
    device.planarPixels(at, planar.data(), planar.size());
    // Planar output holds the values of plane 0 for all positions, then those of plane 1, and so
    // on. The 2 in the index is the number of positions: plane 1 of the first request is byte 2.
    // The Rgb interpretation reverses nothing here.
    for (std::size_t i = 0; i < at.size(); ++i)
        for (long long p = 0; p < 3; ++p)
            EXPECT_EQ(planar[static_cast<std::size_t>(p) * 2 + i], pattern(p, at[i].x, at[i].y, 0));

    // Several components in one plane are split the same way.
    FrameGeometry packedGeometry = g;
    packedGeometry.planes = 1;
    packedGeometry.components = 3;
    packedGeometry.bitsUsed = 16;
    packedGeometry.bitsStored = 16;
    TestFrameDevice single(packedGeometry);
    single.fill(pattern);
    single.open(IoImageDataDevice::Read);
    // 2 positions, 3 components and 2 bytes each make 12. Component c of request i is element c *
    // 2 + i, so the last one starts at byte 10.
    std::vector<std::uint8_t> split(12);
    single.planarPixels(at, split.data(), split.size());
    for (std::size_t i = 0; i < at.size(); ++i)
        for (long long c = 0; c < 3; ++c)
            EXPECT_EQ(element<std::uint16_t>(split, (static_cast<std::size_t>(c) * 2 + i) * 2),
                      pattern(0, at[i].x, at[i].y, c));
    // With 11 bytes only the second half of the last element would not fit, and that is already
    // enough to be refused.
    EXPECT_THROW(single.planarPixels(at, split.data(), 11), std::invalid_argument);
}

} // namespace
