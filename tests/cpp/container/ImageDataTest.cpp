// Container frames read and written through real chunked files made by the chunked device.
#include "container/ImageData.h"

#include "container/ChunkedDevice.h"
#include "imagedata/Exception.h"
#include "io/IoFileDevice.h"
#include "support/ExpectMessage.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using ChunkedDevice = Kiv::VxqFileDevice::ChunkedDevice;
using ImageData = Kiv::VxqFileDevice::ImageData;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* FrameName = "ImageDataSeq|0!";
constexpr auto AllowMapping = IoImageDataDevice::MappingAllowed;

// The defaults give lines of 9 * 3 = 27 bytes padded to 28, and a plane of 28 * 7 = 196 bytes, so
// padding is present in every test that uses them.
struct FrameShape {
    long long width = 9;
    long long height = 7;
    long long bitsUsed = 8;
    long long bitsStored = 8;
    long long components = 3;

    long long stride() const
    {
        const long long line = width * IoImageDataDevice::bytesPerComponent(bitsStored) * components;
        // Rounds up to a multiple of 4: 27 becomes 28, while 28 stays 28. The frames under test
        // have to arrive at the same value.
        return (line + 3) / 4 * 4;
    }
    long long planeSize() const { return stride() * height; }
};

// Deterministic pixel bytes, padding included.
Bytes framePixels(const FrameShape& shape, unsigned seed = 1)
{
    Bytes pixels(static_cast<std::size_t>(shape.planeSize()));
    // The term i / 13 keeps the pattern from repeating every 256 bytes, so data taken from the
    // wrong line or offset does not match by chance.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>((i * 7 + seed * 31 + i / 13) & 0xFF);
    return pixels;
}

// A frame's chunk begins with 8 bytes ahead of the pixels or the zlib stream, and they are zero
// here. The copy is skipped for an empty body, whose data pointer may be null.
Bytes withLeadingField(const Bytes& body)
{
    Bytes chunk(body.size() + 8, 0);
    if (!body.empty())
        std::memcpy(chunk.data() + 8, body.data(), body.size());
    return chunk;
}

Bytes deflated(const Bytes& data, int level = 6)
{
    // compressBound gives the largest size the result can have. compress2 then puts the real size
    // into the same variable, and the buffer is cut to it.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
    out.resize(size);
    return out;
}

// Owns the path of a test file and deletes the file at both ends of its life. Tests declare it
// before the devices opened on it, so those are destroyed first.
class ContainerFile {
public:
    // ctest runs test cases as separate processes side by side: the process id keeps their files apart.
    explicit ContainerFile(const std::string& name)
        : m_path(::testing::TempDir() + "vxq_imagedata_" + std::to_string(::getpid()) + "_" + name + ".vxq")
    {
        // A file left behind by an earlier run with the same process id must not be taken for this
        // test's data.
        std::remove(m_path.c_str());
    }
    ~ContainerFile() { std::remove(m_path.c_str()); }

    // Writes a fresh file holding the given chunks, in order.
    void write(const std::vector<std::pair<std::string, Bytes>>& chunks)
    {
        auto chunked = open(IoDevice::Write);
        for (const auto& [name, data] : chunks)
            chunked->storeChunk(name, data.data(), data.size());
        // Closing stores the chunk map, through which the next open() finds the chunks by name.
        chunked->close();
    }

    // Both map options are passed whatever the mode, so one helper serves reading, writing and
    // updating. Each call gives a new device with its own file handle.
    std::unique_ptr<ChunkedDevice> open(IoDevice::OpenMode mode)
    {
        auto chunked = std::make_unique<ChunkedDevice>(std::make_unique<Kiv::IoFileDevice>(m_path));
        int error = 0;
        EXPECT_TRUE(
            chunked->open(mode, Kiv::IoImageFileDevice::LoadChunkMap | Kiv::IoImageFileDevice::StoreChunkMap, &error))
            << error;
        return chunked;
    }

private:
    std::string m_path;
};

// The frame works through `chunked`, even on destruction if it still has data to store, so the
// device must outlive the frame.
ImageData frameOf(ChunkedDevice& chunked, const FrameShape& s, ImageData::Compression compression,
                  const std::string& name = FrameName)
{
    return ImageData(chunked, name, s.width, s.height, s.bitsUsed, s.bitsStored, s.components,
                     IoImageDataDevice::Interpretation::Default, IoImageDataDevice::DataFormat::Unsigned, compression,
                     0);
}

