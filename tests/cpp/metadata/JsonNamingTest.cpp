// Raw key naming, chunk names and the Base64 form of byte payloads.
#include "metadata/JsonNaming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kiv::JsonMetadata;

namespace {

// Pins the exact strings built for index names, typed keys and chunk names, then runs byte
// payloads through encodeBase64 and decodeBase64. Expected values are literals, so a change of
// padding or separator fails here. The tests share no state; textOf keeps embedded zero bytes, so
// decoded data compares directly with the plain text.
std::string textOf(const Kiv::ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

TEST(JsonNaming, ArrayNamesArePaddedToTenDigits)
{
    EXPECT_EQ(makeJsonArrayNameFromIndex(0), "i0000000000");
    EXPECT_EQ(makeJsonArrayNameFromIndex(12), "i0000000012");
    // The largest signed 32-bit value already has ten digits, so nothing is padded. The fixed
    // width makes text order equal index order: i0000000003 sorts before i0000000012.
    EXPECT_EQ(makeJsonArrayNameFromIndex(2147483647), "i2147483647");
    EXPECT_EQ(makeJsonItemName(makeJsonArrayNameFromIndex(3), "dic"), "i0000000003_dic");
}

TEST(JsonNaming, KeysSplitAtTheLastUnderscore)
{
    struct Case {
        std::string key, name, suffix;
    };
    // A key without any underscore comes back whole as both name and suffix, while a trailing
    // underscore gives an empty suffix.
    const std::vector<Case> cases = {
        {"uiWidth_u32", "uiWidth", "u32"},
        {"SQxImageAttributes", "SQxImageAttributes", "SQxImageAttributes"},
        {"TextInfoItem_13_str", "TextInfoItem_13", "str"},
        {"name_", "name", ""},
        {"_dic", "", "dic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Preset so that the name_ case proves the suffix is overwritten even when the result is
        // empty.
        std::string suffix = "stale";
        EXPECT_EQ(makeVariantItemName(c.key, suffix), c.name);
        EXPECT_EQ(suffix, c.suffix);
    }
}

TEST(JsonNaming, ChunkNamesEndInExclamationMark)
{
    EXPECT_EQ(chunkName("ImageMetadataSeqLV|", 0u), "ImageMetadataSeqLV|0!");
    EXPECT_EQ(chunkName("ImageMetadataSeqLV|", 5u), "ImageMetadataSeqLV|5!");
    EXPECT_EQ(chunkName("ImageMetadataSeqLV|", 4294967295u), "ImageMetadataSeqLV|4294967295!");
    EXPECT_EQ(chunkName("CustomData|", std::string("abc")), "CustomData|abc!");
    EXPECT_EQ(chunkName("CustomDataSeq|", "abc", 17u), "CustomDataSeq|abc17!");
}

TEST(JsonNaming, Base64RoundTripsTheStandardVectors)
{
    // The last entry passes its length explicitly because the leading zero byte would otherwise
    // end the string at once.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\x10", 3), "AP8Q"},
    };
    for (const auto& [plain, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeBase64(plain.data(), plain.size()), json(text));
        EXPECT_EQ(textOf(decodeBase64(json(text))), plain);
    }
}

TEST(JsonNaming, Base64OfNothingIsNull)
{
    const char byte = 'x';
    EXPECT_TRUE(encodeBase64(&byte, 0).is_null());
    EXPECT_TRUE(encodeBase64(nullptr, 3).is_null());
    // Empty payloads are not symmetric: they encode to null, but decoding takes an empty string
    // and throws on null.
    EXPECT_TRUE(decodeBase64(json("")).empty());
}

TEST(JsonNaming, Base64DecodingSkipsLineBreaksAndSpaces)
{
    EXPECT_EQ(textOf(decodeBase64(json("Zm9v\r\nYm\tFy "))), "foobar");
    EXPECT_EQ(textOf(decodeBase64(json(" Z m 8 ="))), "fo");
}

TEST(JsonNaming, Base64UnpaddedTailGivesOnlyWholeBytes)
{
    // Each character carries 6 bits, so a tail of two yields one byte, three yield two, and a
    // single one yields none.
    EXPECT_EQ(textOf(decodeBase64(json("Zm9vYg"))), "foob");
    EXPECT_EQ(textOf(decodeBase64(json("Zm9vYmE"))), "fooba");
    EXPECT_EQ(textOf(decodeBase64(json("Zm9vY"))), "foo");
    EXPECT_EQ(textOf(decodeBase64(json("Zm8="))), "fo");
}

TEST(JsonNaming, Base64OfANonStringIsATypeError)
{
    EXPECT_THROW(decodeBase64(json(nullptr)), json::type_error);
    EXPECT_THROW(decodeBase64(json(12)), json::type_error);
}
