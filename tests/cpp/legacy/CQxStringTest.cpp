// Legacy strings: sharing and copy on write, editing, searching, comparing and formatting.
#include "legacy/CQxStringA.h"
#include "legacy/CQxStringUtils.h"
#include "legacy/CQxStringW.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KivLegacy;

TEST(CQxString, EmptyStringsShareOneBufferOfCapacity15)
{
    CQxStringW a;
    CQxStringW b;
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.GetCapacity(), 15);
    EXPECT_TRUE(a.SharesBufferWith(b));
    ASSERT_NE(a.GetString(), nullptr);
    EXPECT_EQ(a.GetString()[0], L'\0');
    // The append has to move a to a buffer of its own first; a write into the shared empty buffer
    // would show up in b as well.
    a += L"x";
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_FALSE(a.SharesBufferWith(b));
}

TEST(CQxString, CopiesShareUntilTheFirstChange)
{
    CQxStringW original(L"microscope");
    CQxStringW copy(original);
    EXPECT_TRUE(copy.SharesBufferWith(original));
    EXPECT_EQ(copy.GetString(), original.GetString());

    CQxStringW assigned;
    assigned = original;
    EXPECT_TRUE(assigned.SharesBufferWith(original));

    // The first write gives copy a private buffer of the same capacity, and the original keeps its
    // text.
    copy.SetAt(0, L'M');
    EXPECT_EQ(std::wstring(copy.GetString()), L"Microscope");
    EXPECT_EQ(std::wstring(original.GetString()), L"microscope");
    EXPECT_FALSE(copy.SharesBufferWith(original));
    EXPECT_EQ(copy.GetCapacity(), original.GetCapacity());

    // assigned still shares with original at this point, so the append must detach before it
    // writes, even if the spare capacity would hold the extra character.
    assigned += L"!";
    EXPECT_EQ(std::wstring(original.GetString()), L"microscope");
    EXPECT_EQ(std::wstring(assigned.GetString()), L"microscope!");

    const wchar_t* before = original.GetString();
    // Releasing the old buffer before taking the new one could free the text here, as both are the
    // same. The unchanged pointer also shows that no copy was made.
    original = original;
    EXPECT_EQ(original.GetString(), before);
    EXPECT_EQ(std::wstring(original.GetString()), L"microscope");

    // A count beyond the length asks for the whole string, so Left returns a sharing copy instead
    // of duplicating ten characters.
    CQxStringW whole = original.Left(100);
    EXPECT_TRUE(whole.SharesBufferWith(original));
}

TEST(CQxString, SharedBufferOutlivesTheStringThatMadeIt)
{
    // The heap object lets the test end the first string's life early. The buffer belongs to all
    // its holders and must last until the final one lets go.
    CQxStringW* first = new CQxStringW(L"kept");
    CQxStringW second(*first);
    delete first;
    EXPECT_EQ(std::wstring(second.GetString()), L"kept");
    second.AddChar(L'!');
    EXPECT_EQ(std::wstring(second.GetString()), L"kept!");
}

TEST(CQxString, CapacityIsAPowerOfTwoLessOne)
{
    struct Case {
        int length;
        int capacity;
    };
    // The lengths sit on both sides of each step. Capacity is the smallest 2^n - 1 that holds the
    // text, but at least 15: a length of 15 still fits, 16 moves to 31 and 100 gives 127.
    for (const Case c : {Case{1, 15}, Case{15, 15}, Case{16, 31}, Case{31, 31}, Case{32, 63}, Case{100, 127}}) {
        CQxStringA s(std::string(c.length, 'a'));
        EXPECT_EQ(s.GetLength(), c.length);
        EXPECT_EQ(s.GetCapacity(), c.capacity) << c.length;
    }
    // An int argument reserves room and sets no text; 40 rounds up to 63.
    CQxStringW reserved(40);
    EXPECT_EQ(reserved.GetCapacity(), 63);
    EXPECT_TRUE(reserved.IsEmpty());
    CQxStringW grown(L"0123456789abcde");
    // Fifteen characters fill the smallest buffer, so the sixteenth forces growth to 31.
    grown += L"f";
    EXPECT_EQ(grown.GetCapacity(), 31);
}

