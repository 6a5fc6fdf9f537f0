// The flat interface over container files written through the library.
#include "api/KivFile.h"

#include "container/ChunkedDevice.h"
#include "container/VxqFileDevice.h"
#include "io/IoFileDevice.h"
#include "support/TempDir.h"
#include "tiff/TiffBuilder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using nlohmann::json;

namespace {

// Lets a unique_ptr own the opaque handle, so a failed ASSERT that leaves the test early still
// closes the file. The deleter is not run for a null handle.
struct FileCloser {
    void operator()(void* handle) const { Kiv_FileClose(handle); }
};
using Handle = std::unique_ptr<void, FileCloser>;

// Strings from the flat interface must go back to its own free function, not to delete, which
// unique_ptr would use by default.
struct StringFree {
    void operator()(char* text) const { Kiv_FileFreeString(text); }
};
using Text = std::unique_ptr<char, StringFree>;

// Three Z steps of 5 x 3 pixels (unless told otherwise), 12 of 16 bits: stride 12 (10
// rounded up to 4). Stored raw unless told otherwise (0: zlib).
std::string writeZStack(const vxqtest::TempDir& dir, const std::string& name, std::uint32_t width = 5,
                        std::uint32_t height = 3, int compression = 2)
{
    const std::string path = dir.file(name);
    // These are the raw records the library's readable documents are computed from. The tests
    // below see them again as widthPx 5, a description of "three steps", and one loop of type
    // ZStackLoop with three steps.
    const json raw = {
        {"Attributes_dic",
         {{"uiWidth_u32", width},
          {"uiHeight_u32", height},
          {"uiComp_u32", 1u},
          {"uiBpcInMemory_u32", 16u},
          {"uiBpcSignificant_u32", 12u},
          {"uiSequenceCount_u32", 3u},
          {"eCompression_i32", compression},
          {"dCompressionParam_dbl", 0.0}}},
        {"TextInfo_dic", {{"TextInfoItem_5_str", "three steps"}}},
        {"Metadata_dic", {{"dCalibration_dbl", 0.5}}},
        {"Experiment_dic", {{"eType_u32", 4u}, {"uLoopPars_dic", {{"uiCount_u32", 3u}, {"dZStep_dbl", 1.0}}}}}};
    Kiv::VxqFileDevice device(path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_TRUE(device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
    device.setRawMetadata(raw);
    for (std::uint32_t frame = 0; frame < 3; ++frame) {
        // The default size gives 12 x 3 = 36 bytes per frame, line padding included.
        ByteVector pixels(calcWidthBytes(width, 16, 1, 4) * height);
        for (std::size_t i = 0; i < pixels.size(); i += 2) {
            // The value is 1000 times the frame plus the byte offset, cut to 16 bits, so any
            // position can be recomputed: frame 1 at byte 14 holds 1014. Nothing is limited to 12
            // bits here, so larger frames store high bits that a read has to mask off.
            const std::uint16_t value = static_cast<std::uint16_t>(frame * 1000 + i);
            std::memcpy(pixels.data() + i, &value, 2);
        }
        device.setImageData(pixels, frame);
    }
    // The device is closed before the path is handed out, as callers open the file again at once.
    device.close();
    return path;
}

} // namespace

TEST(KivFile, WidthBytesAndPictures)
{
    // Components take whole storage units before the line is rounded up: 5 x 3 values of 12 bits
    // use 2 bytes each, 30 in all, rounded to 32. A 24-bit value takes 4 bytes, so 7 of them give
    // 28; with 3 bytes each it would be 24.
    EXPECT_EQ(calcWidthBytes(5, 12, 3, 4), 32u);
    EXPECT_EQ(calcWidthBytes(1, 1, 1, 4), 4u);
    EXPECT_EQ(calcWidthBytes(7, 24, 1, 4), 28u);
    EXPECT_EQ(calcWidthBytes(3, 64, 1, 4), 24u);
    EXPECT_EQ(calcWidthBytes(3, 65, 1, 4), 0u); // beyond the table

    KivPicture picture{};
    // The return value is the buffer size in bytes, 1024 lines of 2048 bytes, and 0 means failure,
    // as with the null picture below.
    EXPECT_EQ(Kiv_InitPicture(&picture, 1024, 1024, 16, 1), 2097152u);
    EXPECT_EQ(picture.widthBytes, 2048u);
    EXPECT_NE(picture.pixels, nullptr);
    Kiv_DestroyPicture(&picture);
    Kiv_DestroyPicture(nullptr);
    EXPECT_EQ(Kiv_InitPicture(nullptr, 1, 1, 8, 1), 0u);
}

TEST(KivFile, OpensByNameAndRefusesOthers)
{
    vxqtest::TempDir dir;
    const std::string path = writeZStack(dir, "Stack.VXQ");
    Handle handle(Kiv_FileOpenForReadUtf8(path.c_str()));
    EXPECT_NE(handle.get(), nullptr);
    // Copying characters one by one suits only an ASCII path, which the temporary folder must
    // therefore have.
    const std::wstring wide(path.begin(), path.end());
    Handle wideHandle(Kiv_FileOpenForRead(wide.c_str()));
    EXPECT_NE(wideHandle.get(), nullptr);

    // Unknown extensions, a manifest name and a missing container all end in the same null handle;
    // the reason is kept apart, in the last error.
    for (const char* name : {"a.json", "a.txt", "noextension", "missing.vxq"})
        EXPECT_EQ(Kiv_FileOpenForReadUtf8(dir.file(name).c_str()), nullptr) << name;
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(nullptr), nullptr);

    const std::string future = dir.file("future.vxq");
    {
        // Writes a container whose version is set to 4.0 before opening. The scope destroys the
        // device before the flat interface tries the file, which must refuse it although the
        // extension fits.
        Kiv::VxqFileDevice::ChunkedDevice chunked(std::make_unique<Kiv::IoFileDevice>(future));
        chunked.setVersion({4, 0});
        ASSERT_TRUE(chunked.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
    }
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(future.c_str()), nullptr);
    Kiv_FileClose(nullptr);
}

TEST(KivFile, DocumentsAsJsonStrings)
{
    vxqtest::TempDir dir;
    // The returned path is a temporary that lasts until the end of this statement, long enough for
    // the open call to read it.
    Handle handle(Kiv_FileOpenForReadUtf8(writeZStack(dir, "docs.vxq").c_str()));
    ASSERT_NE(handle.get(), nullptr);
    void* h = handle.get();

    Text attributes(Kiv_FileGetAttributes(h));
    ASSERT_NE(attributes.get(), nullptr);
    // Checks the text itself, not just the parsed value: the documents are indented by two spaces
    // with one key per line.
    EXPECT_NE(std::strstr(attributes.get(), "\n  \"bitsPerComponentInMemory\": 16"), nullptr);
    EXPECT_EQ(json::parse(attributes.get())["widthPx"], 5);
    Text experiment(Kiv_FileGetExperiment(h));
    ASSERT_NE(experiment.get(), nullptr);
    EXPECT_TRUE(json::parse(experiment.get()).is_array());
    Text metadata(Kiv_FileGetMetadata(h));
    ASSERT_NE(metadata.get(), nullptr);
    EXPECT_EQ(json::parse(metadata.get())["contents"]["frameCount"], 3);
    Text text(Kiv_FileGetTextinfo(h));
    ASSERT_NE(text.get(), nullptr);
    EXPECT_EQ(json::parse(text.get())["description"], "three steps");

    EXPECT_EQ(Kiv_FileGetSeqCount(h), 3u);
    // Valid frames are 0 to 2, so index 3, equal to the count, is the first to give null. The
    // temporary Text objects free the strings at the end of each statement.
    EXPECT_NE(Text(Kiv_FileGetFrameMetadata(h, 2)).get(), nullptr);
    EXPECT_EQ(Text(Kiv_FileGetFrameMetadata(h, 3)).get(), nullptr);
    EXPECT_EQ(Kiv_FileGetAttributes(nullptr), nullptr);
    Kiv_FileFreeString(nullptr);
}

TEST(KivFile, Coordinates)
{
    vxqtest::TempDir dir;
    Handle handle(Kiv_FileOpenForReadUtf8(writeZStack(dir, "coords.vxq").c_str()));
    ASSERT_NE(handle.get(), nullptr);
    void* h = handle.get();

    EXPECT_EQ(Kiv_FileGetCoordSize(h), 1u);
    char type[16];
    // The filler makes each byte that a call leaves alone visible.
    std::memset(type, 'x', sizeof type);
    // The return value is the number of steps in the loop, not the length of the name, so a name
    // cut short has to be noticed by the caller.
    EXPECT_EQ(Kiv_FileGetCoordInfo(h, 0, type, 4), 3u);
    EXPECT_EQ(std::string(type, 5), "ZStax"); // four bytes, no terminator
    EXPECT_EQ(Kiv_FileGetCoordInfo(h, 0, type, sizeof type), 3u);
    EXPECT_STREQ(type, "ZStackLoop");
    // The name has 10 characters, yet the last of the 16 bytes is zero too: the rest of the buffer
    // is cleared, not only terminated.
    EXPECT_EQ(type[15], 0);
    // Filled again so that the failing call can be seen to leave the buffer as it was. Loop 1 does
    // not exist, as the file has a single loop.
    std::memset(type, 'x', sizeof type);
    EXPECT_EQ(Kiv_FileGetCoordInfo(h, 1, type, sizeof type), 0u);
    EXPECT_EQ(type[0], 'x');
    // Without a buffer the call still returns the step count.
    EXPECT_EQ(Kiv_FileGetCoordInfo(h, 0, nullptr, 0), 3u);

    const KIVUINT coords[] = {2};
    KIVUINT index = 77;
    EXPECT_EQ(Kiv_FileGetSeqIndexFromCoords(h, coords, 1, &index), 1);
    EXPECT_EQ(index, 2u);
    // Steps are numbered 0 to 2, so coordinate 3 lies just outside and has no frame.
    const KIVUINT outside[] = {3};
    EXPECT_EQ(Kiv_FileGetSeqIndexFromCoords(h, outside, 1, &index), 0);
    // The index pointer is optional; with null the call only tells whether the coordinates exist.
    EXPECT_EQ(Kiv_FileGetSeqIndexFromCoords(h, coords, 1, nullptr), 1);

    KIVUINT out[4] = {9, 9, 9, 9};
    // A null buffer asks for the number of coordinates. A real buffer with room for 0 entries is a
    // failure instead and returns 0, as does a frame index past the end.
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(h, 1, nullptr, 0), 1u);
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(h, 1, out, 4), 1u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(h, 2, out, 0), 0u);
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(h, 3, out, 4), 0u);
}

