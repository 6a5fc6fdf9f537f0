// What a caller supplies to read a file kept elsewhere (an object store, a web server): its
// size, and its bytes by position. Each read may be a round trip, so callers ask for ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Kiv {

class IoPositionalSource {
public:
    // Bytes handed out by a source; `owner` keeps them alive for as long as the block is held.
    struct Block {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::shared_ptr<const void> owner;
    };

    virtual ~IoPositionalSource() = default;
    // The total size in bytes.
    virtual long long size() = 0;
    // Up to `length` bytes from `offset`, fewer only at the end of the data. Throws when the
    // bytes cannot be had (a failed request, a lost connection): never returns made-up bytes.
    // Called from one thread per device; a source shared by several devices must allow that.
    virtual Block read(long long offset, std::size_t length) = 0;
    // When the file was made or last changed, as a Julian date (the documents' file time, as a
    // file on disk gives its status time); 0 when the source does not say.
    virtual double fileTime() { return 0.0; }
};

} // namespace Kiv
