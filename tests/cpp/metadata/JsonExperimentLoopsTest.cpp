// Legacy experiment levels turned into loop objects, one kind at a time.
#include "metadata/JsonExperimentLoops.h"
#include "metadata/JsonNaming.h"

#include "metadata/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace Kiv::JsonMetadata;
using VxqTest::SameTypedJson;

namespace {

// Each position is the code written to eType_u32, from 0 for Unknown to 10 for ZAccurate, so
// inserting or reordering entries changes what the tests feed in. Code 11 lies just past the end
// and must give no loop.
enum Kind : std::uint32_t { Unknown, Time, XYPos, XYDiscr, ZStack, Polar, Spect, Custom, NETime, ManTime, ZAccurate };

// Members in extra sit beside the parameter record, not inside it. That is where the validity
// lists have to be, because the loader reads them from the level itself.
json level(std::uint32_t kind, const json& pars, const json& extra = json::object())
{
    json record = extra;
    record["eType_u32"] = kind;
    record["uLoopPars_dic"] = pars;
    return record;
}

// Byte arrays are stored as base64 text, so validity bytes are encoded here before they go under a
// key ending in _bar.
json bytes(std::initializer_list<std::uint8_t> values)
{
    const std::vector<std::uint8_t> data(values);
    return encodeBase64(data.data(), data.size());
}

// Legacy lists are objects keyed by padded position.
json list(const std::vector<json>& values)
{
    json object = json::object();
    // The suffix follows the value's JSON type, with "dbl" for whatever is not a boolean, string
    // or object. For example, list({true, false}) gives keys 0 and 1 with the bol suffix. The
    // padded index keeps text order equal to numeric order.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const char* suffix = values[i].is_boolean()  ? "bol"
                             : values[i].is_string() ? "str"
                             : values[i].is_object() ? "dic"
                                                     : "dbl";
        object[makeJsonItemName(makeJsonArrayNameFromIndex(static_cast<int>(i)), suffix)] = values[i];
    }
    return object;
}

// The three coordinates are always written. An offset or a name comes in through extra, so leaving
// extra out tests the defaults for both.
json point(double x, double y, double z, const json& extra = json::object())
{
    json record = extra;
    record["dPosX_dbl"] = x;
    record["dPosY_dbl"] = y;
    record["dPosZ_dbl"] = z;
    return record;
}

// Expected counterpart of point(). In extra, zefOffset appears for records with a non-negative or
// absent offset, but for columns only when a non-negative offset is listed. An empty name is left
// out in both layouts.
json stagePoint(double x, double y, double z, const json& extra = json::object())
{
    json result = extra;
    result["stagePositionUm"] = {x, y, z};
    return result;
}

// The reference (100, 200) is added to X and Y only: point(1, 2, 3) is expected at (101, 202). Z
// is 3 when useZ is set and 0 otherwise, since no reference applies to it.
json xyRecords(bool useZ, const std::vector<json>& points)
{
    return json{{"bUseZ_bol", useZ},
                {"bRelativeXY_bol", true},
                {"dReferenceX_dbl", 100.0},
                {"dReferenceY_dbl", 200.0},
                {"Points_dic", list(points)}};
}

// Three points at X 1, 2, 3.
json xyThree() { return json{{"Points_dic", list({point(1, 0, 0), point(2, 0, 0), point(3, 0, 0)})}}; }

// A validity list inside the parameter record is not the one that counts.
json xyThreeWithParameterValidity()
{
    // If this inner list were honoured, only X = 1 would remain. The case that uses it expects all
    // three points.
    json pars = xyThree();
    pars["pItemValid_bar"] = bytes({1, 0, 0});
    return pars;
}

// Each point gets a zefOffset of 0.0 because xyThree() stores none and point records default to
// zero. The count is the number of points used, so bytes 1, 0, 1 give two points and a count of 2.
json xyUsed(const json& xs)
{
    json points = json::array();
    for (double x : xs)
        points.push_back(stagePoint(x, 0, 0, {{"zefOffset", 0.0}}));
    return json{{"type", "XYPosLoop"},
                {"count", static_cast<std::int64_t>(xs.size())},
                {"parameters", {{"points", points}, {"isSettingZ", false}}}};
}