// The same frame on the heap, for a test that has to destroy it at a chosen point while the device
// lives on.
std::unique_ptr<ImageData> newFrame(ChunkedDevice& chunked, const FrameShape& s, ImageData::Compression compression,
                                    const std::string& name = FrameName)
{
    return std::make_unique<ImageData>(chunked, name, s.width, s.height, s.bitsUsed, s.bitsStored, s.components,
                                       IoImageDataDevice::Interpretation::Default,
                                       IoImageDataDevice::DataFormat::Unsigned, compression, 0);
}

// The output uses the frame's own padded stride, so padding bytes are compared along with the
// pixels; framePixels fills them too.
Bytes packed(ImageData& frame, const FrameShape& s)
{
    Bytes out(static_cast<std::size_t>(s.planeSize()));
    frame.packedImage(out.data(), s.stride());
    return out;
}

TEST(ContainerImageData, StrideFollowsStoredBitsComponentsAndAlignment)
{
    // The geometry comes from the constructor arguments alone, so neither a file nor an open
    // device is needed here.
    ChunkedDevice unopened;
    struct Case {
        long long width, bitsStored, components, stride;
    };
    // The second case is 101 * 3 = 303 bytes rounded up to 304, the third 5 * 2 = 10 rounded up to
    // 12; the others are already multiples of 4.
    const std::vector<Case> cases = {{100, 8, 3, 300}, {101, 8, 3, 304}, {5, 16, 1, 12}, {3, 32, 1, 12}, {1, 64, 1, 8}};
    for (const Case& c : cases) {
        ImageData frame(unopened, FrameName, c.width, 1, c.bitsStored, c.bitsStored, c.components,
                        IoImageDataDevice::Interpretation::Default, IoImageDataDevice::DataFormat::Unsigned,
                        ImageData::Compression::None, 0);
        EXPECT_EQ(frame.stride(), c.stride) << c.width;
        EXPECT_EQ(frame.lineAlignment(), 4);
        EXPECT_EQ(frame.planes(), 1);
        // The value before any ThreadCount property is set.
        EXPECT_EQ(frame.threadCount(), -1);
        long long rows = 0;
        // A container frame presents itself as strips of one line each, so strip numbers equal
        // line numbers in the tests below. It has no tiles, and the tile calls throw.
        EXPECT_TRUE(frame.isStriped(&rows));
        EXPECT_EQ(rows, 1);
        EXPECT_FALSE(frame.isTiled(nullptr, nullptr));
        vxqtest::expectMessage<std::logic_error>([&] { frame.readCurrentTile(nullptr, 0); }, "Illegal call");
        vxqtest::expectMessage<std::logic_error>([&] { frame.setCurrentTile(0, 0); }, "Illegal call");
        vxqtest::expectMessage<std::logic_error>([&] { (void)frame.currentTileX(); }, "Illegal call");
    }
    // A negative size and one whose product overflows 64 bits (2^40 * 2^40 = 2^80) must both be
    // refused in the constructor, before any size is computed from them.
    for (const long long bad : {-1LL, 1LL << 40})
        EXPECT_THROW(ImageData(unopened, FrameName, bad, bad, 8, 8, 1, IoImageDataDevice::Interpretation::Default,
                               IoImageDataDevice::DataFormat::Unsigned, ImageData::Compression::None, 0),
                     std::invalid_argument);
}

// Raw frames: through a mapping, through the file, and with mapping suppressed.
struct ReadPath {
    const char* name;
    IoImageDataDevice::OpenMode mode;
    // Whether a mapping is expected with this mode, which the Mapped bit and memoryMappedPlane()
    // must both confirm. The pixels must be the same either way.
    bool mapped;
};

class ContainerRawFrame : public ::testing::TestWithParam<ReadPath> {};