TEST(KivFile, CopiesFramesIntoPictures)
{
    vxqtest::TempDir dir;
    Handle handle(Kiv_FileOpenForReadUtf8(writeZStack(dir, "frames.vxq").c_str()));
    ASSERT_NE(handle.get(), nullptr);
    void* h = handle.get();

    // A zeroed picture asks the library to allocate the buffer to suit the frame.
    KivPicture picture{};
    ASSERT_EQ(Kiv_FileGetImageData(h, 1, &picture), KIV_OK);
    EXPECT_EQ(picture.width, 5u);
    EXPECT_EQ(picture.height, 3u);
    // The picture reports the 12 significant bits, although each value takes 16 bits in memory, as
    // the stride of 12 bytes shows.
    EXPECT_EQ(picture.bitsPerComponent, 12u);
    EXPECT_EQ(picture.components, 1u);
    EXPECT_EQ(picture.widthBytes, 12u);
    std::uint16_t value = 0;
    // Skips one line of 12 bytes and one pixel of 2, which is byte 14 of frame 1. The value there
    // is 1014, below 4096, so the mask does not change it.
    std::memcpy(&value, static_cast<char*>(picture.pixels) + 12 + 2, 2);
    EXPECT_EQ(value, (1000 + 14) & 0x0FFF); // 12 significant bits

    // A buffer that already fits must be reused, so a caller can run through the frames with one
    // picture and destroy it once.
    void* const buffer = picture.pixels;
    ASSERT_EQ(Kiv_FileGetImageData(h, 2, &picture), KIV_OK);
    EXPECT_EQ(picture.pixels, buffer);

    // This copy shares the pixel pointer with the original, so only one of the two may be
    // destroyed. An index out of range must leave the whole structure as it was, buffer included.
    const KivPicture before = picture;
    EXPECT_EQ(Kiv_FileGetImageData(h, 3, &picture), KIV_ERR_FAIL);
    EXPECT_EQ(std::memcmp(&before, &picture, sizeof picture), 0);
    // Null arguments have their own error code, distinct from a read that fails.
    EXPECT_EQ(Kiv_FileGetImageData(h, 0, nullptr), KIV_ERR_INVALIDARG);
    EXPECT_EQ(Kiv_FileGetImageData(nullptr, 0, &picture), KIV_ERR_INVALIDARG);
    Kiv_DestroyPicture(&picture);

    // A picture too small for the frame is refused instead of overrun.
    KivPicture small{};
    // This buffer holds 2 lines of 4 bytes, 8 in all, while the frame needs 36. A picture that
    // already has a buffer is not enlarged.
    ASSERT_NE(Kiv_InitPicture(&small, 2, 2, 16, 1), 0u);
    EXPECT_EQ(Kiv_FileGetImageData(h, 0, &small), KIV_ERR_FAIL);
    Kiv_DestroyPicture(&small);
}

