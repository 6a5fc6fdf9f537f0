// A container's chunk map read once for the Python package: the library's own table (which the
// reader's flat open takes over instead of parsing the map a second time), the frames it lists
// sorted by index, and its other entries in map order.
#pragma once

#include "container/ChunkTable.h"
#include "container/ChunkedDevice.h"
#include "container/VxqFileDevice.h"
#include "io/ByteVector.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace VxqPythonSupport {

enum class FrameName { Other, Frame, IndexTooLarge };

// Frames are kept with 32-bit indexes.
constexpr long long MostFrameIndex = 0xFFFFFFFFLL;

// A frame's name is the frame prefix, a decimal index without leading zeros and "!"; one whose
// index passes `maxIndex` is neither a frame nor another entry.
inline FrameName classifyChunkName(std::string_view name, long long maxIndex, long long* index)
{
    const std::string_view prefix = Kiv::VxqFileDevice::FrameChunkPrefix;
    constexpr std::size_t MostDigits = 19; // of an index that fits a long long
    if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix || name.back() != '!')
        return FrameName::Other;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (digits.size() > 1 && digits[0] == '0'))
        return FrameName::Other;
    if (digits.size() >= MostDigits)
        return FrameName::IndexTooLarge;
    long long value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    if (value > maxIndex)
        return FrameName::IndexTooLarge;
    *index = value;
    return FrameName::Frame;
}

class LoadedChunkMap {
public:
    using Origin = Kiv::VxqFileDevice::ChunkedDevice::ChunkMapOrigin;

    LoadedChunkMap(std::shared_ptr<const Kiv::ChunkTable> table, long long maxFrameIndex)
        : m_table(std::move(table)), m_maxFrameIndex(std::min(maxFrameIndex, MostFrameIndex))
    {
        splitFrames();
    }

    // The `length` data bytes at `dataOffset` of an open file, the map chunk at `mapPosition`;
    // null when fewer bytes arrive, or with `*error` set to the errno of a failed read.
    static std::shared_ptr<LoadedChunkMap> read(int fd, long long mapPosition, long long dataOffset, long long length,
                                                long long maxFrameIndex, int* error)
    {
        *error = 0;
        struct stat status {};
        if (length <= 0 || ::fstat(fd, &status) != 0) {
            *error = length <= 0 ? 0 : errno;
            return nullptr;
        }
        Kiv::ByteVector data(static_cast<std::size_t>(length));
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t got = ::pread(fd, data.data() + done, data.size() - done,
                                        static_cast<off_t>(dataOffset + static_cast<long long>(done)));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                *error = errno;
                return nullptr;
            }
            if (got == 0)
                return nullptr; // the file ends inside the map
            done += static_cast<std::size_t>(got);
        }
        auto loaded = std::make_shared<LoadedChunkMap>(Kiv::ChunkTable::parse(std::move(data)), maxFrameIndex);
        loaded->m_lendable = true;
        loaded->m_origin.fileDevice = static_cast<unsigned long long>(status.st_dev);
        loaded->m_origin.fileInode = static_cast<unsigned long long>(status.st_ino);
        loaded->m_origin.fileSize = static_cast<long long>(status.st_size);
        loaded->m_origin.modifiedNs =
            static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
        loaded->m_origin.mapPosition = mapPosition;
        loaded->m_origin.dataOffset = dataOffset;
        loaded->m_origin.dataLength = length;
        return loaded;
    }

    static std::shared_ptr<LoadedChunkMap> parse(const std::uint8_t* data, std::size_t size, long long maxFrameIndex)
    {
        return std::make_shared<LoadedChunkMap>(Kiv::ChunkTable::parse(Kiv::ByteVector(data, data + size)),
                                                maxFrameIndex);
    }

    const std::shared_ptr<const Kiv::ChunkTable>& table() const { return m_table; }
    // Whether the table came from a file the flat open can recognise (origin()).
    bool lendable() const { return m_lendable; }
    const Origin& origin() const { return m_origin; }

    // Rows of the table's entries that are not frames, in map order.
    const std::vector<std::size_t>& otherRows() const { return m_otherRows; }
    std::size_t frameCount() const { return m_frameCount; }

    // Whether the map lists frame `index`, and where.
    bool framePosition(long long index, long long* position) const
    {
        if (index < 0 || index > m_maxFrameIndex)
            return false;
        const std::size_t row =
            m_table->find(std::string(Kiv::VxqFileDevice::FrameChunkPrefix) + std::to_string(index) + "!");
        if (row == Kiv::ChunkTable::npos)
            return false;
        *position = m_table->entry(row).position;
        return true;
    }

    // The largest index of a frame placed between 0 and `highest`, or -1 when there is none.
    long long largestPlaced(long long highest)
    {
        if (m_frameCount == 0)
            return -1;
        if (isPlaced(m_table->entry(m_largestRow).position, highest))
            return m_largestIndex;
        // A damaged map: the frames in order, from the largest down.
        const std::vector<Frame>& frames = framesByIndex();
        for (std::size_t i = frames.size(); i-- > 0;)
            if (isPlaced(positionOf(frames[i]), highest))
                return frames[i].index;
        return -1;
    }

    // The frames placed between 0 and `highest`, in index order, and their positions.
    void placedFrames(long long highest, std::vector<long long>* indexes, std::vector<long long>* positions)
    {
        for (const Frame& frame : framesByIndex()) {
            const long long position = positionOf(frame);
            if (isPlaced(position, highest)) {
                indexes->push_back(frame.index);
                positions->push_back(position);
            }
        }
    }

