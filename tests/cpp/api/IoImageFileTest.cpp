// The image file facade: device choice by name, a manifest set written and read through
// typed records, and copy, move and delete of whole image files.
#include "api/IoImageFile.h"

#include "api/ImageFileDevices.h"
#include "api/KivFile.h"
#include "container/VxqFileDevice.h"
#include "jsonfile/JsonFileDevice.h"
#include "support/ExpectMessage.h"
#include "support/FileText.h"
#include "support/TempDir.h"
#include "tiff/TifFileDevice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFile;
using nlohmann::json;
namespace fs = std::filesystem;

using vxqtest::readText;
using vxqtest::writeText;

namespace {

// The file-level opens in these tests all pass this one value, for writing and for reading, so
// they differ only in mode and name.
constexpr Kiv::IoImageFileDevice::OpenOptions kOptions = 3;

// Two frames of 4 x 3 pixels with two 16-bit channels, packed.
std::vector<std::uint16_t> pixels(int frame)
{
    // Channels are interleaved: 4 x 3 x 2 gives 24 values, and a line takes 4 x 2 x 2 = 16 bytes,
    // the stride passed to the packed calls below.
    std::vector<std::uint16_t> values(4 * 3 * 2);
    // Frame 0 holds 0 to 161 and frame 1 holds 500 to 661, so swapped frames would show. Both stay
    // below 4096, so a 12-bit mask leaves them unchanged and they can be compared exactly after a
    // round trip.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<std::uint16_t>(500 * frame + 7 * i);
    return values;
}

// The record of such frames, 12 of the 16 bits significant.
IoImageFile::Attributes pixelsAttributes(std::int64_t frames)
{
    // The line stride is not set here; a test that needs a certain widthBytes sets it on the
    // returned record.
    IoImageFile::Attributes attributes;
    attributes.widthPx = 4;
    attributes.heightPx = 3;
    attributes.componentCount = 2;
    attributes.bitsPerComponentInMemory = 16;
    attributes.bitsPerComponentSignificant = 12;
    attributes.sequenceCount = frames;
    return attributes;
}

} // namespace

TEST(IoImageFile, ChoosesTheDeviceByTheLastExtension)
{
    struct Case {
        std::string name;
        const std::type_info* type; // null: no device
    };
    // The names mix upper and lower case because matching must ignore it. With set.tif.json only
    // the part after the last dot may count, or the TIFF device would be chosen.
    const std::vector<Case> cases = {
        {"frames.VXQ", &typeid(Kiv::VxqFileDevice)},
        {"Stack.TIF", &typeid(Kiv::TifFileDevice)},
        {"x.Tiff", &typeid(Kiv::TifFileDevice)},
        {"y.STK", &typeid(Kiv::TifFileDevice)},
        {"set.json", &typeid(Kiv::JsonFileDevice)},
        {"set.tif.json", &typeid(Kiv::JsonFileDevice)},
        {"notes.txt", nullptr},
        {"noextension", nullptr},
    };
    for (const auto& c : cases) {
        const auto device = IoImageFile::createIoImageFileDevice(c.name);
        // Widening character by character is right only because the names in the table are plain
        // ASCII.
        const auto wide = IoImageFile::createIoImageFileDevice(std::wstring(c.name.begin(), c.name.end()));
        // A name without a device still gives a usable object: the facade reports null, and open
        // returns false instead of throwing, even with no place for an error code.
        if (!c.type) {
            EXPECT_EQ(device, nullptr) << c.name;
            EXPECT_EQ(wide, nullptr) << c.name;
            IoImageFile file(c.name);
            EXPECT_TRUE(file.isNull());
            EXPECT_FALSE(file.isValid());
            EXPECT_FALSE(file.open(IoDevice::Read, kOptions, nullptr));
            continue;
        }
        // The null check has to come first and has to stop the test: typeid on a dereferenced null
        // pointer throws. On a live device it yields the dynamic type, which is what the table
        // lists.
        ASSERT_NE(device, nullptr) << c.name;
        EXPECT_EQ(typeid(*device), *c.type) << c.name;
        ASSERT_NE(wide, nullptr) << c.name;
        EXPECT_EQ(typeid(*wide), *c.type) << c.name;
        // Choosing a device does not open it, so no file of that name has to exist.
        EXPECT_EQ(device->openMode(), 0);
        EXPECT_TRUE(IoImageFile(c.name).isValid());
    }
    // A facade can also take over a ready device, here one without a file name. An empty pointer
    // gives the same null state as an unknown extension.
    EXPECT_TRUE(IoImageFile(std::make_unique<Kiv::JsonFileDevice>()).isValid());
    EXPECT_TRUE(IoImageFile(std::unique_ptr<Kiv::IoImageFileDevice>()).isNull());
}

