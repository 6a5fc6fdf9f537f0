// Typed reads of raw metadata values with the defaults and errors the documents rely on.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace Kiv::JsonMetadata::detail {

using json = nlohmann::json;

// The entry under key, or null when absent; a record that is not an object is the
// JSON library's type error, as a keyed look-up with default would raise.
inline const json* findKey(const json& record, const std::string& key)
{
    if (!record.is_object())
        throw json::type_error::create(306, "cannot use value() with " + std::string(record.type_name()), &record);
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// Floating values are clamped into range (NaN gives 0): a file may hold any double.
template <class Int>
Int clampedFromDouble(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (value >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// A number read as a 32-bit integer: integers wrap like the JSON library's own cast.
template <class Int>
Int asInt(const json& value)
{
    if (value.is_number_float())
        return clampedFromDouble<Int>(value.get<double>());
    return value.get<Int>();
}

inline std::int32_t asInt32(const json& value) { return asInt<std::int32_t>(value); }

inline std::uint32_t asUint32(const json& value) { return asInt<std::uint32_t>(value); }

template <class Int>
Int intAt(const json& record, const std::string& key, Int fallback = 0)
{
    const json* value = findKey(record, key);
    return value == nullptr ? fallback : asInt<Int>(*value);
}

inline std::int32_t int32At(const json& record, const std::string& key) { return intAt<std::int32_t>(record, key); }

inline std::uint32_t uint32At(const json& record, const std::string& key) { return intAt<std::uint32_t>(record, key); }

inline double doubleAt(const json& record, const std::string& key, double fallback = 0.0)
{
    const json* value = findKey(record, key);
    return value == nullptr ? fallback : value->get<double>();
}

inline bool boolAt(const json& record, const std::string& key)
{
    const json* value = findKey(record, key);
    return value != nullptr && value->get<bool>();
}

} // namespace Kiv::JsonMetadata::detail

namespace Kiv::JsonMetadata::detail {

// Loop counts are 32-bit in files: a negative one is the unsigned count it was stored as.
inline std::uint64_t unsignedCount(std::int64_t count)
{
    constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
    if (count < 0 && count >= kInt32Min)
        return static_cast<std::uint64_t>(count + (std::int64_t{1} << 32));
    return static_cast<std::uint64_t>(count);
}

} // namespace Kiv::JsonMetadata::detail
