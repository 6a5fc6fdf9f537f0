// One legacy experiment level turned into one loop object (kind, count, parameters).
#pragma once

#include <nlohmann/json.hpp>

namespace Kiv::JsonMetadata {

using json = nlohmann::json;

// The loop object of one level of the legacy experiment record, or null.
json loadExperimentLoopOld(const json& levelRecord);

} // namespace Kiv::JsonMetadata
