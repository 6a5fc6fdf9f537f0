// Parsing the private tag blobs. Integers are little-endian and unaligned; a name is UTF-16
// of which only the low bytes are kept. A count that cannot fit in what is left of the blob
// ends the parse before anything is allocated for it.
#include "tiff/PrivateTagBlob.h"

namespace Kiv::TiffBlob {

namespace {

class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::size_t remaining() const { return m_size - m_at; }

    bool u32(std::uint32_t& value)
    {
        if (remaining() < 4)
            return false;
        const std::uint8_t* p = m_data + m_at;
        value = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        m_at += 4;
        return true;
    }

    bool name(std::string& text)
    {
        std::uint32_t units = 0;
        if (!u32(units) || remaining() / 2 < units)
            return false;
        text.resize(units);
        for (std::uint32_t i = 0; i < units; ++i)
            text[i] = static_cast<char>(m_data[m_at + 2 * std::size_t(i)]);
        m_at += 2 * std::size_t(units);
        return true;
    }

    // The section bytes at (offset, size) of the blob, or false when they lie outside it.
    bool section(std::uint32_t size, std::uint32_t offset, Span& span) const
    {
        if (offset > m_size || size > m_size - offset)
            return false;
        span = {offset, size};
        return true;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The smallest bytes an entry or item can take, for refusing counts that cannot fit.
constexpr std::size_t FlatEntryBytes = 12;
constexpr std::size_t FrameEntryBytes = 8;
constexpr std::size_t FrameItemBytes = 12;

} // namespace

ByteVector bytesOf(const ByteVector& blob, const Span& span)
{
    if (span.offset > blob.size() || span.size > blob.size() - span.offset)
        return {};
    return ByteVector(blob.begin() + static_cast<std::ptrdiff_t>(span.offset),
                      blob.begin() + static_cast<std::ptrdiff_t>(span.offset + span.size));
}

void parseFlat(const std::uint8_t* blob, std::size_t size, Sections& sections)
{
    if (!blob)
        return;
    Cursor cursor(blob, size);
    std::uint32_t count = 0;
    if (!cursor.u32(count) || cursor.remaining() / FlatEntryBytes < count)
        return;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        std::uint32_t dataSize = 0, dataOffset = 0;
        if (!cursor.name(name) || !cursor.u32(dataSize) || !cursor.u32(dataOffset))
            return;
        if (sections.count(name))
            continue;
        Span span;
        if (cursor.section(dataSize, dataOffset, span))
            sections.emplace(std::move(name), span);
    }
}

void parsePerFrame(const std::uint8_t* blob, std::size_t size, FrameSections& sections)
{
    if (!blob)
        return;
    Cursor cursor(blob, size);
    std::uint32_t count = 0;
    if (!cursor.u32(count) || cursor.remaining() / FrameEntryBytes < count)
        return;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        std::uint32_t items = 0;
        if (!cursor.name(name) || !cursor.u32(items) || cursor.remaining() / FrameItemBytes < items)
            return;
        auto& frames = sections[name];
        for (std::uint32_t k = 0; k < items; ++k) {
            std::uint32_t key = 0, dataSize = 0, dataOffset = 0;
            if (!cursor.u32(key) || !cursor.u32(dataSize) || !cursor.u32(dataOffset))
                return;
            if (frames.count(key))
                continue;
            Span span;
            if (cursor.section(dataSize, dataOffset, span))
                frames.emplace(key, span);
        }
    }
}

} // namespace Kiv::TiffBlob
