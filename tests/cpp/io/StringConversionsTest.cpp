// UTF-8, wide and UTF-16 conversions, including code points outside the BMP and refusals.
#include "io/StringConversions.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Kiv::StringConversions;

TEST(StringConversions, RoundTripsAcrossPlanes)
{
    // The five code points need 1, 2, 3, 4 and 4 bytes in UTF-8, so the string covers each encoded
    // length and ends at U+10FFFF, the highest code point there is.
    const std::wstring wide = L"a\u00e9\u4e2d\U0001F600\U0010FFFF";
    const std::string utf8 = wstring_to_utf8(wide);
    EXPECT_EQ(utf8, "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
    EXPECT_EQ(utf8_to_wstring(utf8), wide);

    const std::u16string utf16 = wstring_to_utf16(wide);
    EXPECT_EQ(utf16, u"a\u00e9\u4e2d\U0001F600\U0010FFFF");
    // Three single units plus two pairs make 3 + 2 * 2 = 7. U+1F600 less 0x10000 is 0xF600, whose
    // upper ten bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
    ASSERT_EQ(utf16.size(), 7u); // two surrogate pairs
    EXPECT_EQ(utf16[3], 0xD83D);
    EXPECT_EQ(utf16[4], 0xDE00);
    EXPECT_EQ(utf16_to_wstring(utf16), wide);
}

TEST(StringConversions, InvalidInputIsRefused)
{
    auto messageOf = [](auto fn) -> std::string {
        try {
            fn();
        } catch (const std::range_error& error) {
            return error.what();
        }
        return "(accepted)";
    };
    const std::string fromBytes = "wstring_convert: from_bytes error";
    const std::string toBytes = "wstring_convert: to_bytes error";
    // In order: a byte that cannot start a sequence, a lead byte with nothing after it, an
    // overlong NUL, an encoded surrogate, a value of 0x110000, and a continuation byte without a
    // lead.
    for (const std::string bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
        EXPECT_EQ(messageOf([&] { utf8_to_wstring(bad); }), fromBytes) << bad;
    EXPECT_EQ(messageOf([] { wstring_to_utf8(std::wstring(1, static_cast<wchar_t>(0x110000))); }), toBytes);
    EXPECT_EQ(messageOf([] { wstring_to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))); }), toBytes);
    EXPECT_EQ(messageOf([] { utf16_to_wstring(std::u16string(1, u'\xDC00')); }), toBytes);
    EXPECT_EQ(messageOf([] { utf16_to_wstring(std::u16string(1, u'\xD800')); }), toBytes);
}
