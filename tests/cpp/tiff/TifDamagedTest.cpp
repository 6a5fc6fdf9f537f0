// Damaged and hostile TIFF files: cut short anywhere, strips and tiles pointing outside the
// file, garbage blobs and absurd sizes. Nothing may crash, hang or read outside its buffers
// (these run under the sanitizers); what can still be read must still be right.
#include "MetadataSections.h"
#include "TiffBuilder.h"
#include "TiffTestSupport.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

using namespace tiffbuild;
using namespace tifftest;
using Kiv::IoDevice;
using Kiv::TifFileDevice;

namespace {

// Feeds broken TIFF bytes to TifFileDevice from memory and checks both that the reads end in order
// and that undamaged pixels still come out right. Files come from TiffBuilder; where a test must
// aim at a certain byte, a first build reports the offsets through Layout and the damage is
// applied afterwards. exercise() sweeps the device's reads for files of which little more can be
// expected. The other checks compare pixels: non-strict reads must leave what they cannot decode
// at the buffer's fill value, while strict reads must throw a named message.
constexpr long long LargestFrameRead = 64ll << 20; // the test's own buffers stay small

// Every read the device offers. Returns false when the file did not open.
bool exercise(const Bytes& bytes)
{
    TifFileDevice device(bytes.size(), bytes.data());
    bool opened = false;
    // Two separate outcomes end the sweep here: the open call did not survive, or it returned
    // false in the ordinary way. That is why opened is set inside the lambda.
    if (!survives([&] { opened = device.open(IoDevice::Read, 0, nullptr); }) || !opened)
        return false;
    survives([&] { device.attributes(); });
    survives([&] { device.rawMetadata(); });
    survives([&] { device.experiment(); });
    survives([&] { device.metadata(); });
    survives([&] { device.textInfo(); });
    survives([&] { device.customMetadata("ExperimentTiffV1_0"); });
    // Stays 0 when sequenceCount fails, so the frame loop below is skipped.
    std::uint32_t count = 0;
    survives([&] { count = device.sequenceCount(); });
    // Four frames are enough; a damaged experiment may claim millions, and walking them would look
    // like a hang.
    for (std::uint32_t i = 0; i < std::min(count, 4u); ++i) {
        survives([&] { device.frameMetadata(i, ""); });
        survives([&] { device.loopIndexes(i); });
        for (bool strict : {false, true}) {
            survives([&] {
                auto frame = device.imageData(i);
                frame->setPropertyInt(IoImageDataDevice::Property::Strict, strict);
                frame->open(IoImageDataDevice::Read);
                const long long stride = frame->packedLineSize(4);
                // A damaged header can declare any size, so the product is checked before it sizes
                // the buffer. For an 8-bit frame of 0x7FFFFFFF x 0x7FFFFFFF with rows padded to 4
                // bytes it is about 4.6e18, which still fits a long long.
                if (stride <= 0 || frame->height() <= 0 || stride * frame->height() > LargestFrameRead)
                    return;
                Bytes pixels(static_cast<std::size_t>(stride * frame->height()));
                frame->packedImage(pixels.data(), stride);
            });
        }
    }
    return true;
}

// Byte i is seed * 16 + i modulo 256, so 16-byte pieces with different seeds below 16 share no
// value and a swapped strip shows up. pixelsOf(4, 16) is 64 to 79; longer pieces run on into the
// values of the next seeds.
Bytes pixelsOf(unsigned seed, std::size_t n)
{
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(seed * 16 + i);
    return p;
}

// Two 8 x 4 directories in strips of 2 rows; the second carries the private tags.
TiffBuilder privateTagFile()
{
    TiffBuilder b;
    for (unsigned d = 0; d < 2; ++d)
        b.add().image(8, 4, 8).strips({pixelsOf(d, 16), pixelsOf(d + 4, 16)}, 2);
    b[1].doubles(CompPlanes, {1.0});
    // The time loop of 2, the two acquisition times and the two directories agree with each other,
    // so in the uncut file the metadata is consistent and damage comes from the cut alone.
    b[1].bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 2))},
                                  {"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("cut"))},
                                  {"AcqTimesCache", doublesBytes({0.0, 5.0})}}));
    // The per-frame blob has an item for frame 0 and none for frame 1.
    b[1].bytes(KivDataSeq, perFrameBlob({{"MetadataTiffV1_0",
                                          {{0, liteSection("SQxPictureMetadata", {{"dCalibration_dbl", 0.5}})}}}}));
    b[1].bytes(KivVariant, flatBlob({{"Settings", xmlSection("Settings", {{"dGain_dbl", 2.0}})}}));
    return b;
}

