// Aligned legacy allocation: header words, alignment and reallocation.
#include "legacy/CQxAlloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using KivLegacy::CQxAlloc;

// Checks the static allocation functions of CQxAlloc: what they return for zero and impossible
// sizes, how blocks are aligned, and which bytes are kept or cleared on reallocation. Size must
// report the requested byte count, not a rounded one. The caller owns each block until Free, or
// until a ReAlloc that succeeds or asks for zero bytes.
TEST(CQxAlloc, ZeroSizeGivesNull)
{
    EXPECT_EQ(CQxAlloc::Alloc(0, 0, 16), nullptr);
    EXPECT_EQ(CQxAlloc::Size(nullptr), 0u);
    CQxAlloc::Free(nullptr);
}

TEST(CQxAlloc, BlocksAreAlignedAndKnowTheirSize)
{
    struct Case {
        std::size_t size;
        std::size_t alignment;
        std::size_t expectedAlignment;
    };
    // The last column shows the rule: at least 16, otherwise rounded up to a power of two, so 0
    // and 8 become 16 and 100 becomes 128.
    const Case cases[] = {{1, 0, 16}, {7, 8, 16}, {100, 16, 16}, {33, 64, 64}, {5, 100, 128}, {4096, 4096, 4096}};
    for (const Case& c : cases) {
        void* block = CQxAlloc::Alloc(0, c.size, c.alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.expectedAlignment, 0u) << c.alignment;
        EXPECT_EQ(CQxAlloc::Size(block), c.size);
        std::memset(block, 0xAB, c.size); // the whole block is ours
        CQxAlloc::Free(block);
    }
}

TEST(CQxAlloc, ZeroFillFlag)
{
    auto* block = static_cast<unsigned char*>(CQxAlloc::Alloc(CQxAlloc::FlagZeroFill, 257, 16));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < 257; ++i)
        ASSERT_EQ(block[i], 0);
    CQxAlloc::Free(block);
}

TEST(CQxAlloc, ReAllocKeepsBytesAndZeroFillsGrowth)
{
    EXPECT_EQ(CQxAlloc::ReAlloc(nullptr, 0), nullptr);
    // With a null block ReAlloc acts as a plain allocation.
    auto* block = static_cast<unsigned char*>(CQxAlloc::ReAlloc(nullptr, 4));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcd", 4);
    // The block may move, so the returned pointer replaces the old one. Only the growth, bytes 4
    // to 9, is cleared.
    block = static_cast<unsigned char*>(CQxAlloc::ReAlloc(block, 10, CQxAlloc::FlagZeroFill));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(CQxAlloc::Size(block), 10u);
    EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(block[i], 0);
    block = static_cast<unsigned char*>(CQxAlloc::ReAlloc(block, 2));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "ab", 2), 0);
    EXPECT_EQ(CQxAlloc::ReAlloc(block, 0), nullptr); // frees
}

TEST(CQxAlloc, ImpossibleSizeFailsAndKeepsOldBlock)
{
    void* block = CQxAlloc::Alloc(0, 8, 16);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "12345678", 8);
    // The cast gives a value 8 below the wrap-around of size_t, so adding header or alignment
    // bytes could overflow to a small size; the call must return null instead.
    EXPECT_EQ(CQxAlloc::ReAlloc(block, static_cast<std::size_t>(-8)), nullptr);
    EXPECT_EQ(std::memcmp(block, "12345678", 8), 0);
    EXPECT_EQ(CQxAlloc::Size(block), 8u);
    // The failed call left the old block with the caller, who still has to free it.
    CQxAlloc::Free(block);
}
