// Lenient UTF-8 encoder for the XML writer: it never throws and goes on past bad characters.
#include "legacy/CQxStringUtils.h"

#include "io/StringConversions.h"
#include "legacy/CQxStringA.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace KivLegacy {

namespace {

// Turns wide text into UTF-8 and compares wide texts without regard to case, both reading up to
// the terminating zero and taking null as empty text. Case is folded for codes up to 255; higher
// codes must match exactly.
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
        // A negative wchar_t became a large number in the unsigned cast, so it is caught here too.
        if (ch > 0x10FFFF) {
            utf8 += '!';
            encodable = false;
        } else {
            Kiv::StringConversions::appendUtf8(utf8, ch);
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
