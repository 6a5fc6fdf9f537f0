// Manifest frames over real TIFF files: written through the device, read back pixel for
// pixel, found by relative and absolute names, and readable by tifffile.
#include "jsonfile/JsonFileDevice.h"

#include "support/ExpectMessage.h"
#include "support/TempDir.h"
#include "tiff/TifFileDevice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::JsonFileDevice;
using nlohmann::json;

namespace {

// Passed to each device's open in this group of tests, for the manifest device and the plain TIFF
// device alike, so both run with the same options.
constexpr Kiv::IoImageFileDevice::OpenOptions kOptions = 3;
constexpr long long kWidth = 5;
constexpr long long kHeight = 3;

// Describes 16-bit frames of the fixed 5 x 3 size; only the component and frame counts vary. The
// same object serves as the attributes of a device and as the "attributes" entry of a manifest
// written by hand.
json attributes(int components, int sequenceCount)
{
    return {{"widthPx", kWidth},
            {"heightPx", kHeight},
            {"componentCount", components},
            {"bitsPerComponentInMemory", 16},
            {"bitsPerComponentSignificant", 16},
            {"sequenceCount", sequenceCount}};
}

// Packed 16-bit pixels, every sample different from every other of the set.
std::vector<std::uint16_t> framePixels(int frame, int components)
{
    // Row after row with the components of a pixel side by side: two components give 5 * 3 * 2 =
    // 30 samples, 1000 to 1029 for frame 0 and 2000 to 2029 for frame 1. The values stay distinct
    // while a frame has at most 1000 samples and the sums fit into 16 bits.
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(kWidth * kHeight * components));
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint16_t>(1000 * (frame + 1) + i);
    return pixels;
}

// ASSERT_TRUE leaves only this helper when it fails; the calling test records the failure and goes
// on.
void writeFrame(IoImageDataDevice& frame, const std::vector<std::uint16_t>& pixels, int components)
{
    ASSERT_TRUE(frame.open(IoImageDataDevice::Write));
    // The row length is in bytes: 5 pixels of two 2-byte components make 20.
    frame.setPackedImage(pixels.data(), kWidth * components * 2);
    frame.close();
}

std::vector<std::uint16_t> readFrame(IoImageDataDevice& frame, int components)
{
    // ASSERT_TRUE can't be used here because it returns without a value, so a failed open is
    // recorded with EXPECT_TRUE instead.
    EXPECT_TRUE(frame.open(IoImageDataDevice::Read));
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(kWidth * kHeight * components));
    frame.packedImage(pixels.data(), kWidth * components * 2);
    frame.close();
    return pixels;
}

// Writes a set of `frames` frames with `components` components and one file per component.
void writeSet(const std::string& path, int frames, int components)
{
    JsonFileDevice writer(path);
    ASSERT_TRUE(writer.open(IoDevice::Write, kOptions, nullptr));
    // No frame names are set in this helper, so the device chooses them. They count from 1: frame
    // index 1, second component, becomes seq002_c2.tif.
    writer.setAttributes(attributes(components, frames));
    for (int i = 0; i < frames; ++i) {
        auto frame = writer.imageData(static_cast<std::uint32_t>(i));
        writeFrame(*frame, framePixels(i, components), components);
    }
    writer.close();
}

// Writes one single-component 16-bit frame without any manifest. The caller must supply kWidth *
// height samples, since the row length is fixed and the height is taken on trust.
void writePlainTiff(const std::string& path, const std::vector<std::uint16_t>& pixels, long long height = kHeight)
{
    Kiv::TifFileDevice tiff(path);
    ASSERT_TRUE(tiff.open(IoDevice::Write, kOptions, nullptr));
    json a = attributes(1, 1);
    a["heightPx"] = height;
    tiff.setAttributes(a);
    auto frame = tiff.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
    frame->setPackedImage(pixels.data(), kWidth * 2);
    frame->close();
    tiff.close();
}

} // namespace