TEST_P(ContainerRawFrame, ReadsPlaneStripsRectanglesPixelsAndReducedViews)
{
    const FrameShape s;
    const Bytes pixels = framePixels(s);
    ContainerFile file(std::string("raw_") + GetParam().name);
    // The frame lies between two other chunks, so a wrong offset or a read beyond its end brings
    // in their bytes of 1 or 0xAB.
    file.write(
        {{"ImageAttributesLV!", Bytes(40, 1)}, {FrameName, withLeadingField(pixels)}, {"After!", Bytes(5000, 0xAB)}});
    auto chunked = file.open(IoDevice::Read);
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
    ASSERT_TRUE(frame.open(GetParam().mode));
    EXPECT_EQ((frame.openMode() & IoImageDataDevice::Mapped) != 0, GetParam().mapped);
    EXPECT_EQ(frame.memoryMappedPlane() != nullptr, GetParam().mapped);

    EXPECT_EQ(packed(frame, s), pixels);

    Bytes line(static_cast<std::size_t>(s.stride()));
    frame.setCurrentStrip(3);
    frame.readCurrentStrip(line.data(), s.stride());
    EXPECT_TRUE(std::equal(line.begin(), line.end(), pixels.begin() + 3 * s.stride()));

    // Rectangle (2, 1) of 3 x 2 pixels, 3 bytes each, into lines 12 bytes apart.
    Bytes rect(24, 0xEE);
    // The first byte wanted is at 1 * 28 + 2 * 3 = 34. Each line contributes 9 bytes, and the
    // remaining 3 of the 12-byte spacing keep their 0xEE.
    frame.readCurrentPlaneRect(rect.data(), 12, Kiv::Rectangle{2, 1, 3, 2});
    for (long long y = 0; y < 2; ++y) {
        for (long long b = 0; b < 9; ++b)
            EXPECT_EQ(rect[static_cast<std::size_t>(y * 12 + b)],
                      pixels[static_cast<std::size_t>((1 + y) * s.stride() + 6 + b)]);
        EXPECT_EQ(rect[static_cast<std::size_t>(y * 12 + 9)], 0xEE); // only the rectangle's bytes are copied
    }

    // Width 0 selects the whole plane.
    Bytes whole(pixels.size(), 0);
    // The other three members (x 2, y 1, height 2) are ignored in this case, so the output must
    // have room for the full plane.
    frame.readCurrentPlaneRect(whole.data(), s.stride(), Kiv::Rectangle{2, 1, 0, 2});
    EXPECT_EQ(whole, pixels);

    Bytes pixel(6);
    // The results follow the order of the request. The frame's last pixel comes first, from byte 6
    // * 28 + 8 * 3 = 192, then the first pixel from byte 0.
    frame.readCurrentPixels({{8, 6}, {0, 0}}, pixel.data(), pixel.size());
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(pixel[static_cast<std::size_t>(c)], pixels[static_cast<std::size_t>(6 * s.stride() + 24 + c)]);
        EXPECT_EQ(pixel[static_cast<std::size_t>(3 + c)], pixels[static_cast<std::size_t>(c)]);
    }

    // 9 x 7 reduced to 3 x 2 samples columns 1, 4, 7 and lines 1, 4.
    Bytes reduced(2 * 9);
    frame.packedDownsampledRect(3, 2, 0, 0, 3, 2, reduced.data(), 9);
    for (long long j = 0; j < 2; ++j)
        for (long long i = 0; i < 3; ++i)
            for (long long c = 0; c < 3; ++c)
                EXPECT_EQ(reduced[static_cast<std::size_t>(j * 9 + i * 3 + c)],
                          pixels[static_cast<std::size_t>((1 + 3 * j) * s.stride() + (1 + 3 * i) * 3 + c)]);
    // A close ends the frame's use: a second close and a question about the mapping both throw,
    // where a missing mapping on an open frame is just a null pointer.
    frame.close();
    vxqtest::expectMessage<std::logic_error>([&] { frame.close(); }, "VxqFileDevice::ImageData::close: already closed");
    vxqtest::expectMessage<std::logic_error>([&] { (void)frame.memoryMappedPlane(); },
                                             "VxqFileDevice::ImageData::memoryMappedPlane: not open");
}

TEST_P(ContainerRawFrame, TwelveBitValuesAreMaskedSixteenBitValuesAreNot)
{
    // With 12 of 16 bits in use the upper four are cleared on reading, so 0xFFFF comes back as
    // 0x0FFF. With all 16 in use the value must pass unchanged.
    for (const long long used : {12LL, 16LL}) {
        FrameShape s;
        s.width = 4;
        s.height = 3;
        s.bitsUsed = used;
        s.bitsStored = 16;
        s.components = 1;
        const Bytes pixels(static_cast<std::size_t>(s.planeSize()), 0xFF);
        ContainerFile file(std::string("mask_") + GetParam().name);
        file.write({{FrameName, withLeadingField(pixels)}});
        auto chunked = file.open(IoDevice::Read);
        ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
        ASSERT_TRUE(frame.open(GetParam().mode));
        const std::uint16_t expected = used == 12 ? 0x0FFF : 0xFFFF;
        const Bytes plane = packed(frame, s);
        std::uint16_t value = 0;
        // Bytes 2 and 3 are the second pixel of the first line. The strip check below takes bytes
        // 6 and 7, the last pixel of the last line, so masking is checked at the far end too.
        std::memcpy(&value, plane.data() + 2, 2);
        EXPECT_EQ(value, expected) << used;
        Bytes strip(8);
        frame.setCurrentStrip(2);
        frame.readCurrentStrip(strip.data(), 8);
        std::memcpy(&value, strip.data() + 6, 2);
        EXPECT_EQ(value, expected) << used;
    }
}

