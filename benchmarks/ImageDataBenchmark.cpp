// Container frame reading against references measured in the same run: a raw mapped
// frame against memcpy, a zlib frame against one-shot uncompress, and a reduced-size
// read against reading the whole frame. Prints the best of several runs of each.
#include "container/ChunkedDevice.h"
#include "container/ImageData.h"
#include "io/IoFileDevice.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using ChunkedDevice = Kiv::VxqFileDevice::ChunkedDevice;
using ImageData = Kiv::VxqFileDevice::ImageData;
using Bytes = std::vector<std::uint8_t>;

// Measures how fast frames are read from a container file by timing each read next to a plain
// reference operation. Each benchmark builds a synthetic frame, writes it as the one chunk of a
// temporary file through FrameFile, reopens that file for reading and wraps the chunk in ImageData
// objects. Two lambdas, reference and ours, then go to compare or compareRepeated, which keep the
// shortest time of each in a Timing. The results are printed beside their targets, not checked
// against them. The chunk name below is shared by the writing and the reading side and must be the
// same on both.
constexpr int Runs = 25;
constexpr const char* FrameName = "ImageDataSeq|0!";

// The steady clock cannot be set back during a run, so a duration is not falsified by a clock
// change. The cost of the std::function call is counted on both sides alike.
double secondsOf(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// The start values exceed any real time, so the first measurement replaces them. The ratio is
// above 1 when ours is faster: 2 ms for the reference against 2.5 ms for ours gives 0.8.
struct Timing {
    double reference = 1e30;
    double ours = 1e30;
    double ratio() const { return reference / ours; }
};

// The machine is shared: the two runs alternate so both see the same load, and the best
// of each is kept.
Timing compare(const std::function<void()>& reference, const std::function<void()>& ours)
{
    // One untimed run of each side first, so that one-off costs such as first touching the buffers
    // stay out of the timed runs.
    reference();
    ours();
    Timing t;
    for (int i = 0; i < Runs; ++i) {
        t.reference = std::min(t.reference, secondsOf(reference));
        t.ours = std::min(t.ours, secondsOf(ours));
    }
    return t;
}

// Each side run again and again, its data left in the processor's caches by the run before.
Timing compareRepeated(const std::function<void()>& reference, const std::function<void()>& ours)
{
    Timing t;
    // This untimed run brings the reference's data into the caches before its timed series; ours
    // gets the same treatment after the reference is done.
    reference();
    for (int i = 0; i < Runs; ++i)
        t.reference = std::min(t.reference, secondsOf(reference));
    ours();
    for (int i = 0; i < Runs; ++i)
        t.ours = std::min(t.ours, secondsOf(ours));
    return t;
}

// A 16-bit microscope-like frame: smooth background, a few bright spots and noise.
Bytes syntheticFrame(long long width, long long height)
{
    Bytes pixels(static_cast<std::size_t>(width * height * 2));
    // The fixed seed gives the same noise on each execution, so the compressed size and the
    // timings stay comparable between executions.
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0.0, 12.0);
    for (long long y = 0; y < height; ++y)
        for (long long x = 0; x < width; ++x) {
            // The background climbs from 800 towards 1000 along the diagonal and starts again
            // every 512 steps.
            double value = 800.0 + 200.0 * ((x + y) % 512) / 512.0 + noise(random);
            // Whole 64-pixel squares are raised where their column and row numbers add up to a
            // multiple of 7. Pixel (192, 256) lies in square (3, 4), so it gets 975 + 1500 = 2475
            // before noise.
            if (((x / 64) + (y / 64)) % 7 == 0)
                value += 1500.0;
            // Clamping keeps the conversion to an unsigned type defined and the values within 12
            // bits, so the same pixels also suit the 12-bit case in rawMappedFrame.
            const auto v = static_cast<std::uint16_t>(std::clamp(value, 0.0, 4095.0));
            std::memcpy(pixels.data() + (y * width + x) * 2, &v, 2);
        }
    return pixels;
}

// Owns a temporary container file for the length of one benchmark. The callers declare it before
// the device that reads it, so the device is destroyed first and the file is removed after that.
class FrameFile {
public:
    FrameFile(const std::string& name, const Bytes& chunkData) : m_path("/tmp/vxq_bench_" + name + ".vxq")
    {
        // Uses m_path, which the initialiser list has already set. The device is closed before the
        // constructor ends, so the file is complete when a benchmark reopens it for reading.
        auto chunked = openChunked(IoDevice::Write);
        chunked->storeChunk(FrameName, chunkData.data(), chunkData.size());
        chunked->close();
    }
    ~FrameFile() { std::remove(m_path.c_str()); }

