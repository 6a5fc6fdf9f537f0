// Runtype registry: the built-in record shapes and defaults, registration conflicts, lookups.
#include "legacy/CQxVariant.h"

#include "legacy/VariantTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KivLegacy;
using VariantTest::CapturedMessages;

namespace {

// Pairs a runtype name with the number of its direct members; the members of nested records are
// not counted.
struct RecordShape {
    const char* name;
    int members;
};

// These 32 records and the 10 scalar runtypes below make up the 42 names the first test expects,
// so a new built-in needs an entry here and a new total there.
const RecordShape builtInRecords[] = {
    {"RQxIPoint", 2},
    {"RQxDPoint", 2},
    {"RQxDSize", 2},
    {"RQxISize", 2},
    {"RQxIRect", 4},
    {"RQxDRect", 4},
    {"RQxExperiment.RQxExpAutoFocus", 12},
    {"RQxExperiment.RQxExpTimeLoop", 18},
    {"RQxExperiment.RQxExpNETimeLoop", 9},
    {"RQxExperiment.RQxExpXYPosLoop", 17},
    {"RQxExperiment.RQxExpXYDiscrLoop", 7},
    {"RQxExperiment.RQxExpZStackLoop", 18},
    {"RQxExperiment.RQxExpPolarLoop", 4},
    {"RQxOFSpectrumPoint", 4},
    {"RQxOpticalFilterSpectrum", 3},
    {"RQxOpticalFilter", 9},
    {"RQxOpticalFilterPath", 3},
    {"RQxFluorescentProbe", 4},
    {"RQxCameraSetting", 28},
    {"RQxPicturePlaneDesc", 11},
    {"RQxPicturePlaneDescV1_1", 12},
    {"RQxPicturePlaneDescV1_2", 12},
    {"RQxPicturePlanes", 8},
    {"RQxSampleSettings", 12},
    {"RQxExperiment.RQxExpSpectLoop", 12},
    {"RQxExperiment.RQxExpCustomLoop", 2},
    {"RQxExperiment.RQxLIDesc", 19},
    {"RQxExperiment", 28},
    {"RQxPictureMetadata.RQxPictureMetadata", 3},
    {"RQxPictureMetadata", 35},
    {"RQxExperimentEvent", 6},
    {"RQxExperimentRecord", 2},
};

const char* const scalarRunTypes[] = {"qx_int32", "qx_uint32", "qx_int64",   "qx_uint64",    "double",
                                      "bool",     "voidPtr",   "CQxStringW", "CQxByteArray", "CQxListVariant"};

// Runtypes registered by these tests carry this prefix, so the built-in count stays checkable.
const std::string testPrefix = "TestOnly";

// Builds a value from the registered sample of the runtype. An unknown runtype gives an undefined
// value and an error message, as the UnknownRuntypes test shows.
CQxVariant make(const char* runType, const wchar_t* name = nullptr)
{
    return CQxVariant(CQxVariantRunType(runType), name);
}

} // namespace

TEST(RunTypeRegistry, HoldsFortyTwoBuiltInRuntypes)
{
    // The registry was filled when the test program started; nothing is registered here.
    std::set<std::string> builtIn;
    // Other tests in the same process may already have registered their own runtypes, so names
    // with the test prefix are skipped and the result does not depend on test order.
    for (const auto& name : CQxVariant::GetRunTypeNames()) {
        const std::string text = name.GetString();
        // compare clamps the range to the text's length, so a name shorter than the prefix, such
        // as bool, is simply unequal and is kept.
        if (text.compare(0, testPrefix.size(), testPrefix) != 0)
            builtIn.insert(text);
    }
    // The set holds distinct names. Its size together with the two loops below proves both
    // directions: every listed name is present, and no unlisted one is.
    EXPECT_EQ(builtIn.size(), 42u);
    for (const auto& record : builtInRecords)
        EXPECT_EQ(builtIn.count(record.name), 1u) << record.name;
    for (const char* scalar : scalarRunTypes)
        EXPECT_EQ(builtIn.count(scalar), 1u) << scalar;
}

