// Container file device: files written through the library's own writing interface and
// read back through the device.
#include "container/ChunkedDevice.h"
#include "container/ImageData.h"
#include "container/VxqFileDevice.h"

#include "io/IoFileDevice.h"
#include "io/StringConversions.h"
#include "legacy/CQxListVariant.h"
#include "legacy/CQxSerializerXMLString.h"
#include "legacy/CQxStringA.h"
#include "legacy/CQxVariant.h"
#include "metadata/VariantJson.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::VxqFileDevice;
using nlohmann::json;

namespace {

// Reading tests pass both flags, while the writing code passes StoreChunkMap alone.
constexpr auto BothOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;

// Builds the raw metadata in the form setRawMetadata takes, where the suffix of each key gives its
// type, such as _u32 or _dbl. With zSteps 0 the document describes a single frame and has no loop;
// otherwise zSteps is both the sequence count and the length of one loop. Compression 2 reads back
// as "none" and 0 as "lossless".
json rawDocument(unsigned width, unsigned height, unsigned components, unsigned bits, int compression = 2,
                 unsigned zSteps = 0)
{
    json raw = {
        {"Attributes_dic",
         {{"uiWidth_u32", width},
          {"uiHeight_u32", height},
          {"uiComp_u32", components},
          {"uiBpcInMemory_u32", bits},
          {"uiBpcSignificant_u32", bits},
          {"uiSequenceCount_u32", zSteps == 0 ? 1u : zSteps},
          {"eCompression_i32", compression},
          {"dCompressionParam_dbl", 0.0}}},
        {"TextInfo_dic", {{"TextInfoItem_13_str", "Plan Apo 60x"}}},
        {"Metadata_dic",
         {{"sPicturePlanes_dic",
           {{"uiCount_u32", 1}, {"sPlaneNew_dic", {{"i0000000000_dic", {{"uiCompCount_u32", components}}}}}}}}}};
    // Every section is written; an empty experiment stands for a file without loops.
    raw["Experiment_dic"] = json::object();
    // The guard also protects the arithmetic: zSteps is unsigned, so zSteps - 1 would wrap around
    // for 0. With 3 steps of 0.5 the loop runs from 0.0 to 0.5 * 2 = 1.0. Type 4 reads back as
    // "ZStackLoop".
    if (zSteps)
        raw["Experiment_dic"] = {
            {"eType_u32", 4u},
            {"uLoopPars_dic",
             {{"uiCount_u32", zSteps}, {"dZStep_dbl", 0.5}, {"dZLow_dbl", 0.0}, {"dZHigh_dbl", 0.5 * (zSteps - 1)}}}};
    return raw;
}

// Each byte is (i * 7 + seed) modulo 256, so frames made with seeds 1, 2 and 3 differ in every
// byte and a frame read from the wrong index cannot compare equal. Byte 15 with seed 3 is 108.
ByteVector framePattern(std::size_t bytes, int seed)
{
    ByteVector frame(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        frame[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return frame;
}

// Copies the values in the host's own byte order, as the payload of a cache chunk.
ByteVector doubles(std::initializer_list<double> values)
{
    ByteVector bytes(values.size() * sizeof(double));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// The values are taken as minimum, maximum, minimum, maximum and so on, one pair for each frame.
ByteVector floatPairs(std::initializer_list<float> values)
{
    ByteVector bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

struct Written {
    vxqtest::TempDir dir;
    std::string path;
};

// 8-bit mono frames of 6 x 2 (stride 8) with the given raw metadata.
void writeFile(const std::string& path, const json& raw, const std::vector<ByteVector>& frames,
               IoDevice::OpenMode mode = IoDevice::Write | IoDevice::Update)
{
    VxqFileDevice device(path);
    // Starting from -1 shows that a successful open really stores 0 here.
    std::int32_t error = -1;
    // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to stay
    // void.
    ASSERT_TRUE(device.open(mode, IoImageFileDevice::StoreChunkMap, &error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(device.setRawMetadata(raw));
    // The position in the vector becomes the sequence index, so the caller's order is the order in
    // the file.
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(device.setImageData(frames[i], static_cast<std::uint32_t>(i)));
    device.close();
}

// The stride is the length of a row in bytes, padding included. A frame of 6 x 2 at 8 bits has 6
// bytes of pixels in a row of 8, which makes 8 * 2 = 16 bytes. Tests compare the whole buffer, so
// the padding bytes have to survive the round trip as well.
ByteVector readFrame(const VxqFileDevice& device, std::uint32_t index, long long stride)
{
    auto frame = device.imageData(index);
    // EXPECT_TRUE and not ASSERT_TRUE, because a function that returns a value cannot use the
    // latter.
    EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
    ByteVector pixels(static_cast<std::size_t>(stride * frame->height()));
    frame->packedImage(pixels.data(), stride);
    return pixels;
}

} // namespace

// The extension is compared without regard to case and has to be the last one in the name:
// "a.vxq.json" fails, while the dot in the directory of "dir.json/a.vxq" does no harm. A bare
// "vxq" without a dot is no extension.
TEST(VxqFileDevice, NameTest)
{
    for (const char* name : {"a.vxq", "frames.VXQ", "x.Vxq", "dir.json/a.vxq"})
        EXPECT_TRUE(VxqFileDevice::isAcceptableFilename(std::string(name))) << name;
    for (const char* name : {"vxq", "a.vxq.json", "a.tif", "a.", ""})
        EXPECT_FALSE(VxqFileDevice::isAcceptableFilename(std::string(name))) << name;
    // The wide string overload follows the same rule and has to cope with letters outside ASCII.
    EXPECT_TRUE(VxqFileDevice::isAcceptableFilename(std::wstring(L"\u00e9t\u00e9.VxQ")));
}

// Runs the same round trip without compression (2) and with lossless compression (0). The frames
// have to come back identical byte for byte in both cases.
TEST(VxqFileDevice, WritesAndReadsRawAndCompressedFrames)
{
    for (int compression : {2, 0}) {
        vxqtest::TempDir dir;
        const std::string path = dir.file("frames.vxq");
        const std::vector<ByteVector> frames = {framePattern(16, 1), framePattern(16, 2), framePattern(16, 3)};
        // Three z steps give a sequence count of 3, matching the three frames.
        writeFile(path, rawDocument(6, 2, 1, 8, compression, 3), frames);

        VxqFileDevice device(path);
        std::int32_t error = -1;
        ASSERT_TRUE(device.open(IoDevice::Read, BothOptions, &error));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(device.filename(), path);
        EXPECT_EQ(device.openMode(), IoDevice::Read);
        EXPECT_EQ(device.sequenceCount(), 3u);
        EXPECT_EQ(device.attributes()["widthPx"], 6);
        EXPECT_EQ(device.attributes().value("compressionType", "none"), compression == 0 ? "lossless" : "none");
        EXPECT_EQ(device.experiment()[0]["type"], "ZStackLoop");
        EXPECT_EQ(device.loopIndexes(2), std::vector<std::uint32_t>{2});
        EXPECT_EQ(device.allLoopIndexes().size(), 3u);
        // 99 is a marker that no valid lookup in this file can return, so the checks can tell
        // whether the output was written.
        std::uint32_t index = 99;
        EXPECT_TRUE(device.sequenceIndex({1}, &index));
        EXPECT_EQ(index, 1u);
        index = 99;
        // The loop has indexes 0 to 2, so 3 is out of range. The next call gives two indexes for a
        // file with one loop. Both have to fail and leave the output at 99.
        EXPECT_FALSE(device.sequenceIndex({3}, &index));
        EXPECT_FALSE(device.sequenceIndex({1, 0}, &index));
        EXPECT_EQ(index, 99u);
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(readFrame(device, i, 8), frames[i]) << "compression " << compression << " frame " << i;
        // Chunk names carry the zero-based frame index and end in an exclamation mark, so this is
        // the third and last frame.
        EXPECT_EQ(device.chunkedDevice().loadChunk("ImageDataSeq|2!").size() > 0, true);
        EXPECT_EQ(device.textInfo()["optics"], "Plan Apo 60x");
    }
}

// Accumulates into frame 0 in steps. The first add stores 1, 65535, 3, 4; the second doubles this
// to 2, 65534, 6, 8; the rectangle then adds 10 and 20 to the second row, giving 16 and 28.
TEST(VxqFileDevice, AddsFramesAndRectangles)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("add.vxq");
    {
        // The inner scope destroys the writer before the file is opened again for reading.
        VxqFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
        device.setRawMetadata(rawDocument(2, 2, 1, 16));
        ByteVector ones(8);
        const std::uint16_t one[4] = {1, 0xFFFF, 3, 4};
        std::memcpy(ones.data(), one, 8);
        EXPECT_TRUE(device.addImageData(ones, 0)); // no chunk yet: a plain write
        EXPECT_TRUE(device.addImageData(ones, 0));
        ByteVector rect(4);
        const std::uint16_t ten[2] = {10, 20};
        std::memcpy(rect.data(), ten, 4);
        // The rectangle starts at column 0 of row 1 and is 2 pixels wide and 1 high, so its data
        // is 2 * 2 = 4 bytes.
        EXPECT_TRUE(device.addImageDataRect(rect, 0, Kiv::Rectangle{0, 1, 2, 1}));
        // A frame of 2 x 2 at 16 bits needs 8 bytes; a buffer of another size is refused with an
        // exception and leaves the stored sums as they are.
        EXPECT_THROW(device.setImageData(ByteVector(7), 0), std::invalid_argument);
    }
    VxqFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, BothOptions, nullptr));
    const ByteVector pixels = readFrame(device, 0, 4);
    std::uint16_t values[4];
    std::memcpy(values, pixels.data(), 8);
    EXPECT_EQ(values[0], 2);
    EXPECT_EQ(values[1], 0xFFFE); // wraps around
    EXPECT_EQ(values[2], 16);
    EXPECT_EQ(values[3], 28);
}

// The sum goes into the second buffer. Integers wrap around at their own width, so 250 + 10 = 260
// becomes 4, while 32 bits means float: 0.5 + 0.25 = 0.75.
TEST(VxqFileDevice, AddDataKinds)
{
    std::uint8_t bytesA[2] = {250, 1}, bytesB[2] = {10, 2};
    Kiv::addData(bytesA, bytesB, 8, 2, 1);
    EXPECT_EQ(bytesB[0], 4);
    EXPECT_EQ(bytesB[1], 3);
    float floatsA[2] = {0.5f, 1.0f}, floatsB[2] = {0.25f, -1.0f};
    Kiv::addData(floatsA, floatsB, 32, 8, 1);
    EXPECT_EQ(floatsB[0], 0.75f);
    EXPECT_EQ(floatsB[1], 0.0f);
    // The bit depth has to be refused before the buffers are touched: the call claims 8 bytes, but
    // each array has 2.
    EXPECT_THROW(Kiv::addData(bytesA, bytesB, 64, 8, 1), std::logic_error);
}

// Opens the writer without Update, so storing metadata and frames must not depend on that flag.
TEST(VxqFileDevice, WriteOnlyFileStillTakesFrames)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("writeonly.vxq");
    writeFile(path, rawDocument(6, 2, 1, 8), {framePattern(16, 9)}, IoDevice::Write);
    VxqFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, BothOptions, nullptr));
    EXPECT_EQ(readFrame(device, 0, 8), framePattern(16, 9));
}