// Frame 0 of those files: the two strips of directory 0.
Bytes frame0Expected()
{
    // The seeds must match the builders, which use d and d + 4 for directory d: rows 0 and 1 hold
    // 0 to 15, rows 2 and 3 hold 64 to 79. HostileBlobs and DirectoryLoopEnds build the same
    // pixels to reuse this.
    Bytes e = pixelsOf(0, 16);
    const Bytes f = pixelsOf(4, 16);
    e.insert(e.end(), f.begin(), f.end());
    return e;
}

// Where a directory's entries end (its next-directory field begins).
std::size_t entriesEnd(const Bytes& bytes, std::uint32_t directory)
{
    // A directory is a 2-byte little-endian entry count followed by 12-byte entries. With 10
    // entries at offset 100 the result is 100 + 2 + 120 = 222, where the 4-byte offset of the next
    // directory starts.
    return directory + 2 + 12 * (bytes[directory] | bytes[directory + 1] << 8);
}

} // namespace

TEST(TifDamaged, CutShortAnywhere)
{
    Layout layout;
    const Bytes whole = privateTagFile().build(&layout);
    // Any prefix holding directory 0 holds frame 0 whole.
    const std::size_t firstDirectoryEnd = entriesEnd(whole, layout.directoryOffsets[0]) + 4;
    // The uncut file has to open, or the loop below could pass without reading anything.
    ASSERT_TRUE(exercise(whole));
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const Bytes part(whole.begin(), whole.begin() + cut);
        EXPECT_NO_THROW(exercise(part)) << cut;
        // Shorter prefixes may be refused, so for them an orderly end is enough. From here on
        // directory 0 is complete with its next-directory field, and frame 0 must be readable even
        // when directory 1 or its blobs are gone.
        if (cut >= firstDirectoryEnd) {
            auto device = openMemory(part);
            ASSERT_TRUE(device) << cut;
            EXPECT_EQ(packedRows(*device, 0, false), frame0Expected()) << cut;
        }
    }
}

TEST(TifDamaged, CutInsideStripsAndTiles)
{
    struct Case {
        std::string name;
        TiffBuilder file;
        std::size_t width, height;
        std::string strictMessage;
    };
    std::vector<Case> cases;
    {
        TiffBuilder b;
        b.dataAtEnd().add().image(8, 6, 8).strips({pixelsOf(1, 16), pixelsOf(2, 16), pixelsOf(3, 16)}, 2);
        cases.push_back({"strips", b, 8, 6, "TIFFReadEncodedStrip failed"});
    }
    {
        // 20 x 10 in 16 x 16 tiles: tile 1 holds columns 16 to 19.
        TiffBuilder b;
        b.dataAtEnd().add().image(20, 10, 8).tiles({pixelsOf(1, 256), pixelsOf(7, 256)}, 16, 16);
        cases.push_back({"tiles", b, 20, 10, "TIFFReadEncodedTile failed"});
    }
    for (const Case& c : cases) {
        Layout layout;
        const Bytes whole = c.file.build(&layout);
        const std::vector<std::uint32_t>& starts = layout.dataOffsets[0];
        const Bytes expected = packedRows(*openMemory(whole), 0);
        for (std::size_t cut = starts[0]; cut < whole.size(); ++cut) {
            auto device = openMemory(Bytes(whole.begin(), whole.begin() + cut));
            ASSERT_TRUE(device) << c.name << " " << cut;
            const Bytes got = packedRows(*device, 0, false, 0xA5);
            ASSERT_EQ(got.size(), expected.size());
            // Whole pieces arrive; of a piece cut short at most the bytes still in the file do,
            // and the rest reads as zeros, never as the caller's fill.
            for (std::size_t y = 0; y < c.height; ++y)
                for (std::size_t x = 0; x < c.width; ++x) {
                    const bool strips = c.name == "strips";
                    const std::size_t piece = strips ? y / 2 : x / 16;
                    const std::size_t end = starts[piece] + (strips ? 16 : 256);
                    const std::size_t stored = starts[piece] + (strips ? (y % 2) * 8 + x : y * 16 + x % 16);
                    const std::size_t at = y * c.width + x;
                    if (end <= cut) {
                        EXPECT_EQ(got[at], expected[at]) << c.name << " cut " << cut << " at " << x << "," << y;
                    } else if (stored >= cut) {
                        EXPECT_EQ(got[at], 0) << c.name << " cut " << cut << " at " << x << "," << y;
                    } else {
                        EXPECT_TRUE(got[at] == expected[at] || got[at] == 0)
                            << c.name << " cut " << cut << " at " << x << "," << y;
                    }
                }
            EXPECT_EQ(messageOf<std::runtime_error>([&] { packedRows(*device, 0, true); }), c.strictMessage)
                << c.name << " " << cut;
        }
    }
}

namespace {

// Gives a zlib stream. size goes in as the worst-case capacity and comes back as the real length,
// so the buffer is trimmed; spare bytes would otherwise count as part of the strip.
Bytes deflated(const Bytes& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
    out.resize(size);
    return out;
}

} // namespace

