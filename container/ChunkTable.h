// A container's chunk map as loaded from the file: one array of entries sorted by name over
// the map's own bytes, built once and read, never changed, by every device open on the file.
#pragma once

#include "io/ByteVector.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace Kiv {

class ChunkTable {
public:
    struct Entry {
        long long position = 0;
        long long length = -1; // as listed; -1: not known
    };

    // What one read of a chunk's header found, remembered for every device sharing the table.
    struct HeaderCheck {
        long long dataOffset = 0; // 0: not checked yet
        long long length = -1;    // the listed length bounded by the header's
    };

    // An entry given by name, with what a header read has shown of it.
    struct Item {
        std::string_view name;
        long long position = 0;
        long long length = -1;
        HeaderCheck check;
    };

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // The name of the map's own chunk, which also ends the list of entries in its data.
    static constexpr const char* MapName = "VXQ CHUNK MAP SIGNATURE 0000001!";

    ChunkTable() = default;
    // Calls visit(name, position, length) for every entry of a stored map's data in order, up to
    // its terminating entry or the first entry cut short; a length equal to the position (not
    // known) comes as -1.
    template <class Visit>
    static void forEachStoredEntry(const std::uint8_t* data, std::size_t size, Visit&& visit);
    // The entries of a stored map's data, up to its terminating entry or the first entry cut
    // short; of a name listed twice the first entry stays.
    static std::shared_ptr<const ChunkTable> parse(ByteVector data);
    // Entries given by name, in any order; of a name given twice the first stays.
    static std::shared_ptr<const ChunkTable> build(std::vector<Item> items);

    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    // The index of `name`, or npos.
    std::size_t find(std::string_view name) const;
    Entry entry(std::size_t index) const;
    std::string_view name(std::size_t index) const;
    // Where the entry lies in the table's bytes: a stored map's entries ascend in the map's order.
    std::size_t storedOffset(std::size_t index) const { return m_rows[index].nameOffset; }

    HeaderCheck headerCheck(std::size_t index) const;
    void rememberHeaderCheck(std::size_t index, const HeaderCheck& check) const;

private:
    // Where an entry lies in the table's bytes: its name, then its position and length as a
    // stored map has them. Eight bytes an entry, so a big map costs little more than its bytes.
    struct Row {
        std::uint32_t nameOffset = 0;
        std::uint32_t nameLength = 0;
    };

    std::string_view nameOf(const Row& row) const;
    // `descending` or `ascending` when the rows are known to be strictly in that order already.
    void sortByName(bool descending, bool ascending);

    ByteVector m_bytes; // a stored map's data, or entries laid out as one
    std::vector<Row> m_rows;
    // Made at the first header check: a table that is only looked up allocates nothing more.
    struct Checks {
        explicit Checks(std::size_t count);
        std::unique_ptr<std::atomic<long long>[]> dataOffsets;
        std::unique_ptr<std::atomic<long long>[]> lengths;
    };
    mutable std::mutex m_checksLock;
    mutable std::unique_ptr<Checks> m_checksOwner;
    mutable std::atomic<const Checks*> m_checks{nullptr};
};

template <class Visit>
void ChunkTable::forEachStoredEntry(const std::uint8_t* data, std::size_t size, Visit&& visit)
{
    const std::string_view mapName = MapName;
    constexpr std::size_t numbersSize = 16; // position and length after each name
    const auto le64 = [](const std::uint8_t* p) {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = value << 8 | p[i];
        return static_cast<long long>(value);
    };
    std::size_t pos = 0;
    while (pos < size) {
        const auto* bang = static_cast<const std::uint8_t*>(std::memchr(data + pos, '!', size - pos));
        if (!bang)
            return;
        const auto nameEnd = static_cast<std::size_t>(bang - data) + 1;
        const std::string_view name(reinterpret_cast<const char*>(data) + pos, nameEnd - pos);
        if (name == mapName || size - nameEnd < numbersSize)
            return;
        const long long position = le64(data + nameEnd);
        const long long length = le64(data + nameEnd + 8);
        visit(name, position, length == position ? -1 : length);
        pos = nameEnd + numbersSize;
    }
}

} // namespace Kiv
