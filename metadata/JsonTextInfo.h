// The text information document: the file's descriptive texts under named keys.
#pragma once

#include <nlohmann/json.hpp>

namespace Kiv::JsonMetadata {

using json = nlohmann::json;

// Named texts from the raw metadata document's "TextInfo_dic"; null when there are none.
json textInfo(const json& rawMetadata);

} // namespace Kiv::JsonMetadata
