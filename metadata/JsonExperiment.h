// The experiment document: the acquisition loops of a file and each frame's loop indexes.
#pragma once

#include "metadata/LoopIndexOdometer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace Kiv::JsonMetadata {

using json = nlohmann::json;

// Loops of the raw metadata document's "Experiment_dic", outermost first, or null;
// loopIndexes receives one loop-index vector per frame (one empty vector without loops).
json experiment(const json& rawMetadata, const json& attributes, std::vector<std::vector<std::uint32_t>>& loopIndexes);

// The same document, with the frame mapping as an odometer instead of a built list.
json experiment(const json& rawMetadata, const json& attributes, LoopIndexOdometer& odometer);

// Converts one legacy level and the levels below it, appending to loops.
void loadExperimentLoop(int level, json& loops, const json& levelRecord);

// Period object of a legacy period record, or null when its count is 0 or nothing is timed;
// stores the record's count through count (when given) unless that count is 0.
json readTimePeriod(const json& periodRecord, int* count);

} // namespace Kiv::JsonMetadata
