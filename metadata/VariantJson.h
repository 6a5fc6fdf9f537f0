// Variant trees (and their XML form) to raw JSON and back, and the raw metadata document
// read from the four XML metadata sections of an older file.
#pragma once

#include "io/ByteVector.h"

#include <nlohmann/json.hpp>

#include <string>

namespace KivLegacy {
class CQxVariant;
} // namespace KivLegacy

namespace Kiv::JsonMetadata {

// Converts one item; returns false when it has no value. `suffix` receives its type suffix.
bool makeJsonFromCQxVariant_low(nlohmann::json& value, std::string& name, std::string& suffix,
                                const KivLegacy::CQxVariant& item);
// out[rootName + "_" + suffix] = the converted root, unless the root is empty or unnamed.
void makeJsonFromCQxVariant(nlohmann::json& out, const KivLegacy::CQxVariant& root);
// Adds every key of a raw JSON object as a child of out.
void makeCQxVariantFromJson(KivLegacy::CQxVariant& out, const nlohmann::json& object);

// Null when the XML cannot be loaded.
nlohmann::json jsonFromSerializedVariant(const ByteVector& xml);

nlohmann::json readRawMetadataFromVariants(const ByteVector& attributes, const ByteVector& experiment,
                                           const ByteVector& metadata, const ByteVector& textInfo);

} // namespace Kiv::JsonMetadata