TEST(VxqFileDevice, FrameTimesAndComponentRanges)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("float.vxq");
    {
        VxqFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
        // Four z steps of one pixel with two float components. No frame is ever written, since the
        // values checked here come from the metadata and the cache chunks.
        device.setRawMetadata(rawDocument(1, 1, 2, 32, 2, 4));
        // Three times for four frames: frame 3 is left without an entry on purpose.
        device.setChunkedData("CustomData|AcqTimesCache!", doubles({0.0, 100.0, 200.0}));
        device.setChunkedData("CustomData|FloatCompRangeCache0!", floatPairs({1, 2, 0.5f, 3, 1, 2, 1, 9}));
        // The lowest minimum, -1, and the highest maximum, 12, stand in this chunk. The cache for
        // component 0 alone would give 0.5 and 9, and component 1 has no cache of its own. Both
        // components are expected to report -1 and 12.
        device.setChunkedData("CustomData|FloatRangeCache!", floatPairs({-1, 2, 1, 2, 1, 2, 1, 12}));
        device.setChunkedData("CustomData|Note!", ByteVector{'h', 'i'});
        // For data that belongs to a frame the index is appended to the name, so
        // customData("Note", 3) finds this chunk.
        device.setChunkedData("CustomDataSeq|Note3!", ByteVector{'t', 'h', 'r', 'e', 'e'});
    }
    VxqFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, BothOptions, nullptr));
    EXPECT_EQ(device.frameMetadata(1, "/channels/0/time/relativeTimeMs"), 100.0);
    EXPECT_TRUE(device.frameMetadata(3, "/channels/0/time/relativeTimeMs").is_null()); // NaN: the global time
    // The z position counts from the home index: (2 - 1) * 0.5 = 0.5.
    EXPECT_EQ(device.frameMetadata(2, "/channels/0/position/stagePositionUm/2"), 0.5); // home index 1

    const json volume = device.metadata()["channels"][0]["volume"];
    EXPECT_EQ(volume["componentMinima"], (json{-1.0, -1.0}));
    EXPECT_EQ(volume["componentMaxima"], (json{12.0, 12.0}));

    EXPECT_EQ(device.customData("Note"), (ByteVector{'h', 'i'}));
    EXPECT_EQ(device.customData("Note", 3).size(), 5u);
    // A name that is not in the file gives an empty result or a null value, not an exception.
    EXPECT_TRUE(device.customData("Missing").empty());
    EXPECT_TRUE(device.customMetadata("Missing").is_null());
    // chunkedData takes the full chunk name with prefix and exclamation mark, where customData
    // takes the bare name.
    EXPECT_EQ(device.chunkedData("CustomData|Note!").size(), 2u);
}