// Types 2, 3, 6 and 7 place the home index from dZHome, while 0, 1, 4 and 5 take the middle of the
// stack. Types 0 to 3 run bottom to top and 4 to 7 top to bottom. A zero step is derived from the
// range: with 5 slices over 0 to 8 it is 8 / 4 = 2, so home 4 has index 2. A single slice keeps
// step 0, as there is no interval to divide by.
json zPars(std::int32_t n, double low, double high, double step, double home, std::int32_t zType, bool inverted = false)
{
    // The count is stored unsigned and read back as signed, so -2147483648 passes through here as
    // 2147483648 and returns negative.
    return json{{"uiCount_u32", static_cast<std::uint32_t>(n)},
                {"dZLow_dbl", low},
                {"dZHigh_dbl", high},
                {"dZStep_dbl", step},
                {"dZHome_dbl", home},
                {"iType_i32", zType},
                {"bZInverted_bol", inverted}};
}

json zLoop(std::int64_t count, std::int64_t home, double step, bool bottomToTop)
{
    return json{{"type", "ZStackLoop"},
                {"count", count},
                {"parameters", {{"homeIndex", home}, {"stepUm", step}, {"bottomToTop", bottomToTop}}}};
}

// A phase with a count of zero, or a record without dPeriod_dbl, is left out of the expected
// periods and adds nothing to the loop count.
json phase(std::uint32_t count, double period) { return json{{"uiCount_u32", count}, {"dPeriod_dbl", period}}; }

// The counts 10, 5 and 20 give a different sum for each selection, so the total shows which phases
// were used: bytes 1, 0, 1 give 30 and flags true, true give 15. Without a validity list no phase
// counts and the total is 0, whereas XY points without one are all used.
json nePars(const json& extra = json::object())
{
    json pars = extra;
    pars["pPeriod_dic"] = list({phase(10, 1.0), phase(5, 2.0), phase(20, 3.0)});
    return pars;
}

// A null expected value means that the level yields no loop, which differs from a loop with count
// 0: that one still has its type and count.
struct LoopCase {
    std::string name;
    json levelRecord;
    json expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the short case name
// instead of the raw bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class LoopCases : public ::testing::TestWithParam<LoopCase> {};

std::int64_t i64(std::int64_t value) { return value; }

} // namespace

TEST_P(LoopCases, LoopFromLevel)
{
    const auto& c = GetParam();
    // The comparison covers the whole object, so an unexpected extra member such as "parameters"
    // on a loop with count 0 fails the case.
    EXPECT_TRUE(SameTypedJson(loadExperimentLoopOld(c.levelRecord), c.expected));
}

