// Extracting, appending, merging, replacing and removing items; shared readers and holders.
#include "LiteVariantTestSupport.h"

#include "legacy/CQxLiteVariantRHolder.h"
#include "legacy/CQxRefLiteVariantR.h"

#include <gtest/gtest.h>

using namespace KivLegacy;
using namespace LiteVariantTest;

namespace {

// Both shapes share a, L, d and s but have different extra items, so a merge can show which side
// wins. document(100, true) has a = 100 and d = 250, while document(1, false) has 1 and 2.5.
Bytes document(int a, bool withExtra)
{
    CQxLiteVariantW w;
    w.LevelBegin(L"Doc");
    w.Set(a, L"a");
    w.LevelBegin(L"L");
    w.Set(2.5 * a, L"d");
    if (withExtra)
        w.Set(3, L"e");
    w.LevelEnd();
    if (withExtra) {
        w.Set(2, L"onlyB");
        w.Set(4, nullptr);
    } else {
        w.Set(1, L"onlyA");
    }
    w.Set(L"hi", L"s");
    return finalized(w);
}

} // namespace

TEST(LiteVariantEdit, ExtractCopiesOneItemAndResetsTheTarget)
{
    CQxLiteVariantR r;
    load(r, document(1, false));
    CQxLiteVariantR target;
    load(target, document(7, true));
    // Moves the target into a level first; the checks below would otherwise hold even if Extract
    // left the old position in place.
    target.CurrentLevelBegin(nullptr);
    ASSERT_EQ(r.Extract(L"\\Doc\\L", target), 0);
    EXPECT_EQ(target.GetCurrentLevelIndex(), -1);
    EXPECT_EQ(target.GetCurrentOffset(), 0u);
    EXPECT_EQ(dump(target), "L:11={1:d:6=2.5;};");
    EXPECT_EQ(r.GetCurrentName().ToStdString(), L"onlyA"); // moved past the extracted level

    const unsigned long long before = r.GetCurrentOffset();
    CQxLiteVariantR single;
    // ExtractCurrent leaves the position where it is, unlike Extract by name or path, which moves
    // past the item.
    ASSERT_EQ(r.ExtractCurrent(single), 0);
    EXPECT_EQ(r.GetCurrentOffset(), before);
    EXPECT_EQ(dump(single), "onlyA:2=1;");
    EXPECT_EQ(r.Extract(L"missing", single), -9);
    EXPECT_EQ(dump(single), "onlyA:2=1;");

    // Extracting into the reader itself keeps just that item.
    r.Reset();
    // Source and target are the same object, so the item has to be copied out before the old
    // buffer is given up.
    ASSERT_EQ(r.Extract(L"\\Doc\\s", r), 0);
    EXPECT_EQ(dump(r), "s:8='hi';");
}

TEST(LiteVariantEdit, AppendCopiesTheCurrentItemWhole)
{
    CQxLiteVariantR r;
    load(r, document(1, false));
    r.LevelBegin(L"\\Doc\\", nullptr);
    CQxLiteVariantW w;
    ASSERT_EQ(w.LevelBegin(L"Copy"), 0);
    unsigned long long offset = 0;
    ASSERT_EQ(r.Find(L"L", offset), 0);
    // Append copies whichever item is current, so the offset that was found has to be made current
    // first.
    r.SetCurrentOffset(offset);
    EXPECT_EQ(w.Append(r), 0);
    // Append did not move the reader, so this steps from L over its content to onlyA.
    r.NextValue();
    EXPECT_EQ(w.Append(r), 0);
    r.LevelEnd();
    r.NextValue();
    EXPECT_EQ(w.Append(r), -9); // nothing current any more
    CQxLiteVariantR copy;
    w.Finalize(copy, 0);
    // The count of 2 also shows that the refused Append added nothing. Finalize closed "Copy".
    EXPECT_EQ(dump(copy), "Copy:11={2:L:11={1:d:6=2.5;};onlyA:2=1;};");
    EXPECT_EQ(copy.Get(L"\\Copy\\L\\d", 0.0), 2.5);
}