private:
    // Eight bytes a frame: its index and the table row that holds its position.
    struct Frame {
        std::uint32_t index;
        std::uint32_t row;
    };

    long long positionOf(const Frame& frame) const { return m_table->entry(frame.row).position; }
    static bool isPlaced(long long position, long long highest) { return position >= 0 && position <= highest; }

    // One pass that writes nothing per frame: the other entries, how many frames, and the
    // largest index (of the names with the most digits, the last in the table's byte order).
    void splitFrames()
    {
        std::size_t largestLength = 0;
        for (std::size_t row = 0; row < m_table->size(); ++row) {
            long long index = 0;
            const std::string_view name = m_table->name(row);
            switch (classifyChunkName(name, m_maxFrameIndex, &index)) {
            case FrameName::Frame:
                ++m_frameCount;
                if (name.size() >= largestLength) {
                    largestLength = name.size();
                    m_largestRow = row;
                    m_largestIndex = index;
                }
                break;
            case FrameName::Other: m_otherRows.push_back(row); break;
            case FrameName::IndexTooLarge: break;
            }
        }
        std::sort(m_otherRows.begin(), m_otherRows.end(),
                  [this](std::size_t a, std::size_t b) { return m_table->storedOffset(a) < m_table->storedOffset(b); });
    }

    // Every frame in index order, made when first wanted.
    const std::vector<Frame>& framesByIndex()
    {
        if (m_frames.size() == m_frameCount)
            return m_frames;
        m_frames.reserve(m_frameCount);
        for (std::size_t row = 0; row < m_table->size(); ++row) {
            long long index = 0;
            if (classifyChunkName(m_table->name(row), m_maxFrameIndex, &index) == FrameName::Frame)
                m_frames.push_back({static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(row)});
        }
        // Names are unique, and so are the indexes they give: frames 0 .. n-1 go to their own
        // places by following the cycles of the permutation, without sorting.
        if (m_largestIndex != static_cast<long long>(m_frameCount) - 1) {
            std::sort(m_frames.begin(), m_frames.end(),
                      [](const Frame& a, const Frame& b) { return a.index < b.index; });
            return m_frames;
        }
        for (std::size_t i = 0; i < m_frames.size(); ++i)
            while (m_frames[i].index != i)
                std::swap(m_frames[i], m_frames[m_frames[i].index]);
        return m_frames;
    }

    std::shared_ptr<const Kiv::ChunkTable> m_table;
    bool m_lendable = false;
    Origin m_origin;
    long long m_maxFrameIndex = 0;
    std::vector<std::size_t> m_otherRows;
    std::size_t m_frameCount = 0;
    std::size_t m_largestRow = 0;
    long long m_largestIndex = -1;
    std::vector<Frame> m_frames; // by index, once wanted
};

} // namespace VxqPythonSupport
