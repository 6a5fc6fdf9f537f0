// The facade over byte devices the caller supplies: containers, TIFF files and manifests read
// through positional reads give what the local files give, in few fetches.
#include "api/IoImageFile.h"

#include "container/ChunkedDevice.h"
#include "io/IoPositionalDevice.h"
#include "support/CountingSource.h"
#include "support/FileText.h"
#include "support/TempDir.h"
#include "support/TimeLapseDocument.h"
#include "tiff/TifFileDevice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFile;
using Kiv::IoImageFileDevice;
using nlohmann::json;
using vxqtest::CountingSource;

namespace {

constexpr IoImageFileDevice::OpenOptions kOptions = 3;
// With 16-bit pixels these sizes give 64 * 48 * 2 = 6144 bytes per frame, which framePixels fills
// and readFrame has to return.
constexpr int Width = 64, Height = 48, Frames = 40;

// The result is a copy of the whole file, so a source built on it keeps serving these bytes even
// if the file on disk is rewritten afterwards.
Kiv::ByteVector fileBytes(const std::string& path)
{
    const std::string text = vxqtest::readText(path);
    return Kiv::ByteVector(text.begin(), text.end());
}

// Byte i of frame n is (5i + 11n) modulo 256, so neighbouring frames differ in every byte and a
// mixed-up index shows at once: frame 7 starts with 77, frame 20 with 220 and frame 25 with 19.
Kiv::ByteVector framePixels(std::uint32_t index)
{
    Kiv::ByteVector bytes(Width * Height * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 5 + index * 11);
    return bytes;
}

// eCompression 0 stores frames deflated, 2 raw.
std::string writeContainer(const vxqtest::TempDir& dir, const std::string& name, int compression)
{
    const std::string path = dir.file(name);
    Kiv::VxqFileDevice device(path);
    EXPECT_TRUE(device.open(IoDevice::Write, IoImageFileDevice::StoreChunkMap, nullptr));
    // The document has to come before the first frame, because it alone tells the device the frame
    // size and the compression; setImageData below passes only bytes and an index.
    device.setRawMetadata(vxqtest::timeLapseDocument(Width, Height, Frames, compression, "remote"));
    for (std::uint32_t i = 0; i < Frames; ++i)
        EXPECT_TRUE(device.setImageData(framePixels(i), i));
    // Closing before the path is returned matters, since callers read the file back at once and
    // expect the chunk map to be in it.
    device.close();
    return path;
}

// The source and the facade over it, for a file of the directory; manifests open frame files
// beside them through sources of their own.
struct Supplied {
    std::shared_ptr<CountingSource> source;
    std::unique_ptr<IoImageFile> file;
};

// The returned file is not open yet, so each test picks the mode. The opener keeps a reference to
// `dir` and may run as late as imageData(), so the directory must outlive the returned object.
Supplied openSupplied(const vxqtest::TempDir& dir, const std::string& name)
{
    Supplied s;
    // The source is shared between the device and the returned struct, which lets a test inspect
    // the fetches after the facade has taken over the device.
    s.source = std::make_shared<CountingSource>(fileBytes(dir.file(name)));
    const Kiv::IoDeviceOpener opener = [&dir](const std::string& relative) -> std::unique_ptr<IoDevice> {
        return std::make_unique<Kiv::IoPositionalDevice>(
            std::make_shared<CountingSource>(fileBytes(dir.file(relative))));
    };
    // Nothing is fetched from this address: the bytes come from the source, and the string serves
    // as the name that filename() must give back unchanged.
    s.file = std::make_unique<IoImageFile>(IoImageFile::createIoImageFileDevice(
        "https://example.invalid/data/" + name, std::make_unique<Kiv::IoPositionalDevice>(s.source), opener));
    return s;
}

// A line alignment of 1 asks for lines without padding, here 64 * 2 = 128 bytes and 128 * 48 =
// 6144 in all, so the result compares directly with framePixels.
Kiv::ByteVector readFrame(const IoImageFile& file, std::uint32_t index)
{
    auto frame = file.imageData(index);
    EXPECT_TRUE(frame->open(IoImageDataDevice::Read | IoImageDataDevice::MappingAllowed));
    const long long stride = frame->packedLineSize(1);
    Kiv::ByteVector out(static_cast<std::size_t>(stride * frame->height()));
    frame->packedImage(out.data(), stride);
    return out;
}

// Gathers what the facade reports besides pixels into one JSON value, so two files can be compared
// by a single dump. The file needs at least one frame, because the last index is sequenceCount() -
// 1.
json documentsOf(const IoImageFile& file)
{
    return {{"attributes", json(file.attributes())},
            {"metadata", json(file.metadata())},
            {"experiment", json(file.experiment())},
            {"text", json(file.textInfo())},
            {"lastFrame", json(file.frameMetadata(file.sequenceCount() - 1))}};
}

} // namespace