TEST(TifDamaged, StripsPointingOutside)
{
    // 4 x 4 pixels in two strips; strip 1 is damaged, strip 0 must still arrive.
    const Bytes top = pixelsOf(1, 8), bottom = pixelsOf(2, 8);
    struct Case {
        std::string name;
        std::uint16_t compression;
        std::vector<Bytes> strips;
        std::vector<std::uint32_t> offsets, counts; // empty: as built
        bool bottomMayDecode;
    };
    const Case cases[] = {
        {"offset beyond the end", 1, {top, bottom}, {0, 0xFFFFFF00u}, {}, false},
        {"count beyond the end", 1, {top, bottom}, {}, {8, 0xFFFFFFFFu}, true},
        {"garbage deflate", 8, {deflated(top), Bytes{0x78, 0x9C, 0xFF, 0x00, 0x13, 0x37, 0x42}}, {}, {}, false},
        {"deflate count beyond the end", 8, {deflated(top), deflated(bottom)}, {}, {0, 0xFFFFFFFFu}, true},
        {"zero count", 1, {top, bottom}, {}, {8, 0}, true},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        Directory& d = b.add().image(4, 4, 8).shorts(Compression, {c.compression}).strips(c.strips, 2);
        Layout layout;
        b.build(&layout);
        std::vector<std::uint32_t> offsets = layout.dataOffsets[0];
        if (!c.offsets.empty())
            offsets[1] = c.offsets[1];
        std::vector<std::uint32_t> counts = {static_cast<std::uint32_t>(c.strips[0].size()),
                                             static_cast<std::uint32_t>(c.strips[1].size())};
        if (!c.counts.empty())
            counts[1] = c.counts[1];
        d.longs(StripOffsets, offsets).longs(StripByteCounts, counts);
        const Bytes bytes = b.build();
        EXPECT_NO_THROW(exercise(bytes)) << c.name;
        auto device = openMemory(bytes);
        ASSERT_TRUE(device) << c.name;
        const Bytes got = packedRows(*device, 0, false, 0xA5);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), top) << c.name;
        const Bytes lower(got.begin() + 8, got.end());
        if (lower != bottom || !c.bottomMayDecode) {
            EXPECT_EQ(lower, Bytes(8, 0)) << c.name;
            EXPECT_EQ(messageOf<std::runtime_error>([&] { packedRows(*device, 0, true); }),
                      "TIFFReadEncodedStrip failed")
                << c.name;
        }
    }
}

