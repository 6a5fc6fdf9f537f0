// Damaged lite-variant buffers: every walk must stop with -9 and every getter give its default,
// never read outside the buffer (this suite also runs under the sanitizer build).
#include "LiteVariantTestSupport.h"

#include "legacy/CQxByteArray.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <functional>
#include <random>

using namespace KivLegacy;
using namespace LiteVariantTest;

namespace {

// The damage cases rely on this layout. The root head takes 22 bytes, then come a at 22, s at 32,
// b at 44, L at 61 and z at 101. The root index starts at 111 with five 8-byte entries, which
// makes 151 bytes in all. Changing a name or value here moves these offsets and changes BaseDump.
Bytes baseTree()
{
    CQxLiteVariantW w;
    w.LevelBegin(L"Doc");
    w.Set(1, L"a");
    w.Set(L"hi", L"s");
    const unsigned char three[] = {1, 2, 3};
    w.Set(three, 3ULL, L"b");
    w.LevelBegin(L"L");
    w.Set(2.5, L"d");
    w.LevelEnd();
    w.Set(9, L"z");
    return finalized(w);
}

// Each item reads name:code=value; and a level shows its stated child count before its children. A
// walk that stops early therefore still prints the 5.
const std::string BaseDump = "Doc:11={5:a:2=1;s:8='hi';b:9=010203;L:11={1:d:6=2.5;};z:2=9;};";

// Finds the item in a reader of its own, so the caller's bytes stay as they were. It must run on a
// buffer that is still sound, because a path through damaged bytes would not resolve.
std::size_t offsetOf(const Bytes& bytes, const wchar_t* path)
{
    CQxLiteVariantR r;
    load(r, bytes);
    unsigned long long offset = 0;
    EXPECT_EQ(r.Find(path, offset), 0) << "fixture path";
    return static_cast<std::size_t>(offset);
}

// Builds a compressed buffer by hand: four marker bytes, the stated plain length as 64 bits, then
// a zlib stream from byte 12. The stated length is a parameter so that a test can make it disagree
// with the stream.
Bytes envelope(const Bytes& plain, std::uint64_t statedLength)
{
    uLongf bound = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(12 + bound);
    std::memcpy(out.data(), "LV0Z", 4);
    putU64(out, 4, statedLength);
    // compress2 replaces the worst-case bound with the length it really wrote, and the resize
    // below trims the buffer to that.
    EXPECT_EQ(compress2(out.data() + 12, &bound, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
    out.resize(12 + bound);
    return out;
}

// Root "Doc" has N = 4: its count is at 10, its index offset at 14.
constexpr std::size_t RootCount = 10;
// A level head is the type byte, the name length byte, 2N bytes of name, a 4-byte count and an
// 8-byte index offset. For N = 4 the count is at 2 + 8 = 10 and the index offset at 14.
constexpr std::size_t RootIndexOffset = 14;

// One table row: make builds a fresh damaged buffer and check receives a reader already loaded
// with it, so rows can't affect each other.
struct Damage {
    const char* what;
    std::function<Bytes()> make;
    std::function<void(CQxLiteVariantR&)> check;
};

// The walk must give up at the damaged item but still leave the root level properly, hence the
// closing brace after the last good child.
void expectDumpStopsAfter(CQxLiteVariantR& r, const std::string& prefix) { EXPECT_EQ(dump(r), prefix + "};"); }

// Expects a reader with no usable root: no current item, no level to enter, no next item, defaults
// from named reads and an empty dump. The Reset makes it independent of what the check did before.
void expectNothingReadable(CQxLiteVariantR& r)
{
    r.Reset();
    EXPECT_EQ(r.GetCurrentType(), 0);
    EXPECT_EQ(r.CurrentLevelBegin(nullptr), -9);
    EXPECT_EQ(r.NextValue(), -9);
    EXPECT_EQ(r.Get(L"\\Doc\\a", -1), -1);
    EXPECT_EQ(dump(r), "");
}

// The table is built on the first call and kept. The buffers are made only when a row runs,
// because make is a function and not a stored buffer.
const std::vector<Damage>& damages()
{
    static const std::vector<Damage> table = {
        {"name length runs past the level",
         [] {
             Bytes b = baseTree();
             // Byte 1 of an item is its name length in 16-bit units. 255 units need 510 bytes, far
             // more than the 151-byte buffer holds after offset 32.
             b[offsetOf(b, L"\\Doc\\s") + 1] = 255;
             return b;
         },
         [](CQxLiteVariantR& r) {
             expectDumpStopsAfter(r, "Doc:11={5:a:2=1;");
             EXPECT_EQ(r.Get(L"\\Doc\\s", static_cast<const char16_t*>(nullptr)), nullptr);
         }},
        {"byte-array length beyond the buffer",
         [] {
             Bytes b = baseTree();
             // With a one-letter name N is 2, so the 64-bit length lies at 2 + 2 * 2 = 6 from the
             // start of the item.
             putU64(b, offsetOf(b, L"\\Doc\\b") + 6, std::uint64_t(1) << 62);
             return b;
         },
         [](CQxLiteVariantR& r) {
             expectDumpStopsAfter(r, "Doc:11={5:a:2=1;s:8='hi';");
             unsigned long long length = 7;
             EXPECT_EQ(r.Get(L"\\Doc\\b", &length), nullptr);
             CQxByteArray out;
             EXPECT_EQ(r.Get(L"\\Doc\\b", out), -9);
             unsigned char copy[4];
             EXPECT_EQ(r.Get(L"\\Doc\\b", copy, 4), -9);
         }},
        {"byte-array length that wraps around",
         [] {
             Bytes b = baseTree();
             // This length is 2^64 - 6. Adding the 14 bytes in front of the data wraps round to 8,
             // so a test of the end position by plain addition would accept it; the length has to
             // be compared with the bytes that are left.
             putU64(b, offsetOf(b, L"\\Doc\\b") + 6, ~std::uint64_t(0) - 5);
             return b;
         },
         [](CQxLiteVariantR& r) {
             expectDumpStopsAfter(r, "Doc:11={5:a:2=1;s:8='hi';");
             EXPECT_EQ(r.Get(L"\\Doc\\b", static_cast<unsigned long long*>(nullptr)), nullptr);
         }},
        {"string without terminator", [] { return Bytes{8, 0, 'a', 0, 'b', 0}; },
         [](CQxLiteVariantR& r) {
             EXPECT_EQ(r.GetCurrentType(), 0);
             EXPECT_EQ(r.GetCurrentValue(u"dflt"), std::u16string_view(u"dflt").data());
             CQxStringW s;
             EXPECT_EQ(r.GetCurrentValueCQxStringW(s, L"dflt"), -9);
             EXPECT_EQ(r.NextValue(), -9);
         }},
        {"string with a lone surrogate",
         [] {
             CQxLiteVariantW w;
             w.LevelBegin(L"Doc");
             // The first unit is 0xD800, half of a surrogate pair with no partner. The string is
             // properly terminated, so the writer takes it and a walk can pass it; only conversion
             // to wide text fails.
             const unsigned char units[] = {0x00, 0xD8, 'x', 0, 0, 0};
             w.Write(8, L"s", units, sizeof units);
             w.Set(3, L"after");
             return finalized(w);
         },
         [](CQxLiteVariantR& r) {
             CQxStringW s;
             EXPECT_EQ(r.GetCQxStringW(s, L"\\Doc\\s", L"dflt"), -9);
             EXPECT_EQ(s.ToStdString(), L"dflt");
             // The item after the bad string is still found, so this kind of damage stays within
             // one value.
             EXPECT_EQ(r.Get(L"\\Doc\\after", 0), 3);
         }},
        {"level count beyond the buffer",
         [] {
             Bytes b = baseTree();
             // The index would need 8 bytes for each of 4294967295 entries, which can't fit behind
             // the head, so the root itself is refused and not just its index.
             putU32(b, RootCount, 0xFFFFFFFFu);
             return b;
         },
         expectNothingReadable},
        {"index offset beyond the buffer",
         [] {
             Bytes b = baseTree();
             putU64(b, RootIndexOffset, std::uint64_t(1) << 40);
             return b;
         },
         expectNothingReadable},
        {"index offset inside the level head",
         [] {
             Bytes b = baseTree();
             // Offset 3 lies within the root's name. The children start at 22, so an index below
             // that can't be right.
             putU64(b, RootIndexOffset, 3);
             return b;
         },
         expectNothingReadable},
        {"index entries outside the level",
         [] {
             Bytes b = baseTree();
             const std::size_t index = u64At(b, RootIndexOffset);
             for (int i = 0; i < 5; ++i)
                 putU64(b, index + 8 * i, (std::uint64_t(1) << 50) + i);
             return b;
         },
         [](CQxLiteVariantR& r) {
             // Children are walked one after another by their sizes, whereas a named read goes
             // through the index. Bad entries therefore spoil only the lookups.
             EXPECT_EQ(dump(r), BaseDump); // the sequence does not need the index
             EXPECT_EQ(r.Get(L"\\Doc\\z", -1), -1);
             EXPECT_FALSE(r.IsValueSet(L"\\Doc\\L\\d"));
         }},
        {"index entries pointing at the level itself",
         [] {
             Bytes b = baseTree();
             const std::size_t index = u64At(b, RootIndexOffset);
             // Entries count from the start of their level, so 0 leads back to the level's own
             // head. It is inside the buffer, yet a child can never be there.
             for (int i = 0; i < 5; ++i)
                 putU64(b, index + 8 * i, 0);
             return b;
         },
         [](CQxLiteVariantR& r) {
             EXPECT_EQ(dump(r), BaseDump);
             EXPECT_EQ(r.Get(L"\\Doc\\z", -1), -1);
         }},
        {"type code zero",
         [] {
             Bytes b = baseTree();
             // GetCurrentType returns 0 when there is no current item, so a stored 0 must end the
             // walk and not pass as a type.
             b[offsetOf(b, L"\\Doc\\s")] = 0;
             return b;
         },
         [](CQxLiteVariantR& r) { expectDumpStopsAfter(r, "Doc:11={5:a:2=1;"); }},
        {"type code above eleven",
         [] {
             Bytes b = baseTree();
             b[offsetOf(b, L"\\Doc\\s")] = 12;
             return b;
         },
         [](CQxLiteVariantR& r) { expectDumpStopsAfter(r, "Doc:11={5:a:2=1;"); }},
        {"envelope byte inside a plain buffer",
         [] {
             Bytes b = baseTree();
             // 0x4C is the letter L, the first byte of the compressed marker. In the middle of a
             // plain buffer it must count as an unknown type code and must not start an inflate,
             // which is why the bytes are compared before and after.
             b[offsetOf(b, L"\\Doc\\s")] = 0x4C;
             return b;
         },
         [](CQxLiteVariantR& r) {
             const Bytes before = bytesOf(r);
             expectDumpStopsAfter(r, "Doc:11={5:a:2=1;");
             EXPECT_EQ(bytesOf(r), before);
         }},
        {"nested level reaching into the parent's index",
         [] {
             Bytes b = baseTree();
             const std::size_t level = offsetOf(b, L"\\Doc\\L");
             const std::size_t rootIndex = u64At(b, RootIndexOffset);
             // Moves the index offset of L from 32 to 111 - 61 = 50. With one 8-byte entry the
             // level then ends at 61 + 58 = 119: inside the buffer, but past 111, where the root's
             // children end. A level has to be checked against its parent's limit and not only
             // against the buffer.
             putU64(b, level + 2 + 2 * 2 + 4, rootIndex - level);
             return b;
         },
         [](CQxLiteVariantR& r) {
             expectDumpStopsAfter(r, "Doc:11={5:a:2=1;s:8='hi';b:9=010203;");
             EXPECT_EQ(r.Get(L"\\Doc\\L\\d", -1.0), -1.0);
         }},
        {"envelope claiming an absurd size", [] { return envelope(baseTree(), std::uint64_t(1) << 62); },
         [](CQxLiteVariantR& r) {
             EXPECT_EQ(r.Decompress(), -9);
             // A refused envelope is dropped, which leaves the reader empty instead of holding
             // bytes it can't use.
             EXPECT_EQ(r.GetSize(), 0u);
             expectNothingReadable(r);
         }},
        {"envelope claiming more than deflate can produce",
         [] {
             const Bytes plain = baseTree();
             Bytes b = envelope(plain, 0);
             // Deflate shrinks data by at most about 1032 to 1, so a claim of 2000 times the
             // stream length can be refused before memory is set aside for it.
             putU64(b, 4, (b.size() - 12) * 2000);
             return b;
         },
         [](CQxLiteVariantR& r) {
             EXPECT_EQ(r.GetCurrentType(), 0);
             EXPECT_EQ(r.GetSize(), 0u);
         }},
        {"envelope with a damaged stream",
         [] {
             const Bytes plain = baseTree();
             Bytes b = envelope(plain, plain.size());
             // Starting at 14 leaves the two-byte zlib header at 12 and 13 intact, so the fault
             // only comes to light while the data is being inflated.
             for (std::size_t i = 14; i < b.size(); i += 3)
                 b[i] ^= 0x5A;
             return b;
         },
         expectNothingReadable},
        {"envelope claiming fewer bytes than it holds",
         [] {
             const Bytes plain = baseTree();
             // The data is one byte longer than stated, so it doesn't fit; the tree is refused
             // rather than cut short.
             return envelope(plain, plain.size() - 1);
         },
         expectNothingReadable},
        {"envelope claiming more bytes than it holds",
         [] {
             const Bytes plain = baseTree();
             return envelope(plain, plain.size() + 100);
         },
         [](CQxLiteVariantR& r) {
             EXPECT_EQ(dump(r), BaseDump);
             EXPECT_EQ(r.GetSize(), baseTree().size()); // only what was inflated counts
         }},
        {"old form with an entry outside the buffer",
         [] {
             Bytes b = baseTree();
             makeOldForm(b, 0);
             // In the current form a bad entry spoils only named reads, but here the root can't be
             // used at all: turning absolute offsets into relative ones needs every entry to be in
             // range.
             putU64(b, u64At(b, RootIndexOffset), 1u << 30);
             return b;
         },
         [](CQxLiteVariantR& r) {
             expectNothingReadable(r);
             EXPECT_EQ(r.ConvertLV31toLV32(), -9);
         }},
        {"old form with an index before the level",
         [] {
             Bytes b = baseTree();
             makeOldForm(b, 0);
             putU64(b, RootIndexOffset, 2);
             return b;
         },
         expectNothingReadable},
        {"old form whose nested level is damaged",
         [] {
             Bytes b = baseTree();
             const std::size_t level = offsetOf(b, L"\\Doc\\L");
             makeOldForm(b, 0);
             // Offset 6 in L is its child count. A thousand entries would take 8000 bytes, so the
             // level fails its check once it is reached.
             putU32(b, level + 2 + 2 * 2, 1000);
             return b;
         },
         [](CQxLiteVariantR& r) {
             expectDumpStopsAfter(r, "Doc:11={5:a:2=1;s:8='hi';b:9=010203;");
             // The root was still converted, so a lookup through its index reaches z behind the
             // damaged level, although the walk stops before it.
             EXPECT_EQ(r.Get(L"\\Doc\\z", 0), 9);
         }},
    };
    return table;
}

} // namespace

TEST(LiteVariantDamaged, TableOfDamagedBuffers)
{
    // The undamaged tree is checked first; otherwise a wrong BaseDump would make each damage case
    // fail for an unrelated reason.
    CQxLiteVariantR sound;
    load(sound, baseTree());
    ASSERT_EQ(dump(sound), BaseDump);
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.what);
        CQxLiteVariantR r;
        load(r, d.make());
        d.check(r);
    }
}

