// One legacy experiment level turned into one loop object (kind, count, parameters).
#include "metadata/JsonExperimentLoops.h"

#include "metadata/JsonExperiment.h"
#include "metadata/JsonNaming.h"
#include "metadata/JsonValues.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace Kiv::JsonMetadata {

namespace {

using detail::boolAt;
using detail::doubleAt;
using detail::findKey;
using detail::int32At;

// The values are the codes read from "eType_u32" and also the indexes into kKindNames, so both
// lists must keep the same order: code 4 is ZStackLoop and names "ZStackLoop".
enum class LoopKind : std::uint32_t {
    Unknown = 0,
    TimeLoop,
    XYPosLoop,
    XYDiscrLoop,
    ZStackLoop,
    PolarLoop,
    SpectLoop,
    CustomLoop,
    NETimeLoop,
    ManTimeLoop,
    ZStackLoopAccurate,
};

constexpr const char* kKindNames[] = {
    "Unknown",   "TimeLoop",   "XYPosLoop",  "XYDiscrLoop", "ZStackLoop",         "PolarLoop",
    "SpectLoop", "CustomLoop", "NETimeLoop", "ManTimeLoop", "ZStackLoopAccurate",
};
// Taken from the table itself, so the bound that loadExperimentLoopOld checks follows when a name
// is added.
constexpr std::uint32_t kKindCount = sizeof kKindNames / sizeof kKindNames[0];

struct LoopContent {
    std::int64_t count = 0;
    // Stays null until a loop kind stores something; loadExperimentLoopOld then leaves
    // "parameters" out.
    json parameters;
};

// A list of parameter records stands for its first record.
const json& parameterRecordOf(const json& loopPars)
{
    // Built once, as "i0000000000_dic", the key of list position 0.
    static const std::string firstEntry = makeJsonItemName(makeJsonArrayNameFromIndex(0), "dic");
    if (loopPars.is_object()) {
        const auto it = loopPars.find(firstEntry);
        if (it != loopPars.end())
            return *it;
    }
    return loopPars;
}

// Reads a column in the list's own order; for an object that is key order, which the zero-padded
// position keys make position order. A missing key gives an empty vector, while an entry that is
// not a number throws the JSON library's type error.
std::vector<double> numberList(const json& record, const char* key)
{
    std::vector<double> numbers;
    if (const json* list = findKey(record, key)) {
        numbers.reserve(list->size());
        for (const auto& value : *list)
            numbers.push_back(value.get<double>());
    }
    return numbers;
}

std::vector<std::string> stringList(const json& record, const char* key)
{
    std::vector<std::string> strings;
    if (const json* list = findKey(record, key)) {
        strings.reserve(list->size());
        for (const auto& value : *list)
            strings.push_back(value.get<std::string>());
    }
    return strings;
}

json makePoint(double x, double y, double z)
{
    json point;
    // The braces turn the three numbers into a JSON array in x, y, z order.
    point["stagePositionUm"] = {x, y, z};
    return point;
}

void addPointName(json& point, const std::string& name)
{
    if (!name.empty())
        point["name"] = name;
}

struct Reference {
    double x = 0;
    double y = 0;
};

// Builds one point per record. The reference shifts x and y only; z is taken as stored, or set to
// 0 when useZ is false.
std::vector<json> pointsFromRecords(const json& records, Reference ref, bool useZ)
{
    std::vector<json> points;
    for (const auto& record : records) {
        json point = makePoint(doubleAt(record, "dPosX_dbl") + ref.x, doubleAt(record, "dPosY_dbl") + ref.y,
                               useZ ? doubleAt(record, "dPosZ_dbl") : 0.0);
        // A record without an offset has offset 0; a negative one means "none".
        const double offset = doubleAt(record, "dZEFOffset_dbl");
        if (offset >= 0)
            point["zefOffset"] = offset;
        if (const json* name = findKey(record, "pPosName_str"))
            addPointName(point, name->get<std::string>());
        points.push_back(std::move(point));
    }
    return points;
}

// Builds the points from parallel columns, where the x column alone decides how many there are.
// Shorter columns are padded: with three x values and two y values, the third point gets y = 0 +
// ref.y. Unlike the record form, a missing offset here leaves "zefOffset" out instead of writing
// 0.
std::vector<json> pointsFromColumns(const json& pars, Reference ref, bool useZ)
{
    const auto xs = numberList(pars, "dPosX_dic");
    const auto ys = numberList(pars, "dPosY_dic");
    const auto zs = numberList(pars, "dPosZ_dic");
    const auto offsets = numberList(pars, "dZEFOffset_dic");
    const auto names = stringList(pars, "pPosName_dic");
    std::vector<json> points;
    points.reserve(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        json point =
            makePoint(xs[i] + ref.x, (i < ys.size() ? ys[i] : 0.0) + ref.y, useZ && i < zs.size() ? zs[i] : 0.0);
        if (i < offsets.size() && offsets[i] >= 0)
            point["zefOffset"] = offsets[i];
        if (i < names.size())
            addPointName(point, names[i]);
        points.push_back(std::move(point));
    }
    return points;
}

// Which points are used: a byte list wins over a boolean list; without either all are.
// Points beyond the end of either list are not used.
std::vector<bool> usedPoints(const json& levelRecord, std::size_t pointCount)
{
    std::vector<bool> used(pointCount, false);
    if (const json* bytes = findKey(levelRecord, "pItemValid_bar")) {
        const ByteVector valid = decodeBase64(*bytes);
        for (std::size_t i = 0; i < pointCount && i < valid.size(); ++i)
            used[i] = valid[i] != 0;
    } else if (const json* flags = findKey(levelRecord, "pItemValid_dic")) {
        std::size_t i = 0;
        for (const auto& flag : *flags) {
            // A list may hold more flags than there are points; stopping here keeps the write
            // below within the vector.
            if (i == pointCount)
                break;
            used[i++] = flag.get<bool>();
        }
    } else {
        used.assign(pointCount, true);
    }
    return used;
}

LoopContent xyPositionLoop(const json& levelRecord, const json& pars)
{
    const bool useZ = boolAt(pars, "bUseZ_bol");
    // The reference stays (0, 0) unless the positions are relative, so the point builders can add
    // it unconditionally.
    Reference ref;
    if (boolAt(pars, "bRelativeXY_bol"))
        ref = {doubleAt(pars, "dReferenceX_dbl"), doubleAt(pars, "dReferenceY_dbl")};

    const json* records = findKey(pars, "Points_dic");
    // The presence of "Points_dic" alone selects the record form; an empty one does not fall back
    // to the columns.
    std::vector<json> points =
        records != nullptr ? pointsFromRecords(*records, ref, useZ) : pointsFromColumns(pars, ref, useZ);
    LoopContent content;
    // The count of 0 makes placeLoop drop this level together with the levels below it.
    if (points.empty())
        return content;

    const std::vector<bool> used = usedPoints(levelRecord, points.size());
    json kept = json::array();
    // Filtering keeps the order of the used points. The moved-from entries of points are not read
    // again.
    for (std::size_t i = 0; i < points.size(); ++i)
        if (used[i])
            kept.push_back(std::move(points[i]));
    content.count = static_cast<std::int64_t>(kept.size());
    content.parameters["points"] = std::move(kept);
    content.parameters["isSettingZ"] = useZ;
    return content;
}

struct ZStack {
    std::int32_t count = 0;
    double low = 0, high = 0, step = 0, home = 0;
    bool inverted = false;
    std::int32_t zType = 0;
};

// Step at the home position: by the step when it is positive (0.05 of a step of
// tolerance), else proportionally over the range. The result never passes the last step.
std::int64_t zHomeIndex(const ZStack& z, double range)
{
    // Widened before subtracting, so that even the smallest 32-bit count cannot overflow. A count
    // of 0 gives -1 here.
    const std::int64_t last = std::int64_t{z.count} - 1;
    const double dLow = std::fabs(z.low - z.home);
    const double dHigh = std::fabs(z.high - z.home);
    double distance = 0;
    // The distance is measured from the end where the stack starts: the high end for types 6 and
    // 7, the low end for 2 and 3, swapped when inverted. Other types have no such end and take the
    // middle step, so 5 steps give 4 / 2 = 2.
    if (z.zType == 6 || z.zType == 7)
        distance = z.inverted ? dLow : dHigh;
    else if (z.zType == 2 || z.zType == 3)
        distance = z.inverted ? dHigh : dLow;
    else
        return last / 2;

    // With a step of 1, a distance of 5.04 gives ceil(4.99) = 5, while 5.06 gives ceil(5.01) = 6.
    // A distance of 0 gives ceil(-0.05), a negative zero that fabs makes plain 0. The proportional
    // form, with 11 steps, a range of 10 and a distance of 4, gives 4 * 10 / 10 = 4.
    const double index = z.step > 0 ? std::fabs(std::ceil((distance - 0.05 * z.step) / z.step))
                                    : std::trunc(distance * static_cast<double>(last) / range);
    // NaN (an empty range) and anything past the end land on the last step.
    if (!(index < static_cast<double>(z.count)))
        return last;
    return detail::clampedFromDouble<std::int32_t>(index);
}

LoopContent zStackLoop(const json& pars)
{
    ZStack z;
    z.count = int32At(pars, "uiCount_u32");
    z.low = doubleAt(pars, "dZLow_dbl");
    z.high = doubleAt(pars, "dZHigh_dbl");
    z.step = doubleAt(pars, "dZStep_dbl");
    z.home = doubleAt(pars, "dZHome_dbl");
    z.inverted = boolAt(pars, "bZInverted_bol");
    z.zType = int32At(pars, "iType_i32");

    const double range = std::fabs(z.high - z.low);
    // Spreads the range over the gaps between steps: 5 steps over a range of 8 give 8 / 4 = 2. The
    // count check keeps the divisor at 1 or more. This has to come before zHomeIndex, which
    // chooses its formula by the step.
    if (z.step == 0 && z.count >= 2)
        z.step = range / (z.count - 1);

    LoopContent content;
    content.count = z.count;
    content.parameters["homeIndex"] = zHomeIndex(z, range);
    content.parameters["stepUm"] = z.step;
    content.parameters["bottomToTop"] = z.zType < 4;
    if (const json* device = findKey(pars, "wsZDevice_str")) {
        // A value that is not a string throws the JSON library's type error; an empty name is left
        // out of the parameters.
        const auto& name = device->get_ref<const std::string&>();
        if (!name.empty())
            content.parameters["deviceName"] = name;
    }
    return content;
}

// As with the points, a byte list wins over a boolean list. The result is as long as the list
// found and empty when there is none, so neTimeLoop must check its index against the size.
std::vector<bool> usedPhases(const json& pars)
{
    std::vector<bool> used;
    if (const json* bytes = findKey(pars, "pPeriodValid_bar")) {
        const ByteVector valid = decodeBase64(*bytes);
        used.reserve(valid.size());
        for (auto byte : valid)
            used.push_back(byte != 0);
    } else if (const json* flags = findKey(pars, "pPeriodValid_dic")) {
        used.reserve(flags->size());
        for (const auto& flag : *flags)
            used.push_back(flag.get<bool>());
    }
    return used;
}

// Without a validity list no phase is used.
LoopContent neTimeLoop(const json& pars)
{
    const std::vector<bool> used = usedPhases(pars);
    LoopContent content;
    json phases = json::array();
    if (const json* periods = findKey(pars, "pPeriod_dic")) {
        std::size_t position = 0;
        for (const auto& record : *periods) {
            // The position advances for skipped records too, which keeps each record paired with
            // its own validity flag.
            const std::size_t i = position++;
            if (i >= used.size() || !used[i])
                continue;
            int frames = 0;
            json phase = readTimePeriod(record, &frames);
            // readTimePeriod gives null for a count of 0 or a record with no timing values; such a
            // phase is neither listed nor added to the total.
            if (!phase.is_object())
                continue;
            phase["count"] = frames;
            phases.push_back(std::move(phase));
            // Summed wide: many phases of 32-bit counts must not overflow.
            content.count += frames;
        }
    }
    if (!phases.empty())
        content.parameters["periods"] = std::move(phases);
    return content;
}

LoopContent timeLoop(const json& pars)
{
    LoopContent content;
    // readTimePeriod leaves this alone when the record's count is 0, so the initial value becomes
    // the loop's count.
    int frames = 0;
    content.parameters = readTimePeriod(pars, &frames);
    content.count = frames;
    return content;
}

LoopContent spectralLoop(const json& pars)
{
    LoopContent content;
    const json* planes = findKey(pars, "pPlanes_dic");
    // Without a plane count the loop's count stays 0, and placeLoop then ignores this level and
    // its sub-levels.
    if (planes != nullptr && planes->is_object()) {
        const auto it = planes->find("uiCount_u32");
        if (it != planes->end())
            content.count = detail::asInt32(*it);
    }
    return content;
}

// The XY position loop also needs the level record, because its validity list is stored there and
// not among the loop parameters. Kinds without a case of their own report just a count.
LoopContent loopContent(LoopKind kind, const json& levelRecord, const json& pars)
{
    switch (kind) {
    case LoopKind::TimeLoop: return timeLoop(pars);
    case LoopKind::XYPosLoop: return xyPositionLoop(levelRecord, pars);
    case LoopKind::ZStackLoop: return zStackLoop(pars);
    case LoopKind::SpectLoop: return spectralLoop(pars);
    case LoopKind::NETimeLoop: return neTimeLoop(pars);
    default: {
        LoopContent content;
        content.count = int32At(pars, "uiCount_u32");
        return content;
    }
    }
}

} // namespace

json loadExperimentLoopOld(const json& levelRecord)
{
    const std::uint32_t code = detail::uint32At(levelRecord, "eType_u32");
    // Must come before the cast and the name lookup: a code of 11 or more would index past the end
    // of kKindNames. On a null result loadExperimentLoop skips the level and everything below it.
    if (code >= kKindCount)
        return nullptr;
    const json* loopPars = findKey(levelRecord, "uLoopPars_dic");
    if (loopPars == nullptr)
        return nullptr;

    LoopContent content = loopContent(static_cast<LoopKind>(code), levelRecord, parameterRecordOf(*loopPars));
    json loop;
    loop["type"] = kKindNames[code];
    loop["count"] = content.count;
    // Null parameters, as from an untimed time loop, leave the key out rather than storing null.
    if (content.parameters.is_object())
        loop["parameters"] = std::move(content.parameters);
    return loop;
}

} // namespace Kiv::JsonMetadata