TEST(TifDamaged, HostileBlobs)
{
    auto u32 = [](std::initializer_list<std::uint32_t> values) {
        return littleEndian(std::vector<std::uint32_t>(values), 4);
    };
    // Two UTF-16 code units, little-endian; the blobs give a name's length in units, so these 4
    // bytes go with a length of 2.
    const Bytes name = {'A', 0, 'B', 0};
    struct Case {
        std::string name;
        Tag tag;
        Bytes blob;
    };
    // A flat blob starts with an entry count; an entry is a name length, the name, a data size and
    // a data offset. The cases break one of these fields at a time and keep the ones before it
    // plausible, so that the reader gets as far as the bad one.
    std::vector<Case> cases = {
        {"huge entry count", KivData, u32({0xFFFFFFFFu})},
        {"huge entry count, some entries", KivDataSeq,
         [&] {
             Bytes b = u32({0x40000000u, 2});
             b.insert(b.end(), name.begin(), name.end());
             return b;
         }()},
        {"huge name length", KivData, u32({1, 0x7FFFFFFFu, 0x00410041u})},
        {"name past the end", KivVariant, u32({1, 9, 0x00410041u})},
        {"offset past the end", KivData,
         [&] {
             Bytes b = u32({1, 2});
             b.insert(b.end(), name.begin(), name.end());
             Bytes t = u32({4, 1000});
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
        {"size past the end", KivData,
         [&] {
             Bytes b = u32({1, 2});
             b.insert(b.end(), name.begin(), name.end());
             // Offset 20 is the end of this header (4 + 4 + 4 + 8 bytes), so the offset is in
             // range and the size alone is wrong.
             Bytes t = u32({0xFFFFFFFFu, 20});
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
        {"offset plus size wraps", KivVariant,
         [&] {
             Bytes b = u32({1, 2});
             b.insert(b.end(), name.begin(), name.end());
             // Added in 32 bits, 0x20 + 0xFFFFFFF0 gives 0x10, which looks like a position inside
             // the blob. A bounds check on the sum has to use a wider type or compare without
             // adding.
             Bytes t = u32({0x20, 0xFFFFFFF0u});
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
        {"huge item count", KivDataSeq,
         [&] {
             Bytes b = u32({1, 2});
             b.insert(b.end(), name.begin(), name.end());
             // In the per-frame blobs an item count follows the name; here it promises about 4
             // billion items and a single one follows.
             Bytes t = u32({0xFFFFFFFFu, 0, 4, 0});
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
        {"item past the end", KivVariantSeq,
         [&] {
             Bytes b = u32({1, 2});
             b.insert(b.end(), name.begin(), name.end());
             Bytes t = u32({1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu});
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
        {"entry cut short", KivData,
         [&] {
             Bytes b = flatBlob({{"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("x"))}});
             // Raises the entry count from 1 to 2 by its low byte, so the reader runs from a good
             // entry into data that is no entry.
             b[0] = 2;
             return b;
         }()},
        {"garbage lite experiment", KivData,
         flatBlob({{"ExperimentTiffV1_0", pixelsOf(3, 40)}, {"TextInfoTiffV1_0", Bytes{11, 0, 0}}})},
        {"garbage XML experiment", KivVariant, flatBlob({{"ExperimentTiffV1_0", Bytes{'<', 'a', '>', '<', '/', 'b'}}})},
        {"garbage lite picture metadata", KivDataSeq, perFrameBlob({{"MetadataTiffV1_0", {{0, pixelsOf(9, 33)}}}})},
        {"short frame times", KivData, flatBlob({{"AcqTimesCache", Bytes{1, 2, 3}}})},
        {"one byte", KivData, Bytes{1}},
    };
    // The fixed seed gives the same blobs on each run, so a failing case can be repeated by its
    // name.
    std::mt19937 random(12);
    for (Tag tag : {KivData, KivDataSeq, KivVariant, KivVariantSeq})
        for (std::size_t length : {1, 4, 7, 12, 40, 300}) {
            Bytes garbage(length);
            // About one byte in four is 0xFF and the rest are 0 to 7, so tiny counts and lengths
            // turn up more often than with evenly spread bytes, next to huge ones.
            for (auto& byte : garbage)
                byte = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xFF : random() % 8);
            cases.push_back({"random " + std::to_string(tag) + "/" + std::to_string(length), tag, garbage});
        }
    for (const Case& c : cases) {
        TiffBuilder b;
        for (unsigned d = 0; d < 2; ++d)
            b.add().image(8, 4, 8).strips({pixelsOf(d, 16), pixelsOf(d + 4, 16)}, 2);
        // The blob sits in the last directory, where privateTagFile also puts its private tags.
        b[1].bytes(c.tag, c.blob);
        const Bytes bytes = b.build();
        bool opened = false;
        EXPECT_NO_THROW(opened = exercise(bytes)) << c.name;
        // A bad blob may cost the metadata but not the file: it must still open and give frame 0.
        EXPECT_TRUE(opened) << c.name;
        auto device = openMemory(bytes);
        ASSERT_TRUE(device) << c.name;
        EXPECT_EQ(packedRows(*device, 0, false), frame0Expected()) << c.name;
    }
}

TEST(TifDamaged, OddTagValues)
{
    // Each file is valid enough for libtiff to open, or not; either way nothing may go wrong.
    struct Case {
        std::string name;
        std::function<void(TiffBuilder&)> build;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Case> cases = {
        {"RGB with one sample", [](TiffBuilder& b) { b.add().image(4, 2, 8, 1, 2).strips({Bytes(8)}, 2); }},
        {"RGB 16 with two samples", [](TiffBuilder& b) { b.add().image(4, 2, 16, 2, 2).strips({Bytes(32)}, 2); }},
        {"palette 8 with three samples",
         [](TiffBuilder& b) {
             // A palette holds three tables of 2^bits entries, 768 for 8 bits. Index 200 is inside
             // the map, so the sample count is the one odd thing here.
             std::vector<std::uint16_t> map(3 * 256, 0x1234);
             b.add().image(4, 2, 8, 3, 3).shorts(ColorMap, map).strips({Bytes(24, 200)}, 2);
         }},
        {"palette with a short colour map",
         [](TiffBuilder& b) {
             // 30 entries stand where 768 are needed, and the pixels ask for index 255, far behind
             // the end of the map.
             b.add()
                 .image(4, 2, 8, 1, 3)
                 .shorts(ColorMap, std::vector<std::uint16_t>(30, 7))
                 .strips({Bytes(8, 255)}, 2);
         }},
        {"palette 4 with 8-bit colour map",
         [](TiffBuilder& b) {
             // Four-bit pixels need 3 * 16 = 48 entries; with 768 the three tables do not start
             // where the bit depth suggests.
             b.add()
                 .image(4, 2, 4, 1, 3)
                 .shorts(ColorMap, std::vector<std::uint16_t>(3 * 256, 7))
                 .strips({Bytes(4, 255)}, 2);
         }},
        {"64-bit samples", [](TiffBuilder& b) { b.add().image(2, 2, 64).strips({Bytes(32)}, 2); }},
        {"64-bit RGB", [](TiffBuilder& b) { b.add().image(2, 2, 64, 3, 2).strips({Bytes(96)}, 2); }},
        {"200 samples", [](TiffBuilder& b) { b.add().image(2, 2, 8, 200).strips({Bytes(800)}, 2); }},
        {"planar RGB missing planes",
         [](TiffBuilder& b) { b.add().image(4, 2, 8, 3, 2).shorts(PlanarConfig, {2}).strips({Bytes(8)}, 2); }},
        {"planar 3 (unknown)",
         [](TiffBuilder& b) {
             b.add()
                 .image(4, 2, 8, 1, 3)
                 .shorts(PlanarConfig, {3})
                 .shorts(ColorMap, std::vector<std::uint16_t>(768, 1))
                 .strips({Bytes(8)}, 2);
         }},
        {"huge frame, tiny strip",
         [](TiffBuilder& b) { b.add().image(0x7FFFFFFFu, 0x7FFFFFFFu, 8).strips({Bytes(8)}, 1); }},
        {"huge strip", [](TiffBuilder& b) { b.add().image(0x10000u, 0x10000u, 16).strips({Bytes(8)}, 0x10000u); }},
        {"huge tiles", [](TiffBuilder& b) { b.add().image(4, 4, 8).tiles({Bytes(16)}, 0x40000000u, 0x40000000u); }},
        {"rows per strip 0", [](TiffBuilder& b) { b.add().image(4, 2, 8).strips({Bytes(8)}, 0); }},
        {"YCbCr uncompressed", [](TiffBuilder& b) { b.add().image(4, 2, 8, 3, 6).strips({Bytes(12)}, 2); }},
        {"CMYK with one sample", [](TiffBuilder& b) { b.add().image(4, 2, 8, 1, 5).strips({Bytes(8)}, 2); }},
        {"min-is-white RGB samples", [](TiffBuilder& b) { b.add().image(4, 2, 8, 3, 0).strips({Bytes(24)}, 2); }},
    };
    // None of these is a usable plane count. NaN, 1e300 and -3 have no defined conversion to an
    // unsigned integer, 4294967299 is 2^32 + 3 and would become a believable 3 if cut to 32 bits,
    // and 70000.5 has a fraction and exceeds 16 bits.
    for (double planes : {nan, 1e300, -3.0, 4294967299.0, 70000.5}) {
        cases.push_back(
            {"compPlanes " + std::to_string(planes), [planes](TiffBuilder& b) {
                 // Three directories go with the loop of three below, so the plane count is the
                 // value that does not fit.
                 for (unsigned d = 0; d < 3; ++d)
                     b.add().image(4, 2, 8).strips({Bytes(8, std::uint8_t(d))}, 2);
                 b[2].doubles(CompPlanes, {planes});
                 b[2].bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 3))}}));
             }});
    }
    for (const Case& c : cases) {
        TiffBuilder b;
        c.build(b);
        // The result is ignored on purpose, because a refusal to open is as good as a successful
        // read here.
        EXPECT_NO_THROW(exercise(b.build())) << c.name;
    }
}

TEST(TifDamaged, DirectoryLoopEnds)
{
    // The second directory's successor is the first again.
    TiffBuilder b;
    for (unsigned d = 0; d < 2; ++d)
        b.add().image(8, 4, 8).strips({pixelsOf(d, 16), pixelsOf(d + 4, 16)}, 2);
    b[1].bytes(KivData, flatBlob({{"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("loop"))}}));
    Layout layout;
    Bytes bytes = b.build(&layout);
    // Overwrites the next-directory field of directory 1, which closes the ring 0, 1, 0. A walk
    // that waits for a zero offset would never end.
    setU32(bytes, entriesEnd(bytes, layout.directoryOffsets[1]), layout.directoryOffsets[0]);
    EXPECT_NO_THROW(exercise(bytes));
    auto device = openMemory(bytes);
    ASSERT_TRUE(device);
    EXPECT_EQ(packedRows(*device, 0, false), frame0Expected());
}

// A directory whose strip would decode to far more than its few stored bytes (found by fuzzing:
// 1028 samples of 32784 bits asked for an 800 MB strip from a 316-byte file) is refused before
// any buffer is taken; samples wider than 32 bits are refused before any strip is read.
TEST(TifDamaged, StripsLargerThanTheirBytesAreNotAllocated)
{
    struct Case {
        std::string name;
        std::uint16_t bits;
        std::uint16_t samples;
        std::uint32_t width;
        std::string strictMessage;
    };
    // Decoded sizes: 12 * 1028 * 32784 bits are 50,552,928 bytes a row, about 809 MB over 16 rows;
    // 100000 * 2 bytes * 16 rows are 3,200,000. Both files store 16 bytes.
    const std::vector<Case> cases = {
        {"samples wider than 32 bits", 32784, 1028, 12, "unexpected bits per sample"},
        {"16-bit strip of 3 MB in 16 bytes", 16, 1, 100000, "TIFFReadEncodedStrip failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        b.add().image(c.width, 16, c.bits, c.samples).strips({pixelsOf(1, 16)}, 16);
        const Bytes file = b.build();
        auto device = openMemory(file);
        ASSERT_NE(device, nullptr);
        for (bool strict : {false, true}) {
            auto frame = device->imageData(0);
            frame->setPropertyInt(IoImageDataDevice::Property::Strict, strict ? 1 : 0);
            // Opening the frame succeeds; the refusal belongs to the pixel read.
            ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
            const long long stride = frame->packedLineSize(4);
            // At least one byte, so that data() points at real storage even if the frame reports
            // an empty size.
            Bytes pixels(static_cast<std::size_t>(std::max<long long>(stride * frame->height(), 1)));
            const std::string message =
                messageOf<std::runtime_error>([&] { frame->packedImage(pixels.data(), stride); });
            // "(none)" is what messageOf gives when nothing was thrown: a non-strict read passes
            // over the bad strip silently.
            EXPECT_EQ(message, strict ? c.strictMessage : std::string("(none)"));
        }
    }
}

// A frame no stored data could explain is refused before anything is sized by it, counted as
// the frame's lines count it: samples wider than 32 bits still take a byte each there (found by
// fuzzing: 256 bytes declaring 7 x 1970040694 pixels of 51200-bit samples had a reduced read
// take a 41 GB strip buffer).
TEST(TifDamaged, FramesLargerThanTheFileCanHoldAreRefused)
{
    struct Case {
        std::string name;
        std::uint16_t bits, samples;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"8-bit, 4 GiB", 8, 1, 1u << 16, 1u << 16},
        {"samples wider than 32 bits", 51200, 3, 7, 1970040694u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        b.add().image(c.width, c.height, c.bits, c.samples, c.samples == 3 ? 2 : 1).strips({pixelsOf(1, 16)}, c.height);
        auto device = openMemory(b.build());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { device->imageData(0); }),
                  "TifFileDevice: the frame is larger than the file can hold");
    }
}

// A tile declared far larger than its image (found by fuzzing: 16 x 16 776 208 over 36 x 40)
// is treated as the image's size, so nothing sized by the tile asks for gigabytes.
TEST(TifDamaged, TileLargerThanTheImage)
{
    TiffBuilder b;
    b.add().image(36, 40, 8).tiles({pixelsOf(3, 16 * 16)}, 16, 0xFFFC10);
    const Bytes file = b.build();
    auto device = openMemory(file);
    ASSERT_NE(device, nullptr);
    // The 40 image rows rounded up to a multiple of 16 give 48, in place of the declared
    // 16,776,208.
    EXPECT_EQ(device->attributes().value("tileHeightPx", 0), 48);
    auto frame = openFrame(*device, 0, false);
    long long tileWidth = 0, tileHeight = 0;
    ASSERT_TRUE(frame->isTiled(&tileWidth, &tileHeight));
    EXPECT_EQ(tileHeight, 48);
    // Six rows at a stride of 8 need 48 bytes, so 64 are enough.
    Bytes reduced(64);
    EXPECT_TRUE(survives([&] { frame->packedDownsampledRect(6, 6, 0, 0, 6, 6, reduced.data(), 8); }));
    const long long stride = frame->packedLineSize(4);
    Bytes pixels(static_cast<std::size_t>(stride * frame->height()));
    EXPECT_TRUE(survives([&] { frame->packedImage(pixels.data(), stride); }));
}

// Found by fuzzing: a 744-byte file whose experiment counts 2^24 frames took seconds and a
// gigabyte to build the frames' loop-index list. Frames map to loop indexes by arithmetic now;
// beyond 2^24 frames the experiment is still refused.
TEST(TifDamaged, HugeLoopCountsAreNotListed)
{
    // The two counts sit on either side of the limit: 2^24 is accepted, one more is refused.
    for (const std::uint32_t frames : {1u << 24, (1u << 24) + 1}) {
        TiffBuilder b;
        // One directory is enough, since the questions below are about frame numbers and metadata
        // and never read pixels of a late frame.
        b.add().image(8, 4, 8).strips({pixelsOf(0, 32)}, 4);
        b[0].bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, frames))}}));
        const Bytes file = b.build();
        auto device = openMemory(file);
        ASSERT_NE(device, nullptr);
        // Started after the open, so the limit at the end covers just the queries on the
        // experiment.
        const auto started = std::chrono::steady_clock::now();
        if (frames > 1u << 24) {
            EXPECT_THROW(device->experiment(), std::runtime_error);
            continue;
        }
        EXPECT_EQ(device->sequenceCount(), frames);
        // With a single loop, a frame's index list is its own number.
        EXPECT_EQ(device->loopIndexes(frames - 1), std::vector<std::uint32_t>{frames - 1});
        std::uint32_t index = 0;
        EXPECT_TRUE(device->sequenceIndex({12345}, &index));
        EXPECT_EQ(index, 12345u);
        // Loop indexes start at 0, so the count itself is the first one out of range.
        EXPECT_FALSE(device->sequenceIndex({frames}, &index));
        EXPECT_NO_THROW(device->frameMetadata(frames - 1, ""));
        // Building the list took seconds under the sanitizers; the arithmetic takes microseconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
}

// Found by probing: a 64 x 64 image whose only strip holds 100 bytes delivered the caller's
// earlier memory in the rows past them. Whatever path a strip or tile takes (a plain copy, a
// row conversion, the RGBA interface), rows the file does not supply read as zeros, and the
// strict flag still refuses the frame.
TEST(TifDamaged, ShortStripsAndTilesReadAsZeros)
{
    struct Case {
        std::string name;
        std::uint16_t bits, samples, photometric, compression;
        bool tiled;
        std::size_t storedBytes, sourceRowBytes;
        std::string strictMessage;
    };
    const Case cases[] = {
        {"8-bit strip, plain copy", 8, 1, 1, 1, false, 100, 64, "TIFFReadEncodedStrip failed"},
        {"16-bit strip, plain copy", 16, 1, 1, 1, false, 1000, 128, "TIFFReadEncodedStrip failed"},
        {"4-bit strip, unpacked", 4, 1, 1, 1, false, 100, 32, "TIFFReadEncodedStrip failed"},
        {"min-is-white strip, inverted", 8, 1, 0, 1, false, 100, 64, "TIFFReadEncodedStrip failed"},
        {"RGB strip, reordered", 8, 3, 2, 1, false, 1000, 192, "TIFFReadEncodedStrip failed"},
        {"deflate strip ending early", 8, 1, 1, 8, false, 0, 64, "TIFFReadEncodedStrip failed"},
        {"CMYK strip through the RGBA interface", 8, 4, 5, 1, false, 1000, 256, "TIFFReadRGBAStrip failed"},
        {"tile", 8, 1, 1, 1, true, 300, 32, "TIFFReadEncodedTile failed"},
    };
    const std::size_t side = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored samples never hold the caller's fill byte 0x5A.
        const std::size_t rowBytes = side * c.samples * c.bits / 8;
        Bytes whole(rowBytes * side);
        for (std::size_t i = 0; i < whole.size(); ++i)
            whole[i] = static_cast<std::uint8_t>(1 + i % 0x50);
        Bytes stored(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.storedBytes));
        std::size_t rowsStored = c.storedBytes / c.sourceRowBytes;
        if (c.compression == 8) {
            // A whole zlib stream that inflates to ten rows only.
            stored = deflated(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(10 * rowBytes)));
            rowsStored = 10;
        }
        // The short piece ends the file, so no later bytes can stand in for the missing ones.
        TiffBuilder b;
        Directory& d = b.dataAtEnd().add().image(side, side, c.bits, c.samples, c.photometric);
        d.shorts(Compression, {c.compression});
        if (c.tiled) {
            Bytes full(whole.begin(), whole.begin() + 32 * 32);
            d.tiles({full, full, full, stored}, 32, 32);
            rowsStored = side; // the short tile is checked below
        } else {
            d.strips({stored}, static_cast<std::uint32_t>(side));
        }
        auto device = openMemory(b.build());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { packedRows(*device, 0, true, 0x5A); }), c.strictMessage);
        const Bytes got = packedRows(*device, 0, false, 0x5A);
        const std::size_t lineBytes = got.size() / side;
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_NE(got[i], 0x5A) << "byte " << i;
        const std::size_t firstZeroRow = std::min(side, rowsStored + 1);
        for (std::size_t i = firstZeroRow * lineBytes; i < got.size(); ++i)
            ASSERT_EQ(got[i], 0) << "byte " << i;
        if (c.tiled) {
            // Tile 3 (columns 32 to 63 of rows 32 to 63) holds rows 32 to 40 and part of 41 only.
            for (std::size_t y = 42; y < 64; ++y)
                for (std::size_t x = 32; x < 64; ++x)
                    ASSERT_EQ(got[y * lineBytes + x], 0) << x << "," << y;
        }
    }
}

