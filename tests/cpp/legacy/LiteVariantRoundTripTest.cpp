// Writer -> reader round trips over every item type, nesting, names, index order, the old
// absolute-offset form and the compressed envelope.
#include "LiteVariantTestSupport.h"

#include "legacy/CQxAlloc.h"
#include "legacy/CQxByteArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using namespace KivLegacy;
using namespace LiteVariantTest;

namespace {

// The leading zero byte would cut the data to nothing if its length were taken from a terminator,
// so the stored length has to be used.
const unsigned char Blob[] = {0x00, 0xFF, 0x10, 0x4C};

// One of each type, twice: at the top of a root level and inside a nested level.
void writeAllTypes(CQxLiteVariantW& w)
{
    EXPECT_EQ(w.Set(true, L"flag"), 0);
    EXPECT_EQ(w.Set(-5, L"i32"), 0);
    // 4000000000 is above 2147483647 and would turn negative if it were read back as a signed
    // value.
    EXPECT_EQ(w.Set(4000000000u, L"u32"), 0);
    EXPECT_EQ(w.Set(-9000000000LL, L"i64"), 0);
    EXPECT_EQ(w.Set(18000000000000000000ULL, L"u64"), 0);
    EXPECT_EQ(w.Set(0.1, L"dbl"), 0);
    // Only the number is stored and compared, which a dump shows as 4660; the address is never
    // followed.
    EXPECT_EQ(w.Set(reinterpret_cast<void*>(std::uintptr_t(0x1234)), L"ptr"), 0);
    // Covers a character of one UTF-16 unit outside ASCII and one beyond U+FFFF, which needs a
    // surrogate pair.
    EXPECT_EQ(w.Set(L"caf\x00E9 \x1F600", L"str"), 0);
    EXPECT_EQ(w.Set(Blob, sizeof Blob, L"bar"), 0);
}

// The root gets 12 children: nine typed items, inner and the two empty values. The level inner
// gets 10: nine typed items and deepest. expectedSampleDump states these counts, so adding an item
// means changing both.
Bytes sampleTree()
{
    CQxLiteVariantW w;
    EXPECT_EQ(w.LevelBegin(L"SQxDoc"), 0);
    writeAllTypes(w);
    EXPECT_EQ(w.LevelBegin(L"inner"), 0);
    writeAllTypes(w);
    EXPECT_EQ(w.LevelBegin(L"deepest"), 0);
    EXPECT_EQ(w.Set(7, L"seven"), 0);
    EXPECT_EQ(w.LevelEnd(), 0);
    EXPECT_EQ(w.LevelEnd(), 0);
    EXPECT_EQ(w.Set(L"", L"emptyString"), 0);
    // A null pointer is fine for a byte array of length 0, whereas a null string is refused.
    EXPECT_EQ(w.Set(nullptr, 0ULL, L"emptyBytes"), 0);
    EXPECT_EQ(w.LevelEnd(), 0);
    return finalized(w);
}

// The number after each name is the type code, 1 to 9 in writing order. The double is printed with
// 17 significant digits, enough to tell any two doubles apart.
const char* const SampleDumpOfAllTypes =
    "flag:1=true;i32:2=-5;u32:3=4000000000;i64:4=-9000000000;u64:5=18000000000000000000;"
    "dbl:6=0.10000000000000001;ptr:7=4660;str:8='caf\xC3\xA9 \xF0\x9F\x98\x80';bar:9=00ff104c;";

std::string expectedSampleDump()
{
    return std::string("SQxDoc:11={12:") + SampleDumpOfAllTypes + "inner:11={10:" + SampleDumpOfAllTypes +
           "deepest:11={1:seven:2=7;};};emptyString:8='';emptyBytes:9=;};";
}

} // namespace

TEST(LiteVariantRoundTrip, EveryTypeBySequence)
{
    CQxLiteVariantR r;
    load(r, sampleTree());
    EXPECT_EQ(dump(r), expectedSampleDump());
}

