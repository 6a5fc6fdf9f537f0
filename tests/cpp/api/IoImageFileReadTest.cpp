// The facade's one read into caller memory: every request and format gives what the image data
// conversions give (samples swapped on request), errors instead of overruns, and a file cut
// while open gives an error, not a fault.
#include "api/IoImageFile.h"

#include "container/ChunkedDevice.h"
#include "container/VxqFileDevice.h"
#include "io/ByteVector.h"
#include "support/ExpectMessage.h"
#include "support/TempDir.h"
#include "tiff/TifFileDevice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using Kiv::ByteVector;
using Kiv::ImageRead;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFile;
using Kiv::IoImageFileDevice;
using nlohmann::json;

namespace {

// Sizes of one test frame. A component takes whole bytes, and a stored line is rounded up to a
// multiple of four bytes: 301 mono pixels of 16 bits are 602 bytes, stored as 604, and 5 RGB
// pixels of 8 bits are 15 bytes, stored as 16.
struct Layout {
    std::uint32_t width, height, components, bits, significant;
    long long pixelBytes() const { return components * IoImageDataDevice::bytesPerComponent(bits); }
    long long frameStride() const { return (width * pixelBytes() + 3) / 4 * 4; }
};

// The sum is cut to its low eight bits. Neighbouring bytes differ by 7 and the same byte in
// neighbouring frames by 40, so a shifted read or a read of the wrong frame shows up: byte 2 is 14
// in frame 0 and 54 in frame 1.
std::uint8_t sampleByte(std::uint32_t frame, std::size_t i) { return static_cast<std::uint8_t>(frame * 40 + i * 7); }

// A container of `frames` frames (`stored` of them written); compression 0 is zlib, 2 raw.
std::string writeContainer(const vxqtest::TempDir& dir, const std::string& name, const Layout& l, int compression,
                           std::uint32_t frames = 2, std::uint32_t stored = 2)
{
    const std::string path = dir.file(name);
    // The attributes and the loop both declare the full frame count, even when fewer frames are
    // stored, so the frames left out still belong to the sequence.
    const json raw = {
        {"Attributes_dic",
         {{"uiWidth_u32", l.width},
          {"uiHeight_u32", l.height},
          {"uiComp_u32", l.components},
          {"uiBpcInMemory_u32", l.bits},
          {"uiBpcSignificant_u32", l.significant},
          {"uiSequenceCount_u32", frames},
          {"eCompression_i32", compression},
          {"dCompressionParam_dbl", 0.0}}},
        {"TextInfo_dic", {{"TextInfoItem_5_str", "read test"}}},
        {"Metadata_dic", {{"dCalibration_dbl", 0.5}}},
        {"Experiment_dic", {{"eType_u32", 4u}, {"uLoopPars_dic", {{"uiCount_u32", frames}, {"dZStep_dbl", 1.0}}}}}};
    Kiv::VxqFileDevice device(path);
    EXPECT_TRUE(device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
    device.setRawMetadata(raw);
    // Frames from stored up to the declared count get no image data; with 3 declared and 1 stored,
    // frames 1 and 2 are missing.
    for (std::uint32_t frame = 0; frame < stored; ++frame) {
        ByteVector pixels(static_cast<std::size_t>(l.frameStride() * l.height));
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = sampleByte(frame, i);
        device.setImageData(pixels, frame);
    }
    // The tests open the returned path with a separate device, so the container has to be closed
    // first.
    device.close();
    return path;
}

// A one-frame TIFF file whose packed lines (4-byte aligned) hold byteAt(i) at byte i.
std::string writeTiff(const vxqtest::TempDir& dir, const std::string& name, const Layout& l,
                      const std::function<std::uint8_t(std::size_t)>& byteAt)
{
    const std::string path = dir.file(name);
    Kiv::TifFileDevice device(path);
    EXPECT_TRUE(device.open(IoDevice::Write, 0, nullptr));
    device.setAttributes({{"widthPx", l.width},
                          {"heightPx", l.height},
                          {"bitsPerComponentInMemory", l.bits},
                          {"bitsPerComponentSignificant", l.significant},
                          {"componentCount", l.components},
                          {"pixelDataType", "unsigned"}});
    auto frame = device.imageData(0);
    EXPECT_TRUE(frame->open(IoImageDataDevice::Write));
    const long long stride = frame->packedLineSize(4);
    ByteVector pixels(static_cast<std::size_t>(stride * l.height));
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = byteAt(i);
    frame->setPackedImage(pixels.data(), stride);
    // The frame belongs to the device, so it is closed while the device is still open.
    frame->close();
    device.close();
    return path;
}

// A failed open is recorded as a test failure but does not stop the caller, which still receives
// the object.
std::unique_ptr<IoImageFile> openForRead(const std::string& path)
{
    auto file = std::make_unique<IoImageFile>(path);
    EXPECT_TRUE(file->open(IoDevice::Read, 3, nullptr));
    return file;
}

// Exchanges the first and third sample of each three-sample pixel in place, byte by byte, so the
// byte order within a sample is kept. With 2-byte samples, bytes 0 and 1 trade places with 4 and
// 5, while 2 and 3 stay. Padding after the last pixel of a line is not touched.
void swapSamples(ByteVector& bytes, long long stride, long long lines, long long width, long long element)
{
    for (long long y = 0; y < lines; ++y)
        for (long long x = 0; x < width; ++x) {
            std::uint8_t* pixel = bytes.data() + y * stride + x * 3 * element;
            for (long long b = 0; b < element; ++b)
                std::swap(pixel[b], pixel[2 * element + b]);
        }
}

// What the generic conversions give for the request, at `stride`.
ByteVector expectedPixels(const IoImageFile& file, std::uint32_t index, const ImageRead& read, long long stride)
{
    auto frame = file.imageData(index);
    EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
    const long long lines = read.outputHeight(frame->height());
    // The fill value marks bytes that no conversion writes, such as the padding when the stride is
    // wider than the pixels.
    ByteVector out(static_cast<std::size_t>(stride * lines), 0xAB);
    switch (read.kind) {
    case ImageRead::Kind::Whole: frame->packedImage(out.data(), stride); break;
    case ImageRead::Kind::Rectangle: {
        // Cut from the whole frame: some formats read whole frames only.
        const long long pixel = frame->channels() * frame->bytesPerComponent();
        const long long wholeStride = frame->width() * pixel;
        ByteVector whole(static_cast<std::size_t>(wholeStride * frame->height()));
        frame->packedImage(whole.data(), wholeStride);
        // Each line is copied from its place in the unpadded whole frame. For rectangle {1, 1, 3,
        // 2} in a 5-pixel-wide 8-bit RGB frame, the first line starts at 1 * 15 + 1 * 3 = 18 and
        // takes 9 bytes.
        for (long long y = 0; y < read.rectangle.height; ++y)
            std::memcpy(out.data() + y * stride,
                        whole.data() + (read.rectangle.y + y) * wholeStride + read.rectangle.x * pixel,
                        static_cast<std::size_t>(read.rectangle.width * pixel));
        break;
    }
    case ImageRead::Kind::Reduced:
        // The requested part is the whole reduced picture: it starts at 0, 0 and has the full
        // reduced size.
        frame->packedDownsampledRect(read.reducedWidth, read.reducedHeight, 0, 0, read.reducedWidth, read.reducedHeight,
                                     out.data(), stride);
        break;
    }
    // The swap comes last, on the finished output, and only for three channels. A mono frame
    // requested in RGB order is therefore expected unchanged.
    if (read.rgbOrder && frame->channels() == 3)
        swapSamples(out, stride, lines, read.outputWidth(frame->width()), frame->bytesPerComponent());
    return out;
}

ImageRead request(ImageRead::Kind kind, bool rgbOrder)
{
    ImageRead read;
    read.kind = kind;
    read.rectangle = {1, 1, 3, 2};
    read.reducedWidth = 2;
    read.reducedHeight = 3;
    read.rgbOrder = rgbOrder;
    return read;
}

} // namespace

// Reads frame 1 through readImage and through expectedPixels for each mix of layout, compression,
// kind, sample order and stride, and compares the two. Frame 1 rather than 0 also checks that the
// index is respected.
TEST(IoImageFileRead, EveryRequestGivesWhatTheConversionsGive)
{
    struct Case {
        const char* name;
        Layout layout;
    };
    const std::vector<Case> cases = {
        {"12-bit mono, padded lines", {301, 7, 1, 16, 12}},
        {"8-bit RGB, padded lines", {5, 4, 3, 8, 8}},
        {"16-bit RGB", {6, 5, 3, 16, 16}},
        {"32-bit mono", {4, 4, 1, 32, 32}},
        {"4 MiB frame, read in parts on two threads", {1024, 1024, 1, 32, 32}},
        // Found by fuzzing: stored bits that are not whole bytes (or not given at all) still take
        // whole bytes in a line, so a rectangle must not come out shifted or left unwritten.
        {"stored bits not given", {5, 4, 3, 0, 8}},
        {"12 stored bits", {7, 3, 1, 12, 12}},
    };
    vxqtest::TempDir dir;
    for (const Case& c : cases)
        for (const int compression : {2, 0}) {
            SCOPED_TRACE(std::string(c.name) + (compression == 0 ? ", zlib" : ", raw"));
            // Each turn writes the same file name again; the reader of the previous turn has been
            // destroyed by then.
            const auto file = openForRead(writeContainer(dir, "f.vxq", c.layout, compression));
            for (const auto kind : {ImageRead::Kind::Whole, ImageRead::Kind::Rectangle, ImageRead::Kind::Reduced})
                for (const bool rgbOrder : {false, true}) {
                    const ImageRead read = request(kind, rgbOrder);
                    // Bytes of pixels in one output line, without padding. A 3-pixel-wide
                    // rectangle of 8-bit RGB gives 9, so in the 5-pixel-wide case the strides
                    // tried are 9, 16 and 17.
                    const long long packed = read.outputWidth(c.layout.width) * c.layout.pixelBytes();
                    // The frame's own stride takes the straight path of a whole frame.
                    for (const long long stride : {packed, c.layout.frameStride(), packed + 8}) {
                        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", rgb " +
                                     std::to_string(rgbOrder) + ", stride " + std::to_string(stride));
                        const ByteVector expected = expectedPixels(*file, 1, read, stride);
                        ByteVector got(expected.size(), 0xAB);
                        ASSERT_TRUE(file->readImage(1, read, got.data(), stride, got.size()));
                        const long long lines = read.outputHeight(c.layout.height);
                        // Only the pixel bytes of each line are compared; what a read leaves in
                        // the padding is not part of the check.
                        for (long long y = 0; y < lines; ++y)
                            ASSERT_EQ(std::memcmp(got.data() + y * stride, expected.data() + y * stride,
                                                  static_cast<std::size_t>(packed)),
                                      0)
                                << "line " << y;
                    }
                }
        }
}