// Found by fuzzing: libtiff can report a deflate strip or tile whose stream is damaged as
// decoded whole and leave part of the buffer it was given as it was. That buffer is the
// caller's own lines on the straight path, and a working buffer still holding the last strip's
// or tile's pixels on the others. A damaged stream decodes to any bytes, so the check is that
// nothing else shows: the second strip or tile (its stream damaged at one byte) is read after
// the first, once with the first's samples and the caller's buffers all 0x00 and once all 0xFF;
// both reads must agree, alone, in the whole frame (the parallel decoder falls back to libtiff
// for it) and reduced.
TEST(TifDamaged, DamagedDeflateStreamsLeaveNoEarlierBytes)
{
    struct Case {
        std::string name;
        std::uint16_t samples, photometric;
        bool tiled;
    };
    const Case cases[] = {
        {"8-bit strip, decoded into the caller's lines", 1, 1, false},
        {"RGB strip, reordered from the working buffer", 3, 2, false},
        {"8-bit tile", 1, 1, true},
    };
    const std::uint32_t side = 16;
    for (const Case& c : cases)
        for (const std::size_t at : {4, 25, 60, 61, 84}) {
            SCOPED_TRACE(c.name + ", byte " + std::to_string(at) + " damaged");
            const std::size_t strileBytes = side * side * c.samples;
            Bytes pixels(strileBytes);
            for (std::size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = static_cast<std::uint8_t>(1 + (i * 7) % 0x50);
            Bytes damaged = deflated(pixels);
            damaged[at] ^= 0xFF;
            // The second strile's bytes as read alone, in the whole frame and reduced.
            const auto secondStrile = [&](std::uint8_t fill) {
                TiffBuilder b;
                Directory& d = b.add().image(side, 2 * side, 8, c.samples, c.photometric);
                d.shorts(Compression, {8});
                const Bytes first = deflated(Bytes(strileBytes, fill));
                if (c.tiled)
                    d.tiles({first, damaged}, side, side);
                else
                    d.strips({first, damaged}, side);
                auto device = openMemory(b.build());
                EXPECT_NE(device, nullptr);
                auto frame = openFrame(*device, 0, false);
                const long long stride = side * c.samples;
                const auto readStrile = [&](long long row) {
                    Bytes out(strileBytes, fill);
                    if (c.tiled) {
                        frame->setCurrentTile(0, row);
                        frame->readCurrentTile(out.data(), stride);
                    } else {
                        frame->setCurrentStrip(row);
                        frame->readCurrentStrip(out.data(), stride);
                    }
                    return out;
                };
                std::vector<Bytes> reads;
                readStrile(0);
                reads.push_back(readStrile(side));
                readStrile(0);
                Bytes whole(2 * strileBytes, fill);
                frame->packedImage(whole.data(), stride);
                reads.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(strileBytes), whole.end());
                readStrile(0);
                Bytes reduced(8 * 16 * c.samples, fill);
                frame->packedDownsampledRect(8, 16, 0, 0, 8, 16, reduced.data(), 8 * c.samples);
                // Lines 8 to 15 come from the second strile.
                reads.emplace_back(reduced.begin() + static_cast<std::ptrdiff_t>(reduced.size() / 2), reduced.end());
                return reads;
            };
            const std::vector<Bytes> zeros = secondStrile(0x00);
            const std::vector<Bytes> ones = secondStrile(0xFF);
            const char* const reads[] = {"alone", "whole frame", "reduced"};
            for (std::size_t i = 0; i < zeros.size(); ++i)
                EXPECT_EQ(zeros[i], ones[i]) << reads[i];
        }
}

