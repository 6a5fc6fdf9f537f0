// Read-only byte device over caller-supplied positional reads (a file in an object store or
// behind a web server). It cannot map: readers fall back to reading, as for any such device.
// Every fetch is a round trip, so reads are grouped: a range announced with willRead comes in
// one fetch, small reads bring a read-ahead block that grows while they run on in order, and
// large reads go straight through.
#pragma once

#include "io/IoBaseDevice.h"
#include "io/IoPositionalSource.h"

#include <cstddef>
#include <memory>

namespace Kiv {

class IoPositionalDevice : public IoBaseDevice {
public:
    class Impl;

    // The first read-ahead of a small read; it doubles while reads follow each other...
    static constexpr std::size_t MinReadAheadBytes = std::size_t{64} << 10;
    // ...up to this.
    static constexpr std::size_t MaxReadAheadBytes = std::size_t{8} << 20;
    // A read at least this long is fetched as asked, without read-ahead.
    static constexpr std::size_t DirectReadBytes = std::size_t{1} << 20;

    explicit IoPositionalDevice(std::shared_ptr<IoPositionalSource> source);
    ~IoPositionalDevice() override;

    // Only Read opens; the size is asked of the source then and kept while open.
    bool atEnd() const override;
    long long pos() const override;
    void seek(long long offset, Origin origin) override;
    long long size() override;
    std::size_t readData(void* buffer, std::size_t length) override;
    std::size_t writeData(const void* data, std::size_t length) override;
    // Always null: the bytes are not in this process until read.
    void* map(long long position, std::size_t length) override;
    void unmap(void* address) override;
    void willRead(long long position, long long length) override;

    // The source's file time (a Julian date; 0 when it does not say), asked once per opening.
    double fileCreationTime() const;

private:
    Impl& positionalImpl() const;
};

} // namespace Kiv