TEST(IoImageFileRead, RgbTiffFramesSwapOnRequest)
{
    vxqtest::TempDir dir;
    const Layout l{7, 3, 3, 8, 8};
    const std::string path = writeTiff(dir, "rgb.tif", l, [](std::size_t i) { return sampleByte(0, i); });
    const auto file = openForRead(path);
    for (const auto kind : {ImageRead::Kind::Whole, ImageRead::Kind::Rectangle, ImageRead::Kind::Reduced})
        for (const bool rgbOrder : {false, true}) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", rgb " + std::to_string(rgbOrder));
            const ImageRead read = request(kind, rgbOrder);
            // The lines are packed without padding, so the buffers can be compared whole.
            const long long stride = read.outputWidth(l.width) * l.pixelBytes();
            const ByteVector expected = expectedPixels(*file, 0, read, stride);
            ByteVector got(expected.size());
            ASSERT_TRUE(file->readImage(0, read, got.data(), stride, got.size()));
            EXPECT_EQ(got, expected);
        }
    // The library's own order is blue, green, red: swapping gives the stored first sample last.
    ByteVector library(static_cast<std::size_t>(l.width * l.height * 3));
    ByteVector rgb(library.size());
    ASSERT_TRUE(
        file->readImage(0, request(ImageRead::Kind::Whole, false), library.data(), l.width * 3, library.size()));
    ASSERT_TRUE(file->readImage(0, request(ImageRead::Kind::Whole, true), rgb.data(), l.width * 3, rgb.size()));
    // The pattern for the first pixel is 0, 7, 14, three different values, so a missing swap
    // cannot pass unnoticed. The middle sample must stay where it is.
    EXPECT_EQ(rgb[0], library[2]);
    EXPECT_EQ(rgb[2], library[0]);
    EXPECT_EQ(rgb[1], library[1]);
}

