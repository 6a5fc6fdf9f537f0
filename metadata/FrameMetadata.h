// The per-frame metadata document: each channel entry with the frame's time and
// stage position.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Kiv::JsonMetadata {

nlohmann::json frameMetadata(const nlohmann::json& globalMetadata, const nlohmann::json& metadata,
                             const nlohmann::json& experiment, double frameTimeMs,
                             const std::vector<std::uint32_t>& loopIndexes, const std::string& pointer);

} // namespace Kiv::JsonMetadata