TEST(LiteVariantRoundTrip, EveryTypeByPath)
{
    CQxLiteVariantR r;
    load(r, sampleTree());
    // The trailing backslash lets an item name be added directly to form a full path. Running both
    // levels shows that nested offsets work as well as those of the root.
    for (const std::wstring level : {L"\\SQxDoc\\", L"\\SQxDoc\\inner\\"}) {
        EXPECT_TRUE(r.Get((level + L"flag").c_str(), false));
        EXPECT_EQ(r.Get((level + L"i32").c_str(), 0), -5);
        EXPECT_EQ(r.Get((level + L"u32").c_str(), 0u), 4000000000u);
        EXPECT_EQ(r.Get((level + L"i64").c_str(), 0LL), -9000000000LL);
        EXPECT_EQ(r.Get((level + L"u64").c_str(), 0ULL), 18000000000000000000ULL);
        EXPECT_EQ(r.Get((level + L"dbl").c_str(), 0.0), 0.1);
        EXPECT_EQ(r.Get((level + L"ptr").c_str(), static_cast<void*>(nullptr)),
                  reinterpret_cast<void*>(std::uintptr_t(0x1234)));
        CQxStringW text;
        EXPECT_EQ(r.GetCQxStringW(text, (level + L"str").c_str(), L"none"), 0);
        EXPECT_EQ(text.ToStdString(), L"caf\x00E9 \x1F600");
        CQxByteArray bytes;
        EXPECT_EQ(r.Get((level + L"bar").c_str(), bytes), 0);
        EXPECT_TRUE(bytes == CQxByteArray(Blob, sizeof Blob));
        unsigned char two[2] = {};
        // A shorter target is filled with the first bytes and still counts as success, so the
        // caller can't tell from the result that two of the four bytes are missing.
        EXPECT_EQ(r.Get((level + L"bar").c_str(), two, 2), 0);
        EXPECT_EQ(two[1], 0xFF);
        unsigned long long length = 0;
        // This overload gives a pointer into the reader's buffer, so it is valid only as long as
        // that buffer is.
        const unsigned char* inPlace = r.Get((level + L"bar").c_str(), &length);
        ASSERT_NE(inPlace, nullptr);
        EXPECT_EQ(length, sizeof Blob);
        EXPECT_EQ(std::memcmp(inPlace, Blob, sizeof Blob), 0);
        const char16_t* units = r.Get((level + L"str").c_str(), static_cast<const char16_t*>(nullptr));
        ASSERT_NE(units, nullptr);
        char16_t first = 0;
        // Items are packed without padding; the one-byte bool alone shifts what follows to odd
        // offsets. A unit is therefore copied out and not read through the pointer.
        std::memcpy(&first, units, sizeof first);
        EXPECT_EQ(first, u'c');
        wchar_t small[4];
        // Four wide characters hold three letters and the terminator. Cutting the text is not
        // reported as an error.
        EXPECT_EQ(r.GetStringIntoBuffer(small, 4, (level + L"str").c_str(), L"-"), 0);
        EXPECT_EQ(std::wstring(small), L"caf");
        EXPECT_TRUE(r.IsValueSet((level + L"dbl").c_str()));
        EXPECT_FALSE(r.IsValueSet((level + L"missing").c_str()));
        EXPECT_EQ(r.Get((level + L"missing").c_str(), 42), 42);
    }
    EXPECT_EQ(r.Get(L"\\SQxDoc\\inner\\deepest\\seven", 0), 7);
    // Starts filled, so the check shows that an empty item clears the target and is not mistaken
    // for a missing one.
    CQxByteArray empty(Blob, sizeof Blob);
    EXPECT_EQ(r.Get(L"\\SQxDoc\\emptyBytes", empty), 0);
    EXPECT_EQ(empty.GetSize(), 0u);
    CQxStringW emptyText(L"x");
    // An empty string is a value too: it replaces the "x", and the default is not used.
    EXPECT_EQ(r.GetCQxStringW(emptyText, L"\\SQxDoc\\emptyString", L"default"), 0);
    EXPECT_TRUE(emptyText.IsEmpty());
}

