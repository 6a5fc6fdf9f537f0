// Variant tree: names, text forms, typed getters, assignment under the type-change flag,
// equality, list operations, runtype application and tracing.
#include "legacy/CQxVariant.h"
#include "legacy/CQxVariantDataCQxListVariant.h"

#include "legacy/VariantTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace KivLegacy;
using VariantTest::CapturedMessages;

namespace {

// Nested calls let a whole tree be written as one expression. The elements of an initializer list
// are const, so the members are copied into the new list.
CQxVariant listOf(const wchar_t* name, std::initializer_list<CQxVariant> members)
{
    return CQxVariant::CreateStruct(name, members);
}

CQxVariantRunType rt(const char* name) { return CQxVariantRunType(name); }

} // namespace

TEST(CQxVariantNames, ValidationTable)
{
    // ASCII letters, digits, "_", "-" and "." may stay, but a digit, "-" or "." in first place may
    // not. Each bad character becomes one underscore and is not dropped: "9lives" gives "_lives",
    // and the quote and bracket marks in the last row give four underscores. An empty name becomes
    // no_name.
    struct Case {
        const wchar_t* given;
        const wchar_t* stored;
        bool changed;
    } cases[] = {
        {L"", L"no_name", true},
        {L"9lives", L"_lives", true},
        {L"two words", L"two_words", true},
        {L"a-b.c_d9", L"a-b.c_d9", false},
        {L"_x", L"_x", false},
        {L"-x", L"_x", true},
        {L".x", L"_x", true},
        {L"caf\u00e9", L"caf_", true},
        {L"a<b>\"c\"", L"a_b__c_", true},
    };
    for (const auto& c : cases) {
        CQxStringW name(c.given);
        // The name is corrected in place, and the result tells whether it had to be changed.
        EXPECT_EQ(CQxVariant::ValidateName(name), c.changed) << name.GetUtf8();
        EXPECT_EQ(name, CQxStringW(c.stored));
        // The constructor applies the same rule but has no result to report it with; SetName below
        // does return it.
        CQxVariant v(1, c.given);
        EXPECT_EQ(v.GetName(), CQxStringW(c.stored));
        CQxVariant w(2, L"ok");
        EXPECT_EQ(w.SetName(c.given), c.changed);
        EXPECT_EQ(w.GetName(), CQxStringW(c.stored));
    }
    // A null name is treated like an empty one.
    EXPECT_EQ(CQxVariant(1, nullptr).GetName(), CQxStringW(L"no_name"));
}

TEST(CQxVariantValues, ConstructorsGiveRuntypes)
{
    EXPECT_EQ(CQxVariant(1).GetRunType(), "qx_int32");
    EXPECT_EQ(CQxVariant(1u).GetRunType(), "qx_uint32");
    EXPECT_EQ(CQxVariant(1LL).GetRunType(), "qx_int64");
    EXPECT_EQ(CQxVariant(1ULL).GetRunType(), "qx_uint64");
    EXPECT_EQ(CQxVariant(1.5).GetRunType(), "double");
    EXPECT_EQ(CQxVariant(true).GetRunType(), "bool");
    // The cast picks the void* constructor, as a bare nullptr would not say which pointer type is
    // meant.
    EXPECT_EQ(CQxVariant(static_cast<void*>(nullptr)).GetRunType(), "voidPtr");
    // Narrow text has no runtype of its own: it is decoded from UTF-8 and stored as a wide string.
    EXPECT_EQ(CQxVariant("narrow").GetRunType(), "CQxStringW");
    EXPECT_EQ(CQxVariant(L"wide").GetRunType(), "CQxStringW");
    EXPECT_EQ(CQxVariant(CQxByteArray()).GetRunType(), "CQxByteArray");
    EXPECT_EQ(CQxVariant(CQxListVariant()).GetRunType(), "CQxListVariant");
    EXPECT_EQ(CQxVariant().GetRunType(), "unknown");
    EXPECT_FALSE(CQxVariant().IsDefined());
    EXPECT_EQ(CQxVariant("gr\xC3\xBC\xC3\x9F").GetCQxStringW(), CQxStringW(L"gr\u00fc\u00df"));
}