TEST(CQxString, SetAtAndGetAt)
{
    CQxStringW s(L"abcdef");
    EXPECT_EQ(s.GetAt(2), L'c');
    EXPECT_EQ(s[5], L'f');
    // Reads outside the text, at the length or below zero, give a null character.
    EXPECT_EQ(s.GetAt(6), L'\0');
    EXPECT_EQ(s.GetAt(-1), L'\0');
    // Writing at the length is refused with -6, although reading there works, because it would
    // overwrite the terminator.
    EXPECT_EQ(s.SetAt(6, L'x'), -6);
    EXPECT_EQ(s.SetAt(-1, L'x'), -6);
    EXPECT_EQ(std::wstring(s.GetString()), L"abcdef");
    // A null character written inside the text cuts it there: the length drops from 6 to 3, so it
    // stays in step with the terminator.
    EXPECT_EQ(s.SetAt(3, L'\0'), 0);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_EQ(std::wstring(s.GetString()), L"abc");
}

TEST(CQxString, LeftMidFind)
{
    const CQxStringW s(L"abcabc");
    EXPECT_EQ(std::wstring(s.Left(2).GetString()), L"ab");
    EXPECT_EQ(std::wstring(s.Left(0).GetString()), L"");
    EXPECT_EQ(std::wstring(s.Mid(2, 3).GetString()), L"cab");
    // The count is clamped to what is left, here two characters, and a count of -1 means up to the
    // end. A start equal to the length gives an empty string.
    EXPECT_EQ(std::wstring(s.Mid(4, 10).GetString()), L"bc");
    EXPECT_EQ(std::wstring(s.Mid(1, -1).GetString()), L"bcabc");
    EXPECT_TRUE(s.Mid(6, 1).IsEmpty());
    EXPECT_EQ(s.Find(L'c'), 2);
    EXPECT_EQ(s.Find(L'c', 3), 5);
    EXPECT_EQ(s.Find(L'z'), -1);
    // The search starts at index 2 and so misses the "bc" at 1, but the result 4 still counts from
    // the start of the string.
    EXPECT_EQ(s.Find(L"bc", 2), 4);
    EXPECT_EQ(s.Find(L"ca"), 2);
    // An empty pattern, a negative start and a pattern longer than the text all count as not
    // found.
    EXPECT_EQ(s.Find(L""), -1);
    EXPECT_EQ(s.Find(L"a", -1), -1);
    EXPECT_EQ(s.Find(L"abcabcd"), -1);
}

TEST(CQxString, CompareAndCompareNoCase)
{
    CQxStringW s(L"Alpha");
    EXPECT_EQ(s.Compare(L"Alpha"), 0);
    // Compare reduces its result to -1, 0 or 1. When one text is the beginning of the other, the
    // shorter one sorts first.
    EXPECT_EQ(s.Compare(L"Beta"), -1);
    EXPECT_EQ(s.Compare(L"Alph"), 1);
    EXPECT_EQ(s.Compare(L"Alpha\x20AC"), -1);
    EXPECT_EQ(s.CompareNoCase(L"ALPHA"), 0);
    // Unlike Compare, this returns the difference of the first two lower-case characters that
    // differ, here at index 4.
    EXPECT_EQ(s.CompareNoCase(L"alphb"), 'a' - 'b');
    EXPECT_TRUE(s == CQxStringW(L"Alpha"));
    EXPECT_TRUE(s != CQxStringW(L"alpha"));
    // Order is decided by the first differing character, not by length, so "B" comes after "AB".
    EXPECT_TRUE(CQxStringW(L"B") > CQxStringW(L"AB"));
    EXPECT_TRUE(CQxStringW(L"A") < CQxStringW(L"AB"));
    EXPECT_TRUE(s <= s);
    EXPECT_TRUE(s >= s);
    EXPECT_TRUE(s.Equals(L"Alpha"));

    // Narrow order is unsigned byte order, as strcmp gives.
    EXPECT_EQ(CQxStringA("RQxZ").Compare("RQxa"), -1);
    // The first byte, 0xC3, is 195 and 'z' is 122. Read as a signed char it would be -61 and the
    // order would turn round.
    EXPECT_EQ(CQxStringA("\xC3\xA9").Compare("z"), 1);
    EXPECT_EQ(kiv_wcsicmp(L"Element", L"ELEMENT"), 0);
    EXPECT_EQ(kiv_wcsicmp(L"a", L"B"), 'a' - 'b');
    EXPECT_EQ(kiv_wcsicmp(L"\x20AC", L"\x20AC"), 0);
}