// Several cases pin where a count comes from. Spectral loops take it from pPlanes_dic only, so
// uiCount_u32 = 5 alone gives 0. XY loops count their points and ignore uiCount_u32. In the column
// layout the X list sets the length: three X values and two Y values give a third point with Y = 0
// + 7, the reference alone. Short validity lists leave the remaining points unused, and bytes take
// precedence over flags. Two phases of 2000000000 sum to 4000000000, which needs more than 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LoopCases,
    ::testing::Values(
        LoopCase{"code_11_is_no_loop", level(11, {{"uiCount_u32", 3u}}), json()},
        LoopCase{"no_code_is_unknown",
                 json{{"uLoopPars_dic", {{"uiCount_u32", 3u}}}},
                 {{"type", "Unknown"}, {"count", i64(3)}}},
        LoopCase{"no_parameters_is_no_loop", json{{"eType_u32", Time}}, json()},
        LoopCase{"first_parameter_record_of_a_list",
                 level(Custom, list({json{{"uiCount_u32", 4u}}, json{{"uiCount_u32", 7u}}})),
                 {{"type", "CustomLoop"}, {"count", i64(4)}}},
        LoopCase{"custom", level(Custom, {{"uiCount_u32", 4u}}), {{"type", "CustomLoop"}, {"count", i64(4)}}},
        LoopCase{"counts_read_as_signed",
                 level(Polar, {{"uiCount_u32", 4294967295u}}),
                 {{"type", "PolarLoop"}, {"count", i64(-1)}}},
        LoopCase{"plain_kinds_without_count",
                 level(ZAccurate, json::object()),
                 {{"type", "ZStackLoopAccurate"}, {"count", i64(0)}}},
        LoopCase{"discrete_xy", level(XYDiscr, {{"uiCount_u32", 2u}}), {{"type", "XYDiscrLoop"}, {"count", i64(2)}}},
        LoopCase{"manual_time", level(ManTime, {{"uiCount_u32", 6u}}), {{"type", "ManTimeLoop"}, {"count", i64(6)}}},
        LoopCase{"spectral_count_only_from_planes",
                 level(Spect, {{"uiCount_u32", 5u}}),
                 {{"type", "SpectLoop"}, {"count", i64(0)}}},
        LoopCase{"spectral_planes",
                 level(Spect, {{"uiCount_u32", 5u}, {"pPlanes_dic", {{"uiCount_u32", 3u}}}}),
                 {{"type", "SpectLoop"}, {"count", i64(3)}}},
        LoopCase{"time_period",
                 level(Time, {{"uiCount_u32", 5u},
                              {"dStart_dbl", 0.0},
                              {"dPeriod_dbl", 100.0},
                              {"dDuration_dbl", 400.0},
                              {"dMinPeriodDiff_dbl", -1.0},
                              {"dMaxPeriodDiff_dbl", 3.5},
                              {"dAvgPeriodDiff_dbl", 1.5}}),
                 {{"type", "TimeLoop"},
                  {"count", i64(5)},
                  {"parameters",
                   {{"startMs", 0.0},
                    {"periodMs", 100.0},
                    {"durationMs", 400.0},
                    {"periodDiff", {{"max", 3.5}, {"avg", 1.5}}}}}}},
        LoopCase{
            "time_without_time_keys", level(Time, {{"uiCount_u32", 3u}}), {{"type", "TimeLoop"}, {"count", i64(3)}}},
        LoopCase{
            "time_without_count", level(Time, {{"dPeriod_dbl", 100.0}}), {{"type", "TimeLoop"}, {"count", i64(0)}}},
        LoopCase{
            "xy_relative_records_without_z",
            level(XYPos, xyRecords(false, {point(1, 2, 3)})),
            {{"type", "XYPosLoop"},
             {"count", i64(1)},
             {"parameters", {{"points", {stagePoint(101, 202, 0, {{"zefOffset", 0.0}})}}, {"isSettingZ", false}}}}},
        LoopCase{"xy_relative_records_with_z",
                 level(XYPos, xyRecords(true, {point(1, 2, 3)})),
                 {{"type", "XYPosLoop"},
                  {"count", i64(1)},
                  {"parameters", {{"points", {stagePoint(101, 202, 3, {{"zefOffset", 0.0}})}}, {"isSettingZ", true}}}}},
        LoopCase{
            "xy_record_offsets_and_names",
            level(XYPos, xyRecords(false, {point(1, 2, 3, {{"dZEFOffset_dbl", -1.0}, {"pPosName_str", "A1"}}),
                                           point(4, 5, 6, {{"dZEFOffset_dbl", 2.5}, {"pPosName_str", ""}})})),
            {{"type", "XYPosLoop"},
             {"count", i64(2)},
             {"parameters",
              {{"points", {stagePoint(101, 202, 0, {{"name", "A1"}}), stagePoint(104, 205, 0, {{"zefOffset", 2.5}})}},
               {"isSettingZ", false}}}}},
        LoopCase{
            "xy_reference_ignored_when_not_relative",
            level(XYPos,
                  {{"bRelativeXY_bol", false}, {"dReferenceX_dbl", 100.0}, {"Points_dic", list({point(1, 2, 3)})}}),
            {{"type", "XYPosLoop"},
             {"count", i64(1)},
             {"parameters", {{"points", {stagePoint(1, 2, 0, {{"zefOffset", 0.0}})}}, {"isSettingZ", false}}}}},
        LoopCase{
            "xy_relative_columns",
            level(XYPos, {{"bRelativeXY_bol", true},
                          {"dReferenceX_dbl", 5.0},
                          {"dReferenceY_dbl", 7.0},
                          {"dPosX_dic", list({1.0, 2.0, 3.0})},
                          {"dPosY_dic", list({10.0, 20.0})}}),
            {{"type", "XYPosLoop"},
             {"count", i64(3)},
             {"parameters",
              {{"points", {stagePoint(6, 17, 0), stagePoint(7, 27, 0), stagePoint(8, 7, 0)}}, {"isSettingZ", false}}}}},
        LoopCase{"xy_columns_with_z_offsets_and_names",
                 level(XYPos, {{"bUseZ_bol", true},
                               {"dPosX_dic", list({1.0, 2.0})},
                               {"dPosZ_dic", list({9.0})},
                               {"dZEFOffset_dic", list({-2.0, 0.5})},
                               {"pPosName_dic", list({"", "B2"})}}),
                 {{"type", "XYPosLoop"},
                  {"count", i64(2)},
                  {"parameters",
                   {{"points", {stagePoint(1, 0, 9), stagePoint(2, 0, 0, {{"zefOffset", 0.5}, {"name", "B2"}})}},
                    {"isSettingZ", true}}}}},
        LoopCase{"xy_without_points",
                 level(XYPos, {{"uiCount_u32", 4u}, {"dPosY_dic", list({1.0})}}),
                 {{"type", "XYPosLoop"}, {"count", i64(0)}}},
        LoopCase{"xy_valid_bytes_skip_a_point", level(XYPos, xyThree(), {{"pItemValid_bar", bytes({1, 0, 1})}}),
                 xyUsed({1.0, 3.0})},
        LoopCase{"xy_short_valid_bytes", level(XYPos, xyThree(), {{"pItemValid_bar", bytes({1, 1})}}),
                 xyUsed({1.0, 2.0})},
        LoopCase{"xy_valid_bytes_win_over_flags",
                 level(XYPos, xyThree(),
                       {{"pItemValid_bar", bytes({0, 1, 0})}, {"pItemValid_dic", list({true, true, true})}}),
                 xyUsed({2.0})},
        LoopCase{"xy_valid_flags", level(XYPos, xyThree(), {{"pItemValid_dic", list({true, false, true})}}),
                 xyUsed({1.0, 3.0})},
        LoopCase{"xy_short_valid_flags", level(XYPos, xyThree(), {{"pItemValid_dic", list({false, true})}}),
                 xyUsed({2.0})},
        LoopCase{"xy_validity_in_parameters_is_not_read", level(XYPos, xyThreeWithParameterValidity()),
                 xyUsed({1.0, 2.0, 3.0})},
        LoopCase{"xy_no_point_used",
                 level(XYPos, xyThree(), {{"pItemValid_bar", bytes({0, 0, 0})}}),
                 {{"type", "XYPosLoop"},
                  {"count", i64(0)},
                  {"parameters", {{"points", json::array()}, {"isSettingZ", false}}}}},
        LoopCase{"z_derived_step", level(ZStack, zPars(5, 0, 8, 0, 4, 2)), zLoop(5, 2, 2.0, true)},
        LoopCase{"z_derived_step_top_down", level(ZStack, zPars(5, 0, 8, 0, 4, 6)), zLoop(5, 2, 2.0, false)},
        LoopCase{"z_home_within_tolerance", level(ZStack, zPars(5, 0, 8, 2, 2.05, 2)), zLoop(5, 1, 2.0, true)},
        LoopCase{"z_home_beyond_tolerance", level(ZStack, zPars(5, 0, 8, 2, 2.2, 2)), zLoop(5, 2, 2.0, true)},
        LoopCase{"z_home_clamped", level(ZStack, zPars(5, 0, 8, 2, 20, 2)), zLoop(5, 4, 2.0, true)},
        LoopCase{"z_inverted_counts_from_high", level(ZStack, zPars(5, 0, 8, 2, 2, 3, true)), zLoop(5, 3, 2.0, true)},
        LoopCase{"z_inverted_top_down_counts_from_low", level(ZStack, zPars(5, 0, 8, 2, 6, 7, true)),
                 zLoop(5, 3, 2.0, false)},
        LoopCase{"z_negative_step_proportional", level(ZStack, zPars(5, 0, 8, -1, 3, 2)), zLoop(5, 1, -1.0, true)},
        LoopCase{"z_other_type_middle_of_five", level(ZStack, zPars(5, 0, 8, 0, 0, 0)), zLoop(5, 2, 2.0, true)},
        LoopCase{"z_other_type_middle_of_four", level(ZStack, zPars(4, 0, 6, 0, 0, 5)), zLoop(4, 1, 2.0, false)},
        LoopCase{"z_single_step_keeps_zero_step", level(ZStack, zPars(1, 0, 8, 0, 3, 4)), zLoop(1, 0, 0.0, false)},
        LoopCase{"z_most_negative_count", level(ZStack, zPars(-2147483647 - 1, 0, 8, 2, 0, 1)),
                 zLoop(-2147483647 - 1, -1073741824, 2.0, true)},
        LoopCase{"z_device_name",
                 level(ZStack,
                       [] {
                           // Without a home-based type the index is the middle, (5 - 1) / 2 = 2,
                           // so this case isolates the device name.
                           auto p = zPars(5, 0, 8, 0, 0, 0);
                           p["wsZDevice_str"] = "Piezo";
                           return p;
                       }()),
                 [] {
                     // The name belongs inside "parameters", next to the step and home index, not
                     // on the loop itself.
                     auto l = zLoop(5, 2, 2.0, true);
                     l["parameters"]["deviceName"] = "Piezo";
                     return l;
                 }()},
        LoopCase{
            "ne_time_valid_bytes",
            level(NETime, nePars({{"pPeriodValid_bar", bytes({1, 0, 1})}})),
            {{"type", "NETimeLoop"},
             {"count", i64(30)},
             {"parameters", {{"periods", {{{"periodMs", 1.0}, {"count", 10}}, {{"periodMs", 3.0}, {"count", 20}}}}}}}},
        LoopCase{
            "ne_time_valid_flags",
            level(NETime, nePars({{"pPeriodValid_dic", list({true, true})}})),
            {{"type", "NETimeLoop"},
             {"count", i64(15)},
             {"parameters", {{"periods", {{{"periodMs", 1.0}, {"count", 10}}, {{"periodMs", 2.0}, {"count", 5}}}}}}}},
        LoopCase{"ne_time_without_validity", level(NETime, nePars()), {{"type", "NETimeLoop"}, {"count", i64(0)}}},
        LoopCase{"ne_time_untimed_and_empty_phases",
                 level(NETime, {{"pPeriod_dic", list({json{{"uiCount_u32", 4u}}, phase(0, 1.0), phase(2, 5.0)})},
                                {"pPeriodValid_bar", bytes({1, 1, 1})}}),
                 {{"type", "NETimeLoop"},
                  {"count", i64(2)},
                  {"parameters", {{"periods", {{{"periodMs", 5.0}, {"count", 2}}}}}}}},
        LoopCase{"ne_time_counts_summed_wide",
                 level(NETime, {{"pPeriod_dic", list({phase(2000000000, 1.0), phase(2000000000, 1.0)})},
                                {"pPeriodValid_bar", bytes({1, 1})}}),
                 {{"type", "NETimeLoop"},
                  {"count", i64(4000000000)},
                  {"parameters",
                   {{"periods",
                     {{{"periodMs", 1.0}, {"count", 2000000000}}, {{"periodMs", 1.0}, {"count", 2000000000}}}}}}}}),
    [](const auto& info) { return info.param.name; });