TEST(CQxVariantValues, TextFormsWriteAndRead)
{
    // Some values are picked to expose a wrong type on the way: 4000000000 is too large for a
    // signed 32-bit integer, and 18000000000000000000 for a signed 64-bit one. Doubles are written
    // with 15 decimals, and byte arrays as Base64, where 01 02 03 FF gives "AQID/w==".
    struct Case {
        CQxVariant value;
        const wchar_t* text;
    } cases[] = {
        {CQxVariant(-42), L"-42"},
        {CQxVariant(4000000000u), L"4000000000"},
        {CQxVariant(-9000000000LL), L"-9000000000"},
        {CQxVariant(18000000000000000000ULL), L"18000000000000000000"},
        {CQxVariant(0.1), L"0.100000000000000"},
        {CQxVariant(-2.5), L"-2.500000000000000"},
        {CQxVariant(true), L"true"},
        {CQxVariant(false), L"false"},
        {CQxVariant(L"text with spaces"), L"text with spaces"},
        {CQxVariant(CQxByteArray("\x01\x02\x03\xff", 4)), L"AQID/w=="},
    };
    for (auto& c : cases) {
        CQxStringW text;
        EXPECT_TRUE(c.value.Write(text)) << c.value.GetRunType().GetString();
        EXPECT_EQ(text, CQxStringW(c.text));
        // The text carries no type, so the receiving variant must have the right runtype first;
        // Read then parses the text by that runtype.
        CQxVariant back(CQxVariantRunType(c.value.GetRunType().GetName()));
        EXPECT_TRUE(back.Read(text)) << c.value.GetRunType().GetString();
        // This closes the round trip: both the runtype and the value must match after writing and
        // reading.
        EXPECT_EQ(back, c.value) << c.value.GetRunType().GetString();
    }
}

TEST(CQxVariantValues, TextFormEdges)
{
    CQxStringW text;
    EXPECT_FALSE(CQxVariant(CQxByteArray()).Write(text)) << "an empty byte array has no text";
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_FALSE(CQxVariant().Write(text));
    CQxVariant undefined;
    EXPECT_FALSE(undefined.Read(L"1"));

    CQxVariant i(7);
    EXPECT_FALSE(i.Read(L"abc")) << "a text that does not scan";
    EXPECT_EQ(i.GetQx_int32(), 7) << "leaves the integer unchanged";
    // Scanning skips the leading spaces and stops at the first character that is not a digit, so
    // 12 is read and "xyz" is ignored.
    EXPECT_TRUE(i.Read(L"  12xyz"));
    EXPECT_EQ(i.GetQx_int32(), 12);

    CQxVariant d(5.0);
    // Unlike the integer above, a double does not keep its old value when the text holds no
    // number.
    d.Read(L"nothing");
    EXPECT_EQ(d.GetDouble(), 0.0) << "atof of a text without a number";
    d.Read(L"1e3");
    EXPECT_EQ(d.GetDouble(), 1000.0);

    CQxVariant b(true);
    b.Read(L"TRUE");
    EXPECT_FALSE(b.GetBool()) << "only the exact text true";

    int anchor = 0;
    // A pointer is written as its address, so reading gives back the same address and not a copy
    // of what it points to. This holds within the running process, and the null pointer makes the
    // round trip too.
    CQxVariant p(static_cast<void*>(&anchor));
    ASSERT_TRUE(p.Write(text));
    CQxVariant q(static_cast<void*>(nullptr));
    EXPECT_TRUE(q.Read(text));
    EXPECT_EQ(q.GetVoidPtr(), &anchor);
    CQxVariant(static_cast<void*>(nullptr)).Write(text);
    EXPECT_TRUE(q.Read(text));
    EXPECT_EQ(q.GetVoidPtr(), nullptr);

    // A list writes its members' values with spaces between them. Names and types are lost, and a
    // member's text may hold spaces itself, so the form cannot be read back.
    CQxVariant list = listOf(L"l", {CQxVariant(1, L"a"), CQxVariant(L"two", L"b"), CQxVariant(true, L"c")});
    EXPECT_TRUE(list.Write(text));
    EXPECT_EQ(text, CQxStringW(L"1 two true"));
    EXPECT_FALSE(list.Read(L"1 2 3"));
}