TEST_P(ContainerRawFrame, ChunkShorterThanTheFrameFailsOnTheMissingLines)
{
    const FrameShape s; // 7 lines of 28 bytes
    const Bytes pixels = framePixels(s);
    Bytes shortChunk = withLeadingField(pixels);
    shortChunk.resize(static_cast<std::size_t>(8 + 4 * s.stride() + 5)); // lines 0..3 complete
    ContainerFile file(std::string("short_") + GetParam().name);
    // Another chunk follows in the file, so bytes do exist beyond the short one. The frame must
    // stop at its own chunk's end and not fill the missing lines from there.
    file.write({{FrameName, shortChunk}, {"Next!", Bytes(9000, 0x5A)}});
    auto chunked = file.open(IoDevice::Read);
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
    ASSERT_TRUE(frame.open(GetParam().mode));
    EXPECT_EQ(frame.memoryMappedPlane(), nullptr); // a too-short mapping is never handed out

    Bytes line(static_cast<std::size_t>(s.stride()));
    frame.setCurrentStrip(3);
    frame.readCurrentStrip(line.data(), s.stride());
    EXPECT_TRUE(std::equal(line.begin(), line.end(), pixels.begin() + 3 * s.stride()));
    // Selecting the incomplete line is allowed, and the error comes from reading it. The line
    // before it was read without trouble, so a short chunk fails only where data is missing.
    frame.setCurrentStrip(4);
    vxqtest::expectMessage<std::runtime_error>([&] { frame.readCurrentStrip(line.data(), s.stride()); },
                                               "VxqFileDevice::ImageData::readCurrentStrip: could not read all data");
    Bytes out(pixels.size());
    vxqtest::expectMessage<std::runtime_error>([&] { frame.packedImage(out.data(), s.stride()); },
                                               "VxqFileDevice::ImageData::readCurrentPlane: could not read all data");
    // Line numbers run from 0 to 6. A strip beyond them is a wrong argument and gives a different
    // exception from data missing in the file.
    frame.setCurrentStrip(7);
    EXPECT_THROW(frame.readCurrentStrip(line.data(), s.stride()), std::invalid_argument);

    // Found by fuzzing: a chunk that cannot hold even the first line gives that error at once,
    // before a reduced read or a rectangle sizes a buffer by the line (9 GB lines here).
    FrameShape wide;
    wide.width = 3'000'000'000LL;
    wide.height = 2;
    ContainerFile wideFile(std::string("wide_") + GetParam().name);
    wideFile.write({{FrameName, withLeadingField(Bytes(100, 1))}});
    auto wideChunked = wideFile.open(IoDevice::Read);
    ImageData wideFrame = frameOf(*wideChunked, wide, ImageData::Compression::None);
    const std::string noLine = "VxqFileDevice::ImageData::readCurrentPlane: could not read all data";
    // Here open() itself already fails and leaves the frame closed. In the case above open()
    // succeeded, as the chunk held at least one whole line.
    vxqtest::expectMessage<std::runtime_error>([&] { wideFrame.open(GetParam().mode); }, noLine);
    EXPECT_FALSE(wideFrame.isOpen());
    // readDirect is called on a frame that is not open, so it has to make the same check on its
    // own, even for a rectangle of just 10 pixels.
    Kiv::ImageRead rectangle;
    rectangle.kind = Kiv::ImageRead::Kind::Rectangle;
    rectangle.rectangle = {0, 0, 10, 1};
    vxqtest::expectMessage<std::runtime_error>([&] { wideFrame.readDirect(rectangle, line.data(), 30); }, noLine);
}

TEST_P(ContainerRawFrame, RectanglesRunningPastTheLineAreRefused)
{
    const FrameShape s;
    const Bytes pixels = framePixels(s);
    ContainerFile file(std::string("overlong_") + GetParam().name);
    file.write({{FrameName, withLeadingField(pixels)}});
    auto chunked = file.open(IoDevice::Read);
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
    ASSERT_TRUE(frame.open(GetParam().mode));
    Bytes out(4096, 0xEE);
    // With 9 pixels to a line, 7 + 3, 0 + 10 and 8 + 2 all end at 10. Reading on would take
    // padding or the next line for pixels, so they are refused and not shortened.
    for (const Kiv::Rectangle r : {Kiv::Rectangle{7, 0, 3, 1}, Kiv::Rectangle{0, 0, 10, 1}, Kiv::Rectangle{8, 6, 2, 1}})
        EXPECT_THROW(frame.readCurrentPlaneRect(out.data(), 64, r), std::invalid_argument);
    // Lines past the frame's end are dropped: only line 6 is copied.
    frame.readCurrentPlaneRect(out.data(), 64, Kiv::Rectangle{6, 6, 3, 5});
    EXPECT_EQ(out[0], pixels[static_cast<std::size_t>(6 * s.stride() + 18)]);
    EXPECT_EQ(out[64], 0xEE);
}