TEST(LiteVariantRoundTrip, TypedGettersAcceptOnlyTheirCodes)
{
    CQxLiteVariantR r;
    load(r, sampleTree());
    ASSERT_EQ(r.CurrentLevelBegin(nullptr), 0);
    // Sequence: flag, i32, u32, i64, u64, dbl, ptr, str, bar.
    EXPECT_TRUE(r.GetCurrentValue(false));
    EXPECT_EQ(r.GetCurrentValue(3), 3); // bool is not an integer
    r.NextValue();
    EXPECT_EQ(r.GetCurrentValue(0u), static_cast<unsigned>(-5)); // codes 2 and 3 share 32 bits
    EXPECT_EQ(r.GetCurrentValue(0LL), 0LL);
    r.NextValue();
    EXPECT_EQ(r.GetCurrentValue(0), static_cast<int>(4000000000u));
    r.NextValue();
    // Current-item getters pair codes 2 and 3 but keep 4 and 5 apart, which is stricter than the
    // named reads in the next test.
    EXPECT_EQ(r.GetCurrentValue(1ULL), 1ULL); // a signed 64-bit item is not unsigned
    EXPECT_EQ(r.GetCurrentValue(0LL), -9000000000LL);
    r.NextValue();
    EXPECT_EQ(r.GetCurrentValue(2LL), 2LL);
    r.NextValue();
    EXPECT_EQ(r.GetCurrentValue(0.5f * 3), 0.1);
    EXPECT_EQ(r.GetCurrentValue(9), 9);
    r.NextValue();
    // The first step lands on the pointer item and this one on the string, which the next checks
    // need.
    r.NextValue();
    CQxByteArray none;
    EXPECT_EQ(r.GetCurrentValue(none), -9); // a string is not a byte array
    EXPECT_EQ(r.GetCurrentValue(static_cast<unsigned long long*>(nullptr)), nullptr);
    r.NextValue();
    CQxStringW text;
    EXPECT_EQ(r.GetCurrentValueCQxStringW(text, L"dflt"), -9);
    EXPECT_EQ(text.ToStdString(), L"dflt");
    wchar_t buffer[8];
    EXPECT_EQ(r.GetCurrentValueIntoBuffer(buffer, 8, L"default text"), -9);
    // Eight characters leave room for seven and the terminator, so the default text is cut as
    // well.
    EXPECT_EQ(std::wstring(buffer), L"default");
}

// By name, signed and unsigned items of the same width are interchangeable and the bits are
// reinterpreted, for 64 bits too. Other mismatches, such as a double read as an integer, give the
// default.
TEST(LiteVariantRoundTrip, NamedReadTreatsSignednessPairsAlike)
{
    CQxLiteVariantR r;
    load(r, sampleTree());
    EXPECT_EQ(r.Get(L"\\SQxDoc\\u32", 0), static_cast<int>(4000000000u));
    EXPECT_EQ(r.Get(L"\\SQxDoc\\i32", 0u), static_cast<unsigned>(-5));
    EXPECT_EQ(r.Get(L"\\SQxDoc\\i64", 0ULL), static_cast<unsigned long long>(-9000000000LL));
    EXPECT_EQ(r.Get(L"\\SQxDoc\\u64", 0LL), static_cast<long long>(18000000000000000000ULL));
    EXPECT_EQ(r.Get(L"\\SQxDoc\\dbl", 5), 5);
    std::int32_t raw = 0;
    // Asks for code 2, but the item found is a bool with code 1.
    EXPECT_EQ(r.Read(2, L"\\SQxDoc\\flag", &raw, 4), -9);
    // A wrong type leaves the position on the found item.
    EXPECT_EQ(r.GetCurrentType(), 1);
}