    std::unique_ptr<ChunkedDevice> openChunked(IoDevice::OpenMode mode) const
    {
        auto chunked = std::make_unique<ChunkedDevice>(std::make_unique<Kiv::IoFileDevice>(m_path));
        int error = 0;
        // A failed open throws, as timings without a file would mean nothing; main does not catch
        // it, so the program stops.
        if (!chunked->open(mode, Kiv::IoImageFileDevice::LoadChunkMap | Kiv::IoImageFileDevice::StoreChunkMap, &error))
            throw std::runtime_error("cannot open benchmark file");
        return chunked;
    }

private:
    std::string m_path;
};

// Puts 8 zero bytes before the frame data, the layout the frame chunks here have. rawMappedFrame
// skips the same 8 bytes to find the pixels for its memcpy.
Bytes withLeadingField(const Bytes& body)
{
    Bytes chunk(body.size() + 8, 0);
    std::memcpy(chunk.data() + 8, body.data(), body.size());
    return chunk;
}

// Describes the stored chunk as 16-bit data with one component. The compression must match what
// was written, None for raw pixels and Zlib for a deflated stream, and usedBits may be less than
// 16.
std::unique_ptr<ImageData> frame16(ChunkedDevice& chunked, long long width, long long height, long long usedBits,
                                   ImageData::Compression compression)
{
    return std::make_unique<ImageData>(chunked, FrameName, width, height, usedBits, 16, 1,
                                       IoImageDataDevice::Interpretation::Default,
                                       IoImageDataDevice::DataFormat::Unsigned, compression, 0);
}

void rawMappedFrame()
{
    const long long width = 2048;
    const long long height = 2048;
    const Bytes pixels = syntheticFrame(width, height);
    FrameFile file("raw", withLeadingField(pixels));
    auto chunked = file.openChunked(IoDevice::Read);
    Bytes destination(pixels.size());

    std::size_t length = 0;
    // The reference copies out of its own mapping of the chunk, so both sides start from mapped
    // memory and the difference is the cost of the reading code.
    void* mapped = chunked->mapChunkData(FrameName, &length);
    const auto* source = static_cast<const std::uint8_t*>(mapped) + 8;
    // A separate target buffer of the same size, so neither side profits from the other having
    // just written its destination.
    Bytes copy(pixels.size());
    const auto memcpyFromMapping = [&] { std::memcpy(copy.data(), source, pixels.size()); };

    // Four combinations: two thread settings, each with all 16 bits used and with 12.
    for (const int threads : {-1, 1})
        for (const long long used : {16LL, 12LL}) {
            auto frame = frame16(*chunked, width, height, used, ImageData::Compression::None);
            frame->setPropertyInt(IoImageDataDevice::Property::ThreadCount, threads);
            frame->open(IoImageDataDevice::Read | IoImageDataDevice::MappingAllowed);
            // The frame is opened once outside the timing, so this measures the copy alone. The
            // stride of 2048 * 2 = 4096 bytes leaves no padding between lines, as in the memcpy of
            // 8,388,608 bytes.
            const Timing t = compare(memcpyFromMapping, [&] { frame->packedImage(destination.data(), width * 2); });
            frame->close();
            std::printf("raw 2048x2048 %lld-bit packedImage, mapped chunk, threads %d: %.3f ms, memcpy %.3f ms, "
                        "ratio %.2f (memcpy time / ours, target >= 0.8)\n",
                        used, threads, t.ours * 1e3, t.reference * 1e3, t.ratio());
        }

    // A new frame object per read, as the flat interface does: mapping, first touch of
    // every page and the copy all counted.
    const Timing cold = compare(memcpyFromMapping, [&] {
        auto frame = frame16(*chunked, width, height, 16, ImageData::Compression::None);
        frame->open(IoImageDataDevice::Read | IoImageDataDevice::MappingAllowed);
        frame->packedImage(destination.data(), width * 2);
    });
    // The mapping has to last until here because the reference lambda of the last comparison still
    // reads from it.
    chunked->unmapChunkData(mapped);
    std::printf("raw 2048x2048 16-bit new frame+open+packedImage+close: %.3f ms, memcpy %.3f ms, ratio %.2f\n",
                cold.ours * 1e3, cold.reference * 1e3, cold.ratio());
}

