// Memory buffer device: reads, writes and seeks over an in-memory byte array.
#include "io/IoMemoryBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Kiv {

// Serves reads and writes by copying between the caller's buffer and one growable byte array at a
// position kept here. open sets position, append limit and end flag together, while close only
// resets the mode, so the content outlives it and can be opened again or reached through data and
// size. seek may go past the end; a later write fills the gap with zeros. map and data hand out
// pointers into the array itself, which a write that grows it or a setData can invalidate.
class IoMemoryBuffer::Impl : public IoBaseDevice::Impl {
public:
    ByteVector content;
    // Set by a read that asks for more than is left, not by one that ends exactly at the last
    // byte.
    bool endReached = false;
    long long appendStart = 0; // writes never land before this position
    long long position = 0;

    bool open(OpenMode mode) override
    {
        if (m_mode != 0)
            throw std::logic_error("already open");
        if (!isAcceptedOpenMode(mode))
            return false;
        // Write drops the old content, with or without Update. Append keeps it and protects it
        // through appendStart; Read with Update keeps it too, but lets writes replace any of it.
        if (mode & Write) {
            content.clear();
            appendStart = 0;
        } else if (mode & Append) {
            appendStart = static_cast<long long>(content.size());
        } else {
            appendStart = 0;
        }
        position = 0;
        endReached = false;
        m_mode = mode;
        return true;
    }

    void requireOpen() const
    {
        if (m_mode == 0)
            throw std::logic_error("device is not open");
    }

    long long contentSize() const { return static_cast<long long>(content.size()); }
};

IoMemoryBuffer::IoMemoryBuffer() : IoBaseDevice(std::make_unique<Impl>()) {}

IoMemoryBuffer::IoMemoryBuffer(std::size_t length, const void* source) : IoMemoryBuffer() { setData(length, source); }

IoMemoryBuffer::IoMemoryBuffer(const ByteVector& bytes) : IoMemoryBuffer() { setData(bytes); }

IoMemoryBuffer::IoMemoryBuffer(ByteVector&& bytes) : IoMemoryBuffer() { setData(bytes); }

IoMemoryBuffer::~IoMemoryBuffer() = default;

IoMemoryBuffer::Impl& IoMemoryBuffer::memoryImpl() const { return static_cast<Impl&>(impl()); }

bool IoMemoryBuffer::atEnd() const
{
    memoryImpl().requireOpen();
    return memoryImpl().endReached;
}

long long IoMemoryBuffer::pos() const
{
    memoryImpl().requireOpen();
    return memoryImpl().position;
}

void IoMemoryBuffer::seek(long long offset, Origin origin)
{
    Impl& d = memoryImpl();
    // Any seek ends the end-of-data state, even one that lands at or past the end; the next read
    // sets it again.
    d.endReached = false;
    d.requireOpen();
    d.position = seekTarget(d.position, d.contentSize(), offset, origin);
}

long long IoMemoryBuffer::size() { return memoryImpl().contentSize(); }

long long IoMemoryBuffer::size() const { return memoryImpl().contentSize(); }

std::size_t IoMemoryBuffer::readData(void* buffer, std::size_t length)
{
    Impl& d = memoryImpl();
    d.endReached = false;
    if (!isReadableMode(d.mode()))
        throw std::logic_error("device is not open for read");
    // Zero or negative when the position is at or past the end. With 10 bytes, position 8 and
    // length 5, 2 are available: 2 are copied, the position becomes 10 and endReached is set.
    const long long available = d.contentSize() - d.position;
    if (available <= 0) {
        d.endReached = true;
        return 0;
    }
    std::size_t count = length;
    if (length > static_cast<unsigned long long>(available)) {
        d.endReached = true;
        count = static_cast<std::size_t>(available);
    }
    if (count)
        std::memcpy(buffer, d.content.data() + d.position, count);
    d.position += static_cast<long long>(count);
    return count;
}

std::size_t IoMemoryBuffer::writeData(const void* data, std::size_t length)
{
    Impl& d = memoryImpl();
    d.endReached = false;
    if (!isWritableMode(d.mode()))
        throw std::logic_error("device is not open for write");
    // In an append mode a write from inside the old content moves to its end first, and the
    // position stays there, so a following read continues after the new bytes.
    if (d.position < d.appendStart)
        d.position = d.appendStart;

    constexpr unsigned long long largestEnd = 0x7FFFFFFFFFFFFFFEull;
    const unsigned long long position = static_cast<unsigned long long>(d.position);
    // Comparing with the difference avoids adding two large numbers that could wrap. A write that
    // would end past the limit grows nothing and stores only what fits into the bytes already
    // there.
    if (position <= largestEnd && length <= largestEnd - position) {
        const unsigned long long end = position + length;
        if (end > d.content.size()) {
            const std::size_t oldSize = d.content.size();
            d.content.resize(end);
            // ByteVector leaves new bytes uninitialised, so a gap left by seeking past the end
            // must be cleared. With 4 bytes held, writing 2 at position 10 grows the array to 12
            // and zeroes bytes 4 to 11 before the last two are copied in.
            std::fill(d.content.begin() + static_cast<std::ptrdiff_t>(oldSize), d.content.end(), 0);
        }
    }
    const long long room = d.contentSize() - d.position;
    const std::size_t count = room <= 0 ? 0 : std::min<std::size_t>(length, static_cast<std::size_t>(room));
    if (count)
        std::memcpy(d.content.data() + d.position, data, count);
    d.position += static_cast<long long>(count);
    return count;
}

// Returns a pointer into the content rather than a copy, so changes through it show up in later
// reads. Unlike the file device, a range beyond the end throws instead of giving null.
void* IoMemoryBuffer::map(long long position, std::size_t length)
{
    Impl& d = memoryImpl();
    if (!isReadableMode(d.mode()))
        throw std::logic_error("device is not open for read");
    if (position < 0 || position > d.contentSize() ||
        length > static_cast<unsigned long long>(d.contentSize() - position))
        throw std::logic_error("cannot map beyond end");
    return d.content.data() + position;
}

// Nothing has to be released; the call only checks that the address lies within the current
// content.
void IoMemoryBuffer::unmap(void* address)
{
    Impl& d = memoryImpl();
    const auto* byte = static_cast<const std::uint8_t*>(address);
    const std::uint8_t* first = d.content.data();
    if (!isReadableMode(d.mode()) || d.content.empty() || byte < first || byte >= first + d.content.size())
        throw std::logic_error("invalid address");
}

// Works on an open or closed device and leaves position and appendStart alone. If the new content
// is shorter than the position, the next read finds nothing and reports the end.
void IoMemoryBuffer::setData(std::size_t length, const void* source)
{
    Impl& d = memoryImpl();
    d.content.resize(length);
    if (length != 0 && source != nullptr)
        std::memcpy(d.content.data(), source, length);
    d.endReached = false;
}

void IoMemoryBuffer::setData(const ByteVector& bytes)
{
    Impl& d = memoryImpl();
    d.content = bytes;
    d.endReached = false;
}

std::uint8_t* IoMemoryBuffer::data() { return memoryImpl().content.data(); }

const std::uint8_t* IoMemoryBuffer::data() const { return memoryImpl().content.data(); }

} // namespace Kiv
