// Lite variants to variant trees and back, and the lite variant's XML text forms.
#include "legacy/CQxLiteVariantR.h"
#include "legacy/CQxLiteVariantW.h"
#include "legacy/CQxVariant.h"

#include "legacy/LiteVariantTestSupport.h"
#include "legacy/VariantTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace KivLegacy;
using VariantTest::CapturedMessages;

namespace {

// Finalize closes levels the writer still has open, so callers may pass an unfinished tree. The 0
// asks for a plain buffer without the compressed envelope.
CQxLiteVariantR finalized(CQxLiteVariantW& writer)
{
    CQxLiteVariantR reader;
    writer.Finalize(reader, 0);
    return reader;
}

// Holds one value of each scalar kind, a byte array, a record and a plain list. 3000000000 is too
// large for a signed 32-bit item and -5000000000 needs 64 bits, so a conversion that narrowed a
// value would show up as a difference.
CQxVariant mixedTree()
{
    CQxVariant rect(CQxVariantRunType("RQxIRect"), L"rc");
    rect[L"right"] = 640;
    rect[L"bottom"] = 480;
    const unsigned char raw[] = {9, 8, 7};
    return CQxVariant::CreateStruct(
        L"SQxTest", {CQxVariant(true, L"b"), CQxVariant(-3, L"i"), CQxVariant(3000000000u, L"u"),
                     CQxVariant(-5000000000LL, L"l"), CQxVariant(9000000000000000000ULL, L"ul"), CQxVariant(0.25, L"d"),
                     CQxVariant(L"str \u00e9", L"s"), CQxVariant(CQxByteArray(raw, sizeof raw), L"bytes"), rect,
                     CQxVariant::CreateStruct(L"list", {CQxVariant(1), CQxVariant(2)})});
}

} // namespace

TEST(LiteVariantConversion, RunTypeLevelTakesTheRecordShape)
{
    CQxLiteVariantW writer;
    writer.LevelBegin(L"pt");
    writer.Set(L"RQxIPoint", L"__m_runType");
    writer.Set(3, L"x");
    // The record has no field "q", so this value is dropped on reading: the result has two fields,
    // not three.
    writer.Set(1.5, L"q");
    writer.LevelEnd();
    CQxLiteVariantR reader = finalized(writer);
    reader.FirstValue();

    CQxVariant out;
    ASSERT_EQ(reader.GetCurrentValue(out), 0);
    EXPECT_EQ(out.GetRunType(), "RQxIPoint");
    EXPECT_EQ(out.GetName(), CQxStringW(L"pt"));
    ASSERT_EQ(out.GetCount(), 2);
    EXPECT_EQ(out[L"x"].GetQx_int32(), 3);
    // "y" was never written, so it keeps the record's default of 0; the run type decides the shape
    // and the items only fill it.
    EXPECT_EQ(out[L"y"].GetQx_int32(), 0);
    EXPECT_FALSE(out.IsEnabledTypeChange());
    EXPECT_EQ(reader.GetCurrentType(), 11) << "the position is back on the level item";
}