TEST(LiteVariantRoundTrip, LevelEndReturnsToTheLevelItem)
{
    CQxLiteVariantW w;
    ASSERT_EQ(w.LevelBegin(L"root"), 0);
    w.Set(1, L"before");
    w.LevelBegin(L"sub");
    w.Set(2, L"x");
    w.Set(3, L"y");
    w.LevelEnd();
    w.Set(4, L"after");
    CQxLiteVariantR r;
    w.Finalize(r, 0);
    ASSERT_EQ(r.CurrentLevelBegin(nullptr), 0);
    EXPECT_EQ(r.GetCurrentLevelIndex(), 0);
    r.NextValue();
    unsigned count = 0;
    ASSERT_EQ(r.CurrentLevelBegin(&count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(r.GetCurrentName().ToStdString(), L"x");
    EXPECT_EQ(r.LevelEnd(), 0);
    EXPECT_EQ(r.GetCurrentName().ToStdString(), L"sub");
    EXPECT_EQ(r.NextValue(), 0);
    EXPECT_EQ(r.GetCurrentName().ToStdString(), L"after");
    EXPECT_EQ(r.GetCurrentValue(0), 4);
    // Moving off the last child still succeeds. Only the next call fails, so a loop has to test
    // IsNextValue or the current type rather than wait for the first -9.
    EXPECT_EQ(r.NextValue(), 0);
    EXPECT_FALSE(r.IsNextValue()); // the index follows
    EXPECT_EQ(r.NextValue(), -9);
    EXPECT_EQ(r.GetCurrentType(), 0);
    EXPECT_EQ(r.LevelEnd(), 0);
    EXPECT_EQ(r.GetCurrentLevelIndex(), -1);
    // With no open level there is nothing to leave, so a surplus LevelEnd is an error and not a
    // no-op.
    EXPECT_EQ(r.LevelEnd(), -9);
    EXPECT_EQ(r.CurrentLevelBegin(nullptr), 0);
    // The position is on "before", so entering "sub" takes a lookup by name among the children.
    EXPECT_EQ(r.LevelBegin(L"sub", &count), 0);
    EXPECT_EQ(r.Get(L"y", 0), 3);
}

// Names are ordered as text and not by length, so "AB" comes between "A" and "B".
TEST(LiteVariantRoundTrip, IndexIsSortedWhileChildrenKeepWritingOrder)
{
    CQxLiteVariantW w;
    w.LevelBegin(L"L");
    w.Set(1, L"B");
    w.Set(2, L"AB");
    w.Set(3, L"A");
    const Bytes b = finalized(w);
    // Root "L": N = 2, so the count is at 6 and the index offset at 10; children start at 18.
    ASSERT_EQ(u32At(b, 6), 3u);
    const std::uint64_t index = u64At(b, 10);
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        // Entries are relative to their level. This level starts at byte 0, so here they serve
        // directly as buffer offsets.
        const std::size_t child = u64At(b, index + 8 * i);
        // The stored length includes the terminator, so the loop stops one unit early. Taking the
        // low byte of each unit is enough for these ASCII names.
        std::string name;
        for (unsigned k = 0; k + 1 < b[child + 1]; ++k)
            name += static_cast<char>(b[child + 2 + 2 * k]);
        order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "AB", "B"}));
    CQxLiteVariantR r;
    load(r, b);
    EXPECT_EQ(dump(r), "L:11={3:B:2=1;AB:2=2;A:2=3;};");
    r.Reset();
    ASSERT_EQ(r.CurrentLevelBegin(nullptr), 0);
    EXPECT_EQ(r.Get(L"A", 0), 3);
    // FirstValue goes back to the first child of the open level and doesn't leave it, so bare
    // names still resolve here.
    r.FirstValue();
    EXPECT_EQ(r.Get(L"AB", 0), 2);
    r.FirstValue();
    EXPECT_EQ(r.Get(L"B", 0), 1);
    EXPECT_EQ(CQxLiteVariantW::CompareItems(b.data() + u64At(b, index), b.data() + u64At(b, index + 16)), -1);
}

TEST(LiteVariantRoundTrip, ManyChildrenAreFoundThroughTheIndex)
{
    CQxLiteVariantW w;
    w.LevelBegin(L"many");
    // Written in falling order, so the index has to be sorted for real. As text, item10 comes
    // before item2, which also differs from numeric order.
    for (int i = 999; i >= 0; --i)
        w.Set(i, (L"item" + std::to_wstring(i)).c_str());
    CQxLiteVariantR r;
    w.Finalize(r, 0);
    ASSERT_EQ(r.CurrentLevelBegin(nullptr), 0);
    for (int i = 0; i < 1000; i += 37)
        EXPECT_EQ(r.Get((L"item" + std::to_wstring(i)).c_str(), -1), i);
    // A missing name that begins with the existing "item100" must not match it.
    EXPECT_EQ(r.Get(L"item1000", -1), -1);
}

