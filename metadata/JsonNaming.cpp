// Raw metadata key naming, chunk names and the Base64 form of byte payloads.
#include "metadata/JsonNaming.h"

#include "legacy/Base64Coder.h"

#include <cstdio>

namespace Kiv::JsonMetadata {

std::string makeJsonArrayNameFromIndex(int index)
{
    // The longest result, for the lowest int, is "i" plus 11 characters and the terminator, 13
    // bytes in all. The padding makes text order equal position order for indexes from 0 up.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "i%010d", index);
    return buffer;
}

std::string makeJsonItemName(const std::string& name, const std::string& suffix)
{
    std::string key;
    key.reserve(name.size() + 1 + suffix.size());
    key.append(name).append(1, '_').append(suffix);
    return key;
}

std::string makeVariantItemName(const std::string& key, std::string& suffix)
{
    // Cutting at the last "_" lets names contain underscores: "a_b_str" gives "a_b" and suffix
    // "str". The suffix must not be the same string as key, which is read again after suffix is
    // assigned.
    const auto cut = key.rfind('_');
    if (cut == std::string::npos) {
        suffix = key;
        return key;
    }
    suffix = key.substr(cut + 1);
    return key.substr(0, cut);
}

json encodeBase64(const void* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return nullptr;
    KivLegacy::Base64Coder coder;
    coder.Encode(static_cast<const unsigned char*>(data), size);
    unsigned int length = 0;
    const char* text = coder.EncodedBuffer(&length);
    // Built from pointer and length, so the text need not be null-terminated; a null buffer gives
    // an empty string.
    return std::string(text ? text : "", text ? length : 0);
}

ByteVector decodeBase64(const json& value)
{
    const auto& text = value.get_ref<const std::string&>();
    KivLegacy::Base64Coder coder;
    coder.DecodeA(text.data(), text.size());
    unsigned long long length = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&length);
    // A decoder that returns no buffer yields an empty vector, not an error.
    return bytes ? ByteVector(bytes, bytes + length) : ByteVector();
}

std::string chunkName(const std::string& prefix, std::uint32_t index) { return prefix + std::to_string(index) + "!"; }

std::string chunkName(const std::string& prefix, const std::string& name) { return prefix + name + "!"; }

// Name and index are joined without a separator: prefix "P", name "x" and index 2 give "Px2!".
std::string chunkName(const std::string& prefix, const std::string& name, std::uint32_t index)
{
    return prefix + name + std::to_string(index) + "!";
}

} // namespace Kiv::JsonMetadata
