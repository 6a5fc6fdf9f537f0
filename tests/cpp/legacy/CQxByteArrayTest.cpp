// Byte array copy modes, result codes, growth and cursor.
#include "legacy/CQxByteArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace KivLegacy;

namespace {
// The range stops at GetSize(), so spare allocated bytes stay out of the comparison and a test can
// check contents and capacity apart.
std::vector<unsigned char> bytesOf(const CQxByteArray& a)
{
    return std::vector<unsigned char>(a.GetData(), a.GetData() + a.GetSize());
}
const unsigned char Sample[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
} // namespace

TEST(CQxByteArray, ReplaceAndAppendWithExactAllocation)
{
    CQxByteArray a;
    EXPECT_EQ(a.SetData(Sample, 4), 0);
    EXPECT_EQ(a.GetSize(), 4u);
    EXPECT_EQ(a.GetAllocated(), 4u);
    // The append needs 4 + 3 = 7 bytes, and exact mode allocates just that, with no slack. Sample
    // + 4 starts at the value 5, so the result runs on from 1 to 7.
    EXPECT_EQ(a.SetData(Sample + 4, 3, ModeOpAppend, ModeAllocExact), 0);
    EXPECT_EQ(bytesOf(a), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(a.GetAllocated(), 7u);
    EXPECT_EQ(a.SetData(Sample + 8, 2), 0); // replace keeps the larger allocation
    EXPECT_EQ(bytesOf(a), (std::vector<unsigned char>{9, 10}));
    EXPECT_EQ(a.GetAllocated(), 7u);
}

TEST(CQxByteArray, AllocNoneCopiesWhatFits)
{
    CQxByteArray a;
    ASSERT_EQ(a.SetData(nullptr, 6), 0); // a null source only reserves
    EXPECT_EQ(a.GetSize(), 0u);
    EXPECT_EQ(a.GetAllocated(), 6u);
    // With allocation forbidden, the six reserved bytes are the limit. The first append takes
    // four; the second finds room for two, copies 1 and 2 and returns -8 for a partial copy. Once
    // the array is full, -9 says that nothing was copied.
    EXPECT_EQ(a.SetData(Sample, 4, ModeOpAppend, ModeAllocNone), 0);
    EXPECT_EQ(a.SetData(Sample, 4, ModeOpAppend, ModeAllocNone), -8);
    EXPECT_EQ(bytesOf(a), (std::vector<unsigned char>{1, 2, 3, 4, 1, 2}));
    EXPECT_EQ(a.SetData(Sample, 3, ModeOpAppend, ModeAllocNone), -9);
    EXPECT_EQ(a.GetSize(), 6u);
    // Zero bytes fit even in a full array, so this is a success and not -9.
    EXPECT_EQ(a.SetData(Sample, 0, ModeOpAppend, ModeAllocNone), 0);

    CQxByteArray empty;
    EXPECT_EQ(empty.SetData(Sample, 1, ModeOpReplace, ModeAllocNone), -9);
    EXPECT_EQ(empty.GetData(), nullptr);
}

TEST(CQxByteArray, IncrementGrowth)
{
    std::vector<unsigned char> big(1500, 7);
    CQxByteArray a;
    // The results fit a default step of 1024: k = 1500 / 1024 + 1 = 2, and 2 * 1024 = 2048.
    EXPECT_EQ(a.SetData(big.data(), big.size(), ModeOpReplace, ModeAllocIncrement), 0);
    EXPECT_EQ(a.GetAllocated(), 2048u);
    EXPECT_EQ(a.GetSize(), 1500u);
    // 1500 + 548 fills the 2048 bytes exactly. Growth starts when the need exceeds the allocation,
    // not when it equals it.
    EXPECT_EQ(a.SetData(big.data(), 548, ModeOpAppend, ModeAllocIncrement), 0);
    EXPECT_EQ(a.GetAllocated(), 2048u);
    // One byte more needs 2049, so k = 2049 / 1024 + 1 = 3 and the allocation becomes 3072.
    EXPECT_EQ(a.SetData(big.data(), 1, ModeOpAppend, ModeAllocIncrement), 0);
    EXPECT_EQ(a.GetAllocated(), 3072u);

    // The step is a divisor in the growth formula, so a step of zero is stored as 1.
    CQxByteArray zeroStep(0);
    EXPECT_EQ(zeroStep.GetIncrement(), 1u);
    EXPECT_EQ(zeroStep.SetData(Sample, 3, ModeOpReplace, ModeAllocIncrement), 0);
    EXPECT_EQ(zeroStep.GetAllocated(), 4u); // k = 3 / 1 + 1
}

TEST(CQxByteArray, ImpossibleReservationReportsAllocationFailure)
{
    CQxByteArray a(Sample, 3);
    // The cast gives the largest unsigned value. Added to the three bytes held, it would wrap
    // round to 2 and seem to fit, so the request has to fail with -3 and leave the old contents in
    // place.
    EXPECT_EQ(a.SetData(nullptr, static_cast<unsigned long long>(-1), ModeOpAppend, ModeAllocExact), -3);
    EXPECT_EQ(bytesOf(a), (std::vector<unsigned char>{1, 2, 3}));
}

TEST(CQxByteArray, AppendingItsOwnBytesSurvivesGrowth)
{
    CQxByteArray a(Sample, 5);
    // The source is the array's own buffer, and growing from 5 to 10 bytes replaces that buffer.
    // The bytes must be copied before the old block is released.
    EXPECT_EQ(a.SetData(a.GetData(), 5, ModeOpAppend, ModeAllocExact), 0);
    EXPECT_EQ(bytesOf(a), (std::vector<unsigned char>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
}

TEST(CQxByteArray, CursorChecksTheAllocation)
{
    CQxByteArray a(Sample, 10);
    EXPECT_EQ(a.SetCurrentOffset(4), 0);
    // A refused move leaves the cursor where it was, at 4, which is the byte with the value 5.
    EXPECT_EQ(a.SetCurrentOffset(11), -4);
    EXPECT_EQ(a.GetCurrentOffset(), 4u);
    EXPECT_EQ(*a.GetCurrentOffsetPtr(), 5);
    EXPECT_EQ(a.SetCurrentOffsetPtr(a.GetData() + 9), 0);
    EXPECT_EQ(a.GetCurrentOffset(), 9u);
    EXPECT_EQ(a.SetCurrentOffsetPtr(nullptr), -4);
    // Forming a pointer before the start of a block is undefined in C++, so the address is worked
    // out as an integer. Its distance from the start is negative and must not pass as a huge
    // unsigned offset.
    const auto* before = reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(a.GetData()) - 1);
    EXPECT_EQ(a.SetCurrentOffsetPtr(before), -4);
    EXPECT_EQ(a.GetCurrentOffset(), 9u);
    EXPECT_EQ(a.SetCurrentOffset(10), 0); // the end itself is allowed

    CQxByteArray empty;
    EXPECT_EQ(empty.SetCurrentOffsetPtr(Sample), -4);
}

TEST(CQxByteArray, SizeAndInPlaceFilling)
{
    CQxByteArray a;
    // This reserves eight bytes while the size stays 0. GetData(5) then sets the size and returns
    // the buffer, so that a caller can write straight into it.
    a.SetData(nullptr, 8);
    unsigned char* p = a.GetData(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a.GetSize(), 5u);
    a.GetData(9); // beyond the allocation: size unchanged
    EXPECT_EQ(a.GetSize(), 5u);
    a.SetSize(8);
    EXPECT_EQ(a.GetSize(), 8u);
    // The allocation of 8 is the upper limit, and a larger size is ignored without growing the
    // array.
    a.SetSize(9);
    EXPECT_EQ(a.GetSize(), 8u);
    a.FreeData();
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(a.GetSize(), 0u);
    EXPECT_EQ(a.GetAllocated(), 0u);
}

TEST(CQxByteArray, CopyAssignAndCompare)
{
    CQxByteArray a(Sample, 6, 64);
    // The copy takes over the step of 64 but has a buffer of its own, so the two data pointers
    // must differ.
    CQxByteArray b(a);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.GetIncrement(), 64u);
    EXPECT_EQ(b.GetAllocated(), 6u);
    EXPECT_NE(a.GetData(), b.GetData());
    CQxByteArray c(Sample, 2);
    EXPECT_TRUE(a != c);
    c = a;
    EXPECT_TRUE(c == a);
    // Self-assignment must not free the buffer it is about to read.
    c = c;
    EXPECT_TRUE(c == a);
    CQxByteArray e1, e2;
    EXPECT_TRUE(e1 == e2);
}
