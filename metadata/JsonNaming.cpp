// Raw metadata key naming, chunk names and the Base64 form of byte payloads.
#include "metadata/JsonNaming.h"

#include <array>
#include <cstdio>

namespace Kiv::JsonMetadata {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kPad = 255;
constexpr std::uint8_t kNotInAlphabet = 254;

// Alphabet characters map to their value, with or without the high bit set;
// "=" is padding; anything else decodes by its low six bits, as stored files expect.
constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table)
        entry = kNotInAlphabet;
    for (std::uint8_t value = 0; value < 64; ++value) {
        const auto ch = static_cast<std::uint8_t>(kAlphabet[value]);
        table[ch] = value;
        table[ch | 0x80u] = value;
    }
    table['='] = kPad;
    table['=' | 0x80] = kPad;
    return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

bool isSkippedInBase64(unsigned char ch)
{
    return (ch >= 7 && ch <= 13) || ch == ' ';
}

} // namespace

std::string makeJsonArrayNameFromIndex(int index)
{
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
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    const std::size_t left = size - i;
    if (left > 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (left == 2)
            group |= std::uint32_t{bytes[i + 1]} << 8;
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

ByteVector decodeBase64(const json& value)
{
    const auto& text = value.get_ref<const std::string&>();
    ByteVector bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint8_t group[4];
    int filled = 0;
    auto emit = [&bytes](std::uint32_t bits, int count) {
        for (int k = 0; k < count; ++k)
            bytes.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * k)));
    };
    for (unsigned char ch : text) {
        if (isSkippedInBase64(ch))
            continue;
        group[filled++] = kDecodeTable[ch];
        if (filled < 4)
            continue;
        filled = 0;
        int pads = 0;
        if (group[2] == kPad)
            pads = 2;
        else if (group[3] == kPad)
            pads = 1;
        const std::uint32_t s2 = pads == 2 ? 0 : group[2] & 63u;
        const std::uint32_t s3 = pads >= 1 ? 0 : group[3] & 63u;
        const std::uint32_t bits = ((group[0] & 63u) << 18) | ((group[1] & 63u) << 12) | (s2 << 6) | s3;
        emit(bits, 3 - pads);
    }
    // An unfinished last group yields only its whole bytes: two characters one byte, three two.
    const int tail = (filled == 3 && group[2] == kPad) ? 2 : filled;
    if (tail > 1) {
        std::uint32_t bits = 0;
        for (int k = 0; k < tail; ++k)
            bits |= (group[k] & 63u) << (18 - 6 * k);
        emit(bits, tail - 1);
    }
    return bytes;
}

std::string chunkName(const std::string& prefix, std::uint32_t index)
{
    return prefix + std::to_string(index) + "!";
}

std::string chunkName(const std::string& prefix, const std::string& name)
{
    return prefix + name + "!";
}

std::string chunkName(const std::string& prefix, const std::string& name, std::uint32_t index)
{
    return prefix + name + std::to_string(index) + "!";
}

} // namespace Kiv::JsonMetadata