TEST(IoImageFile, TheFlatInterfaceStillRefusesManifests)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("set.json");
    // The manifest carries image attributes and a frame count, and the facade does pick a device
    // for this extension, so the refusal concerns the format and not a missing file.
    writeText(path, R"({"attributes": {"widthPx": 1, "heightPx": 1, "componentCount": 1,
                        "bitsPerComponentInMemory": 8, "sequenceCount": 1}})");
    // The same refusal shows in two ways: the C++ factory throws, while the flat call turns it
    // into a null handle.
    vxqtest::expectMessage<std::runtime_error>([&] { Kiv::createImageFileDevice(path); }, "unrecognized file format");
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(path.c_str()), nullptr);
}

TEST(IoImageFile, WritesATwoChannelSetAsManifestAndFrameFilesAndReadsItBack)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("set.json");
    {
        // The writer lives in its own scope, so the object that reads later shares no state with
        // it and must take everything from disk.
        IoImageFile file(path);
        ASSERT_TRUE(file.open(IoDevice::Write, kOptions, nullptr));
        EXPECT_TRUE(file.isOpenForWrite());
        EXPECT_FALSE(file.isOpenForRead());
        IoImageFile::Attributes attributes = pixelsAttributes(2);
        attributes.widthBytes = 16; // a record writes every field, so the manifest keeps this one
        file.setAttributes(attributes);
        IoImageFile::TextInfo text;
        text.description = "two frames";
        file.setTextInfo(text);
        IoImageFile::FrameMetadata frame;
        // Only channel 1 gets values and only frame 1 gets a record; channel 0 and frame 0 keep
        // their defaults, which the reading half relies on.
        frame.channels.resize(2);
        frame.channels[1].time.relativeTimeMs = 12.5;
        frame.channels[1].position.stagePositionUm = {1.0, 2.0, 3.0};
        file.setFrameMetadata(1, frame);
        for (std::uint32_t i = 0; i < 2; ++i) {
            auto data = file.imageData(i);
            ASSERT_TRUE(data->open(IoImageDataDevice::Write));
            // The temporary vector lives until the end of this statement, so the pointer is valid
            // for the call but not after it.
            data->setPackedImage(pixels(static_cast<int>(i)).data(), 4 * 2 * 2);
            data->close();
        }
        file.close();
        EXPECT_FALSE(file.isOpen());
    }
    // Each channel of each frame has its own file. The names count from 1 while imageData counts
    // from 0, so the second frame is in the seq002 files.
    for (const char* name : {"seq001_c1.tif", "seq001_c2.tif", "seq002_c1.tif", "seq002_c2.tif"})
        EXPECT_TRUE(fs::exists(dir.file(name))) << name;

    IoImageFile file(path);
    ASSERT_TRUE(file.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_TRUE(file.isOpenForRead());
    EXPECT_FALSE(file.isOpenForWrite());
    EXPECT_EQ(file.filename(), path);
    EXPECT_EQ(file.sequenceCount(), 2u);
    // With a single loop the coordinate equals the frame index, so frame 1 maps to {1} and {1}
    // maps back to 1.
    EXPECT_EQ(file.loopIndexes(1), std::vector<std::uint32_t>{1});
    EXPECT_EQ(file.allLoopIndexes().size(), 2u);
    std::uint32_t index = 0;
    EXPECT_TRUE(file.sequenceIndex({1}, &index));
    EXPECT_EQ(index, 1u);

    const auto attributes = file.attributes();
    EXPECT_EQ(attributes.widthBytes, 16);
    EXPECT_EQ(attributes.bitsPerComponentSignificant, 12);
    // The writer set no experiment. The two frames alone make the reader report one time loop of
    // count 2.
    const auto experiment = file.experiment();
    ASSERT_EQ(experiment.size(), 1u);
    EXPECT_EQ(experiment[0].type, IoImageFile::ExperimentLoopType::TimeLoop);
    EXPECT_EQ(experiment[0].count, 2);
    const auto metadata = file.metadata();
    EXPECT_EQ(metadata.frameCount, 2);
    ASSERT_EQ(metadata.channels.size(), 2u);
    // Channel names and colours were not set either; the default name counts from 0, so the second
    // channel is ch1.
    EXPECT_EQ(metadata.channels[1].channel.name, "ch1");
    EXPECT_EQ(metadata.channels[1].channel.colorRGB, 0x00FF00u);
    EXPECT_EQ(metadata.channels[0].volume.voxelCount, (std::array<std::int64_t, 3>{4, 3, 1}));
    EXPECT_EQ(file.textInfo().description, "two frames");

    // Frame 0 has no metadata of its own: default times; frame 1 has what was set.
    EXPECT_EQ(file.frameMetadata(0).channels[1].time.relativeTimeMs, 0.0);
    const auto frame = file.frameMetadata(1);
    ASSERT_EQ(frame.channels.size(), 2u);
    EXPECT_EQ(frame.channels[1].time.relativeTimeMs, 12.5);
    EXPECT_EQ(frame.channels[1].position.stagePositionUm, (std::array<double, 3>{1.0, 2.0, 3.0}));

    for (std::uint32_t i = 0; i < 2; ++i) {
        auto data = file.imageData(i);
        ASSERT_TRUE(data->open(IoImageDataDevice::Read));
        std::vector<std::uint16_t> read(4 * 3 * 2);
        // The two one-channel files of a frame must come back interleaved in the order they were
        // passed in, again with 16 bytes per line.
        data->packedImage(read.data(), 4 * 2 * 2);
        EXPECT_EQ(read, pixels(static_cast<int>(i))) << "frame " << i;
    }
}