TEST(ExperimentLoops, WrongJsonTypesAreTypeErrors)
{
    // A key that is present with the wrong type is an error, while the same key left out is
    // accepted: null validity bytes throw, yet a level without them uses all points. The bad name
    // is spelled out by hand because list() would give the number 5 a dbl suffix.
    const std::vector<std::pair<std::string, json>> cases = {
        {"level not an object", json::array({1})},
        {"parameters not an object", level(Custom, json(3))},
        {"point not an object", level(XYPos, {{"Points_dic", list({3.0})}})},
        {"column entry not a number", level(XYPos, {{"dPosX_dic", list({"x"})}})},
        {"name not a string", level(XYPos, {{"dPosX_dic", list({1.0})}, {"pPosName_dic", {{"i0000000000_str", 5}}}})},
        {"validity bytes null", level(XYPos, xyThree(), {{"pItemValid_bar", nullptr}})},
        {"validity flag not a boolean", level(XYPos, xyThree(), {{"pItemValid_dic", list({1.0})}})},
        {"period record not an object",
         level(NETime, {{"pPeriod_dic", list({1.0})}, {"pPeriodValid_bar", bytes({1})}})},
        {"count not a number", level(Custom, {{"uiCount_u32", "four"}})},
    };
    for (const auto& [name, record] : cases) {
        SCOPED_TRACE(name);
        // The exact exception type matters here: another exception, or a loop returned with
        // defaults, fails the case named in the trace.
        EXPECT_THROW(loadExperimentLoopOld(record), json::type_error);
    }
}

TEST(ExperimentLoops, ZHomeIndexOnAnEmptyRangeStaysInTheStack)
{
    // With low equal to high, a zero step derives to 0 and a negative step asks for a share of a
    // range of width 0, so both ways of finding the index would divide by zero. Only the bounds 0
    // to 4 are required, not a particular index.
    for (double step : {0.0, -1.0}) {
        for (std::int32_t zType : {2, 3, 6, 7}) {
            for (double home : {0.0, 1.0}) {
                const json loop = loadExperimentLoopOld(level(ZStack, zPars(5, 3, 3, step, home, zType)));
                const auto index = loop.at("parameters").at("homeIndex").get<std::int64_t>();
                EXPECT_GE(index, 0);
                EXPECT_LE(index, 4);
            }
        }
    }
}

TEST(ExperimentLoops, ZHomeIndexOfAnExtremeStepIsClamped)
{
    // 8 / 1e-300 is about 8e300, far outside a 64-bit integer. The limit has to apply while the
    // value is still floating point, since converting such a number to an integer is undefined in
    // C++.
    const json loop = loadExperimentLoopOld(level(ZStack, zPars(5, 0, 8, 1e-300, 8, 2)));
    EXPECT_EQ(loop.at("parameters").at("homeIndex"), 4);
}