// A second file for another thread: a container shares the open one's map and documents,
// any other kind opens as usual; both read what the first reads.
TEST(IoImageFileRead, ASecondFileOpenedLikeTheFirstReadsTheSame)
{
    vxqtest::TempDir dir;
    const Layout l{5, 4, 1, 16, 12};
    // With all bytes equal, a 16-bit sample is 0x5A5A in either byte order.
    const std::string tiff = writeTiff(dir, "one.tif", l, [](std::size_t) { return std::uint8_t{0x5A}; });
    for (const std::string& path :
         {writeContainer(dir, "raw.vxq", l, 2), writeContainer(dir, "zlib.vxq", l, 0), tiff}) {
        SCOPED_TRACE(path);
        const auto first = openForRead(path);
        IoImageFile second(path);
        // The first file stays open while the second is opened from it and through all the reads
        // below.
        ASSERT_TRUE(second.openLike(*first, 3, nullptr));
        EXPECT_EQ(second.sequenceCount(), first->sequenceCount());
        EXPECT_EQ(second.attributes().widthPx, first->attributes().widthPx);
        const long long stride = l.width * l.pixelBytes();
        for (std::uint32_t index = 0; index < first->sequenceCount(); ++index) {
            // The two buffers start with different values, so a read that reports success without
            // writing leaves them unequal.
            ByteVector a(static_cast<std::size_t>(stride * l.height), 1);
            ByteVector b(a.size(), 2);
            ASSERT_TRUE(first->readImage(index, ImageRead{}, a.data(), stride, a.size()));
            ASSERT_TRUE(second.readImage(index, ImageRead{}, b.data(), stride, b.size()));
            EXPECT_EQ(a, b);
        }
    }
}