TEST(IoImageFile, CopiesMovesAndDeletesPlainFiles)
{
    vxqtest::TempDir dir;
    const std::string a = dir.file("a.vxq");
    const std::string b = dir.file("b.vxq");
    // Short texts are enough as contents, since copy, move and delete choose by extension and do
    // not need a readable image.
    writeText(a, "container a");
    writeText(b, "container b");
    // An existing target without permission to overwrite is an ordinary false result, and the
    // target keeps its contents.
    EXPECT_FALSE(IoImageFile::copyFile(a, b, false));
    EXPECT_EQ(readText(b), "container b");
    EXPECT_TRUE(IoImageFile::copyFile(a, b, true));
    EXPECT_EQ(readText(b), "container a");
    // The extensions vxq and VXQ count as the same format.
    EXPECT_TRUE(IoImageFile::copyFile(a, dir.file("c.VXQ"), false));

    // A mismatch of formats is an exception, not false, and permission to overwrite does not lift
    // it.
    vxqtest::expectMessage<std::runtime_error>([&] { IoImageFile::copyFile(a, dir.file("b.tif"), true); },
                                               "Unsupported format or from/to differ!");
    vxqtest::expectMessage<std::runtime_error>([&] { IoImageFile::moveFile(a, dir.file("b.json")); },
                                               "Unsupported format or from/to differ!");
    vxqtest::expectMessage<std::runtime_error>([&] { IoImageFile::deleteFile(dir.file("notes.txt")); },
                                               "Unsupported format!");

    writeText(dir.file("s.tif"), "tiff");
    // The extensions tif and tiff belong to one format, so this rename is accepted.
    EXPECT_TRUE(IoImageFile::moveFile(dir.file("s.tif"), dir.file("t.tiff")));
    EXPECT_EQ(readText(dir.file("t.tiff")), "tiff");
    EXPECT_FALSE(fs::exists(dir.file("s.tif")));
    // A missing source returns false, unlike an unsupported name, which throws.
    EXPECT_FALSE(IoImageFile::moveFile(dir.file("missing.vxq"), dir.file("m.vxq")));

    EXPECT_TRUE(IoImageFile::deleteFile(dir.file("t.tiff")));
    EXPECT_FALSE(fs::exists(dir.file("t.tiff")));
}