TEST_P(ContainerRawFrame, AbortFlagStopsLineCopies)
{
    const FrameShape s;
    ContainerFile file(std::string("abort_") + GetParam().name);
    file.write({{FrameName, withLeadingField(framePixels(s))}});
    auto chunked = file.open(IoDevice::Read);
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
    // The flag is set before open(), yet opening a raw frame succeeds because it copies no lines.
    // The copy in packedImage() is what notices the flag.
    bool abort = true;
    frame.setAbortFlag(&abort);
    // With two threads allowed the copy may be shared out, and the exception still has to reach
    // the caller.
    frame.setPropertyInt(IoImageDataDevice::Property::ThreadCount, 2);
    ASSERT_TRUE(frame.open(GetParam().mode));
    Bytes out(static_cast<std::size_t>(s.planeSize()));
    EXPECT_THROW(frame.packedImage(out.data(), s.stride()), Kiv::Exception::Aborted);
}

// The last path asks for a mapping and suppresses it at once; suppression wins, so it must behave
// like the plain file path. The names become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Paths, ContainerRawFrame,
    ::testing::Values(ReadPath{"Mapped", IoImageDataDevice::Read | AllowMapping, true},
                      ReadPath{"File", IoImageDataDevice::Read, false},
                      ReadPath{"Suppressed",
                               IoImageDataDevice::Read | AllowMapping | IoImageDataDevice::MappingSuppressed, false}),
    [](const ::testing::TestParamInfo<ReadPath>& info) { return std::string(info.param.name); });

TEST(ContainerImageData, OpenChecksAccessAndMissingChunks)
{
    const FrameShape s;
    ContainerFile file("access");
    file.write({{"Other!", Bytes(10, 1)}});
    {
        auto chunked = file.open(IoDevice::Read);
        ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
        vxqtest::expectMessage<std::logic_error>([&] { frame.open(IoImageDataDevice::Write); },
                                                 "VxqFileDevice::ImageData::open: write access denied");
        // A chunk that is not there is an ordinary outcome reported by false, whereas a mode that
        // the file's own mode does not permit is a logic error and throws.
        EXPECT_FALSE(frame.open(IoImageDataDevice::Read | AllowMapping));
        EXPECT_FALSE(frame.isOpen());
        Bytes out(4096);
        // After the failed open the frame counts as closed, so each read and write call must
        // refuse before it touches the buffer or the file.
        vxqtest::expectMessage<std::logic_error>([&] { frame.readCurrentStrip(out.data(), 28); },
                                                 "VxqFileDevice::ImageData::readCurrentStrip: not readible");
        vxqtest::expectMessage<std::logic_error>([&] { frame.readCurrentPlane(out.data(), 28); },
                                                 "VxqFileDevice::ImageData::readCurrentPlane: not readible");
        vxqtest::expectMessage<std::logic_error>([&] { frame.writeCurrentStrip(out.data(), 28); },
                                                 "VxqFileDevice::ImageData::writeCurrentStrip: not writable");
        vxqtest::expectMessage<std::logic_error>([&] { frame.writeCurrentPlane(out.data(), 28); },
                                                 "VxqFileDevice::ImageData::writeCurrentPlane: not writable");
    }
    {
        auto chunked = file.open(IoDevice::Write);
        ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
        vxqtest::expectMessage<std::logic_error>([&] { frame.open(IoImageDataDevice::Read); },
                                                 "VxqFileDevice::ImageData::open: read access denied");
        // Opening for writing needs no existing chunk, since a raw frame makes its own. Opening it
        // again while it is open is a logic error.
        ASSERT_TRUE(frame.open(IoImageDataDevice::Write));
        vxqtest::expectMessage<std::logic_error>([&] { frame.open(IoImageDataDevice::Write); },
                                                 "VxqFileDevice::ImageData::open: already open");
    }
}

