// The image attributes document (frame geometry, pixel type, tiling, compression).
#pragma once

#include <nlohmann/json.hpp>

namespace Kiv::JsonMetadata {

using json = nlohmann::json;

// Computes the attributes document from the raw metadata document's "Attributes_dic".
json attributes(const json& rawMetadata);

// True when the attributes document says "compressionType" "lossless".
bool isCompressionLossLess(const json& attributes);

} // namespace Kiv::JsonMetadata