TEST(SuppliedDevice, ContainersReadAsLocalFilesInFewFetches)
{
    vxqtest::TempDir dir;
    for (int compression : {2, 0}) {
        const std::string name = "c" + std::to_string(compression) + ".vxq";
        const std::string path = writeContainer(dir, name, compression);
        IoImageFile local(path);
        ASSERT_TRUE(local.open(IoDevice::Read, kOptions, nullptr));

        Supplied remote = openSupplied(dir, name);
        ASSERT_TRUE(remote.file->isValid());
        ASSERT_TRUE(remote.file->open(IoDevice::Read, kOptions, nullptr)) << name;
        EXPECT_EQ(remote.file->filename(), "https://example.invalid/data/" + name);
        EXPECT_EQ(remote.file->attributes().sequenceCount, Frames);
        // Signature with the metadata after it, and the tail with the map.
        EXPECT_LE(remote.source->fetches().size(), 2u) << name;
        EXPECT_EQ(documentsOf(*remote.file).dump(), documentsOf(local).dump()) << name;

        // A second local device supplies the expected chunk positions. Asking the remote file
        // instead could add fetches to the list under test.
        Kiv::VxqFileDevice layout(path);
        ASSERT_TRUE(layout.open(IoDevice::Read, kOptions, nullptr));
        // The order jumps forward and then back, so the single fetch per frame cannot depend on
        // reading the frames in sequence.
        for (std::uint32_t i : {7u, 25u, 20u}) {
            // Clearing the record here makes fetches() below cover this one frame and not the open
            // or the frame before.
            remote.source->forget();
            EXPECT_EQ(readFrame(*remote.file, i), framePixels(i)) << name << " frame " << i;
            const std::string chunk = Kiv::VxqFileDevice::FrameChunkPrefix + std::to_string(i) + "!";
            long long position = 0, length = 0;
            ASSERT_TRUE(layout.chunkedDevice().hasChunkInMap(chunk, &position, &length));
            // The expected range runs from the start of the chunk, header included, to the last
            // byte of its data. Header and pixels must therefore arrive together in one fetch.
            const long long end = layout.chunkedDevice().chunkDataOffset(chunk) + length;
            const auto fetches = remote.source->fetches();
            ASSERT_EQ(fetches.size(), 1u) << name << " frame " << i;
            EXPECT_EQ(fetches[0].first, position) << name << " frame " << i;
            EXPECT_EQ(static_cast<long long>(fetches[0].second), end - position) << name << " frame " << i;
        }
        // Supplied devices are read-only.
        Supplied again = openSupplied(dir, name);
        EXPECT_FALSE(again.file->open(IoDevice::Read | IoDevice::Update, kOptions, nullptr));
    }
}

TEST(SuppliedDevice, TiffFilesReadAsLocalFiles)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("plain.tif");
    {
        Kiv::TifFileDevice writer(path);
        ASSERT_TRUE(writer.open(IoDevice::Write, 0, nullptr));
        writer.setAttributes({{"widthPx", Width},
                              {"heightPx", Height},
                              {"bitsPerComponentInMemory", 16},
                              {"bitsPerComponentSignificant", 16},
                              {"componentCount", 1},
                              {"pixelDataType", "unsigned"}});
        auto frame = writer.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        frame->setPackedImage(framePixels(3).data(), Width * 2);
        // The frame is closed before its writer, and both before the enclosing block ends, so the
        // file is complete when the two readers open it.
        frame->close();
        writer.close();
    }
    IoImageFile local(path);
    ASSERT_TRUE(local.open(IoDevice::Read, kOptions, nullptr));
    Supplied remote = openSupplied(dir, "plain.tif");
    ASSERT_TRUE(remote.file->open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(json(remote.file->attributes()).dump(), json(local.attributes()).dump());
    EXPECT_EQ(readFrame(*remote.file, 0), framePixels(3));
    // By now the remote file has been opened, asked for its attributes and read twice, and the
    // fetch count below covers all of it.
    EXPECT_EQ(readFrame(*remote.file, 0), readFrame(local, 0));
    // A small file comes in one read-ahead block.
    EXPECT_EQ(remote.source->fetches().size(), 1u);
}

TEST(SuppliedDevice, ManifestsOpenTheirFrameFilesThroughTheOpener)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("set.json");
    {
        IoImageFile writer(path);
        ASSERT_TRUE(writer.open(IoDevice::Write, kOptions, nullptr));
        IoImageFile::Attributes attributes;
        attributes.widthPx = Width;
        attributes.heightPx = Height;
        attributes.componentCount = 1;
        attributes.bitsPerComponentInMemory = 16;
        attributes.bitsPerComponentSignificant = 16;
        attributes.sequenceCount = 3;
        writer.setAttributes(attributes);
        for (std::uint32_t i = 0; i < 3; ++i) {
            auto frame = writer.imageData(i);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            frame->setPackedImage(framePixels(i).data(), Width * 2);
            frame->close();
        }
        writer.close();
    }
    IoImageFile local(path);
    ASSERT_TRUE(local.open(IoDevice::Read, kOptions, nullptr));
    Supplied remote = openSupplied(dir, "set.json");
    ASSERT_TRUE(remote.file->open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(documentsOf(*remote.file).dump(), documentsOf(local).dump());
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(readFrame(*remote.file, i), framePixels(i)) << i;
    // Closing and opening the same object again checks that the supplied device survives a close
    // and also a refused open for writing.
    remote.file->close();
    EXPECT_FALSE(remote.file->open(IoDevice::Write, kOptions, nullptr)); // read-only
    ASSERT_TRUE(remote.file->open(IoDevice::Read, kOptions, nullptr));   // and reopens

    // Frame names that leave the manifest's folder are refused before anything is opened.
    json manifest = json::parse(vxqtest::readText(path));
    // The three names climb out directly, start at the root, and go down one folder before
    // climbing two, which ends above the manifest as well.
    for (const char* name : {"../seq001_c1.tif", "/etc/passwd", "sub/../../x.tif"}) {
        manifest["frames"][0]["files"] = json::array({name});
        vxqtest::writeText(dir.file("escape.json"), manifest.dump());
        Supplied escaping = openSupplied(dir, "escape.json");
        // Opening succeeds even with such a name in the manifest; the refusal comes from
        // imageData(), when the frame's file name is needed.
        ASSERT_TRUE(escaping.file->open(IoDevice::Read, kOptions, nullptr));
        EXPECT_THROW(escaping.file->imageData(0), std::runtime_error) << name;
    }
}
