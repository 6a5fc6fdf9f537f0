// Experiment document: the walk over legacy levels, time periods and the loop-index list.
#include "metadata/JsonExperiment.h"
#include "metadata/JsonNaming.h"

#include "metadata/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

using namespace Kiv::JsonMetadata;
using Kiv::LoopIndexOdometer;
using VxqTest::SameTypedJson;
using LoopIndexList = std::vector<std::vector<std::uint32_t>>;

namespace {

// Positions are the stored codes. The cases pass a bare 12 for a kind that cannot be turned into a
// loop.
enum Kind : std::uint32_t { Unknown, Time, XYPos, XYDiscr, ZStack, Polar, Spect, Custom, NETime };

// Keys carry the zero-padded position, which is how a listed sub-level count finds its entries: a
// count of 2 looks at positions 0 and 1.
json entries(const std::vector<json>& records)
{
    json object = json::object();
    for (std::size_t i = 0; i < records.size(); ++i)
        object[makeJsonItemName(makeJsonArrayNameFromIndex(static_cast<int>(i)), "dic")] = records[i];
    return object;
}

// Without sub-levels the key is left out altogether, so leaf records also test that an absent list
// is accepted.
json counted(std::uint32_t kind, std::uint32_t count, const std::vector<json>& subLevels = {})
{
    json record = {{"eType_u32", kind}, {"uLoopPars_dic", {{"uiCount_u32", count}}}};
    if (!subLevels.empty())
        record["ppNextLevelEx_dic"] = entries(subLevels);
    return record;
}

// The device name tells sibling stacks apart when their counts are equal. No range or step is
// stored, so the step comes out as 0.0 and the home index is the middle of the stack.
json zStack(std::uint32_t count, const std::string& device, const std::vector<json>& subLevels = {})
{
    json record = counted(ZStack, count, subLevels);
    record["uLoopPars_dic"]["wsZDevice_str"] = device;
    return record;
}

// The plain count is 0 on purpose: a spectral level gets its count from the planes. It adds no
// loop to the chain, and its sub-levels take over its nesting level.
json spectral(std::uint32_t planes, const std::vector<json>& subLevels)
{
    json record = counted(Spect, 0, subLevels);
    record["uLoopPars_dic"]["pPlanes_dic"] = {{"uiCount_u32", planes}};
    return record;
}

// Four stage points of which the fourth is not used.
json xyThreeOfFour(const std::vector<json>& subLevels = {})
{
    json points = json::object();
    for (int i = 0; i < 4; ++i)
        points[makeJsonItemName(makeJsonArrayNameFromIndex(i), "dic")] = {{"dPosX_dbl", 10.0 * i}};
    // Three of the four bytes are set, so the XY loop has count 3 although four points are stored.
    const std::vector<std::uint8_t> valid = {1, 1, 1, 0};
    json record = {{"eType_u32", XYPos},
                   {"uLoopPars_dic", {{"Points_dic", points}}},
                   {"pItemValid_bar", encodeBase64(valid.data(), valid.size())}};
    if (!subLevels.empty())
        record["ppNextLevelEx_dic"] = entries(subLevels);
    return record;
}

// Overrides how many sub-levels the walk visits. Zero, or 4294967295 read back as -1, counts as no
// limit, and a number beyond the stored entries stops at the last of them.
json withListed(json record, std::uint32_t listed)
{
    record["uiNextLevelCount_u32"] = listed;
    return record;
}

// The attributes must be present because a document with an experiment but no attributes is
// rejected. The sequence count of 105 stays the same for every case, while the expected list
// length follows the loops, for example 6 entries for counts 3 and 2.
json rawWith(const json& experimentSection)
{
    return json{{"Attributes_dic", {{"uiWidth_u32", 8u}, {"uiSequenceCount_u32", 105u}}},
                {"Experiment_dic", experimentSection}};
}

// [type, count, nestingLevel] of every loop, to compare chains at a glance.
json chainOf(const json& loops)
{
    json chain = json::array();
    for (const auto& loop : loops)
        chain.push_back({loop.at("type"), loop.at("count"), loop.at("nestingLevel")});
    return chain;
}

// Independent reference for the expected list: the last loop runs fastest. Counts {3, 2} give
// {0,0}, {0,1}, {1,0}, {1,1}, {2,0}, {2,1}. With no counts the product stays 1, so the result is
// one empty entry.
LoopIndexList odometerOrder(const std::vector<std::uint32_t>& counts)
{
    LoopIndexList list;
    std::vector<std::uint32_t> current(counts.size(), 0);
    std::size_t total = 1;
    for (auto count : counts)
        total *= count;
    for (std::size_t n = 0; n < total; ++n) {
        list.push_back(current);
        // Going from the last place to the first, an index that reaches its count returns to 0 and
        // carries into the place before it. The decrement sits in the condition because the
        // unsigned index could not go below zero to end the loop.
        for (std::size_t i = counts.size(); i-- > 0;) {
            if (++current[i] < counts[i])
                break;
            current[i] = 0;
        }
    }
    return list;
}

// An empty chain stands for an experiment without loops, for which the test expects null instead
// of an empty array.
struct WalkCase {
    std::string name;
    json section;
    json chain;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkCases : public ::testing::TestWithParam<WalkCase> {};

} // namespace

TEST_P(WalkCases, LoopChain)
{
    const auto& c = GetParam();
    LoopIndexList list;
    const json loops = experiment(rawWith(c.section), json::object(), list);
    if (c.chain.empty()) {
        EXPECT_TRUE(loops.is_null());
        // No loops still means one frame, so the list holds a single entry with no indexes.
        EXPECT_EQ(list, LoopIndexList{{}});
        return;
    }
    EXPECT_EQ(chainOf(loops), c.chain);
    std::vector<std::uint32_t> counts;
    for (const auto& loop : loops)
        counts.push_back(loop.at("count").get<std::uint32_t>());
    // The counts come from the returned loops, so this checks that the list agrees with the chain,
    // while the line above checks the chain itself.
    EXPECT_EQ(list, odometerOrder(counts));
}

// Siblings compete with the last loop in the chain. At the same nesting level and of the same
// kind, a larger count replaces it: 9 wins over 5. A sibling of another kind is dropped, but its
// sub-levels are still walked and keep their own depth. Once a deeper loop has been added, a later
// sibling no longer replaces anything, so the stack of 9 loses to the earlier 5 there. A level
// with count 0, or one that yields no usable loop, hides everything below it.
INSTANTIATE_TEST_SUITE_P(
    Experiment, WalkCases,
    ::testing::Values(
        WalkCase{"time_xy_z", counted(Time, 5, {xyThreeOfFour({zStack(7, "z")})}),
                 R"([["TimeLoop", 5, 0], ["XYPosLoop", 3, 1], ["ZStackLoop", 7, 2]])"_json},
        WalkCase{"spectral_level_does_not_count", counted(Time, 4, {spectral(3, {zStack(6, "z")})}),
                 R"([["TimeLoop", 4, 0], ["ZStackLoop", 6, 1]])"_json},
        WalkCase{"spectral_root", spectral(3, {counted(Time, 2)}), R"([["TimeLoop", 2, 0]])"_json},
        WalkCase{"larger_sibling_stays", counted(Time, 2, {zStack(5, "a"), zStack(9, "b")}),
                 R"([["TimeLoop", 2, 0], ["ZStackLoop", 9, 1]])"_json},
        WalkCase{"zero_count_hides_sub_levels", counted(Time, 3, {counted(Custom, 0, {zStack(5, "z")})}),
                 R"([["TimeLoop", 3, 0]])"_json},
        WalkCase{"unknown_hides_sub_levels", counted(Time, 3, {counted(Unknown, 4, {zStack(5, "z")})}),
                 R"([["TimeLoop", 3, 0]])"_json},
        WalkCase{"unreadable_kind_hides_sub_levels", counted(Time, 3, {counted(12, 4, {zStack(5, "z")})}),
                 R"([["TimeLoop", 3, 0]])"_json},
        WalkCase{"listed_count_limits_sub_levels",
                 withListed(counted(Custom, 2, {zStack(3, "a"), zStack(4, "b"), zStack(8, "c")}), 2),
                 R"([["CustomLoop", 2, 0], ["ZStackLoop", 4, 1]])"_json},
        WalkCase{"no_listed_count_visits_all", counted(Custom, 2, {zStack(3, "a"), zStack(4, "b"), zStack(8, "c")}),
                 R"([["CustomLoop", 2, 0], ["ZStackLoop", 8, 1]])"_json},
        WalkCase{"listed_zero_visits_all", withListed(counted(Custom, 2, {zStack(3, "a"), zStack(8, "c")}), 0),
                 R"([["CustomLoop", 2, 0], ["ZStackLoop", 8, 1]])"_json},
        WalkCase{"listed_negative_visits_all",
                 withListed(counted(Custom, 2, {zStack(3, "a"), zStack(8, "c")}), 4294967295u),
                 R"([["CustomLoop", 2, 0], ["ZStackLoop", 8, 1]])"_json},
        WalkCase{"listed_beyond_entries", withListed(counted(Custom, 2, {zStack(3, "a"), zStack(8, "c")}), 2147483647u),
                 R"([["CustomLoop", 2, 0], ["ZStackLoop", 8, 1]])"_json},
        WalkCase{"other_kind_dropped_its_sub_levels_kept",
                 counted(Time, 3, {zStack(3, "z"), xyThreeOfFour({counted(Custom, 4)})}),
                 R"([["TimeLoop", 3, 0], ["ZStackLoop", 3, 1], ["CustomLoop", 4, 2]])"_json},
        WalkCase{"sibling_after_deeper_loop_dropped",
                 counted(Time, 2, {zStack(5, "a", {counted(Custom, 2)}), zStack(9, "b")}),
                 R"([["TimeLoop", 2, 0], ["ZStackLoop", 5, 1], ["CustomLoop", 2, 2]])"_json},
        WalkCase{"no_loop_at_all", counted(12, 3), json::array()},
        WalkCase{"only_zero_counts", counted(Time, 0, {zStack(5, "z")}), json::array()}),
    [](const auto& info) { return info.param.name; });

TEST(Experiment, TimeXyZListHas105Entries)
{
    LoopIndexList list;
    const json loops =
        experiment(rawWith(counted(Time, 5, {xyThreeOfFour({zStack(7, "z")})})), json{{"sequenceCount", 105u}}, list);
    ASSERT_EQ(loops.size(), 3u);
    ASSERT_EQ(list.size(), 105u);
    EXPECT_EQ(list.front(), (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_EQ(list[1], (std::vector<std::uint32_t>{0, 0, 1}));
    EXPECT_EQ(list[7], (std::vector<std::uint32_t>{0, 1, 0}));
    // One step of the time loop spans 3 * 7 = 21 entries and one XY step spans 7, which is why
    // positions 7 and 21 are the first where those indexes change.
    EXPECT_EQ(list[21], (std::vector<std::uint32_t>{1, 0, 0}));
    EXPECT_EQ(list.back(), (std::vector<std::uint32_t>{4, 2, 6}));
}

TEST(Experiment, TwoLoopsInOdometerOrder)
{
    LoopIndexList list;
    experiment(rawWith(counted(Time, 3, {counted(Custom, 2)})), json::object(), list);
    EXPECT_EQ(list, (LoopIndexList{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
}

TEST(Experiment, EqualSiblingsKeepTheFirst)
{
    LoopIndexList list;
    const json loops =
        experiment(rawWith(counted(Time, 2, {zStack(9, "first"), zStack(9, "second")})), json::object(), list);
    ASSERT_EQ(loops.size(), 2u);
    // Replacing a sibling takes a strictly larger count, so on a tie the first one visited stays.
    EXPECT_EQ(loops[1].at("parameters").at("deviceName"), "first");
    EXPECT_EQ(loops[1].at("nestingLevel"), 1);
}

TEST(Experiment, LoopObjectsCarryTheirParameters)
{
    LoopIndexList list;
    const json loops = experiment(rawWith(counted(Custom, 2, {zStack(4, "Piezo")})), json::object(), list);
    // The home index is (4 - 1) / 2 = 1 in whole numbers, and the step is 0.0 because the stack
    // stores no range.
    const json expected = R"([
        {"type": "CustomLoop", "count": 2, "nestingLevel": 0},
        {"type": "ZStackLoop", "count": 4, "nestingLevel": 1,
         "parameters": {"homeIndex": 1, "stepUm": 0.0, "bottomToTop": true, "deviceName": "Piezo"}}
    ])"_json;
    EXPECT_EQ(loops, expected);
}

TEST(Experiment, NoExperimentSectionGivesOneEmptyEntry)
{
    // The list starts with stale entries to show that the call replaces its content instead of
    // appending to it.
    LoopIndexList list{{1, 2}, {3}};
    EXPECT_TRUE(experiment(json{{"Attributes_dic", {{"uiWidth_u32", 8u}}}}, json::object(), list).is_null());
    EXPECT_EQ(list, LoopIndexList{{}});
    EXPECT_TRUE(experiment(json(), json(), list).is_null());
    EXPECT_EQ(list, LoopIndexList{{}});
}

TEST(Experiment, ExperimentWithoutAttributesIsTheAttributesError)
{
    LoopIndexList list;
    try {
        experiment(json{{"Experiment_dic", counted(Time, 3)}}, json::object(), list);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot parse image attributes");
    }
}

TEST(Experiment, ListedSubLevelsIgnoreOtherKeys)
{
    // A listed count of 3 looks up positions 0, 1 and 2, and only position 1 exists here. The
    // other entries have larger counts, so picking up a key without a position, a malformed one or
    // position 3 would change the result from 4.
    json root = withListed(counted(Custom, 2), 3);
    root["ppNextLevelEx_dic"] = {{"other_dic", zStack(9, "x")},
                                 {"i0000000001_dic", zStack(4, "y")},
                                 {"i000000000x_dic", zStack(8, "w")},
                                 {"i0000000003_dic", zStack(7, "z")}};
    LoopIndexList list;
    const json loops = experiment(rawWith(root), json::object(), list);
    EXPECT_EQ(chainOf(loops), R"([["CustomLoop", 2, 0], ["ZStackLoop", 4, 1]])"_json);
}

TEST(Experiment, DeeplyNestedLevelsDoNotExhaustTheStack)
{
    constexpr int kDepth = 100000;
    json chain = counted(Custom, 1);
    for (int i = 1; i < kDepth; ++i) {
        json parent = counted(Custom, 1);
        // Moving the chain into its parent avoids copying everything built so far in each round,
        // which would be quadratic and would recurse through the nested values.
        parent["ppNextLevelEx_dic"]["i0000000000_dic"] = std::move(chain);
        chain = std::move(parent);
    }
    json raw = {{"Attributes_dic", {{"uiWidth_u32", 8u}}}};
    // Assigned by move for the same reason, instead of through rawWith(), which copies its
    // argument.
    raw["Experiment_dic"] = std::move(chain);
    LoopIndexList list;
    const json loops = experiment(raw, json::object(), list);
    ASSERT_EQ(loops.size(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(loops.back().at("nestingLevel"), kDepth - 1);
    // Every loop has count 1, so the product is 1: a single entry that holds one index for each of
    // the 100000 levels.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size(), static_cast<std::size_t>(kDepth));
}

TEST(Experiment, HugeLoopProductsAreRuntimeErrorsNotAllocations)
{
    // 65536 * 65536 * 4096 frames: countable, far too many to list.
    const json raw = rawWith(counted(Time, 65536, {counted(XYDiscr, 65536, {counted(Custom, 4096)})}));
    LoopIndexList list;
    // The declared sequence count does not cap the list or make it acceptable; the product of the
    // loop counts decides.
    EXPECT_THROW(experiment(raw, json{{"sequenceCount", 4294967295u}}, list), std::runtime_error);

    LoopIndexOdometer odometer;
    // This overload keeps only the counts and computes entries on request, so the same experiment
    // that cannot be listed still works here.
    const json loops = experiment(raw, json::object(), odometer);
    EXPECT_EQ(loops.size(), 3u);
    // The product is 2^16 * 2^16 * 2^12 = 2^44, and the last position maps to each count minus
    // one.
    EXPECT_EQ(odometer.size(), std::uint64_t{1} << 44);
    EXPECT_EQ(odometer.indexesAt((std::uint64_t{1} << 44) - 1), (std::vector<std::uint32_t>{65535, 65535, 4095}));

    // Counts stored as 4294967295 are read back as that many steps; three overflow 64 bits.
    const json overflowing =
        rawWith(counted(Time, 4294967295u, {counted(Polar, 4294967295u, {counted(Custom, 4294967295u)})}));
    EXPECT_THROW(experiment(overflowing, json::object(), list), std::runtime_error);
    // The odometer fails as well, because its size must fit in 64 bits. Two such counts would
    // still fit; the third takes the product to about 2^96.
    EXPECT_THROW(experiment(overflowing, json::object(), odometer), std::runtime_error);
}

TEST(Experiment, ListsBeyondTheBoundAreRefused)
{
    const auto limit = static_cast<std::uint32_t>(LoopIndexOdometer::kMaxListEntries);
    EXPECT_THROW(LoopIndexOdometer({limit + 1}).allIndexes(), std::runtime_error);
    // Both counts are below the bound on their own, but their product is about one and a half
    // times the bound, so the check has to look at the product.
    EXPECT_THROW(LoopIndexOdometer({limit / 2, 3}).allIndexes(), std::runtime_error);
    // Exactly the bound, checked through size() so that no list of that length is built. The
    // equality needs an even kMaxListEntries, as limit / 2 rounds down.
    EXPECT_EQ(LoopIndexOdometer({limit / 2, 2}).size(), LoopIndexOdometer::kMaxListEntries);
}

TEST(ReadTimePeriod, CopiesTimesAndNonNegativeDifferences)
{
    struct Case {
        const char* name;
        json record;
        json expected;
        int expectedCount;
    };
    // Each difference is copied only if it is a number and not negative, so 0.0 is kept and -1.0
    // is left out. If none qualifies, periodDiff is missing too. With a count of zero or none, the
    // times are ignored and the result is null.
    const std::vector<Case> cases = {
        {"only max difference", R"({"uiCount_u32": 4, "dMinPeriodDiff_dbl": -1.0, "dMaxPeriodDiff_dbl": 3.5})"_json,
         R"({"periodDiff": {"max": 3.5}})"_json, 4},
        {"times and all differences",
         R"({"uiCount_u32": 2, "dStart_dbl": 1.5, "dPeriod_dbl": 100.0, "dDuration_dbl": 200.0,
             "dMinPeriodDiff_dbl": 0.0, "dMaxPeriodDiff_dbl": 2, "dAvgPeriodDiff_dbl": 1.0})"_json,
         R"({"startMs": 1.5, "periodMs": 100.0, "durationMs": 200.0,
             "periodDiff": {"min": 0.0, "max": 2, "avg": 1.0}})"_json,
         2},
        {"non-numeric difference ignored", R"({"uiCount_u32": 1, "dAvgPeriodDiff_dbl": "1"})"_json, json(), 1},
        {"count only", R"({"uiCount_u32": 3})"_json, json(), 3},
        {"zero count", R"({"uiCount_u32": 0, "dPeriod_dbl": 100.0})"_json, json(), -7},
        {"no count", R"({"dPeriod_dbl": 100.0})"_json, json(), -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // -7 is a marker no record contains. It is still there after a zero or absent count, which
        // shows that the output is written only for a usable count.
        int count = -7;
        EXPECT_TRUE(SameTypedJson(readTimePeriod(c.record, &count), c.expected));
        EXPECT_EQ(count, c.expectedCount);
    }
    // The count output is optional: a null pointer still gives the times.
    EXPECT_EQ(readTimePeriod(R"({"uiCount_u32": 2, "dPeriod_dbl": 5.0})"_json, nullptr), R"({"periodMs": 5.0})"_json);
    EXPECT_THROW(readTimePeriod(json::array(), nullptr), json::type_error);
}

TEST(LoopIndexOdometer, LookupsAgreeWithTheListBothWays)
{
    // The sets include loops of one step, whose index stays 0, and the empty set, whose only
    // position is 0 with no indexes.
    for (const std::vector<std::uint32_t>& counts :
         {std::vector<std::uint32_t>{3, 2}, {5, 3, 7}, {1, 4, 1, 2}, {6}, {}}) {
        const LoopIndexOdometer odometer(counts);
        const LoopIndexList list = odometer.allIndexes();
        ASSERT_EQ(list, odometerOrder(counts));
        ASSERT_EQ(odometer.size(), list.size());
        for (std::size_t n = 0; n < list.size(); ++n) {
            EXPECT_EQ(odometer.indexesAt(n), list[n]);
            // Converting a position to indexes and back must return the same position, so the two
            // lookups are tested as inverses over the full list.
            EXPECT_EQ(odometer.sequenceIndexOf(list[n]), std::optional<std::uint64_t>(n));
        }
    }
}

TEST(LoopIndexOdometer, RejectsWhatIsNotInTheList)
{
    const LoopIndexOdometer odometer({3, 2});
    // With counts {3, 2}, {0, 2} would compute to 0 * 2 + 2 = 2, which is the position of {1, 0}.
    // Each index must therefore be checked against its own count, not just the resulting position.
    const std::vector<std::uint32_t> shorter{1}, longer{1, 1, 0}, beyond{3, 0}, lastBeyond{0, 2};
    EXPECT_FALSE(odometer.sequenceIndexOf(shorter));
    EXPECT_FALSE(odometer.sequenceIndexOf(longer));
    EXPECT_FALSE(odometer.sequenceIndexOf(beyond));
    EXPECT_FALSE(odometer.sequenceIndexOf(lastBeyond));
    // Six entries have positions 0 to 5, so 6 is the first one out of range.
    EXPECT_THROW(odometer.indexesAt(6), std::out_of_range);

    // One zero count makes the product 0, so the list is empty and even all-zero indexes have no
    // position. This differs from having no loops, where one entry exists.
    const LoopIndexOdometer empty({4, 0});
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.allIndexes().empty());
    const std::vector<std::uint32_t> zero{0, 0};
    EXPECT_FALSE(empty.sequenceIndexOf(zero));
}

TEST(LoopIndexOdometer, NoLoopsIsOneEmptyEntry)
{
    const LoopIndexOdometer odometer = LoopIndexOdometer::fromExperiment(json());
    EXPECT_EQ(odometer.size(), 1u);
    EXPECT_EQ(odometer.allIndexes(), LoopIndexList{{}});
    // An empty product is 1, so the empty index list is a valid lookup and has position 0.
    EXPECT_EQ(odometer.sequenceIndexOf(std::vector<std::uint32_t>{}), std::optional<std::uint64_t>(0));
}

TEST(LoopIndexOdometer, NegativeStoredCountsAreUnsignedCounts)
{
    const json loops = R"([{"type": "TimeLoop", "count": -1, "nestingLevel": 0}])"_json;
    // A count of -1 is the signed reading of a stored 4294967295, and converting it back to 32
    // bits unsigned restores that number.
    EXPECT_EQ(LoopIndexOdometer::fromExperiment(loops).counts(), (std::vector<std::uint32_t>{4294967295u}));
    // 4294967296 is 2^32, one more than a 32-bit count can hold. Cutting it down would give 0 and
    // an empty list, so it is an error instead.
    const json tooMany = R"([{"type": "NETimeLoop", "count": 4294967296, "nestingLevel": 0}])"_json;
    EXPECT_THROW(LoopIndexOdometer::fromExperiment(tooMany), std::runtime_error);
}
