// Small copy helpers between raw metadata objects and public documents.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Kiv::JsonMetadata {

using json = nlohmann::json;

bool acceptAny(const json& value);
json copyAsIs(const json& value);

// dst[dstKey] = convert(src[srcKey]) when src holds srcKey and accept() agrees.
bool jcpy(json& dst, const std::string& dstKey, const json& src, const std::string& srcKey,
          bool (*accept)(const json&) = acceptAny, json (*convert)(const json&) = copyAsIs);

// dst[dstKey] = the values of the srcKeys that src holds, in order.
void jcpyarray(json& dst, const std::string& dstKey, const json& src, const std::vector<std::string>& srcKeys);

// dst[dstKey] = one converted value per key, the fallback standing in for missing or refused ones.
void jcpyarray(json& dst, const std::string& dstKey, const json& src, const std::vector<std::string>& srcKeys,
               const json& fallback, bool (*accept)(const json&) = acceptAny, json (*convert)(const json&) = copyAsIs);

// The value of the first key of keys that src holds (even a null one), else null.
json jgetnotnull(const json& src, const std::vector<std::string>& keys);

} // namespace Kiv::JsonMetadata
