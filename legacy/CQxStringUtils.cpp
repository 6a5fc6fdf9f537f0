// Lenient UTF-8 encoder for the XML writer: it never throws and goes on past bad characters.
#include "legacy/CQxStringUtils.h"

#include "legacy/CQxStringA.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace KivLegacy {

namespace {

void appendUtf8(std::string& out, std::uint32_t ch)
{
    if (ch < 0x80) {
        out += static_cast<char>(ch);
    } else if (ch < 0x800) {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (ch >> 12));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (ch >> 18));
        out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
    }
}

int lowered(wchar_t ch)
{
    const auto code = static_cast<std::uint32_t>(ch);
    return code <= 255 ? std::tolower(static_cast<int>(code)) : static_cast<int>(ch);
}

} // namespace

bool CQxStringUtils::WtoUTF8(const wchar_t* text, CQxStringA& out)
{
    std::string utf8;
    bool encodable = true;
    for (const wchar_t* p = text; p && *p; ++p) {
        const auto ch = static_cast<std::uint32_t>(*p);
        if (ch > 0x10FFFF) {
            utf8 += '!';
            encodable = false;
        } else {
            appendUtf8(utf8, ch);
        }
    }
    out = utf8;
    return encodable;
}

int kiv_wcsicmp(const wchar_t* a, const wchar_t* b)
{
    static const wchar_t nothing = 0;
    if (!a)
        a = &nothing;
    if (!b)
        b = &nothing;
    for (;; ++a, ++b) {
        const int x = lowered(*a);
        const int y = lowered(*b);
        if (x != y)
            return x - y;
        if (x == 0)
            return 0;
    }
}

} // namespace KivLegacy
