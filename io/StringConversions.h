// Conversions between UTF-8, wide (32-bit code points) and UTF-16 strings.
#pragma once

#include <string>

namespace Kiv::StringConversions {

std::string wstring_to_utf8(const std::wstring& wide);
std::wstring utf8_to_wstring(const std::string& utf8);
std::u16string wstring_to_utf16(const std::wstring& wide);
std::wstring utf16_to_wstring(const std::u16string& utf16);

// Appends the UTF-8 bytes of one code point (at most 0x10FFFF); the caller decides what is valid.
void appendUtf8(std::string& out, char32_t codePoint);

} // namespace Kiv::StringConversions