// Covers the ways a call can be refused: open reports failure through its return value and the
// error code, while misuse of a device throws a logic_error whose message is compared in full.
TEST(VxqFileDevice, RefusedVersionsAndMisuse)
{
    for (int major : {1, 4}) {
        vxqtest::TempDir dir;
        const std::string path = dir.file("v.vxq");
        {
            // The bare chunked device can write a container with a version that VxqFileDevice will
            // not open. Setting the version comes before open.
            Kiv::VxqFileDevice::ChunkedDevice chunked(std::make_unique<Kiv::IoFileDevice>(path));
            chunked.setVersion({major, 0});
            ASSERT_TRUE(chunked.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
        }
        // This second handle stays open across the refused open, so the size can be compared
        // before and after.
        Kiv::IoFileDevice before(path);
        ASSERT_TRUE(before.open(IoDevice::Read));
        const long long size = before.size();
        {
            VxqFileDevice device(path);
            std::int32_t error = 0;
            // Update is requested so that the device would be able to change the file; the refusal
            // has to come before any write that makes it grow.
            EXPECT_FALSE(device.open(IoDevice::Read | IoDevice::Update, BothOptions, &error));
            EXPECT_EQ(error, 101);
            EXPECT_EQ(device.openMode(), 0);
        }
        EXPECT_EQ(before.size(), size); // a refused file is not written to
    }

    VxqFileDevice missing(std::string("/nonexistent/dir/none.vxq"));
    // A file that cannot be opened at all leaves the error code alone, unlike a refused version,
    // which sets 101.
    std::int32_t untouched = 12345;
    EXPECT_FALSE(missing.open(IoDevice::Read, BothOptions, &untouched));
    EXPECT_EQ(untouched, 12345);

    VxqFileDevice closed;
    EXPECT_FALSE(closed.open(IoDevice::Read, BothOptions, nullptr));
    // Returns the message of a logic_error, including derived types such as invalid_argument, or
    // "(none)" if nothing is thrown. Other exceptions pass through and fail the test.
    auto logicMessage = [](auto fn) -> std::string {
        try {
            fn();
        } catch (const std::logic_error& e) {
            return e.what();
        }
        return "(none)";
    };
    EXPECT_EQ(logicMessage([&] { closed.attributes(); }), "device is not open");
    EXPECT_EQ(logicMessage([&] { closed.sequenceCount(); }), "device is not open");
    // The name is checked before the device state, so a closed device reports the empty name and
    // not that it is closed.
    EXPECT_EQ(logicMessage([&] { closed.customData(""); }), "name is empty");
    EXPECT_THROW(closed.customData(""), std::invalid_argument);

    vxqtest::TempDir partial;
    VxqFileDevice incomplete(partial.file("partial.vxq"));
    ASSERT_TRUE(incomplete.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
    // A document that lacks one section has to be refused as a whole, before the first chunk is
    // stored.
    json noText = rawDocument(1, 1, 1, 8);
    noText.erase("TextInfo_dic");
    EXPECT_THROW(incomplete.setRawMetadata(noText), std::invalid_argument);
    EXPECT_TRUE(incomplete.chunkedDevice().chunkNames().empty()); // nothing half-written
    EXPECT_EQ(logicMessage([&] { closed.setAttributes(json()); }), "VxqFileDevice::setAttributed not implemented");
    EXPECT_EQ(logicMessage([&] { closed.setTextInfo(json()); }), "VxqFileDevice::setTextInfo not implemented");

    vxqtest::TempDir dir;
    const std::string path = dir.file("ro.vxq");
    writeFile(path, rawDocument(6, 2, 1, 8), {framePattern(16, 0)});
    VxqFileDevice reader(path);
    ASSERT_TRUE(reader.open(IoDevice::Read, BothOptions, nullptr));
    EXPECT_EQ(logicMessage([&] { reader.setChunkedData("A!", ByteVector{1}); }), "device is not writable");
    EXPECT_EQ(logicMessage([&] { reader.setImageData(ByteVector(16), 0); }), "device is not writable");

    const std::string v2 = dir.file("v2.vxq");
    VxqFileDevice writer2(v2);
    // The version is chosen before open. setRawMetadata does not write version 2.0, which is why
    // the version 2 test stores its XML chunks one by one.
    writer2.chunkedDevice().setVersion({2, 0});
    ASSERT_TRUE(writer2.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
    EXPECT_EQ(logicMessage([&] { writer2.setRawMetadata(rawDocument(1, 1, 1, 8)); }),
              "VXQ output file interface ver 2.0 not implemented");
}

// Reads a complete file from a memory buffer, with two metadata chunks taken out of the map. The
// device has to open anyway, deliver the frame and fall back to the channel name "Mono".
TEST(VxqFileDevice, MemoryImageAndMissingTextInfo)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("mem.vxq");
    {
        VxqFileDevice writer(path);
        ASSERT_TRUE(writer.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
        writer.setRawMetadata(rawDocument(6, 2, 1, 8));
        writer.setImageData(framePattern(16, 5), 0);
        // A file without text information and without picture metadata.
        writer.chunkedDevice().removeChunkFromMap("ImageTextInfoLV!");
        writer.chunkedDevice().removeChunkFromMap("ImageMetadataSeqLV|0!");
    }
    Kiv::IoFileDevice file(path);
    ASSERT_TRUE(file.open(IoDevice::Read));
    ByteVector bytes(static_cast<std::size_t>(file.size()));
    file.readData(bytes.data(), bytes.size());

    VxqFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(device.open(IoDevice::Read, BothOptions, nullptr));
    EXPECT_EQ(device.filename(), "");
    // Both null and an empty value are accepted for missing text information.
    EXPECT_TRUE(device.textInfo().is_null() || device.textInfo().empty());
    EXPECT_EQ(readFrame(device, 0, 8), framePattern(16, 5));
    EXPECT_EQ(device.metadata()["channels"][0]["channel"]["name"], "Mono");
}

namespace {

// Turns a JSON section into the XML bytes of a version 2 chunk: the section fills a variant list
// named rootName, and the legacy serializer writes that list as text. The root name matters to
// readers, since "Settings" comes back as the key "Settings_dic".
Kiv::ByteVector xmlSection(const char* rootName, const json& section)
{
    KivLegacy::CQxVariant root{KivLegacy::CQxListVariant(), Kiv::StringConversions::utf8_to_wstring(rootName).c_str()};
    Kiv::JsonMetadata::makeCQxVariantFromJson(root, section);
    KivLegacy::CQxStringA text;
    KivLegacy::CQxVariant parameters{KivLegacy::CQxListVariant()};
    // The serializer gets its target as a pointer inside the parameter list, so text has to stay
    // alive until Save has returned.
    parameters.Append(KivLegacy::CQxVariant(static_cast<void*>(&text), L"stringUTF8"));
    KivLegacy::CQxSerializerXMLString serializer;
    EXPECT_EQ(serializer.Save(parameters, root), 0);
    const std::string document = text.GetString();
    // The chunk gets the characters of the document without a terminating zero.
    return Kiv::ByteVector(document.begin(), document.end());
}

} // namespace

// Stores each section under the version 2 chunk names, which have no LV suffix, and checks that
// the reader returns the same JSON that went into the XML.
TEST(VxqFileDevice, Version2FilesKeepMetadataAsXml)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("old.vxq");
    const json raw = rawDocument(6, 2, 1, 8);
    {
        VxqFileDevice device(path);
        device.chunkedDevice().setVersion({2, 0});
        ASSERT_TRUE(device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
        device.setChunkedData("ImageAttributes!", xmlSection("SQxImageAttributes", raw["Attributes_dic"]));
        device.setChunkedData("ImageMetadataSeq|0!", xmlSection("SQxPictureMetadata", raw["Metadata_dic"]));
        device.setChunkedData("ImageTextInfo!", xmlSection("SQxImageTextInfo", raw["TextInfo_dic"]));
        EXPECT_TRUE(device.setImageData(framePattern(16, 4), 0));
        device.setChunkedData("CustomDataVar|Settings!", xmlSection("Settings", {{"dGain_dbl", 2.5}}));
        // The trailing 0 is the frame index, as in the names of other custom chunks that belong to
        // a frame.
        device.setChunkedData("CustomDataVarSeq|Settings0!", xmlSection("Settings", {{"uiFrame_u32", 0u}}));
    }
    VxqFileDevice device(path);
    std::int32_t error = -1;
    ASSERT_TRUE(device.open(IoDevice::Read, BothOptions, &error));
    // The reader was not told a version, so this one comes from the file.
    EXPECT_EQ(device.chunkedDevice().version(), (std::pair<int, int>{2, 0}));
    EXPECT_EQ(device.rawMetadata()["Attributes_dic"], raw["Attributes_dic"]);
    // No experiment chunk was stored, so the key is absent, and the sequence count is still 1.
    EXPECT_FALSE(device.rawMetadata().contains("Experiment_dic"));
    EXPECT_EQ(device.sequenceCount(), 1u);
    EXPECT_EQ(device.textInfo()["optics"], "Plan Apo 60x");
    EXPECT_EQ(readFrame(device, 0, 8), framePattern(16, 4));
    EXPECT_EQ(device.customMetadata("Settings"), (json{{"Settings_dic", {{"dGain_dbl", 2.5}}}}));
    EXPECT_EQ(device.customMetadata("Settings", 0), (json{{"Settings_dic", {{"uiFrame_u32", 0u}}}}));
    EXPECT_TRUE(device.customMetadata("Settings", 1).is_null());
}

// Found by probing: a 24 KB file declaring a 60000 x 60000 frame with no frame chunk handed out
// gigabytes of zeros, and a compressed frame whose chunk header cannot be read had a 4 GiB plane
// allocated before the header was looked at. Both are refused before any buffer is taken (when
// asked, or at the latest by open); a missing frame of a size the file could explain still
// reads as zeros.
TEST(VxqFileDevice, FramesTheFileCannotExplainAreRefusedBeforeAllocating)
{
    // One file to build and the outcome to expect. storeChunk stores a chunk for frame 0 in the
    // usual way; damageHeader without storeChunk enters a chunk into the map with no known length;
    // with neither flag the frame is missing.
    struct Case {
        std::string name;
        unsigned width, height;
        int compression;
        bool storeChunk, damageHeader;
        std::string message; // empty: the frame opens
    };
    // At 16 bits a frame of 60000 x 60000 takes 7.2 GB and one of 32768 x 32768 takes 2 GiB,
    // against a few bytes of chunk data. The 4 x 4 frame needs just 32 bytes.
    const Case cases[] = {
        {"missing 16-bit 60000 x 60000", 60000, 60000, 2, false, false,
         "VXQ ImageData: the frame is larger than the file can hold"},
        {"missing compressed 60000 x 60000", 60000, 60000, 0, false, false,
         "VXQ ImageData: the frame is larger than the file can hold"},
        {"missing 4 x 4", 4, 4, 2, false, false, ""},
        // The map's length for the chunk still bounds what it can inflate to.
        {"compressed, header unreadable", 32768, 32768, 0, true, true,
         "VXQ ImageData: the frame is larger than its compressed chunk can hold"},
        {"compressed, header unreadable, no length in the map", 32768, 32768, 0, false, true,
         "error reading chunk header"},
        {"compressed, 16 bytes for 2 GiB", 32768, 32768, 0, true, false,
         "VXQ ImageData: the frame is larger than its compressed chunk can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxqtest::TempDir dir;
        const std::string path = dir.file("bomb.vxq");
        {
            VxqFileDevice device(path);
            ASSERT_TRUE(device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
            ASSERT_TRUE(device.setRawMetadata(rawDocument(c.width, c.height, 1, 16, c.compression)));
            const ByteVector body(24, 0x11);
            if (c.storeChunk)
                ASSERT_EQ(device.chunkedDevice().storeChunk("ImageDataSeq|0!", body.data(), body.size()), body.size());
            else if (c.damageHeader) {
                // Stores the body under another name and then points the frame's map entry at the
                // same position with length -1, so the reader finds the chunk but cannot learn its
                // size from the map.
                long long position = -1;
                device.chunkedDevice().storeChunk("Other|0!", body.data(), body.size());
                ASSERT_TRUE(device.chunkedDevice().hasChunkInMap("Other|0!", &position, nullptr));
                ASSERT_TRUE(device.chunkedDevice().setChunkIntoMap("ImageDataSeq|0!", position, -1));
            }
            device.close();
        }
        // The header is damaged in a separate step after the writer has closed. The device is
        // opened once to get the chunk's position from the map, then closed, and the file is
        // overwritten directly at that offset.
        if (c.damageHeader) {
            VxqFileDevice device(path);
            ASSERT_TRUE(device.open(IoDevice::Read, BothOptions, nullptr));
            long long position = -1;
            ASSERT_TRUE(device.chunkedDevice().hasChunkInMap("ImageDataSeq|0!", &position, nullptr));
            device.close();
            Kiv::IoFileDevice file(path);
            ASSERT_TRUE(file.open(IoDevice::Read | IoDevice::Update));
            file.seek(position, IoDevice::Begin);
            const ByteVector garbage(16, 0xEE);
            file.writeData(garbage.data(), garbage.size());
        }
        VxqFileDevice device(path);
        // Opening the file has to succeed in every case; the refusal belongs to the frame.
        ASSERT_TRUE(device.open(IoDevice::Read, BothOptions, nullptr));
        std::string message;
        // Starts as true so that the final check proves that open itself returned false.
        bool opened = true;
        try {
            auto frame = device.imageData(0);
            EXPECT_EQ(frame->width(), c.width); // the layout is known without reading
            // requireReadable gives the refusal before open is called. If the frame is of another
            // type the check is skipped and open has to throw instead.
            if (auto* container = dynamic_cast<VxqFileDevice::ImageData*>(frame.get()))
                container->requireReadable();
            opened = frame->open(IoImageDataDevice::Read);
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        // The message stays empty if nothing was thrown, which is what the missing 4 x 4 frame
        // expects.
        EXPECT_EQ(message, c.message);
        if (c.message.empty()) {
            EXPECT_FALSE(opened); // missing: the readers deliver zeros
        }
    }
}