TEST(CQxString, AppendingAndConcatenation)
{
    CQxStringW s;
    s.AddChars(L"abcdef", 3);
    EXPECT_EQ(std::wstring(s.GetString()), L"abc");
    // The count is an upper limit. Copying stops at the null character inside the literal, so "de"
    // is added and "fg" is not.
    s.AddChars(L"de\0fg", 10);
    EXPECT_EQ(std::wstring(s.GetString()), L"abcde");
    // A count of -1 takes the text up to its terminator, and a null source adds nothing.
    s.AddChars(L"xyz", -1);
    s.AddChars(nullptr, 5);
    EXPECT_EQ(std::wstring(s.GetString()), L"abcdexyz");
    s.AddString("\xE2\x82\xAC"); // UTF-8 euro sign
    // The three bytes decode to one wide character, which lands at index 8 after "abcdexyz".
    EXPECT_EQ(s.GetAt(8), L'\x20AC');
    // Nine characters become 18, more than the capacity of 15, so the buffer is replaced while it
    // is also the source of the append.
    s += s; // appending itself
    EXPECT_EQ(s.GetLength(), 18);
    s.AddChars(s.GetString() + 1, 2); // text inside its own buffer
    EXPECT_EQ(s.Mid(18).ToStdString(), L"bc");
    const CQxStringW joined = CQxStringW(L"ab") + L"cd" + L'e' + CQxStringW(L"f");
    EXPECT_EQ(std::wstring(joined.GetString()), L"abcdef");
    s.Empty();
    EXPECT_TRUE(s.IsEmpty());
    // Emptying the string keeps the buffer that the earlier appends had grown.
    EXPECT_EQ(s.GetCapacity(), 31);
}

