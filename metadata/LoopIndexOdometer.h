// Maps sequence indexes to experiment loop indexes (last loop fastest) by arithmetic,
// so a file's loop-index list never has to be held in memory to be used.
#pragma once

#include <nlohmann/json.hpp>
#include "io/Limits.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Kiv {

class LoopIndexOdometer {
public:
    using LoopIndexes = std::vector<std::uint32_t>;

    // Largest loop-index list that allIndexes() builds; bigger ones are a runtime error.
    static constexpr std::uint64_t kMaxListEntries = Limits::MaxLoopIndexListEntries;

    // No loops: one frame whose loop-index vector is empty.
    LoopIndexOdometer() = default;
    // Runtime error when the counts multiply beyond 64 bits.
    explicit LoopIndexOdometer(std::vector<std::uint32_t> counts);
    // The "count" of every loop of an experiment document (null: no loops).
    static LoopIndexOdometer fromExperiment(const nlohmann::json& experiment);

    const std::vector<std::uint32_t>& counts() const { return m_counts; }
    std::size_t loopCount() const { return m_counts.size(); }
    // Number of entries of the list: the product of the counts.
    std::uint64_t size() const { return m_size; }

    // Loop indexes of one entry; out of range error beyond the list.
    LoopIndexes indexesAt(std::uint64_t sequenceIndex) const;
    // Entry whose loop indexes are exactly these (same length, each below its count).
    std::optional<std::uint64_t> sequenceIndexOf(std::span<const std::uint32_t> indexes) const;
    // The whole list; runtime error beyond kMaxListEntries entries.
    std::vector<LoopIndexes> allIndexes() const;
    // The runtime error of allIndexes() when the list is too long, without building it.
    void requireListable() const;

private:
    std::vector<std::uint32_t> m_counts;
    std::vector<std::uint64_t> m_strides; // entries per step of each loop
    std::uint64_t m_size = 1;
};

} // namespace Kiv