void zlibFrame()
{
    const long long width = 2048;
    const long long height = 2048;
    const Bytes pixels = syntheticFrame(width, height);
    // packedSize goes in as the capacity of the buffer and comes back as the length of the stream,
    // to which the vector is then cut. Without the cut, unused bytes would be stored in the chunk
    // and counted in the printed percentage.
    uLongf packedSize = compressBound(static_cast<uLong>(pixels.size()));
    Bytes stream(packedSize);
    compress2(stream.data(), &packedSize, pixels.data(), static_cast<uLong>(pixels.size()), 6);
    stream.resize(packedSize);
    FrameFile file("zlib", withLeadingField(stream));
    auto chunked = file.openChunked(IoDevice::Read);
    Bytes destination(pixels.size());

    const auto oneShot = [&] {
        // uncompress overwrites size with the number of bytes produced, so it is set to the full
        // capacity again for each run.
        uLongf size = static_cast<uLongf>(destination.size());
        if (uncompress(destination.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK)
            throw std::runtime_error("uncompress failed");
    };
    // The same stream is read once with mapping allowed and once without, which shows what loading
    // the chunk costs compared with mapping it.
    for (const auto mode : {IoImageDataDevice::Read | IoImageDataDevice::MappingAllowed, IoImageDataDevice::Read}) {
        const Timing t = compare(oneShot, [&] {
            // A new frame for each run, because the inflating happens at open; a frame kept open
            // would leave just the copy to be timed. It is destroyed at the end of the lambda, so
            // closing counts too.
            auto frame = frame16(*chunked, width, height, 16, ImageData::Compression::Zlib);
            frame->open(mode);
            frame->packedImage(destination.data(), width * 2);
        });
        std::printf("zlib 2048x2048 16-bit (stream %.1f%% of raw) new frame+open+packedImage+close, %s: %.3f ms, "
                    "uncompress %.3f ms, ratio %.2f (uncompress time / ours, target >= 0.9)\n",
                    100.0 * static_cast<double>(stream.size()) / static_cast<double>(pixels.size()),
                    (mode & IoImageDataDevice::MappingAllowed) ? "chunk mapped" : "chunk loaded", t.ours * 1e3,
                    t.reference * 1e3, t.ratio());
    }
    // Where the time goes: inflating at open alone, without the copy out of the plane.
    const Timing inflateOnly = compare(oneShot, [&] {
        auto frame = frame16(*chunked, width, height, 16, ImageData::Compression::Zlib);
        frame->open(IoImageDataDevice::Read | IoImageDataDevice::MappingAllowed);
    });
    std::printf("zlib 2048x2048 16-bit new frame+open+close only (inflate into a fresh plane): %.3f ms, "
                "uncompress %.3f ms, ratio %.2f\n",
                inflateOnly.ours * 1e3, inflateOnly.reference * 1e3, inflateOnly.ratio());
}

void downsampledFrame()
{
    const long long width = 4096;
    const long long height = 4096;
    const Bytes pixels = syntheticFrame(width, height);
    FrameFile file("large", withLeadingField(pixels));
    auto chunked = file.openChunked(IoDevice::Read);
    Bytes whole(pixels.size());
    // Each side shrinks by 8, from 4096 to 512, so the result has one 64th of the pixels: 524,288
    // bytes instead of 33,554,432.
    Bytes reduced(512 * 512 * 2);

    struct Case {
        IoImageDataDevice::OpenMode mode;
        int threads;
    };
    for (const Case c :
         {Case{IoImageDataDevice::Read | IoImageDataDevice::MappingAllowed, -1},
          Case{IoImageDataDevice::Read | IoImageDataDevice::MappingAllowed, 1}, Case{IoImageDataDevice::Read, -1}}) {
        const auto mode = c.mode;
        auto frame = frame16(*chunked, width, height, 16, ImageData::Compression::None);
        frame->setPropertyInt(IoImageDataDevice::Property::ThreadCount, c.threads);
        frame->open(mode);
        // Both lambdas use the same open frame, so mode and thread setting are equal and the ratio
        // shows what reading fewer pixels saves.
        const auto full = [&] { frame->packedImage(whole.data(), width * 2); };
        // Asks for the whole 512 by 512 result, starting at 0, 0, with lines of 512 * 2 = 1024
        // bytes.
        const auto reducedRead = [&] { frame->packedDownsampledRect(512, 512, 0, 0, 512, 512, reduced.data(), 1024); };
        // Alternating, the sampled lines come from memory; repeated, mostly from the cache.
        const Timing t = compare(full, reducedRead);
        const Timing again = compareRepeated(full, reducedRead);
        frame->close();
        std::printf("4096x4096 16-bit %s, threads %d: full packedImage %.3f ms, downsampled to 512x512 %.3f ms, "
                    "speed-up %.1fx (target >= 20); repeated: %.3f ms, %.3f ms, speed-up %.1fx\n",
                    (mode & IoImageDataDevice::MappingAllowed) ? "mapped" : "through the file", c.threads,
                    t.reference * 1e3, t.ours * 1e3, t.ratio(), again.reference * 1e3, again.ours * 1e3, again.ratio());
    }
}

} // namespace

// The benchmarks run one after another, so they do not compete for the processor. The exit code is
// 0 even when a printed ratio misses its target.
int main()
{
    rawMappedFrame();
    zlibFrame();
    downsampledFrame();
    return 0;
}