TEST(IoImageFile, ManifestFileOperationsTakeTheFrameFilesAlong)
{
    vxqtest::TempDir dir;
    fs::create_directories(dir.file("to"));
    writeText(dir.file("f1.tif"), "frame 1");
    // This manifest has no attributes; the list of frame files is all that the file operations
    // need from it.
    writeText(dir.file("set.json"), R"({"frames": [{"files": ["f1.tif"]}]})");
    // The manifest gets a new name, but the frame file keeps its own, because the manifest refers
    // to it by that name.
    ASSERT_TRUE(IoImageFile::copyFile(dir.file("set.json"), dir.file("to/copy.json"), false));
    EXPECT_EQ(readText(dir.file("to/f1.tif")), "frame 1");
    ASSERT_TRUE(IoImageFile::moveFile(dir.file("to/copy.json"), dir.file("moved.json")) == false); // f1.tif exists
    // The refused move must have left the copied set in place, or there would be nothing here to
    // delete. Only the frame file beside this manifest goes; the one of the same name in the
    // parent folder stays.
    ASSERT_TRUE(IoImageFile::deleteFile(dir.file("to/copy.json")));
    EXPECT_FALSE(fs::exists(dir.file("to/f1.tif")));
    EXPECT_TRUE(fs::exists(dir.file("f1.tif")));

    // A name reaching out of the folder is an error naming it; nothing is deleted.
    writeText(dir.file("evil.json"), R"({"frames": [{"files": ["f1.tif", "../outside.tif"]}]})");
    // The valid name f1.tif comes first in the list and still survives, so the names must be
    // checked before the first file is removed.
    EXPECT_THROW(IoImageFile::deleteFile(dir.file("evil.json")), std::runtime_error);
    EXPECT_TRUE(fs::exists(dir.file("evil.json")));
    EXPECT_TRUE(fs::exists(dir.file("f1.tif")));
}

TEST(IoImageFile, OpensAFileOfAGivenKindWhateverItsName)
{
    vxqtest::TempDir dir;
    const std::string tiff = dir.file("frame.tif");
    {
        IoImageFile file(tiff);
        ASSERT_TRUE(file.open(IoDevice::Write, kOptions, nullptr));
        file.setAttributes(pixelsAttributes(1));
        auto data = file.imageData(0);
        ASSERT_TRUE(data->open(IoImageDataDevice::Write));
        data->setPackedImage(pixels(1).data(), 4 * 2 * 2);
        data->close();
        file.close();
    }
    const std::string unnamed = dir.file("frame");
    // Taking the extension away leaves the contents as the only sign of the format, so the name
    // alone no longer finds a device.
    fs::rename(tiff, unnamed);
    EXPECT_EQ(IoImageFile::createIoImageFileDevice(unnamed), nullptr);

    // An explicit kind replaces the choice by extension, and the device then reads the file as
    // usual.
    IoImageFile asTiff(IoImageFile::createIoImageFileDevice(unnamed, Kiv::ImageFileKind::Tiff));
    ASSERT_TRUE(asTiff.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(asTiff.attributes().widthPx, 4u);

    // The container device reads the signature, not the name, and refuses a TIFF file.
    IoImageFile asContainer(IoImageFile::createIoImageFileDevice(unnamed, Kiv::ImageFileKind::Container));
    // The code starts at 0, so the value checked below must have been stored by the failed open.
    // The other opens pass null and get only the false result.
    std::int32_t code = 0;
    EXPECT_FALSE(asContainer.open(IoDevice::Read, kOptions, &code));
    EXPECT_EQ(code, 102);

    const std::string manifest = dir.file("set");
    // Neither the manifest nor the frame file it lists has an extension. Only the frame count is
    // asked for, so no pixels are read through it.
    writeText(manifest, R"({"attributes": {"widthPx": 4, "heightPx": 3, "componentCount": 2,
                            "bitsPerComponentInMemory": 16, "sequenceCount": 1},
                            "frames": [{"files": ["frame"]}]})");
    IoImageFile asManifest(IoImageFile::createIoImageFileDevice(manifest, Kiv::ImageFileKind::Manifest));
    ASSERT_TRUE(asManifest.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(asManifest.sequenceCount(), 1u);
}