TEST(LiteVariantDamaged, EveryTruncationIsRefused)
{
    const Bytes full = baseTree();
    Bytes old = full;
    makeOldForm(old, 0);
    const Bytes packed = envelope(full, full.size());
    for (const Bytes* source : std::initializer_list<const Bytes*>{&full, &old, &packed}) {
        // The root's index lies at the very end of the buffer, so losing even one byte makes the
        // root reach past it and nothing may be read. A shortened envelope fails because its
        // stream never ends. Length 0 covers the empty buffer.
        for (std::size_t n = 0; n < source->size(); ++n) {
            SCOPED_TRACE(n);
            CQxLiteVariantR r;
            load(r, Bytes(source->begin(), source->begin() + n));
            expectNothingReadable(r);
        }
    }
}

// Most results are ignored on purpose, since a random change may well leave valid data. What
// counts is that each call returns and stays within its memory.
TEST(LiteVariantDamaged, RandomCorruptionStaysInsideTheBuffer)
{
    const Bytes full = baseTree();
    Bytes old = full;
    makeOldForm(old, 0);
    // The fixed seed gives the same sequence of buffers on each run, so a failing round can be
    // repeated.
    std::mt19937 random(20261215);
    for (int round = 0; round < 3000; ++round) {
        Bytes b = (round % 2) ? old : full;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f)
            b[random() % b.size()] = static_cast<unsigned char>(random());
        CQxLiteVariantR r;
        load(r, b);
        const std::string text = dump(r);
        // Items and text units both take more than one byte, so a dump with more semicolons than
        // the buffer has bytes means that some bytes were walked twice.
        EXPECT_LE(static_cast<std::size_t>(std::count(text.begin(), text.end(), ';')), b.size());
        r.Reset();
        r.Get(L"\\Doc\\L\\d", 0.0);
        r.Get(L"\\Doc\\z", 0);
        CQxStringW s;
        r.GetCQxStringW(s, L"\\Doc\\s", L"");
        r.Get(L"\\Doc\\b", static_cast<unsigned long long*>(nullptr));
        CQxLiteVariantR part;
        r.Extract(L"\\Doc\\L", part);
        dump(part);
        r.Reset();
        CQxLiteVariantW w;
        w.Append(r);
        CQxLiteVariantR copy;
        w.Finalize(copy, 0);
        CQxLiteVariantR base;
        load(base, full);
        r.Reset();
        r.Merge(base);
        dump(r);
        // Merge and Remove change the reader, so the same damaged bytes are loaded again before
        // each further edit.
        load(r, b);
        r.Remove(L"\\Doc\\s");
        load(r, b);
        // Puts the sound tree back on its first item, the one that is to be inserted.
        base.Reset();
        r.Replace(L"\\Doc\\L", base);
        dump(r);
    }
}