// Raw frames written in place, with and without a mapping, then read back after reopening.
TEST(ContainerImageData, RawFramesAreWrittenInPlace)
{
    // The file's mode and the frame's mode together decide whether the frame can be written
    // through a mapping; `mapped` is the outcome expected.
    struct WriteCase {
        IoDevice::OpenMode fileMode;
        IoImageDataDevice::OpenMode frameMode;
        bool mapped;
    };
    const std::vector<WriteCase> cases = {
        {IoDevice::Write, IoImageDataDevice::Write | AllowMapping, false}, // a write-only file cannot be mapped
        {IoDevice::Write | IoDevice::Update, IoImageDataDevice::Write | AllowMapping, true},
        {IoDevice::Write | IoDevice::Update, IoImageDataDevice::Write, false},
    };
    for (const WriteCase& c : cases) {
        FrameShape s;
        s.bitsUsed = 16;
        s.bitsStored = 16;
        const Bytes pixels = framePixels(s, 3);
        ContainerFile file("write_raw");
        {
            // The block ends without closing the device, so its destruction has to leave a file
            // that can be reopened. The frame is declared later and is therefore destroyed first.
            auto chunked = file.open(c.fileMode);
            chunked->storeChunk("Before!", "x", 1);
            ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
            ASSERT_TRUE(frame.open(c.frameMode));
            EXPECT_EQ(frame.memoryMappedPlane() != nullptr, c.mapped);
            frame.setPackedImage(pixels.data(), s.stride());
            // This chunk is stored while the frame is still open. The frame's space must already
            // be set aside by then, or the new chunk would land on its pixels.
            chunked->storeChunk("AfterFrame!", "y", 1);
            frame.close();
        }
        auto chunked = file.open(IoDevice::Read);
        const ByteVector chunk = chunked->loadChunk(FrameName);
        // A line is 9 * 3 * 2 = 54 bytes padded to 56, so the plane has 392 bytes and the chunk
        // 400 with its 8 leading zeros.
        ASSERT_EQ(chunk.size(), pixels.size() + 8);
        EXPECT_TRUE(std::all_of(chunk.begin(), chunk.begin() + 8, [](std::uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), chunk.begin() + 8));
        EXPECT_EQ(chunked->loadChunk("AfterFrame!").size(), 1u);
    }
}

TEST(ContainerImageData, RectangleWriteLeavesNeighboursAlone)
{
    const FrameShape s;
    const Bytes pixels = framePixels(s, 5);
    // The same patch goes in through the file and through a mapping, and both must leave an
    // identical plane.
    for (const bool mapped : {false, true}) {
        ContainerFile file("write_rect");
        file.write({{FrameName, withLeadingField(pixels)}});
        {
            auto chunked = file.open(IoDevice::Read | IoDevice::Update);
            ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
            ASSERT_TRUE(frame.open(IoImageDataDevice::Read | IoImageDataDevice::Write | (mapped ? AllowMapping : 0)));
            const Bytes patch(2 * 8, 0x11); // stride 8: 2 pixels of 3 bytes and 2 bytes of padding
            // Two lines of 6 bytes are replaced, at 2 * 28 + 12 = 68 and 3 * 28 + 12 = 96. The two
            // padding bytes of each patch line must not reach the frame.
            frame.writeCurrentPlaneRect(patch.data(), 8, Kiv::Rectangle{4, 2, 2, 2});
            // Pixels 8 and 9 are asked for, but 8 is the last one. The refusal must leave the
            // frame unchanged, which the final comparison with `expected` confirms.
            EXPECT_THROW(frame.writeCurrentPlaneRect(patch.data(), 8, Kiv::Rectangle{8, 2, 2, 2}),
                         std::invalid_argument);
            frame.close();
        }
        auto chunked = file.open(IoDevice::Read);
        ImageData frame = frameOf(*chunked, s, ImageData::Compression::None);
        ASSERT_TRUE(frame.open(IoImageDataDevice::Read));
        Bytes expected = pixels;
        for (long long y = 2; y < 4; ++y)
            std::fill_n(expected.begin() + y * s.stride() + 12, 6, std::uint8_t{0x11});
        EXPECT_EQ(packed(frame, s), expected) << (mapped ? "mapped" : "file");
    }
}

// Compressed frames: inflated at open (from a mapping or a loaded copy), written on close.
class ContainerCompressedFrame : public ::testing::TestWithParam<IoImageDataDevice::OpenMode> {};

TEST_P(ContainerCompressedFrame, InflatesTheStreamAtOpen)
{
    FrameShape s;
    // A line has 300 * 3 = 900 bytes and needs no padding, so the plane comes to 900 * 301 =
    // 270900 bytes.
    s.width = 300;
    s.height = 301; // a plane of more than 64 KiB, so several inflate portions
    const Bytes pixels = framePixels(s, 7);
    ContainerFile file("zlib_read");
    file.write({{FrameName, withLeadingField(deflated(pixels))}});
    auto chunked = file.open(IoDevice::Read);
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::Zlib);
    ASSERT_TRUE(frame.open(GetParam()));
    EXPECT_EQ(frame.memoryMappedPlane(), nullptr); // served from memory, but not as a mapping
    EXPECT_EQ(packed(frame, s), pixels);
    Bytes line(static_cast<std::size_t>(s.stride()));
    // The last line of the plane, which is right only if the final portion was inflated to its
    // proper place.
    frame.setCurrentStrip(300);
    frame.readCurrentStrip(line.data(), s.stride());
    EXPECT_TRUE(std::equal(line.begin(), line.end(), pixels.begin() + 300 * s.stride()));
}