// Levels with the same name are merged child by child: e joins the existing L, while d keeps its
// 2.5. Missing items go to the end of their level, so onlyB follows s. The nameless 4 is left out,
// since there is no name to match it by.
TEST(LiteVariantEdit, MergeKeepsOwnValuesAndAddsMissingNamedOnes)
{
    CQxLiteVariantR mine;
    load(mine, document(1, false));
    CQxLiteVariantR theirs;
    load(theirs, document(100, true));
    ASSERT_EQ(mine.Merge(theirs), 0);
    EXPECT_EQ(dump(mine), "Doc:11={5:a:2=1;L:11={2:d:6=2.5;e:2=3;};onlyA:2=1;s:8='hi';onlyB:2=2;};");
    EXPECT_EQ(mine.Get(L"\\Doc\\L\\e", 0), 3);
    EXPECT_EQ(dump(theirs), "Doc:11={5:a:2=100;L:11={2:d:6=250;e:2=3;};onlyB:2=2;:2=4;s:8='hi';};");
}

// Both readers must stand on levels of the same name. "Doc" against "Else" is refused before any
// byte of the target changes.
TEST(LiteVariantEdit, MergeNeedsTheSameLevelInTheOther)
{
    CQxLiteVariantR mine;
    load(mine, document(1, false));
    const Bytes before = bytesOf(mine);
    CQxLiteVariantW w;
    w.LevelBegin(L"Else");
    w.Set(1, L"a");
    CQxLiteVariantR other;
    w.Finalize(other, 0);
    EXPECT_EQ(mine.Merge(other), -9);
    EXPECT_EQ(bytesOf(mine), before);
    mine.CurrentLevelBegin(nullptr); // current item "a" is no level
    EXPECT_EQ(mine.Merge(other), -9);
}

TEST(LiteVariantEdit, ReplaceInsertsTheSourceItemWithItsOwnName)
{
    CQxLiteVariantR r;
    load(r, document(1, false));
    CQxLiteVariantW w;
    w.Set(L"new text", L"renamed");
    CQxLiteVariantR source;
    w.Finalize(source, 0);
    ASSERT_EQ(r.Replace(L"\\Doc\\L\\d", source), 0);
    EXPECT_EQ(r.GetCurrentOffset(), 0u);
    EXPECT_EQ(r.GetCurrentLevelIndex(), -1);
    // The new item takes the place of d but is called "renamed". The count of L stays 1, and the
    // lookup below works only because the index was built again for the new name.
    EXPECT_EQ(dump(r), "Doc:11={4:a:2=1;L:11={1:renamed:8='new text';};onlyA:2=1;s:8='hi';};");
    CQxStringW text;
    EXPECT_EQ(r.GetCQxStringW(text, L"\\Doc\\L\\renamed", L""), 0);
    EXPECT_EQ(text.ToStdString(), L"new text");
}

TEST(LiteVariantEdit, RemoveLeavesOutTheItemAndRebuildsTheIndex)
{
    CQxLiteVariantR r;
    load(r, document(1, false));
    ASSERT_EQ(r.Remove(L"\\Doc\\a"), 0);
    EXPECT_EQ(dump(r), "Doc:11={3:L:11={1:d:6=2.5;};onlyA:2=1;s:8='hi';};");
    EXPECT_EQ(r.Get(L"\\Doc\\s", static_cast<const char16_t*>(nullptr)) != nullptr, true);
    EXPECT_EQ(r.Get(L"\\Doc\\onlyA", 0), 1);

    const Bytes before = bytesOf(r);
    EXPECT_EQ(r.Remove(L"\\Doc\\missing"), -9);
    // Unlike a read, Remove needs a path from the root, so one without the leading backslash is
    // refused.
    EXPECT_EQ(r.Remove(L"Doc\\s"), -9);
    EXPECT_EQ(bytesOf(r), before);
    // Removing the root item leaves an empty buffer, not an empty level.
    ASSERT_EQ(r.Remove(L"\\Doc"), 0);
    EXPECT_EQ(r.GetSize(), 0u);
}