// A record carries its run type as an extra first child, while a plain list has no such child. A
// reader counting children must allow for it: "plain" has 1, but the point has 3, namely the type
// item, x and y.
TEST(LiteVariantConversion, RunTypeItemOnlyForRecords)
{
    CQxLiteVariantW writer;
    writer.LevelBegin(L"top");
    EXPECT_EQ(writer.Set(CQxVariant::CreateStruct(L"plain", {CQxVariant(1, L"a")}), nullptr), 0);
    EXPECT_EQ(writer.Set(CQxVariant(CQxVariantRunType("RQxIPoint"), L"p"), nullptr), 0);
    writer.LevelEnd();
    CQxLiteVariantR reader = finalized(writer);
    reader.FirstValue();
    reader.CurrentLevelBegin();

    unsigned count = 0;
    ASSERT_EQ(reader.CurrentLevelBegin(&count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(reader.GetCurrentName(), CQxStringW(L"a"));
    // LevelEnd puts the position back on the item "plain" itself, so NextValue steps over that
    // whole level to the record.
    reader.LevelEnd();
    reader.NextValue();
    ASSERT_EQ(reader.CurrentLevelBegin(&count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(reader.GetCurrentName(), CQxStringW(L"__m_runType"));
    CQxStringW runType;
    reader.GetCurrentValueCQxStringW(runType, L"");
    EXPECT_EQ(runType, CQxStringW(L"RQxIPoint"));
}

TEST(LiteVariantConversion, TreesRoundTrip)
{
    const CQxVariant tree = mixedTree();
    CQxLiteVariantW writer;
    ASSERT_EQ(writer.Set(tree, nullptr), 0);
    CQxLiteVariantR reader = finalized(writer);
    reader.FirstValue();
    CQxVariant back;
    ASSERT_EQ(reader.GetCurrentValue(back), 0);
    EXPECT_EQ(back, tree);
    EXPECT_EQ(back[L"rc"].GetRunType(), "RQxIRect");
    EXPECT_EQ(back[L"list"][1].GetQx_int32(), 2);

    // By name inside a level, with the position moved past the item.
    reader.Reset();
    // Entering the root level makes its children the scope for the bare names used below.
    reader.FirstValue();
    reader.CurrentLevelBegin();
    CQxVariant rect;
    ASSERT_EQ(reader.Get(L"rc", rect), 0);
    EXPECT_EQ(rect[L"right"].GetQx_int32(), 640);
    // "list" was written straight after "rc", so it is the current item once the record has been
    // read by name.
    EXPECT_EQ(reader.GetCurrentName(), CQxStringW(L"list"));
    EXPECT_EQ(reader.Get(L"absent", rect), -9);
}

TEST(LiteVariantConversion, UndefinedAndMissingItems)
{
    CQxLiteVariantW writer;
    writer.LevelBegin(L"top");
    EXPECT_EQ(writer.Set(CQxVariant(), L""), 0) << "unnamed: nothing is written";
    EXPECT_EQ(writer.Set(CQxVariant(), L"hole"), 0);
    writer.LevelEnd();
    CQxLiteVariantR reader = finalized(writer);
    reader.FirstValue();
    CQxVariant out;
    ASSERT_EQ(reader.GetCurrentValue(out), 0);
    // A count of 1 proves that the unnamed undefined value left no item, although Set returned 0
    // for it.
    ASSERT_EQ(out.GetCount(), 1);
    EXPECT_EQ(out[0].GetName(), CQxStringW(L"hole"));
    // The named undefined value comes back as an empty list: its count is 0, where a scalar would
    // report a negative count.
    EXPECT_EQ(out[0].GetCount(), 0);

    CQxLiteVariantR empty;
    CQxVariant untouched(4);
    EXPECT_EQ(empty.GetCurrentValue(untouched), -9);
    // A failed read must leave the caller's variant alone, so 4 is still there after the -9.
    EXPECT_EQ(untouched.GetQx_int32(), 4);
}

// The two conversions treat excess depth differently. Building a variant tree succeeds but stops
// at 256 levels, so the leaf below 400 levels is lost without an error code, while the XML form
// refuses the whole tree with -9.
TEST(LiteVariantConversion, DeepNestingIsBounded)
{
    CQxLiteVariantW writer;
    for (int i = 0; i < 400; ++i)
        writer.LevelBegin(L"n");
    writer.Set(1, L"leaf");
    CQxLiteVariantR reader = finalized(writer);
    reader.FirstValue();
    CQxVariant out;
    ASSERT_EQ(reader.GetCurrentValue(out), 0);
    int depth = 0;
    // Follows the first child down and counts lists only; a scalar has a negative count and would
    // end the walk without being counted.
    for (const CQxVariant* v = &out; v && v->GetCount() >= 0; v = v->IndexPtr(0))
        ++depth;
    EXPECT_EQ(depth, 256);

    CQxStringW text;
    EXPECT_EQ(reader.LiteVariantToXML(text), -9);
}

TEST(LiteVariantConversion, XmlTextForms)
{
    CQxLiteVariantW writer;
    writer.LevelBegin(L"top");
    writer.Set(7, L"n");
    writer.Set(L"a<b", L"s");
    writer.LevelBegin(L"p");
    writer.Set(L"RQxDPoint", L"__m_runType");
    writer.Set(0.5, L"x");
    writer.LevelEnd();
    writer.LevelEnd();
    CQxLiteVariantR reader = finalized(writer);

    CQxStringW text;
    ASSERT_EQ(reader.LiteVariantToXML(text), 0);
    // The run type item of "p" turns into the runtype attribute of its element instead of a child
    // element, and a level without one is written as CQxListVariant. The "<" in the value is
    // escaped as a hexadecimal character reference.
    EXPECT_EQ(text, CQxStringW(L"<top runtype=\"CQxListVariant\"><n runtype=\"qx_int32\" value=\"7\"/>"
                               L"<s runtype=\"CQxStringW\" value=\"a&#x003C;b\"/><p runtype=\"RQxDPoint\">"
                               L"<x runtype=\"double\" value=\"0.500000000000000\"/></p></top>"));

    CQxLiteVariantR parsed;
    ASSERT_EQ(parsed.LiteVariantFromXML(text.GetString()), 0);
    // Comparing bytes rather than values also covers item order, type codes and the index of each
    // level.
    EXPECT_EQ(LiteVariantTest::bytesOf(parsed), LiteVariantTest::bytesOf(reader));

    // Every item kind survives the text form.
    CQxLiteVariantW all;
    all.Set(mixedTree(), nullptr);
    CQxLiteVariantR mixed = finalized(all);
    CQxStringW mixedText;
    ASSERT_EQ(mixed.LiteVariantToXML(mixedText), 0);
    CQxLiteVariantR mixedBack;
    ASSERT_EQ(mixedBack.LiteVariantFromXML(mixedText.GetString()), 0);
    EXPECT_EQ(LiteVariantTest::bytesOf(mixedBack), LiteVariantTest::bytesOf(mixed));

    CQxLiteVariantR bad;
    // The element is never closed, so the text is refused even though its only tag is well formed.
    EXPECT_EQ(bad.LiteVariantFromXML(L"<a runtype=\"CQxListVariant\">"), -9);
    EXPECT_EQ(bad.LiteVariantFromXML(L"<a/><b runtype=\"CQxListVariant\"/>"), -9) << "a level after a top-level item";

    // The capture starts just before Trace, so the single message expected below can only be the
    // trace, which carries the same XML text as LiteVariantToXML.
    CapturedMessages messages;
    reader.Trace();
    ASSERT_EQ(messages.all().size(), 1u);
    EXPECT_EQ(messages.all()[0], text.ToStdString());
}