TEST(CQxString, NarrowAndWideConversions)
{
    CQxStringW w("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(std::wstring(w.GetString()), L"\x00E9t\x00E9");
    EXPECT_EQ(w.GetUtf8(), "\xC3\xA9t\xC3\xA9");
    // One wchar_t holds this code point, so the test expects a 32-bit wchar_t. The result is a
    // single four-byte sequence.
    CQxStringA a(L"\x1F600");
    EXPECT_EQ(a.ToStdString(), "\xF0\x9F\x98\x80");
    // 0xFF cannot occur in UTF-8, and 0x110000 lies just past the last Unicode code point,
    // 0x10FFFF. Both constructors throw instead of putting in a substitute.
    EXPECT_THROW(CQxStringW("\xFF"), std::range_error);
    EXPECT_THROW(CQxStringA(L"\x110000"), std::range_error);
    w = std::wstring(L"std");
    EXPECT_EQ(w.ToStdString(), L"std");
    w = L'q';
    EXPECT_EQ(w.ToStdString(), L"q");
}

TEST(CQxString, ReplaceDoesNotRescanReplacedText)
{
    CQxStringW s(L"aaa");
    // The search goes on after the inserted text. If it looked at that text again, every "aa"
    // would supply new matches and the loop would not end.
    EXPECT_EQ(s.Replace(L"a", L"aa"), 3);
    EXPECT_EQ(std::wstring(s.GetString()), L"aaaaaa");
    CQxStringW t(L"one two one");
    CQxStringW shared(t);
    // t shares its buffer with shared here, so the replacement must not be written into the common
    // text.
    EXPECT_EQ(t.Replace(L"one", L"1"), 2);
    EXPECT_EQ(std::wstring(t.GetString()), L"1 two 1");
    EXPECT_EQ(std::wstring(shared.GetString()), L"one two one");
    EXPECT_EQ(t.Replace(L"zzz", L"y"), 0);
    // An empty pattern would match at every position, so it counts as no match; a null replacement
    // in the next call deletes what it finds.
    EXPECT_EQ(t.Replace(L"", L"y"), 0);
    EXPECT_EQ(t.Replace(L" ", nullptr), 2);
    EXPECT_EQ(std::wstring(t.GetString()), L"1two1");
}

TEST(CQxString, ReplaceAt)
{
    CQxStringW s(L"abcdef");
    CQxStringW copy(s);
    // Even a replacement of equal length has to detach first, because copy still uses the same
    // buffer.
    EXPECT_EQ(s.ReplaceAt(1, 2, L"XY"), 0); // same length, in place
    EXPECT_EQ(std::wstring(s.GetString()), L"aXYdef");
    EXPECT_EQ(std::wstring(copy.GetString()), L"abcdef");
    EXPECT_EQ(s.ReplaceAt(0, 3, L"-"), 0);
    EXPECT_EQ(std::wstring(s.GetString()), L"-def");
    // Index 3 of "-def" is the "f". It gives way to nine characters, which makes the length 12.
    EXPECT_EQ(s.ReplaceAt(3, 1, L"long tail"), 0);
    EXPECT_EQ(std::wstring(s.GetString()), L"-delong tail");
    // A count of zero is refused, so this call cannot be used to insert. In the next one, 10 + 5
    // runs past the length of 12; both leave the text alone.
    EXPECT_EQ(s.ReplaceAt(0, 0, L"x"), -6);
    EXPECT_EQ(s.ReplaceAt(10, 5, L"x"), -6);
    EXPECT_EQ(std::wstring(s.GetString()), L"-delong tail");
}

TEST(CQxString, WideFormatRewritesStringAndCharConversions)
{
    CQxStringW s(L"old");
    // In a standard wide printf, %s takes narrow text. Here %s takes wide and %S narrow text, so
    // the format must be translated before it reaches the C library.
    EXPECT_EQ(s.Format(L"%s=%S (%c) %d", L"wide", "narrow", L'\x20AC', 42), 0);
    EXPECT_EQ(std::wstring(s.GetString()), L"wide=narrow (\x20AC) 42");
    EXPECT_EQ(s.AppendFormat(L"|%s", L"more"), 0);
    EXPECT_EQ(std::wstring(s.GetString()), L"wide=narrow (\x20AC) 42|more");

    // The result has 1000 + 2 characters, far beyond the starting capacity of 15, so formatting
    // has to enlarge the buffer and still give the full text.
    const std::wstring longText(1000, L'x');
    CQxStringW small;
    EXPECT_EQ(small.Format(L"[%s]", longText.c_str()), 0);
    EXPECT_EQ(small.GetLength(), 1002);
    EXPECT_EQ(std::wstring(small.GetString()), L"[" + longText + L"]");

    CQxStringA narrow;
    EXPECT_EQ(narrow.Format("%s-%05.1f", std::string(300, 'n').c_str(), 2.5), 0);
    EXPECT_EQ(narrow.ToStdString(), std::string(300, 'n') + "-002.5");
}

TEST(CQxString, FormatThatCanNeverSucceedIsRefused)
{
    // A narrow argument that is not text in the C locale cannot be widened.
    CQxStringW s(L"kept?");
    // The C library's vswprintf returns a negative value both for a short buffer and for an
    // argument it cannot convert. Retrying with more room must therefore end at some point. The
    // old text is lost, and the string is left empty.
    EXPECT_EQ(s.Format(L"%S", "\xFF\xFE"), -4);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CQxString, WtoUTF8)
{
    struct Case {
        std::wstring wide;
        std::string utf8;
        bool ok;
    };
    // 0xE9 is 11 101001 in bits, which gives the bytes C3 A9. A lone surrogate is encoded as three
    // bytes and accepted, although strict UTF-8 excludes it. A value past 0x10FFFF becomes "!",
    // the rest is still converted, and the result is false.
    const Case cases[] = {
        {L"abc", "abc", true},
        {L"\x00E9", "\xC3\xA9", true},
        {L"\x20AC", "\xE2\x82\xAC", true},
        {L"\x1F600", "\xF0\x9F\x98\x80", true},
        {std::wstring(1, wchar_t(0xD800)), "\xED\xA0\x80", true},
        {std::wstring(L"a") + wchar_t(0x110000) + L"b", "a!b", false},
    };
    for (const Case& c : cases) {
        // The old content shows that the conversion replaces the output instead of adding to it.
        CQxStringA out("previous");
        EXPECT_EQ(CQxStringUtils::WtoUTF8(c.wide.c_str(), out), c.ok);
        EXPECT_EQ(out.ToStdString(), c.utf8);
    }
}

TEST(CQxString, CopiesChangedOnSeveralThreads)
{
    const CQxStringW source(L"shared text");
    std::vector<std::thread> workers;
    // The vector has its full size before the threads start, so it does not reallocate under them,
    // and each thread writes to its own element.
    std::vector<CQxStringW> results(4);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        workers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // All four threads share and release the source's buffer at the same time, so its
                // count of holders must be kept atomically. A lost update could free the text
                // early.
                CQxStringW mine(source);
                mine.AddChar(static_cast<wchar_t>(L'0' + t));
                results[t] = mine;
            }
        });
    }
    // Joining first makes sure that all writes to results are finished before they are read.
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(std::wstring(source.GetString()), L"shared text");
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(results[t].ToStdString(), std::wstring(L"shared text") + static_cast<wchar_t>(L'0' + t));
}
