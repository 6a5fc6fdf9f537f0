// The experiment document: the acquisition loops of a file and each frame's loop indexes.
#include "metadata/JsonExperiment.h"

#include "metadata/JsonExperimentLoops.h"
#include "metadata/JsonValues.h"

#include <stdexcept>
#include <string>

namespace Kiv::JsonMetadata {

namespace {

using detail::findKey;

struct PendingLevel {
    int level;
    const json* record;
};

// Places a converted loop in the chain; returns false when the level and everything
// below it are to be ignored, else sets the level its sub-levels are visited at.
bool placeLoop(int level, json& loops, json loop, int& subLevel)
{
    const std::int64_t count = loop.at("count").get<std::int64_t>();
    const auto& type = loop.at("type").get_ref<const std::string&>();
    if (count == 0 || type == "Unknown")
        return false;
    if (type == "SpectLoop") {
        // Spectral levels do not count: their sub-levels take their place.
        subLevel = level;
        return true;
    }
    subLevel = level + 1;
    if (loops.empty() || loops.back().at("nestingLevel").get<std::int64_t>() < level) {
        loop["nestingLevel"] = level;
        loops.push_back(std::move(loop));
        return true;
    }
    json& last = loops.back();
    if (last.at("nestingLevel").get<std::int64_t>() == level && last.at("type") == loop.at("type")) {
        // Sibling loops of one kind: the one with the most steps stands for them all.
        loop["nestingLevel"] = level;
        if (detail::unsignedCount(last.at("count").get<std::int64_t>()) < detail::unsignedCount(count))
            last = std::move(loop);
    }
    return true;
}

// Position of a list entry key ("i" + ten digits + "_dic"), or -1 for any other key.
std::int64_t listPositionOf(const std::string& key)
{
    constexpr std::size_t kDigits = 10;
    if (key.size() != 1 + kDigits + 4 || key[0] != 'i' || key.compare(1 + kDigits, 4, "_dic") != 0)
        return -1;
    std::int64_t position = 0;
    for (std::size_t i = 1; i <= kDigits; ++i) {
        if (key[i] < '0' || key[i] > '9')
            return -1;
        position = position * 10 + (key[i] - '0');
    }
    return position;
}

void collectSubLevels(const json& record, std::vector<const json*>& subLevels)
{
    subLevels.clear();
    const json* next = findKey(record, "ppNextLevelEx_dic");
    if (next == nullptr)
        return;
    const std::int32_t listed = detail::int32At(record, "uiNextLevelCount_u32");
    if (listed < 1) {
        for (const auto& entry : *next)
            subLevels.push_back(&entry);
        return;
    }
    if (!next->is_object())
        return;
    // Only the first "listed" list positions; padded position keys sort in position order,
    // so one pass over the entries finds them without trying every position.
    for (const auto& [key, entry] : next->items()) {
        const std::int64_t position = listPositionOf(key);
        if (position >= 0 && position < listed)
            subLevels.push_back(&entry);
    }
}

json buildExperiment(const json& rawMetadata)
{
    if (!rawMetadata.is_object() || !rawMetadata.contains("Experiment_dic"))
        return nullptr;
    if (!rawMetadata.contains("Attributes_dic"))
        throw std::runtime_error("Cannot parse image attributes");
    json loops;
    loadExperimentLoop(0, loops, rawMetadata["Experiment_dic"]);
    return loops;
}

} // namespace

void loadExperimentLoop(int level, json& loops, const json& levelRecord)
{
    // Depth-first with an explicit stack: a file decides how deep the levels nest.
    std::vector<PendingLevel> pending{{level, &levelRecord}};
    std::vector<const json*> subLevels;
    while (!pending.empty()) {
        const PendingLevel current = pending.back();
        pending.pop_back();
        json loop = loadExperimentLoopOld(*current.record);
        if (loop.is_null() || loop.empty())
            continue;
        int subLevel = 0;
        if (!placeLoop(current.level, loops, std::move(loop), subLevel))
            continue;
        collectSubLevels(*current.record, subLevels);
        for (auto it = subLevels.rbegin(); it != subLevels.rend(); ++it)
            pending.push_back({subLevel, *it});
    }
}

json readTimePeriod(const json& periodRecord, int* count)
{
    const std::int32_t frames = detail::int32At(periodRecord, "uiCount_u32");
    if (frames == 0)
        return nullptr;
    if (count != nullptr)
        *count = frames;

    json period;
    static constexpr const char* kTimes[][2] = {
        {"dStart_dbl", "startMs"}, {"dPeriod_dbl", "periodMs"}, {"dDuration_dbl", "durationMs"}};
    for (const auto& [source, target] : kTimes)
        if (const json* value = findKey(periodRecord, source))
            period[target] = *value;

    json periodDiff;
    static constexpr const char* kDiffs[][2] = {
        {"dMinPeriodDiff_dbl", "min"}, {"dMaxPeriodDiff_dbl", "max"}, {"dAvgPeriodDiff_dbl", "avg"}};
    for (const auto& [source, target] : kDiffs) {
        const json* value = findKey(periodRecord, source);
        // Negative differences mean "not measured".
        if (value != nullptr && value->is_number() && value->get<double>() >= 0)
            periodDiff[target] = *value;
    }
    if (!periodDiff.is_null())
        period["periodDiff"] = std::move(periodDiff);
    return period;
}

json experiment(const json& rawMetadata, const json&, LoopIndexOdometer& odometer)
{
    json loops = buildExperiment(rawMetadata);
    odometer = loops.empty() ? LoopIndexOdometer() : LoopIndexOdometer::fromExperiment(loops);
    return loops;
}

json experiment(const json& rawMetadata, const json& attributes, std::vector<std::vector<std::uint32_t>>& loopIndexes)
{
    LoopIndexOdometer odometer;
    json loops = experiment(rawMetadata, attributes, odometer);
    // Sized from the loop counts rather than the attributes' "sequenceCount": both come
    // from the file, and only the counts say how many entries the list really gets.
    loopIndexes = odometer.allIndexes();
    return loops;
}

} // namespace Kiv::JsonMetadata