// Every neutral result leaves its reason behind; a call that succeeds clears it.
TEST(KivFileLastError, SaysWhyACallFailedAndClearsOnSuccess)
{
    vxqtest::TempDir dir;
    const std::string path = writeZStack(dir, "z.vxq");

    // For a missing file only the presence of a message is checked, not its wording.
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(dir.file("missing.vxq").c_str()), nullptr);
    EXPECT_STRNE(Kiv_GetLastError(), "");
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(dir.file("notes.txt").c_str()), nullptr);
    EXPECT_STREQ(Kiv_GetLastError(), "unrecognized file format");

    Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
    ASSERT_NE(file, nullptr);
    // The open that succeeded has cleared the message left by the refused name above.
    EXPECT_STREQ(Kiv_GetLastError(), "");

    KivPicture picture = {0, 0, 0, 0, 0, 0, nullptr};
    // The file has frames 0 to 2, so 7 fails on the index alone, and the next valid read clears
    // the message again.
    EXPECT_EQ(Kiv_FileGetImageData(file.get(), 7, &picture), KIV_ERR_FAIL);
    EXPECT_STREQ(Kiv_GetLastError(), "frame index out of range");
    EXPECT_EQ(Kiv_FileGetImageData(file.get(), 1, &picture), KIV_OK);
    EXPECT_STREQ(Kiv_GetLastError(), "");
    Kiv_DestroyPicture(&picture);

    EXPECT_EQ(Kiv_FileGetAttributes(nullptr), nullptr);
    EXPECT_STREQ(Kiv_GetLastError(), "no file handle");
    Text attributes(Kiv_FileGetAttributes(file.get()));
    EXPECT_NE(attributes, nullptr);
    EXPECT_STREQ(Kiv_GetLastError(), "");

    // The message is the thread's own.
    std::string seenByOtherThread = "unset";
    std::thread([&] { seenByOtherThread = Kiv_GetLastError(); }).join();
    // A count of 0 does not say by itself what went wrong; the message names the missing handle.
    EXPECT_EQ(Kiv_FileGetSeqCount(nullptr), 0u);
    EXPECT_EQ(seenByOtherThread, "");
    EXPECT_STREQ(Kiv_GetLastError(), "no file handle");
}