TEST(LiteVariantRoundTrip, EmptyLevelAndEmptyName)
{
    CQxLiteVariantW w;
    w.LevelBegin(L"R");
    w.LevelBegin(L"E");
    w.LevelEnd();
    w.Set(5, L"");
    w.Set(6, nullptr);
    const Bytes b = finalized(w);
    // Level "E" (N = 2) starts right after the root's 18-byte head: K = 0, X = 14 + 2N.
    EXPECT_EQ(b[18], 11);
    EXPECT_EQ(u32At(b, 18 + 6), 0u);
    // With no children there are no entries, so the level ends where its index would begin: 18 +
    // 18 = 36, the offset of the next item.
    EXPECT_EQ(u64At(b, 18 + 10), 18u);
    // The nameless item follows immediately: N = 0 and its value at offset 2.
    EXPECT_EQ(b[36], 2);
    EXPECT_EQ(b[37], 0);
    EXPECT_EQ(u32At(b, 38), 5u);

    CQxLiteVariantR r;
    load(r, b);
    EXPECT_EQ(dump(r), "R:11={3:E:11={0:};:2=5;:2=6;};");
    r.Reset();
    ASSERT_EQ(r.CurrentLevelBegin(nullptr), 0);
    unsigned count = 9;
    EXPECT_EQ(r.LevelBegin(L"E", &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(r.IsNextValue());
    r.LevelEnd();
    r.NextValue();
    const int found = r.Get(L"", 0);
    // Both an empty and a null name are stored as nameless, so two items match and the test leaves
    // open which one is returned.
    EXPECT_TRUE(found == 5 || found == 6);
    wchar_t name[4] = {L'x', 0};
    r.FirstValue();
    EXPECT_EQ(r.GetCurrentName(name, 4), 0);
    EXPECT_EQ(std::wstring(name), L"E");
}

TEST(LiteVariantRoundTrip, EqualNamesAreAllKeptAndOneIsFound)
{
    CQxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(1, L"same");
    w.Set(2, L"other");
    w.Set(3, L"same");
    CQxLiteVariantR r;
    w.Finalize(r, 0);
    EXPECT_EQ(dump(r), "R:11={3:same:2=1;other:2=2;same:2=3;};");
    r.Reset();
    r.CurrentLevelBegin(nullptr);
    // Moves to "other" so that the current item doesn't match and the lookup has to search the
    // level.
    r.NextValue();
    const int value = r.Get(L"same", 0);
    // Nothing is promised about which of two equal names is found, so callers mustn't rely on the
    // first.
    EXPECT_TRUE(value == 1 || value == 3);
}

// Items outside any level have no index, so a bare name is compared with the current item alone. A
// leading backslash goes back to the start first, which is why "\second" is never found there.
TEST(LiteVariantRoundTrip, TopLevelLookupUsesOnlyTheCurrentItem)
{
    CQxLiteVariantW w;
    w.Set(1, L"first");
    w.Set(2, L"second");
    CQxLiteVariantR r;
    w.Finalize(r, 0);
    EXPECT_EQ(r.Get(L"second", 0), 0); // not current, no index at the top
    r.Reset();
    EXPECT_EQ(r.Get(L"first", 0), 1); // moves past it
    EXPECT_EQ(r.Get(L"second", 0), 2);
    EXPECT_EQ(r.Get(L"\\first", 0), 1);
    EXPECT_EQ(r.Get(L"\\second", 0), 0);
    unsigned long long offset = 99;
    EXPECT_EQ(r.Find(L"\\first", offset), 0);
    EXPECT_EQ(offset, 0u);
}

TEST(LiteVariantRoundTrip, PathEntersLevelsAndStaysThere)
{
    CQxLiteVariantR r;
    load(r, sampleTree());
    unsigned long long offset = 0;
    ASSERT_EQ(r.Find(L"\\SQxDoc\\inner\\i32", offset), 0);
    EXPECT_EQ(r.GetCurrentLevelIndex(), 1);
    EXPECT_EQ(r.Get(L"u32", 0u), 4000000000u); // relative to the entered level
    // A step that is missing, or that names an item other than a level, fails the whole path with
    // -9.
    EXPECT_EQ(r.Find(L"\\SQxDoc\\nope\\x", offset), -9);
    EXPECT_EQ(r.Find(L"\\Other\\x", offset), -9);
    EXPECT_EQ(r.Find(L"\\SQxDoc\\i32\\x", offset), -9); // not a level
}

// The reader takes an item that starts within the last four bytes as the end of the data. The
// nameless bool takes 1 + 1 + 1 = 3 bytes and is not seen, while the nameless integer takes 2 + 4
// = 6 and is.
TEST(LiteVariantRoundTrip, ItemInTheLastFourBytesIsAbsent)
{
    CQxLiteVariantW w;
    w.Set(true, nullptr); // three bytes
    const Bytes three = finalized(w);
    ASSERT_EQ(three.size(), 3u);
    CQxLiteVariantR r;
    load(r, three);
    EXPECT_FALSE(r.IsNextValue());
    EXPECT_EQ(r.NextValue(), -9);
    EXPECT_TRUE(r.GetCurrentValue(true));

    w.Set(7, nullptr); // six bytes: present
    load(r, finalized(w));
    EXPECT_TRUE(r.IsNextValue());
    EXPECT_EQ(r.GetCurrentValue(0), 7);
}

TEST(LiteVariantRoundTrip, CompressedEnvelopeInflatesOnFirstAccess)
{
    CQxLiteVariantW w;
    w.LevelBegin(L"SQxDoc");
    for (int i = 0; i < 200; ++i)
        w.Set(L"repetitive text compresses well", (L"s" + std::to_wstring(i)).c_str());
    w.LevelEnd();
    CQxLiteVariantR plain;
    CQxLiteVariantW copy;
    // Taken before Finalize, which empties the writer, so that the uncompressed bytes are there to
    // compare with.
    plain.SetData(w.GetBuffer(), w.GetLength());
    CQxLiteVariantR packed;
    ASSERT_NE(w.Finalize(packed, 1), nullptr);
    EXPECT_EQ(w.GetLength(), 0u);
    ASSERT_GT(packed.GetSize(), 12u);
    EXPECT_EQ(std::memcmp(packed.GetData(), "LV0Z", 4), 0);
    // The stated length after the marker is that of the plain buffer, not that of the stream.
    EXPECT_EQ(u64At(bytesOf(packed), 4), plain.GetSize());
    EXPECT_LT(packed.GetSize(), plain.GetSize() / 4);

    CQxLiteVariantR fromFile;
    load(fromFile, bytesOf(packed));
    // Simply asking for the type inflates the buffer and replaces the packed bytes. Size and data
    // pointer thus change on the first read, even for a caller that only looks.
    EXPECT_EQ(fromFile.GetCurrentType(), 11);
    EXPECT_EQ(bytesOf(fromFile), bytesOf(plain));
    EXPECT_EQ(dump(fromFile), dump(plain));

    load(fromFile, bytesOf(packed));
    // A read by path on a freshly loaded envelope must trigger the same inflation.
    EXPECT_EQ(fromFile.Get(L"\\SQxDoc\\s123", static_cast<const char16_t*>(nullptr)) != nullptr, true);

    load(fromFile, bytesOf(packed));
    EXPECT_EQ(fromFile.Decompress(), 0);
    EXPECT_EQ(bytesOf(fromFile), bytesOf(plain));
}

// The item has 2 + 4 + 4 = 10 bytes, fewer than the 12-byte envelope head alone, so packing can't
// make it smaller. Finalize then returns null and leaves both target and writer as they were, so
// the caller can go on to store it plain.
TEST(LiteVariantRoundTrip, CompressionThatDoesNotPayFails)
{
    CQxLiteVariantW w;
    w.Set(1, L"x");
    CQxLiteVariantR target;
    load(target, Bytes{2, 0, 9, 0, 0, 0});
    EXPECT_EQ(w.Finalize(target, 1), nullptr);
    EXPECT_EQ(target.GetCurrentValue(0), 9); // untouched
    EXPECT_GT(w.GetLength(), 0u);            // the writer keeps its buffer
    EXPECT_NE(w.Finalize(target, 0), nullptr);
    EXPECT_EQ(target.GetCurrentValue(0), 1);
}

TEST(LiteVariantRoundTrip, ShortEnvelopeIsLeftAsItIs)
{
    // The head alone, with no stream behind it, is not treated as an envelope: Decompress reports
    // success without changing a byte, and reading finds no item.
    const Bytes twelve = {'L', 'V', '0', 'Z', 1, 0, 0, 0, 0, 0, 0, 0};
    CQxLiteVariantR r;
    load(r, twelve);
    EXPECT_EQ(r.Decompress(), 0);
    EXPECT_EQ(bytesOf(r), twelve);
    EXPECT_EQ(r.GetCurrentType(), 0);
    EXPECT_EQ(bytesOf(r), twelve);
}

TEST(LiteVariantRoundTrip, OldFormReadsLikeTheCurrentForm)
{
    const Bytes current = sampleTree();
    Bytes old = current;
    makeOldForm(old, 0);
    // Makes sure that the old form really differs; otherwise the test would read the current form
    // twice.
    ASSERT_NE(old, current);
    CQxLiteVariantR r;
    load(r, old);
    EXPECT_EQ(dump(r), expectedSampleDump());
    // Conversion rewrites offsets only, so size and order stay the same and the result matches the
    // current form byte for byte.
    EXPECT_EQ(bytesOf(r), current); // converted in place

    load(r, old);
    EXPECT_EQ(r.ConvertLV31toLV32(), 0);
    EXPECT_EQ(bytesOf(r), current);

    load(r, old);
    EXPECT_EQ(r.Get(L"\\SQxDoc\\inner\\deepest\\seven", 0), 7);

    // Copying the old-form item into a writer turns its offsets relative as well.
    load(r, old);
    CQxLiteVariantW w;
    EXPECT_EQ(w.Append(r), 0);
    EXPECT_EQ(finalized(w), current);
}

TEST(LiteVariantRoundTrip, WriterRefusals)
{
    CQxLiteVariantW w;
    EXPECT_EQ(w.LevelEnd(), -9);
    EXPECT_EQ(w.Set(static_cast<const wchar_t*>(nullptr), L"s"), -9);
    // The length byte counts the terminator, so 254 characters are the limit: 254 + 1 = 255 still
    // fits in one byte, 255 + 1 doesn't.
    EXPECT_EQ(w.Set(1, std::wstring(255, L'n').c_str()), -9);
    // A refused call must leave no partial item behind.
    EXPECT_EQ(w.GetLength(), 0u);
    EXPECT_EQ(w.Set(1, std::wstring(254, L'n').c_str()), 0);
    EXPECT_EQ(w.LevelBegin(L"late"), -9); // a top-level level only into an empty buffer
    const std::uint32_t four = 4;
    // Code 2 takes exactly four bytes, so a size of 8 is refused.
    EXPECT_EQ(w.Write(2, L"w", &four, 8), -9);
    // The zero after "a" would end the string for a reader, which would then take the remaining
    // units for the next item.
    const char16_t twoZeros[] = {u'a', 0, u'b', 0};
    EXPECT_EQ(w.Write(8, L"w", twoZeros, sizeof twoZeros), -9);
    // Levels can be made only through LevelBegin; a bare Write of code 11 would have no count or
    // index.
    EXPECT_EQ(w.Write(11, L"w", nullptr, 0), -9);
    // 0x110000 is just above the last Unicode code point, 0x10FFFF, and can't be written as
    // UTF-16.
    EXPECT_EQ(w.Set(L"ok", std::wstring(1, wchar_t(0x110000)).c_str()), -9);
    CQxLiteVariantR r;
    w.Finalize(r, 0);
    EXPECT_EQ(r.GetCurrentName().GetLength(), 254);
    EXPECT_EQ(r.GetCurrentValue(0), 1);
    // Nothing follows the one accepted item, so none of the later refusals wrote anything.
    EXPECT_FALSE((r.NextValue(), r.IsNextValue()));
}

TEST(LiteVariantRoundTrip, WriterGrowsAndIsReusableAfterFinalize)
{
    CQxLiteVariantW w;
    EXPECT_EQ(w.Reserve(10), 0);
    w.LevelBegin(L"big");
    const std::vector<unsigned char> chunk(5000, 0xAB);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(w.Set(chunk.data(), chunk.size(), (L"c" + std::to_wstring(i)).c_str()), 0);
    CQxLiteVariantR r;
    EXPECT_NE(w.Finalize(r, 0), nullptr); // closes the open level
    EXPECT_EQ(w.GetOpenLevels(), 0);
    // Each chunk item takes 2 + 6 + 8 + 5000 = 5016 bytes. Five of them with the 22-byte head and
    // 40 bytes of index make 25142, and the buffer has grown to the next power of two.
    EXPECT_EQ(r.GetAllocated(), 32768u);
    unsigned long long length = 0;
    ASSERT_NE(r.Get(L"\\big\\c4", &length), nullptr);
    EXPECT_EQ(length, 5000u);

    // Works only because Finalize left the writer empty, as a top-level level needs an empty
    // buffer.
    EXPECT_EQ(w.LevelBegin(L"again"), 0);
    w.Set(1.5, L"d");
    CQxLiteVariantR second;
    w.Finalize(second, 0);
    EXPECT_EQ(dump(second), "again:11={1:d:6=1.5;};");
}

TEST(LiteVariantRoundTrip, AdoptedBlockIsReadInPlace)
{
    const Bytes tree = sampleTree();
    // The block comes from CQxAlloc because SetPointer hands it over to the reader; the test
    // itself never frees it.
    void* block = KivLegacy::CQxAlloc::Alloc(0, tree.size() + 100, 16);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, tree.data(), tree.size());
    CQxLiteVariantR r;
    // Gives the reader content of its own first, so that adopting the block has to replace
    // something.
    load(r, Bytes{2, 0, 1, 0, 0, 0});
    r.SetPointer(block, tree.size(), tree.size() + 100);
    EXPECT_EQ(r.GetData(), block);
    EXPECT_EQ(r.GetSize(), tree.size());
    EXPECT_EQ(r.GetAllocated(), tree.size() + 100);
    EXPECT_EQ(dump(r), expectedSampleDump());
    r.Clear();
    EXPECT_EQ(r.GetData(), nullptr);
    EXPECT_EQ(r.FirstValue(), -9);
}

TEST(LiteVariantRoundTrip, ReadCurrentValueCopiesWithoutTypeTest)
{
    CQxLiteVariantR r;
    load(r, sampleTree());
    unsigned long long offset = 0;
    ASSERT_EQ(r.Find(L"\\SQxDoc\\flag", offset), 0);
    // Find reports the offset, and setting it makes the item current for the untyped read.
    r.SetCurrentOffset(offset);
    std::uint64_t eight = ~0ULL;
    EXPECT_EQ(r.ReadCurrentValue(&eight, 8), 0); // a one-byte value: the rest is zero, nothing read beyond
    EXPECT_EQ(eight, 1u);
    // Find left the reader inside SQxDoc, so the bare name is enough here.
    ASSERT_EQ(r.Find(L"u32", offset), 0);
    r.SetCurrentOffset(offset);
    std::uint32_t four = 0;
    EXPECT_EQ(r.ReadCurrentValue(&four, 4), 0);
    EXPECT_EQ(four, 4000000000u);
    ASSERT_EQ(r.Find(L"bar", offset), 0);
    r.SetCurrentOffset(offset);
    struct {
        const unsigned char* data;
        std::uint64_t spare;
    } pointer{};
    // For a byte array the requested size decides the result: a target larger than eight bytes
    // receives a pointer to the data, while exactly eight bytes receive the stored length.
    EXPECT_EQ(r.ReadCurrentValue(&pointer, sizeof pointer), 0);
    ASSERT_NE(pointer.data, nullptr);
    EXPECT_EQ(std::memcmp(pointer.data, Blob, sizeof Blob), 0);
    std::uint64_t length = 0;
    EXPECT_EQ(r.ReadCurrentValue(&length, 8), 0); // eight bytes as such: the stored length
    EXPECT_EQ(length, sizeof Blob);
    EXPECT_EQ(r.ReadCurrentValue(nullptr, 8), -9);
}
