// Raw metadata key naming, chunk names and the Base64 form of byte payloads.
#pragma once

#include "io/ByteVector.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kiv::JsonMetadata {

using json = nlohmann::json;

// "i" followed by the position, zero-padded to ten digits: names unnamed list items.
std::string makeJsonArrayNameFromIndex(int index);
// name + "_" + suffix.
std::string makeJsonItemName(const std::string& name, const std::string& suffix);
// Splits a raw key at its last "_"; a key without "_" is both name and suffix.
std::string makeVariantItemName(const std::string& key, std::string& suffix);

// Base64 text of the bytes as a JSON string, or null for no bytes.
json encodeBase64(const void* data, std::size_t size);
// Bytes of a Base64 JSON string; the JSON library's type error when it is not a string.
ByteVector decodeBase64(const json& value);

std::string chunkName(const std::string& prefix, std::uint32_t index);
std::string chunkName(const std::string& prefix, const std::string& name);
std::string chunkName(const std::string& prefix, const std::string& name, std::uint32_t index);

} // namespace Kiv::JsonMetadata
