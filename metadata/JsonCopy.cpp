// Small copy helpers between raw metadata objects and public documents.
#include "metadata/JsonCopy.h"

namespace Kiv::JsonMetadata {

namespace {

// The pointer aims into src, so it holds only while src lives unchanged. A key with a null value
// still gives a non-null pointer.
const json* findIn(const json& src, const std::string& key)
{
    if (!src.is_object())
        return nullptr;
    const auto it = src.find(key);
    return it == src.end() ? nullptr : &*it;
}

} // namespace

bool acceptAny(const json&) { return true; }

json copyAsIs(const json& value) { return value; }

bool jcpy(json& dst, const std::string& dstKey, const json& src, const std::string& srcKey, bool (*accept)(const json&),
          json (*convert)(const json&))
{
    const json* value = findIn(src, srcKey);
    if (value == nullptr || !accept(*value))
        return false;
    // Reached only once the value was found and accepted, so a refusal leaves dst untouched. A
    // null dst becomes an object here.
    dst[dstKey] = convert(*value);
    return true;
}

void jcpyarray(json& dst, const std::string& dstKey, const json& src, const std::vector<std::string>& srcKeys)
{
    // Starting from an explicit empty array makes the result [] rather than null when src holds
    // none of the keys.
    json array = json::array();
    for (const auto& key : srcKeys)
        if (const json* value = findIn(src, key))
            array.push_back(*value);
    dst[dstKey] = std::move(array);
}

void jcpyarray(json& dst, const std::string& dstKey, const json& src, const std::vector<std::string>& srcKeys,
               const json& fallback, bool (*accept)(const json&), json (*convert)(const json&))
{
    json array = json::array();
    for (const auto& key : srcKeys) {
        const json* value = findIn(src, key);
        // One push per key keeps entry i matched to srcKeys[i]. The fallback skips accept() but
        // still goes through convert().
        array.push_back(convert(value != nullptr && accept(*value) ? *value : fallback));
    }
    dst[dstKey] = std::move(array);
}

json jgetnotnull(const json& src, const std::vector<std::string>& keys)
{
    for (const auto& key : keys)
        if (const json* value = findIn(src, key))
            return *value;
    return nullptr;
}

} // namespace Kiv::JsonMetadata
