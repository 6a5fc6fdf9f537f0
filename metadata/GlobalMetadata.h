// The global metadata document (whole-file optics, geometry, time, position) and the
// metadata document with one entry per channel.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kiv::JsonMetadata {

nlohmann::json globalMetadata(const nlohmann::json& rawMetadata, const nlohmann::json& experiment,
                              const nlohmann::json& textInfo, double fileTime);

nlohmann::json metadata(const nlohmann::json& rawMetadata, const nlohmann::json& globalMetadata,
                        const std::vector<float>& componentMinima, const std::vector<float>& componentMaxima);

void translateModalityFlags(nlohmann::json& names, std::uint64_t mask, int componentCount);

// The modality mask that a legacy modality code stands for.
std::uint64_t modalityMaskFromLegacyCode(std::uint64_t code);

// The magnification written in an optics description such as "Plan Apo 60X Oil".
std::optional<double> magnificationFromOptics(const std::string& optics);

} // namespace Kiv::JsonMetadata
