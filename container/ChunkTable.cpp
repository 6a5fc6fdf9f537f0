// The chunk map as a sorted array: a stored map lists its names in descending order, so
// loading it is one pass and a reversal; lookups are binary searches over the map's bytes.
#include "container/ChunkTable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Kiv {

namespace {

constexpr std::size_t EntryNumbersSize = 16; // position and length after each name
// Rows address the table's bytes with 32-bit offsets.
constexpr std::size_t MaxTableBytes = std::numeric_limits<std::uint32_t>::max();

long long readLe64(const std::uint8_t* p)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return static_cast<long long>(value);
}

void writeLe64(std::uint8_t* p, long long value)
{
    auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i, bits >>= 8)
        p[i] = static_cast<std::uint8_t>(bits);
}

} // namespace

std::shared_ptr<const ChunkTable> ChunkTable::parse(ByteVector data)
{
    auto table = std::make_shared<ChunkTable>();
    const std::size_t size = std::min(data.size(), MaxTableBytes);
    // Every entry takes a name of at least "!" and 16 bytes: room for the most there can be.
    table->m_rows.reserve(size / (1 + EntryNumbersSize));
    const std::uint8_t* bytes = data.data();
    // The order is checked as the names pass, while their bytes are at hand.
    bool descending = true;
    bool ascending = true;
    std::string_view previous;
    forEachStoredEntry(bytes, size, [&](std::string_view name, long long, long long) {
        if (!table->m_rows.empty()) {
            const int order = previous.compare(name);
            descending = descending && order > 0;
            ascending = ascending && order < 0;
        }
        previous = name;
        const auto offset = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(name.data()) - bytes);
        table->m_rows.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(name.size())});
    });
    table->m_bytes = std::move(data);
    table->sortByName(descending, ascending);
    return table;
}

std::shared_ptr<const ChunkTable> ChunkTable::build(std::vector<Item> items)
{
    auto table = std::make_shared<ChunkTable>();
    std::size_t bytes = 0;
    for (const Item& item : items)
        bytes += item.name.size() + EntryNumbersSize;
    if (bytes > MaxTableBytes)
        throw std::length_error("ChunkTable: too many chunk names");
    table->m_bytes.resize(bytes);
    table->m_rows.reserve(items.size());
    std::size_t offset = 0;
    for (const Item& item : items) {
        std::uint8_t* at = table->m_bytes.data() + offset;
        if (!item.name.empty())
            std::memcpy(at, item.name.data(), item.name.size());
        // As a stored map says "not known": a length equal to the position.
        writeLe64(at + item.name.size(), item.position);
        writeLe64(at + item.name.size() + 8, item.length < 0 ? item.position : item.length);
        table->m_rows.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(item.name.size())});
        offset += item.name.size() + EntryNumbersSize;
    }
    // The checks travel with their rows through the sort; of a name given twice the first stays.
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return table->nameOf(table->m_rows[a]) < table->nameOf(table->m_rows[b]);
    });
    std::vector<Row> sorted;
    std::vector<HeaderCheck> checks;
    sorted.reserve(order.size());
    for (const std::size_t i : order) {
        if (!sorted.empty() && table->nameOf(sorted.back()) == table->nameOf(table->m_rows[i]))
            continue;
        sorted.push_back(table->m_rows[i]);
        checks.push_back(items[i].check);
    }
    table->m_rows = std::move(sorted);
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (checks[i].dataOffset > 0)
            table->rememberHeaderCheck(i, checks[i]);
    return table;
}

std::string_view ChunkTable::nameOf(const Row& row) const
{
    return {reinterpret_cast<const char*>(m_bytes.data()) + row.nameOffset, row.nameLength};
}

ChunkTable::Entry ChunkTable::entry(std::size_t index) const
{
    const Row& row = m_rows[index];
    const std::uint8_t* numbers = m_bytes.data() + row.nameOffset + row.nameLength;
    Entry entry{readLe64(numbers), readLe64(numbers + 8)};
    if (entry.length == entry.position)
        entry.length = -1;
    return entry;
}

void ChunkTable::sortByName(bool descending, bool ascending)
{
    if (descending) {
        std::reverse(m_rows.begin(), m_rows.end());
        return;
    }
    if (ascending)
        return;
    // Equal names keep the map's order through the sort, so the first of each is kept.
    std::stable_sort(m_rows.begin(), m_rows.end(),
                     [this](const Row& a, const Row& b) { return nameOf(a) < nameOf(b); });
    const auto end = std::unique(m_rows.begin(), m_rows.end(),
                                 [this](const Row& a, const Row& b) { return nameOf(a) == nameOf(b); });
    m_rows.erase(end, m_rows.end());
}

std::size_t ChunkTable::find(std::string_view name) const
{
    const auto found = std::lower_bound(m_rows.begin(), m_rows.end(), name,
                                        [this](const Row& row, std::string_view key) { return nameOf(row) < key; });
    if (found == m_rows.end() || nameOf(*found) != name)
        return npos;
    return static_cast<std::size_t>(found - m_rows.begin());
}

std::string_view ChunkTable::name(std::size_t index) const { return nameOf(m_rows[index]); }

ChunkTable::Checks::Checks(std::size_t count)
    : dataOffsets(std::make_unique<std::atomic<long long>[]>(count)),
      lengths(std::make_unique<std::atomic<long long>[]>(count))
{
}

ChunkTable::HeaderCheck ChunkTable::headerCheck(std::size_t index) const
{
    HeaderCheck check;
    const Checks* c = m_checks.load(std::memory_order_acquire);
    if (!c)
        return check;
    check.dataOffset = c->dataOffsets[index].load(std::memory_order_acquire);
    if (check.dataOffset > 0)
        check.length = c->lengths[index].load(std::memory_order_relaxed);
    return check;
}

void ChunkTable::rememberHeaderCheck(std::size_t index, const HeaderCheck& check) const
{
    const Checks* c = m_checks.load(std::memory_order_acquire);
    if (!c) {
        std::lock_guard<std::mutex> hold(m_checksLock);
        if (!m_checksOwner) {
            m_checksOwner = std::make_unique<Checks>(m_rows.size());
            m_checks.store(m_checksOwner.get(), std::memory_order_release);
        }
        c = m_checksOwner.get();
    }
    // The length is in place before the offset says the check is done.
    c->lengths[index].store(check.length, std::memory_order_relaxed);
    c->dataOffsets[index].store(check.dataOffset, std::memory_order_release);
}

} // namespace Kiv
