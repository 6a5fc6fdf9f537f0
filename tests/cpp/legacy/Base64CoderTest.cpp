// Base64 coder against the RFC 4648 test vectors, whitespace skipping and buffer reuse.
#include "legacy/Base64Coder.h"
#include "legacy/CQxStringA.h"

#include <gtest/gtest.h>

#include <string>

using KivLegacy::Base64Coder;

namespace {

// Drives one Base64Coder through encoding and decoding and compares its two buffers with known
// text. Encode fills the encoded buffer and leaves its input readable in the decoded one, while
// the decode calls replace the decoded content. The helpers copy results into strings, so they
// outlive the next call on the coder. Each test keeps a single coder for all its inputs, so
// leftovers of an earlier, longer result would show up as a mismatch.
std::string encode(Base64Coder& coder, const std::string& bytes)
{
    coder.Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    unsigned int length = 99;
    const char* text = coder.EncodedBuffer(&length);
    return text ? std::string(text, length) : (length == 0 ? std::string() : "<null>");
}

// The string is built from pointer and length, so zero bytes in the decoded data are kept.
std::string decoded(const Base64Coder& coder)
{
    unsigned long long length = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&length);
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string decodeA(Base64Coder& coder, const std::string& text)
{
    coder.DecodeA(text.data(), text.size());
    return decoded(coder);
}

struct Vector {
    const char* plain;
    const char* base64;
};
// RFC 4648, section 10.
const Vector RfcVectors[] = {{"", ""},
                             {"f", "Zg=="},
                             {"fo", "Zm8="},
                             {"foo", "Zm9v"},
                             {"foob", "Zm9vYg=="},
                             {"fooba", "Zm9vYmE="},
                             {"foobar", "Zm9vYmFy"}};

} // namespace

TEST(Base64Coder, EncodesRfcVectors)
{
    Base64Coder coder;
    for (const Vector& v : RfcVectors) {
        EXPECT_EQ(encode(coder, v.plain), v.base64) << v.plain;
        // Read a second time because the helper returns a copy, and the terminator can only be
        // checked in the coder's own buffer.
        unsigned int length = 0;
        const char* text = coder.EncodedBuffer(&length);
        if (length > 0) {
            EXPECT_EQ(text[length], '\0'); // zero after the text
        }
        EXPECT_EQ(decoded(coder), v.plain); // the input stays in the decoded buffer
    }
}

TEST(Base64Coder, DecodesRfcVectorsThroughEveryEntryPoint)
{
    Base64Coder coder;
    for (const Vector& v : RfcVectors) {
        EXPECT_EQ(decodeA(coder, v.base64), v.plain) << v.base64;
        coder.DecodeA(KivLegacy::CQxStringA(v.base64));
        EXPECT_EQ(decoded(coder), v.plain);
        const std::string ascii(v.base64);
        // The vectors are plain ASCII, so widening them character by character gives the same
        // text.
        coder.DecodeW(std::wstring(ascii.begin(), ascii.end()).c_str());
        EXPECT_EQ(decoded(coder), v.plain);
    }
}

TEST(Base64Coder, AllByteValuesRoundTrip)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    Base64Coder coder;
    // Cutting 0 to 3 bytes gives lengths 256, 255, 254 and 253, which leave remainders 1, 0, 2 and
    // 1 modulo 3, so endings with two, no and one pad all occur.
    for (std::size_t cut = 0; cut <= 3; ++cut) {
        const std::string bytes = all.substr(cut);
        const std::string text = encode(coder, bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(decodeA(coder, text), bytes);
    }
}

TEST(Base64Coder, SkipsWhitespaceAnywhere)
{
    Base64Coder coder;
    EXPECT_EQ(decodeA(coder, "Zm9v\nYmFy"), "foobar");
    // The bell and backspace characters are skipped too. The space after \x0c is needed: F is a
    // hex digit and would otherwise become part of the escape.
    EXPECT_EQ(decodeA(coder, " Z\tm 9\r\nv Y\x0b m\x0c F\x07y\x08 "), "foobar");
    EXPECT_EQ(decodeA(coder, "Zm\n8="), "fo");
    EXPECT_EQ(decodeA(coder, "Z g = ="), "f");
    coder.DecodeW(L"Zm9v\r\nYg==");
    EXPECT_EQ(decoded(coder), "foob");
}

TEST(Base64Coder, LenientDecodingOfForeignCharacters)
{
    Base64Coder coder;
    // Unknown characters count as '+', a pad in the first two places as '/'.
    EXPECT_EQ(decodeA(coder, "*AAA"), decodeA(coder, "+AAA"));
    // '/' stands for 63, so both sides decode to FC 00 00; '+' stands for 62 and would give F8 00
    // 00.
    EXPECT_EQ(decodeA(coder, "=AAA"), decodeA(coder, "/AAA"));
    // The high-bit twin of an alphabet character decodes like the character.
    EXPECT_EQ(decodeA(coder, "\xDAm9v"), "foo");
    // Wide characters contribute their low byte.
    coder.DecodeW(L"\x015A\x016D\x0139\x0176");
    // The low bytes are 5A 6D 39 76, which spell "Zm9v".
    EXPECT_EQ(decoded(coder), "foo");
}

TEST(Base64Coder, UnpaddedTailDecodesItsWholeBytes)
{
    Base64Coder coder;
    // Two leftover characters carry 12 bits and yield one byte, three carry 18 bits and yield two,
    // and a single one has only 6 bits and yields nothing.
    EXPECT_EQ(decodeA(coder, "Zm9vYg"), "foob");
    EXPECT_EQ(decodeA(coder, "Zm9vYmE"), "fooba");
    EXPECT_EQ(decodeA(coder, "Zm9vY"), "foo");
    // Padding ends its group but not the input, so each group gives one "f".
    EXPECT_EQ(decodeA(coder, "Zg==Zg=="), "ff");
}

TEST(Base64Coder, BuffersGrowInPagesAndAreReused)
{
    Base64Coder coder;
    const std::string big(5000, 'x');
    const std::string text = encode(coder, big);
    // 5000 bytes make 1667 groups of three, the last one padded, and 1667 * 4 = 6668.
    EXPECT_EQ(text.size(), 6668u);
    const char* first = coder.EncodedBuffer(nullptr);
    EXPECT_EQ(encode(coder, "abc"), "YWJj");
    // An unchanged pointer shows that the shorter text went into the buffer already there.
    EXPECT_EQ(coder.EncodedBuffer(nullptr), first);
    EXPECT_EQ(decodeA(coder, text), big);
}