TEST_P(ContainerCompressedFrame, ShortStreamLeavesZerosLongOrDamagedStreamFails)
{
    const FrameShape s;
    const Bytes pixels = framePixels(s, 2);
    // A complete stream of only 50 bytes. It ends properly, so the remaining 146 of the plane's
    // 196 bytes stay zero and the frame opens.
    Bytes head(pixels.begin(), pixels.begin() + 50);
    // One byte more than the plane holds, 197 against 196. This must fail and neither be cut off
    // nor be written past the plane.
    Bytes longer = pixels;
    longer.push_back(9);
    Bytes damaged = withLeadingField(deflated(pixels));
    // Byte 12 of the chunk is byte 4 of the stream, as 8 bytes come before it. That is past the
    // two-byte zlib header and so within the compressed data.
    damaged[12] ^= 0x55;
    Bytes truncated = withLeadingField(deflated(pixels));
    // Takes away the 4-byte checksum that ends a zlib stream and 2 bytes before it. The stream
    // never reaches its end, which is what sets it apart from the short but complete one.
    truncated.resize(truncated.size() - 6);

    ContainerFile file("zlib_bad");
    file.write({{"ImageDataSeq|0!", withLeadingField(deflated(head))},
                {"ImageDataSeq|1!", withLeadingField(deflated(longer))},
                {"ImageDataSeq|2!", damaged},
                {"ImageDataSeq|3!", truncated},
                {"ImageDataSeq|4!", Bytes(5, 0)}});
    auto chunked = file.open(IoDevice::Read);

    ImageData shortFrame = frameOf(*chunked, s, ImageData::Compression::Zlib, "ImageDataSeq|0!");
    ASSERT_TRUE(shortFrame.open(GetParam()));
    Bytes expected(pixels.size(), 0);
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_EQ(packed(shortFrame, s), expected);

    // Too long, damaged and cut off all give the same message, and the frame must stay closed so
    // that no partly filled plane can be read.
    for (const char* name : {"ImageDataSeq|1!", "ImageDataSeq|2!", "ImageDataSeq|3!"}) {
        ImageData frame = frameOf(*chunked, s, ImageData::Compression::Zlib, name);
        vxqtest::expectMessage<std::runtime_error>([&] { frame.open(GetParam()); },
                                                   "VXQ ImageData: zlib uncompress failed");
        EXPECT_FALSE(frame.isOpen()) << name;
    }

    // Fewer than 8 bytes: nothing to inflate, the plane starts as zeros.
    ImageData tiny = frameOf(*chunked, s, ImageData::Compression::Zlib, "ImageDataSeq|4!");
    ASSERT_TRUE(tiny.open(GetParam()));
    EXPECT_EQ(packed(tiny, s), Bytes(pixels.size(), 0));
}

TEST_P(ContainerCompressedFrame, AbortFlagStopsInflation)
{
    const FrameShape s;
    ContainerFile file("zlib_abort");
    file.write({{FrameName, withLeadingField(deflated(framePixels(s)))}});
    auto chunked = file.open(IoDevice::Read);
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::Zlib);
    // Compressed frames do their work while opening, so here open() itself throws, unlike the raw
    // frames above, where the flag is noticed by the later copy.
    bool abort = true;
    frame.setAbortFlag(&abort);
    EXPECT_THROW(frame.open(GetParam()), Kiv::Exception::Aborted);
    EXPECT_FALSE(frame.isOpen());
}

// With mapping allowed the stream is inflated straight from the mapped chunk, otherwise from a
// copy loaded first. The names in the test list follow that difference.
INSTANTIATE_TEST_SUITE_P(Paths, ContainerCompressedFrame,
                         ::testing::Values(IoImageDataDevice::Read | AllowMapping, IoImageDataDevice::Read),
                         [](const ::testing::TestParamInfo<IoImageDataDevice::OpenMode>& info) {
                             return std::string(info.param & AllowMapping ? "Mapped" : "Loaded");
                         });