TEST(LiteVariantEdit, EditingAnOldFormTree)
{
    Bytes old = document(1, false);
    makeOldForm(old, 0);
    CQxLiteVariantR r;
    load(r, old);
    ASSERT_EQ(r.Remove(L"\\Doc\\L\\d"), 0);
    // A level that loses its last child stays in place with a count of 0.
    EXPECT_EQ(dump(r), "Doc:11={4:a:2=1;L:11={0:};onlyA:2=1;s:8='hi';};");
}

// A copy takes the open levels and the current item along with the bytes. It has a buffer of its
// own, so clearing the source can't disturb it.
TEST(LiteVariantEdit, CopiedReaderOwnsItsBufferAndPosition)
{
    CQxLiteVariantR r;
    load(r, document(1, false));
    r.LevelBegin(L"\\Doc\\L", nullptr);
    CQxLiteVariantR copy(r);
    EXPECT_NE(copy.GetData(), r.GetData());
    // Level indexes start at 0 for the outermost open level, so 1 means inside L, and -1 means
    // that no level is open.
    EXPECT_EQ(copy.GetCurrentLevelIndex(), 1);
    EXPECT_EQ(copy.GetCurrentValue(0.0), 2.5);
    CQxLiteVariantR assigned;
    assigned = r;
    EXPECT_EQ(assigned.GetCurrentName().ToStdString(), L"d");
    r.Clear();
    EXPECT_EQ(assigned.GetCurrentValue(0.0), 2.5);
}

TEST(LiteVariantHolder, SharingAndUniqueness)
{
    CQxLiteVariantRHolder first;
    EXPECT_FALSE(first.IsNotNull());
    first.MakeNotNull();
    ASSERT_TRUE(first.IsNotNull());
    CQxRefLiteVariantR* reader = first.Get();
    EXPECT_EQ(reader->GetRefCount(), 1u);
    // Asking again must keep the same reader; a new one would lose its content and the other
    // holders' link to it.
    first.MakeNotNull();
    EXPECT_EQ(first.Get(), reader);

    load(*reader, document(1, false));
    {
        CQxLiteVariantRHolder second(first);
        EXPECT_EQ(second.Get(), reader);
        EXPECT_TRUE(reader->IsReferencedNonUniquely());
        // The reader is shared at this point, so this holder gives up its reference and gets an
        // empty reader of its own. The count of the first one falls from 2 to 1.
        second.MakeNotNullAndUnique();
        EXPECT_NE(second.Get(), reader);
        EXPECT_EQ(second->GetSize(), 0u); // a fresh reader, nothing copied
        EXPECT_EQ(reader->GetRefCount(), 1u);
        second = first;
        EXPECT_EQ(reader->GetRefCount(), 2u);
        // Self-assignment must neither gain nor lose a reference.
        second = second;
        EXPECT_EQ(reader->GetRefCount(), 2u);
    }
    // The end of the block destroyed the second holder, which gave its reference back.
    EXPECT_EQ(reader->GetRefCount(), 1u);
    first.MakeNotNullAndUnique(); // already unique: kept
    EXPECT_EQ(first.Get(), reader);
    EXPECT_EQ(first->Get(L"\\Doc\\a", 0), 1);

    // A new reader starts with a count of 0 and belongs to nobody until the first AddRef.
    auto* loose = new CQxRefLiteVariantR();
    EXPECT_EQ(loose->AddRef(), 1u);
    EXPECT_EQ(loose->AddRef(), 2u);
    loose->Release();
    loose->Release(); // destroyed here; the sanitizer build would report a leak otherwise
    // The holder adds the first reference itself, so a raw new object must be passed in without
    // calling AddRef before.
    CQxLiteVariantRHolder fromRaw(new CQxRefLiteVariantR());
    EXPECT_EQ(fromRaw.Get()->GetRefCount(), 1u);
}
