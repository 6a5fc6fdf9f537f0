// The raw metadata document: the four converted legacy sections of one file.
#pragma once

#include <nlohmann/json.hpp>

namespace Kiv::JsonMetadata {

using json = nlohmann::json;

// Each argument is a converted section (one key: its root item); attributes are required.
json composeRawMetadata(const json& attributes, const json& experiment, const json& metadata, const json& textInfo);

} // namespace Kiv::JsonMetadata