// A document the library cannot compute: the flat result stays null, the message is the library's.
TEST(KivFileLastError, CarriesTheLibraryMessage)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("broken.vxq");
    {
        Kiv::VxqFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
        const std::string garbage = "not a lite variant";
        // Stores bytes that are no valid record under the name of the attributes chunk, without
        // going through the library's own encoding.
        device.setChunkedData("ImageAttributesLV!", ByteVector(garbage.begin(), garbage.end()));
        device.close();
    }
    Handle file(Kiv_FileOpenForReadUtf8(path.c_str()));
    // The broken record does not keep the file from opening. It is decoded only when the
    // attributes are asked for, so the error appears there.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Kiv_FileGetAttributes(file.get()), nullptr);
    EXPECT_STREQ(Kiv_GetLastError(), "Cannot parse image attributes");
}

// The flat copy takes a raw frame from the mapped chunk, over several threads, and inflates a
// zlib frame straight into the picture; either must give the bytes of the read through the
// file, 12-bit mask included.
TEST(KivFile, MappedFrameCopiesMatchReadsThroughTheFile)
{
    for (const int compression : {2, 0}) {
        SCOPED_TRACE(compression == 0 ? "zlib" : "raw");
        vxqtest::TempDir dir;
        const std::uint32_t width = 301; // odd: lines are padded to 4 bytes
        const std::uint32_t height = 257;
        // A frame has 257 lines of 604 bytes, 155228 in all. The stored values pass 4095 and wrap
        // at 65536, so their upper four bits are often set and the mask has work to do.
        const std::string path = writeZStack(dir, "large.vxq", width, height, compression);
        Handle handle(Kiv_FileOpenForReadUtf8(path.c_str()));
        ASSERT_NE(handle.get(), nullptr);

        // A second reader on the same file, open beside the flat handle, supplies the bytes to
        // compare with.
        Kiv::VxqFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, nullptr));
        const std::size_t stride = calcWidthBytes(width, 16, 1, 4);
        for (std::uint32_t frame = 0; frame < 3; ++frame) {
            ByteVector throughFile(stride * height);
            auto data = device.imageData(frame);
            ASSERT_TRUE(data->open(Kiv::IoImageDataDevice::Read));
            // No mapped plane may be offered here, so packedImage is the path that fills the
            // reference buffer.
            ASSERT_EQ(data->memoryMappedPlane(), nullptr);
            data->packedImage(throughFile.data(), static_cast<long long>(stride));

            KivPicture picture{};
            ASSERT_EQ(Kiv_FileGetImageData(handle.get(), frame, &picture), KIV_OK);
            // The sizes must agree before memcmp runs, or it could read past the shorter buffer.
            ASSERT_EQ(picture.size, throughFile.size());
            EXPECT_EQ(std::memcmp(picture.pixels, throughFile.data(), picture.size), 0) << "frame " << frame;
            std::uint16_t last = 0;
            // Takes the last pixel of the last line, at byte 604 x 256 + 600 = 155224. In frame 0
            // the writer stored 0x5E58 there, so an unmasked read would fail the check that
            // follows.
            std::memcpy(&last, throughFile.data() + stride * (height - 1) + 2 * (width - 1), 2);
            EXPECT_EQ(last & 0xF000, 0);
            Kiv_DestroyPicture(&picture);
        }
    }
}

