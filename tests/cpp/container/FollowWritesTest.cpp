// Containers read while their writer is still at work: a second device opened with
// FollowWrites sees the frames the file holds whole, and after the writer's map appears it
// answers as a device opened the usual way.
#include "container/ChunkedDevice.h"
#include "container/VxqFileDevice.h"

#include "io/IoFileDevice.h"
#include "support/TempDir.h"
#include "support/TimeLapseDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoFileDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::VxqFileDevice;
using nlohmann::json;

namespace {

constexpr std::uint32_t FrameCount = 5;
constexpr long long Width = 48, Height = 30, Stride = Width * 2;
constexpr auto Follow = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::FollowWrites;

ByteVector framePixels(std::uint32_t index)
{
    ByteVector bytes(static_cast<std::size_t>(Stride * Height));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + index * 31 + 1);
    return bytes;
}

// The library's writer, flushed after each step so a reader in the same process sees the bytes.
class Writer {
public:
    Writer(const std::string& path, bool zlib) : m_device(path)
    {
        std::int32_t error = 0;
        if (!m_device.open(IoDevice::Write, IoImageFileDevice::StoreChunkMap, &error))
            throw std::runtime_error("cannot create the test file");
        m_device.setRawMetadata(vxqtest::timeLapseDocument(Width, Height, FrameCount, zlib ? 0 : 2, "growing"));
        flush();
    }
    void addFrame(std::uint32_t index)
    {
        m_device.setImageData(framePixels(index), index);
        flush();
    }
    void finish() { m_device.close(); }

private:
    void flush() { dynamic_cast<IoFileDevice&>(*m_device.chunkedDevice().device()).flush(); }
    VxqFileDevice m_device;
};

ByteVector readFrame(VxqFileDevice& device, std::uint32_t index)
{
    auto frame = device.imageData(index);
    EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
    ByteVector bytes(static_cast<std::size_t>(Stride * Height));
    frame->packedImage(bytes.data(), Stride);
    return bytes;
}

class FollowWrites : public ::testing::TestWithParam<bool> {};

TEST_P(FollowWrites, FramesAppearAsTheWriterStoresThemAndTheFinalMapIsAdopted)
{
    const bool zlib = GetParam();
    vxqtest::TempDir dir;
    const std::string path = dir.file("growing.vxq");
    Writer writer(path, zlib);

    VxqFileDevice reader(path);
    std::int32_t error = -1;
    ASSERT_TRUE(reader.open(IoDevice::Read, Follow, &error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(reader.isComplete());
    EXPECT_EQ(reader.sequenceCount(), FrameCount); // as the experiment plans it
    EXPECT_EQ(reader.framesStored(), 0u);
    EXPECT_EQ(reader.attributes().at("widthPx"), Width);

    std::uint32_t seen = 0;
    for (std::uint32_t i = 0; i < FrameCount; ++i) {
        writer.addFrame(i);
        EXPECT_TRUE(reader.refresh());
        const std::uint32_t stored = reader.framesStored();
        // A compressed frame is stored whole at once; a raw one is known whole when the writer moves on.
        EXPECT_EQ(stored, zlib ? i + 1 : i);
        EXPECT_GE(stored, seen);
        for (std::uint32_t k = seen; k < stored; ++k)
            EXPECT_EQ(readFrame(reader, k), framePixels(k)) << "frame " << k;
        seen = stored;
    }
    EXPECT_FALSE(reader.refresh()); // nothing new
    writer.finish();
    EXPECT_TRUE(reader.refresh());
    EXPECT_TRUE(reader.isComplete());
    EXPECT_EQ(reader.framesStored(), FrameCount);
    EXPECT_EQ(readFrame(reader, FrameCount - 1), framePixels(FrameCount - 1));

    VxqFileDevice usual(path);
    ASSERT_TRUE(usual.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error));
    EXPECT_EQ(reader.chunkedDevice().chunkNames(), usual.chunkedDevice().chunkNames());
    EXPECT_EQ(reader.attributes(), usual.attributes());
    EXPECT_EQ(reader.metadata(), usual.metadata());
    EXPECT_EQ(reader.experiment(), usual.experiment());
    EXPECT_EQ(reader.frameMetadata(2, ""), usual.frameMetadata(2, ""));
}

INSTANTIATE_TEST_SUITE_P(RawAndZlib, FollowWrites, ::testing::Bool());

TEST(FollowWritesCut, AFrameCutByAKilledWriterIsNeverCounted)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("killed.vxq");
    {
        Writer writer(path, true);
        for (std::uint32_t i = 0; i < 3; ++i)
            writer.addFrame(i);
        writer.finish();
    }
    // The file as a writer killed inside frame 2's chunk leaves it: no map, the last chunk cut.
    VxqFileDevice probe(path);
    std::int32_t error = 0;
    ASSERT_TRUE(probe.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error));
    long long position = 0;
    ASSERT_TRUE(
        probe.chunkedDevice().hasChunkInMap(VxqFileDevice::FrameChunkPrefix + std::string("2!"), &position, nullptr));
    probe.close();
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(position + 200));

    VxqFileDevice reader(path);
    ASSERT_TRUE(reader.open(IoDevice::Read, Follow, &error));
    EXPECT_FALSE(reader.isComplete());
    EXPECT_EQ(reader.framesStored(), 2u);
    EXPECT_EQ(readFrame(reader, 1), framePixels(1));
    EXPECT_FALSE(reader.refresh());
    EXPECT_EQ(reader.framesStored(), 2u);
}

