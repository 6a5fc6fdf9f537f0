// Aligned heap blocks with a two-word header (the heap address and the requested size)
// stored just before the block, so a block can be freed and sized from its pointer alone.
#pragma once

#include <cstddef>

namespace KivLegacy {

class CQxAlloc {
public:
    static constexpr unsigned FlagZeroFill = 8;
    static constexpr std::size_t MinAlignment = 16;

    // Null for a zero size or when memory is exhausted.
    static void* Alloc(unsigned flags, std::size_t size, std::size_t alignment = MinAlignment);
    // Keeps the old block valid and unchanged when the new one cannot be allocated.
    static void* ReAlloc(void* block, std::size_t size, unsigned flags = 0, std::size_t alignment = MinAlignment);
    static void Free(void* block);
    static std::size_t Size(const void* block);
};

} // namespace KivLegacy
