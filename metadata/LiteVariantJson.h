// Lite-variant buffers to raw JSON and back, and the raw metadata document read from
// (or written to) the four lite-variant metadata sections of a file.
#pragma once

#include "io/ByteVector.h"

#include <nlohmann/json.hpp>

#include <string>

namespace KivLegacy {
class CQxLiteVariantR;
class CQxLiteVariantW;
} // namespace KivLegacy

namespace Kiv::JsonMetadata {

// Converts the reader's current item; returns false when it has no value. `name` and
// `suffix` receive the item's name and its type suffix.
bool makeJsonFromCQxLiteVariantR_low(nlohmann::json& value, std::string& name, std::string& suffix,
                                     KivLegacy::CQxLiteVariantR& reader);
// out[name + "_" + suffix] = the converted first item of the buffer.
void makeJsonFromCQxLiteVariantR(nlohmann::json& out, KivLegacy::CQxLiteVariantR& reader);

void makeCQxLiteVariantWFromJson_low(KivLegacy::CQxLiteVariantW& writer, const nlohmann::json& object);
void makeCQxLiteVariantWFromJson(KivLegacy::CQxLiteVariantW& writer, const nlohmann::json& object);

// Null for an empty buffer.
nlohmann::json jsonFromLiteVariant(const ByteVector& buffer);

nlohmann::json readRawMetadataFromLiteVariants(const ByteVector& attributes, const ByteVector& experiment,
                                               const ByteVector& metadata, const ByteVector& textInfo);

void writeRawMetadataToLiteVariants(const nlohmann::json& raw, KivLegacy::CQxLiteVariantR& attributes,
                                    KivLegacy::CQxLiteVariantR& experiment, KivLegacy::CQxLiteVariantR& metadata,
                                    KivLegacy::CQxLiteVariantR& textInfo);

} // namespace Kiv::JsonMetadata
