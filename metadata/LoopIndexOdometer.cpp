// Maps sequence indexes to experiment loop indexes (last loop fastest) by arithmetic,
// so a file's loop-index list never has to be held in memory to be used.
#include "metadata/LoopIndexOdometer.h"

#include "metadata/JsonValues.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace Kiv {

// Converts between a frame's sequence index and its index in each experiment loop by treating the
// loops as digits of a mixed-radix number. The constructor computes one stride per loop and the
// total size, and lookups in both directions use only these and the counts. Counts {2, 3, 4} give
// strides {12, 4, 1} and size 24. A zero count makes the size 0, so no index is valid, while no
// loops at all give size 1.
LoopIndexOdometer::LoopIndexOdometer(std::vector<std::uint32_t> counts)
    : m_counts(std::move(counts)), m_strides(m_counts.size())
{
    std::uint64_t stride = 1;
    for (std::size_t i = m_counts.size(); i-- > 0;) {
        m_strides[i] = stride;
        // Dividing the limit detects an overflow before the product can wrap; the zero test avoids
        // a division by zero.
        if (m_counts[i] != 0 && stride > std::numeric_limits<std::uint64_t>::max() / m_counts[i])
            throw std::runtime_error("LoopIndexOdometer: experiment loop counts multiply beyond 64 bits");
        stride *= m_counts[i];
    }
    m_size = stride;
}

LoopIndexOdometer LoopIndexOdometer::fromExperiment(const nlohmann::json& experiment)
{
    std::vector<std::uint32_t> counts;
    if (experiment.is_array()) {
        counts.reserve(experiment.size());
        for (const auto& loop : experiment) {
            // A stored -1 becomes 4294967295 and passes; a value below the 32-bit range turns into
            // a huge unsigned number and fails the next check.
            const std::uint64_t count = JsonMetadata::detail::unsignedCount(loop.at("count").get<std::int64_t>());
            if (count > std::numeric_limits<std::uint32_t>::max())
                throw std::runtime_error("LoopIndexOdometer: experiment loop count beyond 32 bits");
            counts.push_back(static_cast<std::uint32_t>(count));
        }
    }
    return LoopIndexOdometer(std::move(counts));
}

LoopIndexOdometer::LoopIndexes LoopIndexOdometer::indexesAt(std::uint64_t sequenceIndex) const
{
    // This also protects the divisions below: a stride can be 0 only when the size is 0, and then
    // every index is rejected here.
    if (sequenceIndex >= m_size)
        throw std::out_of_range("LoopIndexOdometer::indexesAt: sequence index out of range");
    LoopIndexes indexes(m_counts.size());
    for (std::size_t i = 0; i < m_counts.size(); ++i) {
        // With counts {2, 3, 4}, index 17 gives 17 / 12 = 1 rest 5, 5 / 4 = 1 rest 1, then 1, so
        // {1, 1, 1}.
        indexes[i] = static_cast<std::uint32_t>(sequenceIndex / m_strides[i]);
        sequenceIndex %= m_strides[i];
    }
    return indexes;
}

std::optional<std::uint64_t> LoopIndexOdometer::sequenceIndexOf(std::span<const std::uint32_t> indexes) const
{
    if (indexes.size() != m_counts.size() || m_size == 0)
        return std::nullopt;
    std::uint64_t sequenceIndex = 0;
    for (std::size_t i = 0; i < m_counts.size(); ++i) {
        if (indexes[i] >= m_counts[i])
            return std::nullopt;
        // Cannot overflow: with each index below its count, the sum stays below m_size.
        sequenceIndex += indexes[i] * m_strides[i];
    }
    return sequenceIndex;
}

void LoopIndexOdometer::requireListable() const
{
    if (m_size > kMaxListEntries)
        throw std::runtime_error("LoopIndexOdometer::allIndexes: experiment loop counts multiply to more than " +
                                 std::to_string(kMaxListEntries) + " frames");
}

std::vector<LoopIndexOdometer::LoopIndexes> LoopIndexOdometer::allIndexes() const
{
    requireListable();
    std::vector<LoopIndexes> list;
    list.reserve(static_cast<std::size_t>(m_size));
    // The loop below appends before it tests for the end, so an empty list has to leave here.
    if (m_size == 0)
        return list;
    LoopIndexes current(m_counts.size(), 0);
    for (;;) {
        list.push_back(current);
        // Advance like an odometer: the last loop turns fastest and carries into the one before.
        std::size_t i = m_counts.size();
        // With counts {2, 3}, {0, 2} turns into {1, 0}. After {1, 2} both loops wrap, i reaches 0
        // and the list is complete.
        while (i > 0 && ++current[i - 1] == m_counts[i - 1])
            current[--i] = 0;
        if (i == 0)
            return list;
    }
}

} // namespace Kiv
