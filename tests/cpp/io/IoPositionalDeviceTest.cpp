// Positional device and block cache: every read pattern gives the source's bytes, announced
// ranges and runs of small reads cost one fetch, failures surface and leave the device usable.
#include "io/IoBlockCache.h"
#include "io/IoPositionalDevice.h"

#include "support/CountingSource.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using Kiv::IoDevice;
using Kiv::IoPositionalDevice;
using vxqtest::CountingSource;

namespace {

Kiv::ByteVector patterned(std::size_t size)
{
    Kiv::ByteVector bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

Kiv::ByteVector readAt(IoDevice& device, long long position, std::size_t length)
{
    Kiv::ByteVector out(length);
    device.seek(position, IoDevice::Begin);
    out.resize(device.readData(out.data(), out.size()));
    return out;
}

Kiv::ByteVector slice(const Kiv::ByteVector& bytes, long long position, std::size_t length)
{
    const auto start = std::min<std::size_t>(static_cast<std::size_t>(position), bytes.size());
    const auto end = std::min(bytes.size(), start + length);
    return Kiv::ByteVector(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

} // namespace

TEST(IoPositionalDevice, OpensForReadingOnlyAndCannotMap)
{
    auto source = std::make_shared<CountingSource>(patterned(100));
    IoPositionalDevice device(source);
    for (IoDevice::OpenMode mode : {IoDevice::Write, IoDevice::Append, IoDevice::Read | IoDevice::Update, 0x100})
        EXPECT_FALSE(device.open(mode)) << mode;
    EXPECT_EQ(device.openMode(), 0);
    EXPECT_THROW(device.readData(nullptr, 0), std::logic_error);
    ASSERT_TRUE(device.open(IoDevice::Read));
    EXPECT_THROW(device.open(IoDevice::Read), std::logic_error);
    EXPECT_EQ(device.size(), 100);
    EXPECT_EQ(device.map(0, 10), nullptr);
    EXPECT_THROW(device.unmap(nullptr), std::logic_error);
    EXPECT_THROW(device.writeData("x", 1), std::logic_error);
    device.close();
    EXPECT_TRUE(source->fetches().empty());
}

TEST(IoPositionalDevice, AnyReadPatternGivesTheSourcesBytes)
{
    const Kiv::ByteVector bytes = patterned(5 << 20);
    auto source = std::make_shared<CountingSource>(bytes);
    IoPositionalDevice device(source);
    ASSERT_TRUE(device.open(IoDevice::Read));
    std::mt19937_64 random(7);
    for (int i = 0; i < 400; ++i) {
        const auto position = static_cast<long long>(random() % (bytes.size() + 100));
        // small reads, reads across blocks, reads past the end, large direct reads
        const std::size_t length = i % 10 == 0 ? (2u << 20) : static_cast<std::size_t>(random() % 70000);
        if (i % 7 == 0)
            device.willRead(position, static_cast<long long>(random() % 300000));
        ASSERT_EQ(readAt(device, position, length), slice(bytes, position, length)) << position << " " << length;
    }
    // In order from the start: reads that run on in order share growing blocks.
    device.seek(0, IoDevice::Begin);
    std::size_t runs = source->fetches().size();
    for (std::size_t at = 0; at < bytes.size(); at += 4096)
        ASSERT_EQ(readAt(device, static_cast<long long>(at), 4096), slice(bytes, static_cast<long long>(at), 4096));
    runs = source->fetches().size() - runs;
    EXPECT_LE(runs, 12u) << "1280 reads of 4 KiB in order";
}

TEST(IoPositionalDevice, AnAnnouncedRangeComesInOneFetchOfExactlyThatRange)
{
    const Kiv::ByteVector bytes = patterned(1 << 20);
    auto source = std::make_shared<CountingSource>(bytes);
    IoPositionalDevice device(source);
    ASSERT_TRUE(device.open(IoDevice::Read));
    device.willRead(8192, 300000);
    // a header, then the data line by line, as the container reads a frame
    EXPECT_EQ(readAt(device, 8192, 16), slice(bytes, 8192, 16));
    for (long long line = 0; line < 300000 - 4112; line += 4096)
        ASSERT_EQ(readAt(device, 8192 + 16 + line, 4096), slice(bytes, 8192 + 16 + line, 4096));
    const auto fetches = source->fetches();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0], (std::pair<long long, std::size_t>{8192, 300000}));
    // A range announced past the end is cut at the end.
    device.willRead(bytes.size() - 10, 1000);
    EXPECT_EQ(readAt(device, static_cast<long long>(bytes.size()) - 10, 1000).size(), 10u);
    EXPECT_EQ(source->fetches().back(), (std::pair<long long, std::size_t>{bytes.size() - 10, 10}));
    EXPECT_TRUE(device.atEnd());
}

TEST(IoPositionalDevice, AFailedFetchSurfacesAndTheNextReadRecovers)
{
    const Kiv::ByteVector bytes = patterned(200000);
    auto source = std::make_shared<CountingSource>(bytes);
    IoPositionalDevice device(source);
    ASSERT_TRUE(device.open(IoDevice::Read));
    device.willRead(1000, 150000);
    source->failures = 1;
    Kiv::ByteVector out(5000);
    device.seek(1000, IoDevice::Begin);
    EXPECT_THROW(device.readData(out.data(), out.size()), std::runtime_error);
    EXPECT_EQ(device.pos(), 1000);
    EXPECT_EQ(readAt(device, 1000, 5000), slice(bytes, 1000, 5000));
}

TEST(IoPositionalDevice, ASourceThatEndsEarlyGivesAShortRead)
{
    // The source claims more than it has, as a file cut after it was opened.
    class Shrunk : public CountingSource {
    public:
        using CountingSource::CountingSource;
        long long size() override { return 1000; }
    };
    auto source = std::make_shared<Shrunk>(patterned(600));
    IoPositionalDevice device(source);
    ASSERT_TRUE(device.open(IoDevice::Read));
    EXPECT_EQ(readAt(device, 500, 300), slice(patterned(600), 500, 100));
    EXPECT_TRUE(device.atEnd());
    EXPECT_EQ(readAt(device, 700, 10).size(), 0u);
}

TEST(IoBlockCache, DevicesSharingOneCacheFetchEachBlockOnce)
{
    const Kiv::ByteVector bytes = patterned(3 << 20);
    auto source = std::make_shared<CountingSource>(bytes);
    auto cache = std::make_shared<Kiv::IoBlockCache>(source, 8 << 20);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            IoPositionalDevice device(cache);
            if (!device.open(IoDevice::Read))
                return ++mismatches, void();
            // Every device reads the same head and tail; each its own middle range.
            for (long long at : {0LL, static_cast<long long>(bytes.size()) - 40})
                if (readAt(device, at, 40) != slice(bytes, at, 40))
                    ++mismatches;
            const long long own = 65536 + t * 100000;
            device.willRead(own, 90000);
            if (readAt(device, own, 90000) != slice(bytes, own, 90000))
                ++mismatches;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, 0);
    // Threads starting together may each ask for the size or miss a shared block (the source is
    // called outside the cache's lock); a device opened later finds both.
    EXPECT_GE(source->sizeCalls, 1);
    EXPECT_LE(source->sizeCalls, 6);
    EXPECT_LE(source->fetches().size(), 6u + 2u * 6u);
    const int sizesBefore = source->sizeCalls;
    IoPositionalDevice late(cache);
    ASSERT_TRUE(late.open(IoDevice::Read));
    const std::size_t before = source->fetches().size();
    EXPECT_EQ(readAt(late, 0, 40), slice(bytes, 0, 40));
    EXPECT_EQ(source->fetches().size(), before);
    EXPECT_EQ(source->sizeCalls, sizesBefore);
}