namespace {

// Leaves freed heap blocks of `size` bytes holding 0x5A, where the next allocations of that size
// are likely to land.
void fillFreedHeap(std::size_t size)
{
    // The blocks are held until all are filled and only then freed. Freeing each one inside the
    // loop could hand the same block back every time and mark just that one.
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) {
        void* block = std::malloc(size);
        // Running out of memory is no error here: the blocks obtained so far are used and fewer
        // are marked.
        if (!block)
            break;
        std::memset(block, 0x5A, size);
        blocks.push_back(block);
    }
    for (void* block : blocks)
        std::free(block);
}

} // namespace

// A picture the library allocates holds only what the file supplies and zeros: a TIFF strip cut
// short, and the line padding of an odd width (63 one-byte pixels in 64-byte lines).
TEST(KivFile, PicturesNeverHoldEarlierHeapContents)
{
    using namespace tiffbuild;
    vxqtest::TempDir dir;
    const std::string path = dir.file("short.tif");
    TiffBuilder b;
    // The values run from 1 to 0x50, so the file supplies neither 0 nor 0x5A. A 0x5A in the
    // picture can only be left over from the heap, and a zero can only be fill.
    Bytes stored(100);
    for (std::size_t i = 0; i < stored.size(); ++i)
        stored[i] = static_cast<std::uint8_t>(1 + i % 0x50);
    // A full strip of 64 lines would hold 63 x 64 = 4032 bytes, but only 100 are stored.
    b.dataAtEnd().add().image(63, 64, 8).strips({stored}, 64);
    const Bytes bytes = b.build();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Handle handle(Kiv_FileOpenForReadUtf8(path.c_str()));
    ASSERT_NE(handle.get(), nullptr);
    // That the allocation lands on a marked block is likely but not certain, so the read is
    // repeated with fresh marks and a fresh picture.
    for (int round = 0; round < 3; ++round) {
        // The size must equal that of the picture, 64 lines of 64 bytes, for the allocator to be
        // likely to hand out one of these blocks.
        fillFreedHeap(64 * 64);
        KivPicture picture{};
        ASSERT_EQ(Kiv_FileGetImageData(handle.get(), 0, &picture), KIV_OK);
        ASSERT_EQ(picture.size, 64u * 64u);
        const auto* pixels = static_cast<const std::uint8_t*>(picture.pixels);
        for (std::size_t i = 0; i < picture.size; ++i)
            ASSERT_NE(pixels[i], 0x5A) << "byte " << i;
        for (std::size_t i = 2 * 64; i < picture.size; ++i)
            ASSERT_EQ(pixels[i], 0) << "byte " << i;
        Kiv_DestroyPicture(&picture);
    }
}