TEST(RunTypeRegistry, RecordShapes)
{
    // Capturing starts before the first record is made, so the check after the loop covers every
    // creation and lookup in it.
    CapturedMessages messages;
    for (const auto& record : builtInRecords) {
        const CQxVariant v = make(record.name, L"r");
        EXPECT_EQ(v.GetRunType(), record.name);
        EXPECT_EQ(v.GetCount(), record.members) << record.name;
        EXPECT_EQ(v.GetName(), CQxStringW(L"r"));
        EXPECT_GE(CQxVariant::GetRunTypeIndex(CQxVariantRunType(record.name)), 0);
    }
    EXPECT_TRUE(messages.empty());

    const CQxVariant rect = make("RQxIRect", L"rc");
    // Access by index pins the order of the members as well as their names; swapping top and right
    // would fail here although the count stays 4.
    const wchar_t* sides[] = {L"left", L"top", L"right", L"bottom"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rect[i].GetName(), CQxStringW(sides[i]));
        EXPECT_EQ(rect[i].GetRunType(), "qx_int32");
        EXPECT_EQ(rect[i].GetQx_int32(), 0);
    }
}

TEST(RunTypeRegistry, DefaultsOfTheRecords)
{
    const CQxVariant discr = make("RQxExperiment.RQxExpXYDiscrLoop");
    EXPECT_EQ(discr[L"uiLargeImageRows"].GetQx_uint32(), 1u);
    EXPECT_EQ(discr[L"uiLargeImageCols"].GetQx_uint32(), 1u);
    EXPECT_EQ(discr[L"uiCount"].GetQx_uint32(), 0u);
    EXPECT_EQ(discr[L"uiRow"].GetCount(), 0);
    EXPECT_FALSE(discr[L"bUseZ"].GetBool());

    // The text column is what Write produces, not a source literal: doubles carry fifteen decimals
    // and bools read true or false. Members such as bValid are qx_int32 despite their prefix, so
    // they are expected as 1 or 0.
    struct Default {
        const char* record;
        const wchar_t* member;
        const char* runType;
        const wchar_t* text;
    } defaults[] = {
        {"RQxExperiment.RQxExpAutoFocus", L"dStep", "double", L"1.000000000000000"},
        {"RQxExperiment.RQxExpTimeLoop", L"dIncubationDuration", "double", L"-1.000000000000000"},
        {"RQxExperiment.RQxExpTimeLoop", L"pIncubationData", "CQxByteArray", L""},
        {"RQxExperiment.RQxExpZStackLoop", L"dTIRFZEFOffset", "double", L"-1.000000000000000"},
        {"RQxCameraSetting", L"dGammaBlue", "double", L"1.000000000000000"},
        {"RQxCameraSetting", L"iOffsetBlue", "qx_int32", L"0"},
        {"RQxPicturePlaneDescV1_1", L"dAcqTime", "double", L"-1.000000000000000"},
        {"RQxPicturePlaneDescV1_2", L"uiModalityMask", "qx_uint64", L"0"},
        {"RQxPicturePlaneDescV1_2", L"iChannelSeriesIndex", "qx_int32", L"-1"},
        {"RQxSampleSettings", L"dRelayLensZoom", "double", L"1.000000000000000"},
        {"RQxExperiment.RQxExpSpectLoop", L"bMergeCameras", "qx_int32", L"0"},
        {"RQxExperiment.RQxLIDesc", L"uiOrder", "qx_uint32", L"4294967295"},
        {"RQxExperiment.RQxLIDesc", L"dWaitAfterMove", "double", L"-10.000000000000000"},
        {"RQxExperiment.RQxLIDesc", L"bControlShutter", "bool", L"true"},
        {"RQxExperiment.RQxLIDesc", L"bValid", "qx_int32", L"1"},
        {"RQxExperiment", L"bUseWatterSupply", "bool", L"true"},
        {"RQxPictureMetadata", L"bZPosAbsolute", "bool", L"true"},
        {"RQxPictureMetadata", L"ePictureYAxis", "qx_int32", L"1"},
        {"RQxPictureMetadata", L"dStgLgCT22", "double", L"1.000000000000000"},
        {"RQxPictureMetadata", L"dStgLgCT21", "double", L"0.000000000000000"},
    };
    for (const auto& d : defaults) {
        const CQxVariant record = make(d.record);
        const CQxVariant* member = record.SearchFixedOneLevel(d.member);
        // The pointer is dereferenced just below, so a missing member has to end the test here;
        // the remaining rows are then not checked.
        ASSERT_NE(member, nullptr) << d.record;
        EXPECT_EQ(member->GetRunType(), d.runType) << d.record;
        CQxStringW text;
        member->Write(text);
        EXPECT_EQ(text, CQxStringW(d.text)) << d.record;
    }

    // Record members hold the nested record's sample.
    const CQxVariant timeLoop = make("RQxExperiment.RQxExpTimeLoop");
    // The reference points into timeLoop, which must stay alive as long as focus is used.
    const CQxVariant& focus = timeLoop[L"sAutoFocusBeforeCapture"];
    EXPECT_EQ(focus.GetRunType(), "RQxExperiment.RQxExpAutoFocus");
    EXPECT_EQ(focus[L"dStep"].GetDouble(), 1.0);
    const CQxVariant metadata = make("RQxPictureMetadata");
    EXPECT_EQ(metadata[L"sCameraSetting"][L"rcCamChipSrc"].GetRunType(), "RQxIRect");
    EXPECT_EQ(metadata[L"sPicturePlanes"].GetCount(), 8);
    const CQxVariant planeDesc = make("RQxPicturePlaneDescV1_1");
    // Indexes 10 and 11 are the last two of the twelve members, so this fixes dAcqTime as the
    // final one, directly after sDescription.
    EXPECT_EQ(planeDesc[10].GetName(), CQxStringW(L"sDescription"));
    EXPECT_EQ(planeDesc[11].GetName(), CQxStringW(L"dAcqTime"));
}

