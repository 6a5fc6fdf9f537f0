// A positional source over bytes in memory that records every fetch and can be told to fail
// the next ones, standing in for a file behind a server.
#pragma once

#include "io/ByteVector.h"
#include "io/IoPositionalSource.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vxqtest {

// Serves byte ranges from a buffer in memory and logs each read before deciding whether it fails,
// so a refused fetch is in the log as well. Every block is built from a raw pointer into the
// buffer together with the shared pointer that owns it. A mutex guards the log, while the two
// public counters are atomics that a test sets or reads directly.
class CountingSource : public Kiv::IoPositionalSource {
public:
    explicit CountingSource(Kiv::ByteVector bytes) : m_bytes(std::make_shared<Kiv::ByteVector>(std::move(bytes))) {}

    long long size() override
    {
        ++sizeCalls;
        return static_cast<long long>(m_bytes->size());
    }

    Block read(long long offset, std::size_t length) override
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_fetches.emplace_back(offset, length);
        }
        if (failures > 0) {
            --failures;
            throw std::runtime_error("connection reset");
        }
        const auto size = static_cast<long long>(m_bytes->size());
        // The range is cut to the buffer: with 10 bytes, offset 8 and length 5 give a block of 2,
        // and offset 12 an empty one.
        const auto start = std::clamp(offset, 0LL, size);
        const auto end = std::min(size, start + static_cast<long long>(length));
        return Block{m_bytes->data() + start, static_cast<std::size_t>(end - start), m_bytes};
    }

    std::vector<std::pair<long long, std::size_t>> fetches() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_fetches;
    }

    void forget()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_fetches.clear();
    }

    std::atomic<int> sizeCalls{0};
    std::atomic<int> failures{0};

private:
    std::shared_ptr<Kiv::ByteVector> m_bytes;
    mutable std::mutex m_lock;
    std::vector<std::pair<long long, std::size_t>> m_fetches;
};

} // namespace vxqtest