// A declared frame without stored data is not an error: readImage returns false and clears the
// destination.
TEST(IoImageFileRead, MissingFramesReadAsZeros)
{
    vxqtest::TempDir dir;
    const Layout l{4, 3, 1, 16, 16};
    for (const int compression : {2, 0}) {
        const auto file = openForRead(writeContainer(dir, "m.vxq", l, compression, 3, 1));
        const long long stride = l.width * 2;
        // Filled with a value other than zero, so the zeros found later must have been written by
        // the read.
        ByteVector got(static_cast<std::size_t>(stride * l.height), 0xEE);
        EXPECT_FALSE(file->readImage(2, ImageRead{}, got.data(), stride, got.size()));
        EXPECT_EQ(got, ByteVector(got.size(), 0));
        EXPECT_TRUE(file->readImage(0, ImageRead{}, got.data(), stride, got.size()));
        // Byte 1 of frame 0 is 7. Byte 0 is 0 in the pattern and would look the same as a missing
        // frame.
        EXPECT_EQ(got[1], sampleByte(0, 1));
    }
}

TEST(IoImageFileRead, RefusesRequestsThatDoNotFit)
{
    vxqtest::TempDir dir;
    const Layout l{8, 6, 1, 16, 16};
    const auto file = openForRead(writeContainer(dir, "e.vxq", l, 2));
    // Exactly one frame: 8 * 6 pixels of 2 bytes are 96 bytes, so a size one byte smaller must
    // already be refused.
    ByteVector room(8 * 6 * 2);
    const long long stride = 16;
    struct Case {
        const char* message;
        ImageRead read;
        long long stride;
        std::size_t size;
    };
    ImageRead outside = request(ImageRead::Kind::Rectangle, false);
    // Columns 6 to 8 of a frame whose last column is 7: one pixel too far.
    outside.rectangle = {6, 0, 3, 1};
    ImageRead negative = outside;
    // The right edge, -1 + 2 = 1, lies inside the frame, so only a check of the start itself can
    // refuse this one.
    negative.rectangle = {-1, 0, 2, 2};
    ImageRead empty = request(ImageRead::Kind::Reduced, false);
    empty.reducedWidth = 0;
    ImageRead otherLayout;
    // Differs from the file's frames only in the height, 5 in place of 6.
    otherLayout.expected = {8, 5, 1, 2};
    // Messages are compared as whole texts. A stride of 14 is refused although the buffer has its
    // full size, because one line of pixels needs 16 bytes.
    const std::vector<Case> cases = {
        {"destination too small", ImageRead{}, stride, room.size() - 1},
        {"destination too small", ImageRead{}, stride - 2, room.size()},
        {"destination too small", ImageRead{}, -16, room.size()},
        {"rectangle outside the frame", outside, stride, room.size()},
        {"rectangle outside the frame", negative, stride, room.size()},
        {"reduced size must be positive", empty, stride, room.size()},
        {"frame 0 does not have the file's frame layout", otherLayout, stride, room.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            file->readImage(0, c.read, room.data(), c.stride, c.size);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // The file has frames 0 and 1, so index 2 is the first one past the end and gives a different
    // error type from the cases above.
    EXPECT_THROW(file->readImage(2, ImageRead{}, room.data(), stride, room.size()), std::out_of_range);
}

// The read goes through the file, never a mapping: bytes cut away are an error.
TEST(IoImageFileRead, AFileCutWhileOpenGivesAnError)
{
    vxqtest::TempDir dir;
    // 6 MiB frames: a raw one is read in parts on several threads.
    const Layout l{1024, 1024, 3, 16, 16};
    for (const int compression : {2, 0}) {
        SCOPED_TRACE(compression == 0 ? "zlib" : "raw");
        const std::string path = writeContainer(dir, "cut.vxq", l, compression);
        const auto file = openForRead(path);
        const long long stride = l.width * l.pixelBytes();
        ByteVector got(static_cast<std::size_t>(stride * l.height));
        // This read succeeds before anything is cut, so the errors below come from the shortened
        // file.
        ASSERT_TRUE(file->readImage(1, ImageRead{}, got.data(), stride, got.size()));
        if (compression == 2) {
            // Cut inside the frame's later parts only: the parts read on other threads fail.
            Kiv::VxqFileDevice device(path);
            // A second device only looks up where the data of frame 1 lies, and is closed before
            // the file is resized.
            ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, nullptr));
            const long long data = device.chunkedDevice().chunkDataOffset("ImageDataSeq|1!") + 8;
            device.close();
            // Keeps 5/12 of the 6 MiB frame, which is 2.5 MiB, so the start of the frame can still
            // be read and the rest cannot.
            std::filesystem::resize_file(path, static_cast<std::uintmax_t>(data + 5 * got.size() / 12));
            EXPECT_THROW(file->readImage(1, ImageRead{}, got.data(), stride, got.size()), std::runtime_error);
        }
        // Leaves 8192 bytes of the whole file, less than two of the 6144-byte lines of a raw
        // frame, while the reader still has it open.
        std::filesystem::resize_file(path, 8192);
        for (const bool rgbOrder : {false, true}) {
            const ImageRead read = request(ImageRead::Kind::Whole, rgbOrder);
            EXPECT_THROW(file->readImage(1, read, got.data(), stride, got.size()), std::runtime_error);
            // A rectangle of 3 by 2 pixels needs very little data, yet it must fail in the same
            // way as the whole frame.
            ImageRead rectangle = request(ImageRead::Kind::Rectangle, rgbOrder);
            EXPECT_THROW(file->readImage(1, rectangle, got.data(), stride, got.size()), std::runtime_error);
        }
    }
}
