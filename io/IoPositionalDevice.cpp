// Positional device: a position, the announced ranges not fetched yet, and the few blocks
// fetched last (a chunk's header and its data usually come from the same one).
#include "io/IoPositionalDevice.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Kiv {

namespace {

// Blocks kept for reads that come back to them; fetches are frame-sized at most.
constexpr std::size_t KeptBlocks = 4;
// Announced ranges waiting for their first read; older ones are forgotten.
constexpr std::size_t KeptPlans = 64;

struct Range {
    long long start = 0;
    long long end = 0;
    bool holds(long long position) const { return start <= position && position < end; }
};

} // namespace

class IoPositionalDevice::Impl : public IoBaseDevice::Impl {
public:
    struct Fetched {
        long long offset = 0;
        IoPositionalSource::Block block;
        long long end() const { return offset + static_cast<long long>(block.size); }
    };

    std::shared_ptr<IoPositionalSource> source;
    long long position = 0;
    long long fileSize = 0;
    bool endReached = false;
    std::vector<Range> plans;
    std::deque<Fetched> blocks;   // most recent first
    long long sequentialEnd = -1; // where the last read-ahead block ended
    std::size_t readAhead = MinReadAheadBytes;
    std::optional<double> fileTime;

    bool open(OpenMode mode) override
    {
        if (m_mode != 0)
            throw std::logic_error("already open");
        if (mode != Read || !source)
            return false;
        fileSize = std::max(0LL, source->size());
        position = 0;
        endReached = false;
        m_mode = mode;
        return true;
    }

    void close() override
    {
        plans.clear();
        blocks.clear();
        fileTime.reset();
        sequentialEnd = -1;
        readAhead = MinReadAheadBytes;
        IoBaseDevice::Impl::close();
    }

    void requireOpen() const
    {
        if (m_mode == 0)
            throw std::logic_error("device is not open");
    }

    const Fetched* blockHolding(long long at) const
    {
        for (const Fetched& fetched : blocks)
            if (fetched.offset <= at && at < fetched.end())
                return &fetched;
        return nullptr;
    }

    // The range to fetch for a read of `wanted` bytes at `at` that no kept block serves.
    Range rangeFor(long long at, long long wanted)
    {
        const auto plan = std::find_if(plans.begin(), plans.end(), [at](const Range& r) { return r.holds(at); });
        if (plan != plans.end())
            return {plan->start, std::max(plan->end, at + wanted)};
        if (wanted >= static_cast<long long>(DirectReadBytes))
            return {at, at + wanted};
        // Small reads running on in order (libtiff walking strips) get ever larger blocks.
        readAhead = at == sequentialEnd ? std::min(readAhead * 2, MaxReadAheadBytes) : MinReadAheadBytes;
        const Range range{at, at + std::max(wanted, static_cast<long long>(readAhead))};
        sequentialEnd = std::min(range.end, fileSize);
        return range;
    }

    void keep(long long offset, IoPositionalSource::Block block)
    {
        blocks.push_front(Fetched{offset, std::move(block)});
        if (blocks.size() > KeptBlocks)
            blocks.pop_back();
    }

    // Copies up to `length` bytes at the position into `out`; fewer only when the source
    // has fewer (a file that got shorter since it was opened).
    std::size_t copyOut(std::uint8_t* out, std::size_t length)
    {
        std::size_t copied = 0;
        while (copied < length) {
            const long long at = position + static_cast<long long>(copied);
            const auto wanted = static_cast<long long>(length - copied);
            if (const Fetched* fetched = blockHolding(at)) {
                const auto count = static_cast<std::size_t>(std::min(wanted, fetched->end() - at));
                std::memcpy(out + copied, fetched->block.data + (at - fetched->offset), count);
                copied += count;
                continue;
            }
            Range range = rangeFor(at, wanted);
            range.end = std::min(range.end, fileSize);
            IoPositionalSource::Block block =
                source->read(range.start, static_cast<std::size_t>(range.end - range.start));
            // An announced range is done with once fetched; after a failed fetch it still stands.
            plans.erase(std::remove_if(plans.begin(), plans.end(), [at](const Range& r) { return r.holds(at); }),
                        plans.end());
            block.size = std::min(block.size, static_cast<std::size_t>(range.end - range.start));
            const auto skip = static_cast<std::size_t>(at - range.start);
            if (!block.data || block.size <= skip)
                break;
            const std::size_t count = std::min(block.size - skip, length - copied);
            std::memcpy(out + copied, block.data + skip, count);
            copied += count;
            // A block read only for this call is not kept: nothing else would read it again.
            if (skip > 0 || block.size > count)
                keep(range.start, std::move(block));
        }
        return copied;
    }
};

IoPositionalDevice::IoPositionalDevice(std::shared_ptr<IoPositionalSource> source)
    : IoBaseDevice(std::make_unique<Impl>())
{
    positionalImpl().source = std::move(source);
}

IoPositionalDevice::~IoPositionalDevice() = default;

IoPositionalDevice::Impl& IoPositionalDevice::positionalImpl() const { return static_cast<Impl&>(impl()); }

bool IoPositionalDevice::atEnd() const
{
    positionalImpl().requireOpen();
    return positionalImpl().endReached;
}

long long IoPositionalDevice::pos() const
{
    positionalImpl().requireOpen();
    return positionalImpl().position;
}

void IoPositionalDevice::seek(long long offset, Origin origin)
{
    Impl& d = positionalImpl();
    d.requireOpen();
    d.endReached = false;
    d.position = seekTarget(d.position, d.fileSize, offset, origin);
}

long long IoPositionalDevice::size()
{
    positionalImpl().requireOpen();
    return positionalImpl().fileSize;
}

std::size_t IoPositionalDevice::readData(void* buffer, std::size_t length)
{
    Impl& d = positionalImpl();
    d.endReached = false;
    if (!isReadableMode(d.mode()))
        throw std::logic_error("device is not open for read");
    if (d.position >= d.fileSize) {
        d.endReached = true;
        return 0;
    }
    std::size_t count = length;
    if (length > static_cast<unsigned long long>(d.fileSize - d.position)) {
        count = static_cast<std::size_t>(d.fileSize - d.position);
        d.endReached = true;
    }
    const std::size_t copied = d.copyOut(static_cast<std::uint8_t*>(buffer), count);
    if (copied < count)
        d.endReached = true;
    d.position += static_cast<long long>(copied);
    return copied;
}

std::size_t IoPositionalDevice::writeData(const void*, std::size_t)
{
    throw std::logic_error("device is not open for write");
}

void* IoPositionalDevice::map(long long, std::size_t)
{
    if (!isReadableMode(positionalImpl().mode()))
        throw std::logic_error("device is not open for read");
    return nullptr;
}

void IoPositionalDevice::unmap(void*) { throw std::logic_error("invalid address"); }

double IoPositionalDevice::fileCreationTime() const
{
    Impl& d = positionalImpl();
    d.requireOpen();
    if (!d.fileTime)
        d.fileTime = d.source->fileTime();
    return *d.fileTime;
}

void IoPositionalDevice::willRead(long long position, long long length)
{
    Impl& d = positionalImpl();
    if (d.mode() == 0 || position < 0 || length <= 0 || position >= d.fileSize)
        return;
    const Range range{position, std::min(d.fileSize, position + std::min(length, d.fileSize - position))};
    const Impl::Fetched* fetched = d.blockHolding(range.start);
    if (fetched && range.end <= fetched->end())
        return;
    if (d.plans.size() >= KeptPlans)
        d.plans.erase(d.plans.begin());
    d.plans.push_back(range);
}

} // namespace Kiv
