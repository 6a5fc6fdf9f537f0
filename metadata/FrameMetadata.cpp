// Frame metadata: the metadata document's channels with the frame's time and the
// stage position of the XY point and Z step at which the frame was taken.
#include "metadata/FrameMetadata.h"

#include <cmath>

namespace Kiv::JsonMetadata {

namespace {

using json = nlohmann::json;
using Pointer = json::json_pointer;

constexpr double MillisecondsPerDay = 86400000.0;

// The fallback is returned just when the path is absent. A stored null comes back as null, and the
// get<>() of a caller then throws a type_error.
json valueAt(const json& record, const char* pointer, const json& fallback)
{
    const Pointer ptr(pointer);
    return record.contains(ptr) ? record.at(ptr) : fallback;
}

// The loop at a global loop position, with the frame's index in it, when both exist.
const json* loopAt(const json& experiment, std::int64_t position, const std::vector<std::uint32_t>& loopIndexes,
                   std::uint32_t& index)
{
    // The sign test comes first because the casts would turn -1, the callers' mark for "no such
    // loop", into a huge position.
    if (position < 0 || !experiment.is_array() || static_cast<std::uint64_t>(position) >= experiment.size() ||
        static_cast<std::uint64_t>(position) >= loopIndexes.size())
        return nullptr;
    const json& loop = experiment[static_cast<std::size_t>(position)];
    index = loopIndexes[static_cast<std::size_t>(position)];
    // A loop without a count is taken as having zero steps, so no index fits and the frame keeps
    // its position unchanged.
    const std::uint64_t count = valueAt(loop, "/count", 0).get<std::uint64_t>();
    return index < count ? &loop : nullptr;
}

// Overwrites X and Y with those of the point. Z is replaced only if the loop says that it sets Z;
// otherwise the global Z stays. The at() calls throw when the point or its coordinates are
// missing.
void applyXyPoint(json& entry, const json& loop, std::uint32_t index)
{
    const json& point = loop.at(Pointer("/parameters/points")).at(index).at("stagePositionUm");
    entry[Pointer("/position/stagePositionUm/0")] = point.at(0);
    entry[Pointer("/position/stagePositionUm/1")] = point.at(1);
    if (valueAt(loop, "/parameters/isSettingZ", false).get<bool>())
        entry[Pointer("/position/stagePositionUm/2")] = point.at(2);
}

// Moves Z by the distance from the home step and reads the Z already in the entry, so it has to
// run after applyXyPoint. With z0 100, step 0.5, home 5 and index 2 the offset is -3 and Z becomes
// 98.5.
void applyZStep(json& entry, const json& loop, std::uint32_t index)
{
    const auto home = valueAt(loop, "/parameters/homeIndex", 0).get<std::int64_t>();
    const double step = valueAt(loop, "/parameters/stepUm", 1.0).get<double>();
    const double z0 = valueAt(entry, "/position/stagePositionUm/2", 0.0).get<double>();
    // The subtraction is done unsigned, where wrap-around is defined, and the cast back restores
    // the sign: 2 - 5 wraps to 0xFFFFFFFD, which reads as -3.
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(index) - static_cast<std::uint32_t>(home));
    entry[Pointer("/position/stagePositionUm/2")] = z0 + step * offset;
}

} // namespace

json frameMetadata(const json& global, const json& metadata, const json& experiment, double frameTimeMs,
                   const std::vector<std::uint32_t>& loopIndexes, const std::string& pointer)
{
    // The default -1 makes loopAt return null, so a file without this loop skips the step.
    const auto xy = valueAt(global, "/loops/XYPosLoop", -1).get<std::int64_t>();
    const auto z = valueAt(global, "/loops/ZStackLoop", -1).get<std::int64_t>();

    json result;
    if (metadata.is_object() && metadata.contains("channels")) {
        json& channels = result["channels"];
        channels = json::array();
        for (const json& source : metadata.at("channels")) {
            json entry = source;
            // A frame time that is NaN or infinite means no time of its own; the entry then gets
            // the global time section whole.
            if (std::isfinite(frameTimeMs)) {
                const double day = valueAt(global, "/time/absoluteJulianDayNumber", 0.0).get<double>();
                entry[Pointer("/time/relativeTimeMs")] = frameTimeMs;
                entry[Pointer("/time/absoluteJulianDayNumber")] = day + frameTimeMs / MillisecondsPerDay;
            } else if (global.is_object() && global.contains("time")) {
                entry["time"] = global.at("time");
            }
            // Sets the base position first, since the XY point and the Z step below change single
            // coordinates of it.
            if (global.is_object() && global.contains("position"))
                entry["position"] = global.at("position");

            std::uint32_t index = 0;
            if (const json* loop = loopAt(experiment, xy, loopIndexes, index))
                applyXyPoint(entry, *loop, index);
            if (const json* loop = loopAt(experiment, z, loopIndexes, index))
                applyZStep(entry, *loop, index);
            channels.push_back(std::move(entry));
        }
    }
    if (metadata.is_object() && metadata.contains("contents"))
        result["contents"] = metadata.at("contents");

    // An empty pointer selects the whole document, which is null when the metadata has neither
    // channels nor contents.
    if (pointer.empty())
        return result;
    const Pointer selected(pointer);
    // A path through absent keys designates a null value; nothing is created for it.
    return result.contains(selected) ? result.at(selected) : json();
}

} // namespace Kiv::JsonMetadata