// Found by fuzzing: samples wider than 32 bits decode to nothing, yet the frame's lines still
// take a byte per sample; those bytes read as zeros, whole frames, reduced reads (which copy
// elements sized by the used bits, none for such samples) and scattered pixels alike.
TEST(TifDamaged, SamplesTooWideToDecodeReadAsZeros)
{
    for (const std::uint16_t bits : {std::uint16_t{40}, std::uint16_t{2048}, std::uint16_t{49858}}) {
        SCOPED_TRACE(bits);
        TiffBuilder b;
        b.dataAtEnd().add().image(7, 6, bits, 3, 2).strips({pixelsOf(1, 64)}, 6);
        auto device = openMemory(b.build());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { packedRows(*device, 0, true, 0x5A); }),
                  "unexpected bits per sample");
        EXPECT_EQ(packedRows(*device, 0, false, 0x5A), Bytes(7 * 6 * 3, 0));
        auto frame = openFrame(*device, 0, false);
        for (const auto& [w, h] : {std::pair{7LL, 6LL}, std::pair{3LL, 2LL}}) {
            SCOPED_TRACE(w);
            const long long stride = w * 3 + 5;
            Bytes reduced(static_cast<std::size_t>(stride * h), 0x5A);
            frame->packedDownsampledRect(w, h, 0, 0, w, h, reduced.data(), stride);
            for (long long y = 0; y < h; ++y)
                EXPECT_EQ(Bytes(reduced.begin() + y * stride, reduced.begin() + y * stride + w * 3),
                          Bytes(static_cast<std::size_t>(w * 3), 0))
                    << "line " << y;
        }
        Bytes pixels(2 * 3, 0x5A);
        frame->packedPixels({{6, 5}, {0, 0}}, pixels.data(), pixels.size());
        EXPECT_EQ(pixels, Bytes(2 * 3, 0));
    }
}