TEST(ContainerImageData, CompressedFramesAreDeflatedIntoANewChunkOnClose)
{
    FrameShape s;
    s.bitsUsed = 12;
    s.bitsStored = 16;
    s.components = 1;
    Bytes pixels = framePixels(s, 4);
    // Odd bytes are the upper halves of the little-endian 16-bit values, so clearing their top
    // four bits keeps each value at 0x0FFF or below.
    for (std::size_t i = 1; i < pixels.size(); i += 2)
        pixels[i] &= 0x0F; // values within 12 bits, so masking on the way in changes nothing
    ContainerFile file("zlib_write");
    {
        auto chunked = file.open(IoDevice::Write);
        auto frame = newFrame(*chunked, s, ImageData::Compression::Zlib);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        // Opening stores nothing for a compressed frame, because the size of its chunk is unknown
        // until the whole plane has been deflated.
        EXPECT_FALSE(chunked->hasChunk(FrameName, nullptr));
        frame->writeCurrentPlane(pixels.data(), s.stride());
        frame.reset(); // destroying the open frame closes it and stores the chunk
        EXPECT_TRUE(chunked->hasChunk(FrameName, nullptr));
    }
    {
        // Read and write: the stored plane is inflated, patched and stored again.
        auto chunked = file.open(IoDevice::Read | IoDevice::Update);
        const ByteVector stored = chunked->loadChunk(FrameName);
        // Checked first because 8 is subtracted from the size below, which would wrap around for a
        // shorter chunk.
        ASSERT_GT(stored.size(), 8u);
        EXPECT_TRUE(std::all_of(stored.begin(), stored.begin() + 8, [](std::uint8_t b) { return b == 0; }));
        Bytes inflated(pixels.size());
        uLongf size = static_cast<uLongf>(inflated.size());
        // Inflating with zlib directly, without the frame class, shows that what follows the 8
        // leading zeros is an ordinary zlib stream of the whole plane.
        ASSERT_EQ(uncompress(inflated.data(), &size, stored.data() + 8, static_cast<uLong>(stored.size() - 8)), Z_OK);
        EXPECT_EQ(inflated, pixels);

        ImageData frame = frameOf(*chunked, s, ImageData::Compression::Zlib);
        ASSERT_TRUE(frame.open(IoImageDataDevice::Read | IoImageDataDevice::Write));
        // Two little-endian pixels, 0xFFFF and 0x1234, both beyond 12 bits. Masking on the way in
        // must turn them into 0x0FFF and 0x0234.
        const Bytes patch = {0xFF, 0xFF, 0x34, 0x12};
        frame.setCurrentStrip(5);
        frame.writeCurrentStrip(patch.data(), 4);
        frame.close();
    }
    auto chunked = file.open(IoDevice::Read);
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::Zlib);
    ASSERT_TRUE(frame.open(IoImageDataDevice::Read));
    Bytes expected = pixels;
    const Bytes masked = {0xFF, 0x0F, 0x34, 0x02};
    std::copy(masked.begin(), masked.end(), expected.begin() + 5 * s.stride());
    EXPECT_EQ(packed(frame, s), expected);
}

TEST(ContainerImageData, CompressedFrameWithoutAChunkStartsAsZeros)
{
    const FrameShape s;
    ContainerFile file("zlib_missing");
    file.write({{"Other!", Bytes(3, 1)}});
    auto chunked = file.open(IoDevice::Read | IoDevice::Update);
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::Zlib);
    // A missing chunk makes a raw frame's open for reading return false. A compressed frame opened
    // for reading and writing begins with a plane of zeros instead, ready to be filled.
    ASSERT_TRUE(frame.open(IoImageDataDevice::Read | IoImageDataDevice::Write | AllowMapping));
    EXPECT_EQ(packed(frame, s), Bytes(static_cast<std::size_t>(s.planeSize()), 0));
    frame.close();
    EXPECT_FALSE(chunked->hasChunk(FrameName, nullptr)); // nothing written, nothing stored
}

TEST(ContainerImageData, UnmodifiedCompressedFrameIsNotStoredAgain)
{
    const FrameShape s;
    ContainerFile file("zlib_untouched");
    file.write({{FrameName, withLeadingField(deflated(framePixels(s)))}});
    auto chunked = file.open(IoDevice::Read | IoDevice::Update);
    long long before = 0;
    // The position serves as the evidence: a frame stored again goes into a new chunk, and the map
    // would then name another place.
    ASSERT_TRUE(chunked->hasChunkInMap(FrameName, &before, nullptr));
    ImageData frame = frameOf(*chunked, s, ImageData::Compression::Zlib);
    ASSERT_TRUE(frame.open(IoImageDataDevice::Read | IoImageDataDevice::Write));
    // The frame was open for writing but no write call was made, so closing it must not deflate
    // the plane again.
    frame.close();
    long long after = 0;
    ASSERT_TRUE(chunked->hasChunkInMap(FrameName, &after, nullptr));
    EXPECT_EQ(after, before);
}

} // namespace