// A container frame's picture is not zeroed before the read fills it: every byte comes from
// the file, and a read that fails leaves the picture zero, never earlier heap contents.
TEST(KivFile, ContainerPicturesAreFilledWhollyOrLeftZero)
{
    vxqtest::TempDir dir;
    // At this width a line is 128 bytes with no padding, so each of the 4096 bytes belongs to a
    // pixel and can be checked against the writer's formula.
    constexpr std::uint32_t Width = 64, Height = 32;
    const std::string path = writeZStack(dir, "cut.vxq", Width, Height);
    const std::size_t pictureBytes = calcWidthBytes(Width, 16, 1, 4) * Height;
    long long position = 0;
    {
        Kiv::VxqFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, nullptr));
        // The chunk map gives the place of the frame's chunk in the file. The scope then ends, so
        // the reader is gone before the bytes are changed.
        ASSERT_TRUE(device.chunkedDevice().hasChunkInMap("ImageDataSeq|2!", &position, nullptr));
    }
    {
        // Frame 2's chunk header loses its magic: its read fails after the picture is allocated.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // The stream is open for reading and writing without truncation, so the rest of the
        // container stays as written.
        file.seekp(position);
        // The explicit length matters: the literal is made of null bytes and would count as empty
        // if taken as a C string.
        file.write("\0\0\0\0", 4);
    }
    // Opening still succeeds, as the damage shows only when frame 2 is read.
    Handle handle(Kiv_FileOpenForReadUtf8(path.c_str()));
    ASSERT_NE(handle.get(), nullptr);
    // The damaged frame comes between two intact ones, so the last read also shows that a failure
    // does not spoil the handle.
    for (const std::uint32_t frame : {0u, 2u, 1u}) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        fillFreedHeap(pictureBytes);
        KivPicture picture{};
        const std::int32_t result = Kiv_FileGetImageData(handle.get(), frame, &picture);
        // The size is set even when the read fails, because the buffer was allocated by then. An
        // index out of range differs: it is refused before the picture is touched.
        ASSERT_EQ(picture.size, pictureBytes);
        const auto* pixels = static_cast<const std::uint8_t*>(picture.pixels);
        if (frame == 2) {
            EXPECT_EQ(result, KIV_ERR_FAIL);
            for (std::size_t i = 0; i < picture.size; ++i)
                ASSERT_EQ(pixels[i], 0) << "byte " << i;
        } else {
            EXPECT_EQ(result, KIV_OK);
            for (std::size_t i = 0; i < picture.size; i += 2) {
                std::uint16_t value = 0;
                std::memcpy(&value, pixels + i, 2);
                // Frame 0 ends at 4094, within 12 bits. Frame 1 reaches 1000 + 4094 = 5094, which
                // the mask turns into 998.
                ASSERT_EQ(value, (frame * 1000 + i) & 0x0FFF) << "byte " << i;
            }
        }
        // Needed after the failed read as well, since that picture owns a buffer too.
        Kiv_DestroyPicture(&picture);
    }
}
