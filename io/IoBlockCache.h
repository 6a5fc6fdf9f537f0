// A positional source over another one that keeps the blocks read recently, for every device
// that shares it: the devices of one file opened several times (one per reading thread) then
// fetch its chunk map, metadata and headers once.
#pragma once

#include "io/IoPositionalSource.h"

#include <cstddef>
#include <memory>

namespace Kiv {

class IoBlockCache : public IoPositionalSource {
public:
    class Impl;

    // Blocks are dropped, least recently used first, once they hold more than `capacityBytes`.
    IoBlockCache(std::shared_ptr<IoPositionalSource> source, std::size_t capacityBytes);
    ~IoBlockCache() override;

    // Asked of the source once and kept.
    long long size() override;
    // Served from a kept block that holds the whole range, else read from the source and kept.
    Block read(long long offset, std::size_t length) override;
    double fileTime() override;

    // Forgets the kept blocks and size, for a file that changed.
    void clear();

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace Kiv
