// Aligned allocation over malloc; the header words sit in the gap before the block.
#include "legacy/CQxAlloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace KivLegacy {

namespace {

// Turns malloc memory into blocks whose start is moved up to a power-of-two boundary. Alloc
// records the heap address and the requested size in the two words just below the block, and Free
// and Size work from those words alone, so both accept only pointers that came from Alloc or
// ReAlloc. ReAlloc never resizes in place: it allocates, copies and then frees the old block.
static_assert(alignof(std::max_align_t) >= 16, "the header needs 16 bytes before every block");

// Rounds up to a power of two, so 24 becomes 32. The result 0 means no power in range is large
// enough, and Alloc treats it as a failure.
std::size_t effectiveAlignment(std::size_t alignment)
{
    if (alignment <= CQxAlloc::MinAlignment)
        return CQxAlloc::MinAlignment;
    std::size_t power = CQxAlloc::MinAlignment;
    while (power < alignment && power <= std::numeric_limits<std::size_t>::max() / 2)
        power *= 2;
    return power < alignment ? 0 : power;
}

std::size_t* sizeWord(const void* block) { return reinterpret_cast<std::size_t*>(const_cast<void*>(block)) - 1; }

void** heapWord(const void* block) { return reinterpret_cast<void**>(const_cast<void*>(block)) - 2; }

} // namespace

void* CQxAlloc::Alloc(unsigned flags, std::size_t size, std::size_t alignment)
{
    const std::size_t align = effectiveAlignment(alignment);
    if (size == 0 || align == 0 || size > std::numeric_limits<std::size_t>::max() - align)
        return nullptr;
    void* heap = std::malloc(size + align);
    if (!heap)
        return nullptr;
    // First multiple of the alignment strictly after the heap start.
    const auto start = reinterpret_cast<std::uintptr_t>(heap);
    // A heap start of 4096 with alignment 16 gives 4112, and 4112 with alignment 64 gives 4160.
    // The gap is at least 16 bytes, room for the header, and at most align, which is the extra
    // amount requested.
    const std::uintptr_t aligned = (start / align + 1) * align;
    void* block = reinterpret_cast<void*>(aligned);
    *heapWord(block) = heap;
    *sizeWord(block) = size;
    if (flags & FlagZeroFill)
        std::memset(block, 0, size);
    return block;
}

void* CQxAlloc::ReAlloc(void* block, std::size_t size, unsigned flags, std::size_t alignment)
{
    if (!block)
        return size == 0 ? nullptr : Alloc(flags, size, alignment);
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    // Zero filling is held back because only the bytes past the old contents need clearing.
    void* fresh = Alloc(flags & ~FlagZeroFill, size, alignment);
    if (!fresh)
        return nullptr;
    const std::size_t oldSize = Size(block);
    const std::size_t kept = oldSize < size ? oldSize : size;
    std::memcpy(fresh, block, kept);
    if ((flags & FlagZeroFill) && size > kept)
        std::memset(static_cast<unsigned char*>(fresh) + kept, 0, size - kept);
    Free(block);
    return fresh;
}

void CQxAlloc::Free(void* block)
{
    if (block)
        std::free(*heapWord(block));
}

std::size_t CQxAlloc::Size(const void* block) { return block ? *sizeWord(block) : 0; }

} // namespace KivLegacy