TEST(CQxVariantGetters, ConversionTable)
{
    CapturedMessages messages;
    bool ok = false;
    EXPECT_EQ(CQxVariant(L"42").GetQx_int32(&ok), 42);
    EXPECT_TRUE(ok);
    EXPECT_EQ(CQxVariant(-3.9).GetQx_int32(&ok), -3) << "toward zero";
    EXPECT_EQ(CQxVariant(3.9).GetQx_uint32(&ok), 3u);
    EXPECT_EQ(CQxVariant(1e300).GetQx_int32(&ok), std::numeric_limits<qx_int32>::max()) << "clamped, not undefined";
    EXPECT_EQ(CQxVariant(std::nan("")).GetQx_int64(&ok), 0);
    EXPECT_EQ(CQxVariant(true).GetQx_int64(&ok), 1);
    EXPECT_EQ(CQxVariant(5000000000ULL).GetQx_uint64(&ok), 5000000000ULL);
    // The conversion wraps modulo 2^32, so -1 becomes 4294967295, and it is not reported as a
    // failure.
    EXPECT_EQ(CQxVariant(-1).GetQx_uint32(&ok), 0xFFFFFFFFu);
    EXPECT_EQ(CQxVariant(static_cast<void*>(reinterpret_cast<char*>(0x1234))).GetQx_int32(&ok), 0x1234);
    // None of the conversions so far has sent a message, not even the clamped one or the NaN.
    EXPECT_TRUE(messages.empty());

    // The bytes are stored lowest first, so 78 56 34 12 reads as 0x12345678. The zeros behind them
    // leave the value the same when all eight are read.
    const unsigned char raw[8] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
    EXPECT_EQ(CQxVariant(CQxByteArray(raw, 4)).GetQx_int32(&ok), 0x12345678);
    EXPECT_TRUE(ok);
    EXPECT_EQ(CQxVariant(CQxByteArray(raw, 8)).GetQx_uint64(&ok), 0x12345678ULL);
    EXPECT_EQ(CQxVariant(CQxByteArray(raw, 7)).GetQx_int64(&ok), -1) << "needs eight bytes";
    EXPECT_FALSE(ok);
    EXPECT_TRUE(messages.has(L"Can't convert to qx_int64!"));

    // Clearing the list keeps the earlier messages from satisfying the checks that follow.
    messages.clear();
    const CQxVariant list = listOf(L"l", {CQxVariant(1, L"a")});
    // The flag is set to true beforehand, so the false below must come from the getter itself.
    ok = true;
    EXPECT_EQ(list.GetQx_int32(&ok), -1);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(messages.has(L"Can't convert to qx_int32!"));
    // The failure value depends on the type: signed integers give -1 and unsigned ones 0. Both can
    // also be real values, so a caller has to look at the flag.
    EXPECT_EQ(list.GetQx_uint32(&ok), 0u);
    EXPECT_TRUE(messages.has(L"Can't convert to qx_uint32!"));
    EXPECT_EQ(CQxVariant(L"x7").GetQx_uint64(&ok), 0u);
    EXPECT_TRUE(messages.has(L"Can't convert to qx_uint64!"));

    // The number is below 2^53, so a double holds it exactly and a plain comparison is enough.
    EXPECT_EQ(CQxVariant(12345678901234ULL).GetDouble(&ok), 12345678901234.0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(CQxVariant(L"2.5").GetDouble(&ok), 2.5);
    double pi = 3.14159;
    // An array with the size of a double is taken as its raw bytes, so the value comes back bit
    // for bit.
    CQxByteArray piBytes(&pi, sizeof pi);
    EXPECT_EQ(CQxVariant(piBytes).GetDouble(&ok), pi);
    EXPECT_EQ(CQxVariant(static_cast<void*>(nullptr)).GetDouble(&ok), 0.0);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(messages.has(L"Can't convert to double!"));

    // A number is true when it is not zero. Text is true when it reads "true"; other text such as
    // "yes" is false, but still counts as a successful conversion.
    EXPECT_TRUE(CQxVariant(2.0).GetBool(&ok));
    EXPECT_TRUE(CQxVariant(L"true").GetBool(&ok));
    EXPECT_FALSE(CQxVariant(L"yes").GetBool(&ok));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(CQxVariant(CQxByteArray("\x01", 1)).GetBool(&ok));
    // An empty array has no byte to judge, so this false is a failure, unlike the one for "yes".
    EXPECT_FALSE(CQxVariant(CQxByteArray()).GetBool(&ok));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(messages.has(L"Can't convert to bool!"));

    CQxByteArray blob("abc", 3);
    CQxVariant blobVariant(blob);
    // For a byte array the getter returns the address of its contents, not an address decoded from
    // the bytes.
    EXPECT_EQ(std::memcmp(blobVariant.GetVoidPtr(&ok), "abc", 3), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(CQxVariant(1).GetVoidPtr(&ok), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(messages.has(L"Can't convert to void*!"));

    EXPECT_EQ(CQxVariant(17).GetCQxStringW(&ok), CQxStringW(L"17"));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(CQxVariant().GetCQxStringW(&ok).IsEmpty());
    EXPECT_FALSE(ok);

    // The integer becomes its four bytes with the lowest first, so 0x01020304 starts with 04.
    const CQxByteArray fromInt = CQxVariant(0x01020304).GetCQxByteArray(&ok);
    ASSERT_EQ(fromInt.GetSize(), 4u);
    EXPECT_EQ(fromInt.GetData()[0], 0x04);
    // The conversion works in one direction: eight raw bytes can be read as a double, but a double
    // does not turn into bytes.
    EXPECT_EQ(CQxVariant(1.0).GetCQxByteArray(&ok).GetSize(), 0u);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(messages.has(L"Can't convert to CQxByteArray!"));

    EXPECT_EQ(list.GetCQxListVariant(&ok).GetCount(), 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(CQxVariant(1).GetCQxListVariant(&ok).GetCount(), 0);
    EXPECT_FALSE(ok);
}

TEST(CQxVariantAssignment, TypedValuesFollowTheTypeChangeFlag)
{
    CapturedMessages messages;
    CQxVariant v(1, L"v");
    // A value of the runtype already held can be assigned while the flag is clear.
    v = 5;
    EXPECT_EQ(v.GetQx_int32(), 5);
    EXPECT_TRUE(messages.empty());

    // A refused assignment has no result to return, so the message is its one sign, and both type
    // and value stay as they were.
    v = 2.5;
    EXPECT_TRUE(messages.has(L"Error: CQxVariant::operator=, can't do assignment - type change not enabled"));
    EXPECT_EQ(v.GetRunType(), "qx_int32");
    EXPECT_EQ(v.GetQx_int32(), 5);

    // The call returns the previous state of the flag, so false here and true when it is switched
    // off below. A caller can use that to restore the flag.
    EXPECT_FALSE(v.EnableTypeChange(true));
    v = 2.5;
    EXPECT_EQ(v.GetRunType(), "double");
    EXPECT_EQ(v.GetDouble(), 2.5);
    v = L"text";
    EXPECT_EQ(v.GetCQxStringW(), CQxStringW(L"text"));
    v = CQxByteArray("xy", 2);
    EXPECT_EQ(v.GetRunType(), "CQxByteArray");
    v = CQxListVariant();
    EXPECT_EQ(v.GetCount(), 0);
    // The name belongs to the variant and not to its value, so it has outlived each change of
    // type.
    EXPECT_EQ(v.GetName(), CQxStringW(L"v"));
    EXPECT_TRUE(v.EnableTypeChange(false));

    messages.clear();
    CQxVariant undefined;
    // The flag is checked before the content, so even a variant that is already undefined gets -9.
    EXPECT_EQ(undefined.MakeNull(), -9);
    EXPECT_TRUE(messages.has(L"Error: CQxVariant::MakeNull()), type change not enabled!"));
    CQxVariant i(3);
    EXPECT_EQ(i.MakeNull(), -9);
    EXPECT_TRUE(i.IsDefined());
    i.EnableTypeChange(true);
    EXPECT_EQ(i.MakeNull(), 0);
    EXPECT_FALSE(i.IsDefined());
}

TEST(CQxVariantAssignment, VariantAssignmentCopiesTheValueOnly)
{
    CapturedMessages messages;
    CQxVariant target(1, L"target");
    const CQxVariant source(9, L"source");
    // Both hold a qx_int32, so the value is copied without the flag; the target keeps its own
    // name.
    target = source;
    EXPECT_EQ(target.GetQx_int32(), 9);
    EXPECT_EQ(target.GetName(), CQxStringW(L"target"));

    const CQxVariant text(L"abc", L"s");
    target = text;
    EXPECT_TRUE(
        messages.has(L"Error: can't do assignment from type: CQxStringW to: qx_int32, type change not enabled!"));
    EXPECT_EQ(target.GetQx_int32(), 9);

    // An undefined source would also change the type, so it needs the flag too, and it is reported
    // with a message of its own.
    target = CQxVariant();
    EXPECT_TRUE(messages.has(L"Error: can't do assignment, type change not enabled!"));
    EXPECT_TRUE(target.IsDefined());

    target.EnableTypeChange(true);
    target = text;
    EXPECT_EQ(target.GetCQxStringW(), CQxStringW(L"abc"));
    EXPECT_TRUE(target.IsEnabledTypeChange()) << "the flag is not copied";
    target = CQxVariant();
    EXPECT_FALSE(target.IsDefined());

    // A list assigned from one of its own children keeps a sound tree.
    CQxVariant tree = listOf(L"t", {listOf(L"inner", {CQxVariant(1, L"a")})});
    tree.EnableTypeChange(true);
    // The right side lives inside the list that this assignment replaces, so its value must be
    // taken before the old children are destroyed. Afterwards tree holds inner's single child, a.
    tree = tree[0];
    EXPECT_EQ(tree.GetCount(), 1);
    EXPECT_EQ(tree[L"a"].GetQx_int32(), 1);

    // Copy construction takes the name as well, unlike assignment.
    const CQxVariant copy(source);
    EXPECT_EQ(copy.GetName(), CQxStringW(L"source"));
}

TEST(CQxVariantEquality, ValuesDoublesAndLists)
{
    // Equality ignores the variants' own names but not their runtypes, so 1 and 1u differ on the
    // next line.
    EXPECT_EQ(CQxVariant(1), CQxVariant(1, L"other"));
    EXPECT_NE(CQxVariant(1), CQxVariant(1u));
    EXPECT_EQ(CQxVariant(), CQxVariant());
    EXPECT_NE(CQxVariant(), CQxVariant(0));
    // 0.1 + 0.2 gives 0.30000000000000004, one rounding step away from 0.3, so doubles are
    // compared with a small tolerance.
    EXPECT_EQ(CQxVariant(0.1 + 0.2), CQxVariant(0.3));
    // 1e-12 is about 4500 times the double's epsilon at 1.0, too much for the default tolerance.
    // The third argument of AlmostEqual widens it enough.
    EXPECT_NE(CQxVariant(1.0), CQxVariant(1.0 + 1e-12));
    EXPECT_TRUE(CQxVariant::AlmostEqual(1.0, 1.0 + 1e-12, 1e5));
    // Infinity minus infinity is NaN, which fails every tolerance test, so equal values must be
    // accepted before a difference is taken.
    EXPECT_EQ(CQxVariant(std::numeric_limits<double>::infinity()), CQxVariant(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(CQxVariant(5) == 5);
    // Against a plain int, the variant's value is converted first, so the text "5" is equal to 5.
    // Between two variants, differing runtypes already decide.
    EXPECT_TRUE(CQxVariant(L"5") == 5);
    EXPECT_TRUE(CQxVariant(2.0) == 2.0);
    EXPECT_TRUE(CQxVariant(L"x") == L"x");
    EXPECT_TRUE(CQxVariant(3) != 4);

    const CQxVariant ab = listOf(L"l", {CQxVariant(1, L"a"), CQxVariant(2, L"b")});
    const CQxVariant ba = listOf(L"l", {CQxVariant(2, L"b"), CQxVariant(1, L"a")});
    EXPECT_EQ(ab, ba) << "named children match by name";
    const CQxVariant ac = listOf(L"l", {CQxVariant(1, L"a"), CQxVariant(2, L"c")});
    EXPECT_NE(ab, ac) << "a missing name makes lists unequal";
    const CQxVariant positional1 = listOf(L"l", {CQxVariant(1), CQxVariant(2)});
    const CQxVariant positional2 = listOf(L"l", {CQxVariant(2), CQxVariant(1)});
    EXPECT_NE(positional1, positional2) << "no_name children match by position";
    // The name of the outer list does not count, just its runtype and children.
    EXPECT_EQ(positional1, listOf(L"other", {CQxVariant(1), CQxVariant(2)}));
    EXPECT_NE(ab, listOf(L"l", {CQxVariant(1, L"a")}));
    // A new RQxDPoint already has the members x and y, both 0.0. The children agree, and the
    // record type alone makes the two unequal.
    EXPECT_NE(CQxVariant(CQxVariantRunType("RQxDPoint")), listOf(L"l", {CQxVariant(0.0, L"x"), CQxVariant(0.0, L"y")}))
        << "runtypes differ";
}

TEST(CQxVariantLists, AppendFollowsTheRules)
{
    CapturedMessages messages;
    CQxVariant undefined;
    // An undefined variant may become a list without the flag, as there is no value to lose. The
    // reference returned is the stored child itself, not a copy.
    CQxVariant& child = undefined.Append(CQxVariant(1, L"a"));
    EXPECT_EQ(undefined.GetRunType(), "CQxListVariant");
    EXPECT_EQ(&child, undefined.IndexPtr(0));
    EXPECT_TRUE(messages.empty());

    CQxVariant scalar(5, L"s");
    // There is no child to return after a refusal, so the caller gets an undefined variant and can
    // test it with IsDefined.
    CQxVariant& refused = scalar.Append(CQxVariant(1));
    EXPECT_TRUE(messages.has(L"Error: invalid variant type (qx_int32) for array operation."));
    EXPECT_FALSE(refused.IsDefined());
    EXPECT_EQ(scalar.GetQx_int32(), 5);
    scalar.EnableTypeChange(true);
    // With the flag set, the value 5 is thrown away and a new list starts with the appended
    // member, hence the count of 1.
    scalar.Append(CQxVariant(1));
    EXPECT_EQ(scalar.GetCount(), 1);

    messages.clear();
    CQxVariant point(CQxVariantRunType("RQxDPoint"), L"p");
    // A record has a fixed set of members, so adding z would break its type. Without the flag that
    // is refused; with it, the point becomes a plain list that keeps its two members and gains a
    // third.
    point.Append(CQxVariant(1.0, L"z"));
    EXPECT_TRUE(messages.has(L"Error: invalid variant type (RQxDPoint) for array operation."));
    EXPECT_EQ(point.GetRunType(), "RQxDPoint");
    EXPECT_EQ(point.GetCount(), 2);
    point.EnableTypeChange(true);
    point.Append(CQxVariant(1.0, L"z"));
    EXPECT_EQ(point.GetRunType(), "CQxListVariant");
    EXPECT_EQ(point.GetCount(), 3);

    // Appending a list to itself copies it as it was.
    CQxVariant self = listOf(L"self", {CQxVariant(1, L"a")});
    // The argument has to be copied before the list changes, or the new child would contain
    // itself. The copy therefore has one child, while self has two.
    self.Append(self);
    EXPECT_EQ(self.GetCount(), 2);
    EXPECT_EQ(self[1].GetCount(), 1);
}

TEST(CQxVariantLists, EditingAndLookups)
{
    CapturedMessages messages;
    CQxVariant list = listOf(L"l", {CQxVariant(1, L"a"), CQxVariant(2, L"b")});
    // The result tells the two cases apart: the index when a member was replaced, a negative value
    // when one was appended. An appended member takes the name given as key, not the one it
    // brought along.
    EXPECT_EQ(list.SetOrAppend(L"b", CQxVariant(20)), 1);
    EXPECT_EQ(list[L"b"].GetQx_int32(), 20);
    EXPECT_LT(list.SetOrAppend(L"c", CQxVariant(3, L"ignored")), 0);
    EXPECT_EQ(list[2].GetName(), CQxStringW(L"c"));
    EXPECT_EQ(list.Insert(CQxVariant(0, L"first"), 0), 0);
    EXPECT_EQ(list.IndexOf(L"first"), 0);
    // The list now has four members, so 9 is outside it; -6 stands for a bad index, and the list
    // is unchanged.
    EXPECT_EQ(list.Insert(CQxVariant(0), 9), -6);
    EXPECT_EQ(list.GetCount(), 4);
    // The order is now first, a, b, c, so b is at index 2. The same name with another value is not
    // found, so a matching name is not enough.
    EXPECT_EQ(list.Member(CQxVariant(20, L"b")), 2);
    EXPECT_EQ(list.Member(CQxVariant(99, L"b")), -1);
    EXPECT_EQ(list.Delete(0), 0);
    EXPECT_EQ(list.Delete(7), -6);
    EXPECT_TRUE(messages.has(L"Error: invalid index to delete!"));
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_LT(list.IndexOf(L"missing"), 0);
    EXPECT_EQ(CQxVariant(1).IndexOf(L"a"), -1);
    EXPECT_EQ(CQxVariant(1).GetCount(), -1);
    // -9 means that the runtype has no members to delete, as opposed to -6 for an index outside a
    // list.
    EXPECT_EQ(CQxVariant(1).Delete(0), -9);
    EXPECT_TRUE(messages.has(L"Error: can't delete member in this runtype."));

    messages.clear();
    const CQxVariant scalar(1);
    // The index operator must return a reference, so on a scalar it gives an undefined variant and
    // sends a message, while IndexPtr can return null.
    EXPECT_FALSE(scalar[0].IsDefined());
    EXPECT_TRUE(messages.has(L"Error: invalid variant runtype for array operation."));
    EXPECT_EQ(scalar.IndexPtr(0), nullptr);
    EXPECT_FALSE(list[17].IsDefined());
    EXPECT_FALSE(list[L"nope"].IsDefined());
    EXPECT_EQ(list.SearchFixedOneLevel(L"nope"), nullptr);

    EXPECT_EQ(list.ClearList(), 0);
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(CQxVariant(1).ClearList(), -9);
    EXPECT_TRUE(messages.has(L"Error: can't ClearList in this runtype."));
    CQxVariant point(CQxVariantRunType("RQxIPoint"));
    // Clearing a record removes the members its type calls for, so it becomes a plain list, and
    // this needs no flag.
    EXPECT_EQ(point.ClearList(), 0);
    EXPECT_EQ(point.GetRunType(), "CQxListVariant");
}

TEST(CQxVariantLists, SharedUndefinedVariantIsNotKeptChanged)
{
    CapturedMessages messages;
    CQxVariant list = listOf(L"l", {CQxVariant(1, L"a")});
    // Append turns an undefined variant into a list. Failed lookups share one such variant, so
    // without a reset the next failed lookup would return a defined list.
    list[L"missing"].Append(CQxVariant(1));
    EXPECT_FALSE(list[L"missing"].IsDefined()) << "a change to the shared result does not last";
}

TEST(CQxVariantLists, SearchByPathAndBreadthFirst)
{
    // The name target occurs twice: with the value 1 three levels down under a, and with the value
    // 2 two levels down under b. The searches below differ in which one they reach.
    CQxVariant root = listOf(L"root", {listOf(L"a", {listOf(L"deep", {CQxVariant(1, L"target")})}),
                                       listOf(L"b", {CQxVariant(2, L"target"), CQxVariant(3, L"x")})});
    // Each name must be a direct child of the one before it, and nullptr ends the list. Leaving
    // out "deep" makes the path fail.
    const CQxVariant* fixed = root.SearchFixed(L"a", L"deep", L"target", nullptr);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->GetQx_int32(), 1);
    EXPECT_EQ(root.SearchFixed(L"a", L"target", nullptr), nullptr);

    const CQxVariant* nearest = root.Search(L"target", nullptr);
    ASSERT_NE(nearest, nullptr);
    EXPECT_EQ(nearest->GetQx_int32(), 2) << "breadth first finds the shallower one";
    // The names are searched in turn, each below the last one found, and levels between them may
    // be skipped. Starting from a reaches the deeper target.
    const CQxVariant* underA = root.Search(L"a", L"target", nullptr);
    ASSERT_NE(underA, nullptr);
    EXPECT_EQ(underA->GetQx_int32(), 1);
    EXPECT_EQ(root.Search(L"root", nullptr), &root) << "the search starts with the node itself";
    // x exists, but under b, so a search that has gone down into a does not find it.
    EXPECT_EQ(root.Search(L"a", L"x", nullptr), nullptr);
}

TEST(CQxVariantRunTypes, SetRunTypeRelabelsOrReplaces)
{
    CapturedMessages messages;
    CQxVariant twoDoubles = listOf(L"pt", {CQxVariant(1.5, L"a"), CQxVariant(2.5, L"b")});
    EXPECT_EQ(twoDoubles.SetRunType(rt("RQxDPoint")), -9) << "flag clear";
    EXPECT_EQ(twoDoubles.GetRunType(), "CQxListVariant");
    EXPECT_EQ(twoDoubles[0].GetName(), CQxStringW(L"a"));

    twoDoubles.EnableTypeChange(true);
    // The list already has the two doubles that the record needs, so it is relabelled: the values
    // stay and the children are renamed by position, a to x and b to y.
    EXPECT_EQ(twoDoubles.SetRunType(rt("RQxDPoint")), 0);
    EXPECT_EQ(twoDoubles.GetRunType(), "RQxDPoint");
    EXPECT_EQ(twoDoubles[L"x"].GetDouble(), 1.5);
    EXPECT_EQ(twoDoubles[L"y"].GetDouble(), 2.5);
    EXPECT_EQ(twoDoubles.GetName(), CQxStringW(L"pt"));
    EXPECT_EQ(twoDoubles.SetRunType(rt("RQxDPoint")), 0) << "already that runtype";

    // Three children do not fit a record of two, so the content is replaced by the record's
    // defaults. The old values are lost, though the call returns 0; the variant's own name
    // remains.
    CQxVariant three = listOf(L"three", {CQxVariant(1.0, L"a"), CQxVariant(2.0, L"b"), CQxVariant(3.0, L"c")});
    three.EnableTypeChange(true);
    EXPECT_EQ(three.SetRunType(rt("RQxDPoint")), 0);
    EXPECT_EQ(three.GetRunType(), "RQxDPoint");
    EXPECT_EQ(three.GetCount(), 2);
    EXPECT_EQ(three[L"x"].GetDouble(), 0.0);
    EXPECT_EQ(three[L"y"].GetDouble(), 0.0);
    EXPECT_EQ(three.GetName(), CQxStringW(L"three"));

    messages.clear();
    // The default content comes from a sample of the runtype, and there is none under this name,
    // hence -4 and the message.
    EXPECT_EQ(three.SetRunType(rt("NoSuchRecord")), -4);
    EXPECT_TRUE(messages.has(L"Error: CQxVariant::GetRunTypeSample(), can't find: 'NoSuchRecord' runtype!"));

    CQxVariant undefined;
    undefined.EnableTypeChange(true);
    EXPECT_EQ(undefined.SetRunType(rt("CQxStringW")), 0);
    EXPECT_EQ(undefined.GetRunType(), "CQxStringW");
}

TEST(CQxVariantRunTypes, SetRunTypeCompatibleFillsByName)
{
    // y matches by name and keeps 2.0, x is missing and gets its default, and z has no place in
    // the record and is dropped. SetRunType would have kept none of the values.
    CQxVariant yz = listOf(L"v", {CQxVariant(2.0, L"y"), CQxVariant(5, L"z")});
    EXPECT_EQ(yz.SetRunTypeCompatible(rt("RQxDPoint")), -9);
    yz.EnableTypeChange(true);
    EXPECT_EQ(yz.SetRunTypeCompatible(rt("RQxDPoint")), 0);
    EXPECT_EQ(yz.GetRunType(), "RQxDPoint");
    ASSERT_EQ(yz.GetCount(), 2);
    EXPECT_EQ(yz[L"x"].GetDouble(), 0.0);
    EXPECT_EQ(yz[L"y"].GetDouble(), 2.0);
    EXPECT_EQ(yz.SearchFixedOneLevel(L"z"), nullptr);

    // No name matches here, but the two doubles have the record's structure, so they are taken
    // over by position instead.
    CQxVariant ab = listOf(L"v", {CQxVariant(1.0, L"a"), CQxVariant(2.0, L"b")});
    ab.EnableTypeChange(true);
    EXPECT_EQ(ab.SetRunTypeCompatible(rt("RQxDPoint")), 0);
    EXPECT_EQ(ab[L"x"].GetDouble(), 1.0);
    EXPECT_EQ(ab[L"y"].GetDouble(), 2.0);

    // Nested records fill recursively; a member of another kind keeps its default.
    CQxVariant cam = listOf(L"cam", {CQxVariant(L"Cam1", L"sCameraName"), CQxVariant(L"wrong kind", L"dGain"),
                                     listOf(L"rcCamChipSrc", {CQxVariant(640, L"right"), CQxVariant(480, L"bottom")})});
    // The record has 28 members and three are supplied, so the others come from its defaults.
    // dGain stays at 1.0 because text was offered for a double. The plain list for rcCamChipSrc
    // becomes an RQxIRect in which left keeps its 0.
    cam.EnableTypeChange(true);
    EXPECT_EQ(cam.SetRunTypeCompatible(rt("RQxCameraSetting")), 0);
    EXPECT_EQ(cam.GetCount(), 28);
    EXPECT_EQ(cam[L"sCameraName"].GetCQxStringW(), CQxStringW(L"Cam1"));
    EXPECT_EQ(cam[L"dGain"].GetDouble(), 1.0);
    EXPECT_EQ(cam[L"rcCamChipSrc"].GetRunType(), "RQxIRect");
    EXPECT_EQ(cam[L"rcCamChipSrc"][L"right"].GetQx_int32(), 640);
    EXPECT_EQ(cam[L"rcCamChipSrc"][L"left"].GetQx_int32(), 0);
}

TEST(CQxVariantRunTypes, CompareStructure)
{
    const CQxVariant a = listOf(L"a", {CQxVariant(1, L"x"), listOf(L"l", {CQxVariant(1.0)})});
    const CQxVariant b = listOf(L"b", {CQxVariant(2, L"p"), listOf(L"m", {CQxVariant(9.0)})});
    const CQxVariant c = listOf(L"c", {CQxVariant(2, L"p"), listOf(L"m", {CQxVariant(9)})});
    // Names and values do not count here, just the runtypes and the way they are nested.
    EXPECT_EQ(CQxVariant::CompareStructure(a, b, true), 0);
    // The inner list of c holds an integer where a holds a double. The deep comparison goes down
    // and finds it, while the shallow one below stops at the outer lists.
    EXPECT_NE(CQxVariant::CompareStructure(a, c, true), 0);
    EXPECT_EQ(CQxVariant::CompareStructure(a, c, false), 0) << "shallow: runtypes of the lists only";
    EXPECT_EQ(CQxVariant::CompareStructure(a, CQxVariant(1), true), -1);
    EXPECT_EQ(CQxVariant::CompareStructure(CQxVariant(1), CQxVariant(2), true), 0);
    EXPECT_NE(CQxVariant::CompareStructure(CQxVariant(1), CQxVariant(2u), true), 0);
}

TEST(CQxVariantBuilding, CreateStructAndNamed)
{
    // An empty member list still gives a defined variant, a list with zero children, and not an
    // undefined one.
    const CQxVariant empty = CQxVariant::CreateStruct(L"e", {});
    EXPECT_EQ(empty.GetRunType(), "CQxListVariant");
    EXPECT_EQ(empty.GetCount(), 0);
    EXPECT_EQ(empty.GetName(), CQxStringW(L"e"));

    const CQxVariant members[] = {CQxVariant(1, L"a"), CQxVariant(L"s", L"b")};
    // This form takes a pointer and a count, which have to agree. The name goes through the usual
    // correction, so the space becomes an underscore.
    const CQxVariant counted = CQxVariant::CreateStruct(L"bad name", members, 2);
    EXPECT_EQ(counted.GetName(), CQxStringW(L"bad_name"));
    EXPECT_EQ(counted.GetCount(), 2);
    EXPECT_EQ(counted[1].GetCQxStringW(), CQxStringW(L"s"));

    // The result starts as a full record with its four default members. Those given are filled in
    // by name, and nothere, which the record does not have, is dropped.
    const CQxVariant rect =
        CQxVariant::CreateStructNamed(rt("RQxIRect"), L"r", {CQxVariant(10, L"right"), CQxVariant(5, L"nothere")});
    EXPECT_EQ(rect.GetRunType(), "RQxIRect");
    EXPECT_EQ(rect.GetCount(), 4);
    EXPECT_EQ(rect[L"right"].GetQx_int32(), 10);
    EXPECT_EQ(rect.SearchFixedOneLevel(L"nothere"), nullptr);
}

TEST(CQxVariantTrace, IndentedDump)
{
    // The tree has a scalar and a nested list, to show both forms: a scalar is one closed element
    // with its value, and a list has an opening and a closing line around its children. Each level
    // adds two spaces.
    const CQxVariant tree = listOf(L"root", {CQxVariant(7, L"n"), listOf(L"sub", {CQxVariant(L"v", L"s")})});
    CQxStringW text;
    CQxVariant::Trace(text, tree);
    EXPECT_EQ(text, CQxStringW(L"<root runtype=\"CQxListVariant\">\n"
                               L"  <n runtype=\"qx_int32\" value=\"7\"/>\n"
                               L"  <sub runtype=\"CQxListVariant\">\n"
                               L"    <s runtype=\"CQxStringW\" value=\"v\"/>\n"
                               L"  </sub>\n"
                               L"</root>\n"));
    CapturedMessages messages;
    // Without a text argument the dump goes to the message output as one message with its line
    // breaks, not as one message for each line.
    CQxVariant::Trace(tree);
    ASSERT_EQ(messages.all().size(), 1u);
    EXPECT_EQ(messages.all()[0], text.ToStdString());
}