TEST(JsonFileFrames, ASetWrittenWithOneFilePerComponentReadsBackPixelForPixel)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("set.json");
    writeSet(path, 2, 2);
    for (const char* name : {"seq001_c1.tif", "seq001_c2.tif", "seq002_c1.tif", "seq002_c2.tif"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;

    // A second device, opened after the writer has closed, so the pixels have to come from the
    // files and not from the writer's memory.
    JsonFileDevice reader(path);
    ASSERT_TRUE(reader.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(reader.sequenceCount(), 2u);
    for (int i = 0; i < 2; ++i) {
        auto frame = reader.imageData(static_cast<std::uint32_t>(i));
        EXPECT_EQ(readFrame(*frame, 2), framePixels(i, 2)) << "frame " << i;
    }
    auto frame = reader.imageData(1);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    // Each component file shows up as a plane of one component, although packedImage in readFrame
    // delivers the same planes interleaved pixel by pixel.
    EXPECT_EQ(frame->planes(), 2);
    EXPECT_EQ(frame->componentsPerPixel(), 1);
    EXPECT_EQ(frame->width(), kWidth);
    EXPECT_EQ(frame->height(), kHeight);
    frame->close();
    EXPECT_FALSE(frame->isOpen());

    // Each component file is a one-channel TIFF of its own.
    Kiv::TifFileDevice tiff(dir.file("seq002_c2.tif"));
    ASSERT_TRUE(tiff.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(tiff.attributes()["componentCount"], 1);
    EXPECT_EQ(tiff.attributes()["widthPx"], kWidth);
}

TEST(JsonFileFrames, OneFileForAllComponentsNamedBelowTheManifest)
{
    vxqtest::TempDir dir;
    vxqtest::TempDir elsewhere;
    std::filesystem::create_directories(dir.file("img"));
    // This file really exists and holds a valid frame, so the refusal below can only come from its
    // name and not from a failed lookup.
    const std::string absolute = elsewhere.file("b.tif");
    writePlainTiff(dir.file("img/a.tif"), framePixels(0, 1));
    writePlainTiff(dir.file("c.tif"), framePixels(1, 1));
    writePlainTiff(absolute, framePixels(1, 1));

    const std::string path = dir.file("set.json");
    // The stream is a temporary that ends with this statement, which flushes and closes the
    // manifest before the reader opens it.
    std::ofstream(path) << json{{"attributes", attributes(1, 3)},
                                {"frames",
                                 {{{"files", {"img/a.tif"}}}, {{"files", {absolute}}}, {{"files", {"c.tif"}}}}}}
                               .dump();
    JsonFileDevice reader(path);
    // Opening succeeds although the second entry has a forbidden name: names are judged when their
    // frame is requested, so frame 0 stays readable.
    ASSERT_TRUE(reader.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(readFrame(*reader.imageData(0), 1), framePixels(0, 1));
    // An absolute name could reach any file: refused with its name before anything is opened.
    vxqtest::expectMessage<std::runtime_error>(
        [&] { reader.imageData(1); }, "JsonFileDevice: frame file \"" + absolute + "\" refused: the name is absolute");

    // A file that is not there: the frame does not open.
    std::filesystem::remove(dir.file("c.tif"));
    // Unlike a refused name, a missing file does not make imageData throw; it is reported by open
    // returning false.
    auto missing = reader.imageData(2);
    EXPECT_FALSE(missing->open(IoImageDataDevice::Read));
    EXPECT_FALSE(missing->isOpen());
}

// The metadata a frame file is given is converted once and reused, so a document set between
// two frames must reach the later one: one colour channel makes an RGB file, three channels a
// three-sample grey one.
TEST(JsonFileFrames, EachFrameFileGetsTheMetadataSetBeforeIt)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("set.json");
    JsonFileDevice writer(path);
    ASSERT_TRUE(writer.open(IoDevice::Write, kOptions, nullptr));
    writer.setAttributes(attributes(3, 2));
    // Both documents describe three components in total, as three channels of one or as one
    // channel of three, so the attributes fit either and only the channel layout differs.
    const json channel = {{"volume", {{"componentCount", 1}}}};
    const json rgbChannel = {{"volume", {{"componentCount", 3}}}};
    writer.setMetadata({{"channels", {rgbChannel}}});
    // A single name for a three-component frame puts all components into one file, so it is
    // written with three samples per pixel.
    writer.setFrameRef(0, {"rgb.tif"});
    writeFrame(*writer.imageData(0), framePixels(0, 3), 3);
    writer.setMetadata({{"channels", {channel, channel, channel}}});
    writer.setFrameRef(1, {"grey.tif"});
    writeFrame(*writer.imageData(1), framePixels(1, 3), 3);
    writer.close();

    using Interpretation = IoImageDataDevice::Interpretation;
    for (const auto& [file, expected] :
         {std::pair{"rgb.tif", Interpretation::Rgb}, std::pair{"grey.tif", Interpretation::Default}}) {
        // Opened as a plain TIFF, past the manifest, so the interpretation comes from what was
        // stored in the frame file itself.
        Kiv::TifFileDevice tiff(dir.file(file));
        ASSERT_TRUE(tiff.open(IoDevice::Read, kOptions, nullptr));
        auto frame = tiff.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_EQ(frame->interpretation(), expected) << file;
    }
}

TEST(JsonFileFrames, ComponentFilesOfDifferentSizesAreRefused)
{
    vxqtest::TempDir dir;
    writePlainTiff(dir.file("c1.tif"), framePixels(0, 1));
    // 5 * 40 = 200 samples in 40 rows against 3 rows in c1.tif; the widths and pixel types agree,
    // so only the height can cause the refusal.
    writePlainTiff(dir.file("c2.tif"), std::vector<std::uint16_t>(kWidth * 40, 7), 40);
    const std::string path = dir.file("set.json");
    std::ofstream(path)
        << json{{"attributes", attributes(2, 1)}, {"frames", {{{"files", {"c1.tif", "c2.tif"}}}}}}.dump();
    JsonFileDevice reader(path);
    ASSERT_TRUE(reader.open(IoDevice::Read, kOptions, nullptr));
    // Requesting the frame still works; the sizes are compared when it is opened, and a mismatch
    // throws where a missing file gives false.
    auto frame = reader.imageData(0);
    vxqtest::expectMessage<std::runtime_error>(
        [&] { frame->open(IoImageDataDevice::Read); },
        "JsonFileDevice::ImageDataN: component files differ in size or pixel type");
    EXPECT_FALSE(frame->isOpen());
}

TEST(JsonFileFrames, FrameImageDataBeforeOpenAndRectangles)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("set.json");
    writeSet(path, 1, 1);
    JsonFileDevice reader(path);
    ASSERT_TRUE(reader.open(IoDevice::Read, kOptions, nullptr));
    auto frame = reader.imageData(0);
    // imageData returns a frame that is not yet open, and even its size can't be asked for until
    // open has succeeded.
    vxqtest::expectMessage<std::logic_error>([&] { frame->width(); },
                                             "JsonFileDevice::ImageData::idd imageDataDevice not available");
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    // Holds the whole 5 x 3 plane, more than the 2 x 2 rectangle needs.
    std::vector<std::uint16_t> buffer(kWidth * kHeight);
    const Kiv::Rectangle rectangle{0, 0, 2, 2};
    vxqtest::expectMessage<std::logic_error>([&] { frame->readCurrentPlaneRect(buffer.data(), kWidth * 2, rectangle); },
                                             "JsonFileDevice::ImageData::readCurrentPlane: not implemented");
    vxqtest::expectMessage<std::logic_error>(
        [&] { frame->writeCurrentPlaneRect(buffer.data(), kWidth * 2, rectangle); },
        "JsonFileDevice::ImageData::writeCurrentPlane: not implemented");
}

// tifffile is the reference reader of the frame files; the check needs python3 with tifffile.
TEST(JsonFileFrames, FrameFilesAreReadableByTifffile)
{
    // A non-zero status covers both a missing interpreter and a failed import; the skip then ends
    // the test here.
    if (std::system("python3 -c 'import tifffile' > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with tifffile is not available";
    vxqtest::TempDir dir;
    writeSet(dir.file("set.json"), 2, 2);
    const std::string script = dir.file("check.py");
    // Prints one line per file with rows, columns, sample type and the sum of all samples.
    std::ofstream(script) << "import sys, tifffile\n"
                             "for name in sys.argv[1:]:\n"
                             "    a = tifffile.imread(name)\n"
                             "    print(a.shape[0], a.shape[1], a.dtype, int(a.sum()))\n";
    std::string command = "python3 " + script;
    // The order matters: frames outside, components inside, as in the loops that build the
    // expected text.
    for (const char* name : {"seq001_c1.tif", "seq001_c2.tif", "seq002_c1.tif", "seq002_c2.tif"})
        command += " " + dir.file(name);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    // Reads until the script closes its output, so it can't block on a full pipe before pclose
    // waits for it. Lines longer than the buffer arrive in pieces and are joined again.
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ASSERT_EQ(::pclose(pipe), 0) << output;

    std::string expected;
    for (int frame = 0; frame < 2; ++frame) {
        const auto pixels = framePixels(frame, 2);
        for (int component = 0; component < 2; ++component) {
            long long sum = 0;
            // Picks one component out of the interleaved samples. Frame 0, component 0 takes 1000,
            // 1002 up to 1028, fifteen values with the sum 15210, so its line reads "3 5 uint16
            // 15210"; component 1 sums to 15225.
            for (std::size_t i = static_cast<std::size_t>(component); i < pixels.size(); i += 2)
                sum += pixels[i];
            expected +=
                std::to_string(kHeight) + " " + std::to_string(kWidth) + " uint16 " + std::to_string(sum) + "\n";
        }
    }
    EXPECT_EQ(output, expected);
}