TEST(RunTypeRegistry, RegistrationConflictsKeepTheFirstDefinition)
{
    CapturedMessages messages;
    // A repeated run of this test finds its runtype already registered.
    const bool repeated = CQxVariant::GetRunTypeIndex(CQxVariantRunType("TestOnlyPair"), false) >= 0;
    // Gives the count without TestOnlyPair. If the registry holds 42 entries on the first run,
    // before is 42; on a repeated run it holds 43 and before is again 42, so before + 1 fits both.
    // The lookup above passes false because a reported miss would break the empty-messages check
    // further down.
    const int before = CQxVariant::GetRunTypeCount() - (repeated ? 1 : 0);
    const CQxVariant first = CQxVariant::CreateStruct(L"TestOnlyPair", {CQxVariant(1, L"a"), CQxVariant(2.0, L"b")});
    EXPECT_EQ(CQxVariant::RegisterRunType(first), 0);
    EXPECT_EQ(CQxVariant::GetRunTypeCount(), before + 1);
    const int index = CQxVariant::GetRunTypeIndex(CQxVariantRunType("TestOnlyPair"));
    EXPECT_GE(index, 0);

    // Same shape, other names and values: accepted, nothing changes.
    const CQxVariant same = CQxVariant::CreateStruct(L"TestOnlyPair", {CQxVariant(7, L"p"), CQxVariant(8.0, L"q")});
    EXPECT_EQ(CQxVariant::RegisterRunType(same), 0);
    EXPECT_TRUE(messages.empty());
    // An unchanged index shows that the accepted repeat neither moved the entry nor added a second
    // one.
    EXPECT_EQ(CQxVariant::GetRunTypeIndex(CQxVariantRunType("TestOnlyPair")), index);

    const CQxVariant longer =
        CQxVariant::CreateStruct(L"TestOnlyPair", {CQxVariant(1, L"a"), CQxVariant(2.0, L"b"), CQxVariant(3, L"c")});
    // A different member count is a conflict: the call returns -9 and reports it, whereas the
    // matching repeat returned 0 silently.
    EXPECT_EQ(CQxVariant::RegisterRunType(longer), -9);
    EXPECT_TRUE(messages.has(L"Error: same Runtype already registered with different definition!"));
    // Without clearing, the message from the longer definition would satisfy the next check even
    // if the second conflict reported nothing.
    messages.clear();
    // Here the count matches but the first member is a double instead of a qx_int32, so the
    // conflict comes from the member's runtype alone.
    const CQxVariant otherKinds =
        CQxVariant::CreateStruct(L"TestOnlyPair", {CQxVariant(1.0, L"a"), CQxVariant(2.0, L"b")});
    EXPECT_EQ(CQxVariant::RegisterRunType(otherKinds), -9);
    EXPECT_TRUE(messages.has(L"Error: same Runtype already registered with different definition!"));
    EXPECT_EQ(CQxVariant::GetRunTypeCount(), before + 1);

    // The values 1 and 2.0 come from the first registration. Getting 7 and 8.0 would mean that the
    // accepted repeat had replaced the sample.
    const CQxVariant made = make("TestOnlyPair");
    EXPECT_EQ(made.GetCount(), 2);
    EXPECT_EQ(made[L"a"].GetQx_int32(), 1);
    EXPECT_EQ(made[L"b"].GetDouble(), 2.0);

    // Re-registering a built-in record with its own shape changes nothing.
    EXPECT_EQ(CQxVariant::RegisterRunType(make("RQxIRect", L"RQxIRect")), 0);
    EXPECT_EQ(CQxVariant::GetRunTypeCount(), before + 1);
}