// A device of a reader's pool shares the followed device's map and goes on following from
// where that one was, frames of either kind.
TEST_P(FollowWrites, ASiblingSharingTheMapFollowsOnFromWhereItWasOpened)
{
    const bool zlib = GetParam();
    vxqtest::TempDir dir;
    const std::string path = dir.file("growing.vxq");
    Writer writer(path, zlib);
    writer.addFrame(0);
    writer.addFrame(1);
    VxqFileDevice reader(path);
    std::int32_t error = -1;
    ASSERT_TRUE(reader.open(IoDevice::Read, Follow, &error));
    const std::uint32_t stored = reader.framesStored();
    EXPECT_EQ(stored, zlib ? 2u : 1u);

    VxqFileDevice sibling(path);
    ASSERT_TRUE(sibling.openSharing(reader, &error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(sibling.isComplete());
    EXPECT_EQ(sibling.framesStored(), stored);
    EXPECT_EQ(readFrame(sibling, 0), framePixels(0));
    EXPECT_FALSE(sibling.refresh()); // nothing since the reader looked

    for (std::uint32_t i = 2; i < FrameCount; ++i)
        writer.addFrame(i);
    writer.finish();
    EXPECT_TRUE(sibling.refresh());
    EXPECT_TRUE(sibling.isComplete());
    EXPECT_EQ(sibling.framesStored(), FrameCount);
    for (std::uint32_t i = 0; i < FrameCount; ++i)
        EXPECT_EQ(readFrame(sibling, i), framePixels(i)) << "frame " << i;
    EXPECT_EQ(reader.framesStored(), stored); // the reader has not looked yet
    EXPECT_TRUE(reader.refresh());
    EXPECT_EQ(reader.chunkedDevice().chunkNames(), sibling.chunkedDevice().chunkNames());
}

TEST(FollowWritesCut, AFileOpenedAsUsualCannotBeFollowed)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("done.vxq");
    {
        Writer writer(path, false);
        writer.addFrame(0);
        writer.finish();
    }
    VxqFileDevice reader(path);
    std::int32_t error = 0;
    ASSERT_TRUE(reader.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error));
    EXPECT_TRUE(reader.isComplete());
    EXPECT_FALSE(reader.refresh());
    EXPECT_THROW(reader.chunkedDevice().followChunkHeaders(), std::logic_error);
}

} // namespace
