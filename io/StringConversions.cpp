// Strict UTF codecs: invalid input is refused with a range error, never guessed at.
#include "io/StringConversions.h"

#include <stdexcept>

namespace Kiv::StringConversions {

namespace {

// Converts between UTF-8, UTF-16 and wide strings, one code point at a time. decodeUtf8 takes
// UTF-8 apart and appendUtf8 builds it; conversions between wide strings and UTF-16 go through
// UTF-8, so they meet the same checks. A bad sequence throws, and the partly built result is
// dropped.
constexpr char32_t maxCodePoint = 0x10FFFF;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

[[noreturn]] void toBytesError() { throw std::range_error("wstring_convert: to_bytes error"); }
[[noreturn]] void fromBytesError() { throw std::range_error("wstring_convert: from_bytes error"); }

void appendCheckedUtf8(std::string& out, char32_t c)
{
    // appendUtf8 encodes whatever it is given, so the range check has to come first.
    if (c > maxCodePoint || isSurrogate(c))
        toBytesError();
    appendUtf8(out, c);
}

// Decodes the code point starting at utf8[i] and advances i past it.
char32_t decodeUtf8(const std::string& utf8, std::size_t& i)
{
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t extra = 0;
    char32_t c = 0;
    // The least value that needs this length; a smaller one is an overlong form, such as C0 80 for
    // 0.
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        c = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        c = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        c = lead & 0x07;
        smallest = 0x10000;
    } else {
        fromBytesError();
    }
    // The lead and its extra bytes must all be there: with 2 bytes left and extra = 2, the
    // sequence is cut off.
    if (utf8.size() - i <= extra)
        fromBytesError();
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(utf8[i + k]);
        if ((next & 0xC0) != 0x80)
            fromBytesError();
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        c = (c << 6) | (next & 0x3F);
    }
    if (c < smallest || c > maxCodePoint || isSurrogate(c))
        fromBytesError();
    i += extra + 1;
    return c;
}

std::u16string utf8_to_utf16(const std::string& utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    // No increment here, because decodeUtf8 advances i.
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = decodeUtf8(utf8, i);
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // U+1F600 leaves v = 0xF600, giving D83D from the top ten bits and DE00 from the low
            // ten.
            const char32_t v = c - 0x10000;
            out += static_cast<char16_t>(0xD800 | (v >> 10));
            out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
        }
    }
    return out;
}

std::string utf16_to_utf8(const std::u16string& utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF)
                toBytesError();
            const char32_t c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            appendCheckedUtf8(out, c);
            // Skips the low half just used; the loop itself steps over the high one.
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low half with no high half before it.
            toBytesError();
        } else {
            appendCheckedUtf8(out, unit);
        }
    }
    return out;
}

} // namespace

void appendUtf8(std::string& out, char32_t c)
{
    // Each trailing byte carries six bits, and the lead holds the rest: 0xE9 becomes C3 A9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string wstring_to_utf8(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    // Each wide character must be a whole code point, so a surrogate pair throws.
    for (const wchar_t c : wide)
        appendCheckedUtf8(out, static_cast<char32_t>(c));
    return out;
}

std::wstring utf8_to_wstring(const std::string& utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
        out += static_cast<wchar_t>(decodeUtf8(utf8, i));
    return out;
}

// A surrogate in the input throws in the first step, before any UTF-16 is built.
std::u16string wstring_to_utf16(const std::wstring& wide) { return utf8_to_utf16(wstring_to_utf8(wide)); }

std::wstring utf16_to_wstring(const std::u16string& utf16) { return utf8_to_wstring(utf16_to_utf8(utf16)); }

} // namespace Kiv::StringConversions