TEST(RunTypeRegistry, UnknownRuntypes)
{
    CapturedMessages messages;
    const CQxVariant v = make("NoSuchRuntype", L"v");
    // A failed lookup still yields a usable object: it is undefined but keeps the name it was
    // given.
    EXPECT_FALSE(v.IsDefined());
    EXPECT_EQ(v.GetName(), CQxStringW(L"v"));
    EXPECT_TRUE(messages.has(L"Error: CQxVariant::GetRunTypeSample(), can't find: 'NoSuchRuntype' runtype!"));
    EXPECT_FALSE(CQxVariant::GetRunTypeSample(CQxVariantRunType("NoSuchRuntype")).IsDefined());

    messages.clear();
    // The second argument only decides whether a miss is reported; the result is -1 either way.
    // Clearing first keeps the earlier error out of the empty check.
    EXPECT_EQ(CQxVariant::GetRunTypeIndex(CQxVariantRunType("NoSuchRuntype"), false), -1);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(CQxVariant::GetRunTypeIndex(CQxVariantRunType("NoSuchRuntype"), true), -1);
    EXPECT_TRUE(messages.has(L"Error: CQxVariant::GetRunTypeIndex(), can't find: 'NoSuchRuntype' runtype!"));

    const CQxVariant& sample = CQxVariant::GetRunTypeSample(CQxVariantRunType("qx_uint64"));
    EXPECT_EQ(sample.GetRunType(), "qx_uint64");
    // A registered sample is named after its runtype, here for a scalar.
    EXPECT_EQ(sample.GetName(), CQxStringW(L"qx_uint64"));
    EXPECT_EQ(sample.GetQx_uint64(), 0u);
}

TEST(RunTypeRegistry, ConcurrentUseFromSeveralThreads)
{
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the elements never move while the threads hold a
    // reference to the vector.
    std::vector<int> counts(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while threads run. Each thread writes only its
        // own element of counts, so those writes need no lock.
        threads.emplace_back([t, &counts] {
            // The tree is local to its thread; what the threads share is the registry, read by the
            // constructor and written by RegisterRunType.
            CQxVariant tree;
            for (int i = 0; i < 50; ++i) {
                tree.Append(CQxVariant(CQxVariantRunType("RQxPictureMetadata")));
                // All 200 calls, 50 from each of 4 threads, pass the same shape, so whichever
                // comes first defines the runtype and the others agree with it.
                CQxVariant::RegisterRunType(CQxVariant::CreateStruct(L"TestOnlyShared", {CQxVariant(1, L"a")}));
            }
            counts[static_cast<std::size_t>(t)] = tree.GetCount();
        });
    }
    // Joining must come before counts is read, and destroying a std::thread that is still joinable
    // would terminate the program.
    for (auto& thread : threads)
        thread.join();
    for (const int count : counts)
        EXPECT_EQ(count, 50);
    // Checks from the main thread that the contested runtype ended up registered with its single
    // member.
    EXPECT_EQ(make("TestOnlyShared").GetCount(), 1);
}
