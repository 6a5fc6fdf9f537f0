// Image attributes document from the raw attributes record.
#include "metadata/JsonAttributes.h"

#include "metadata/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

using namespace Kiv::JsonMetadata;
using VxqTest::SameTypedJson;

namespace {

// The JSON library stores unsigned and signed integers as different types, and the comparison in
// these tests looks at the type too. A plain literal such as 10 would be stored as signed and
// would not match.
json u32(std::uint32_t value) { return json(value); }

json i32(std::int32_t value) { return json(static_cast<std::int64_t>(value)); }

// A 1024 x 512 frame of one 16-bit component, stored uncompressed (code 2).
json frameSection()
{
    // The numbers fit together: 1024 pixels of one 16-bit component make 2048 bytes per row, and
    // the tile is as large as the frame. A case that changes one of them has to consider the
    // others.
    return json{{"uiWidth_u32", u32(1024)},       {"uiWidthBytes_u32", u32(2048)}, {"uiHeight_u32", u32(512)},
                {"uiComp_u32", u32(1)},           {"uiBpcInMemory_u32", u32(16)},  {"uiBpcSignificant_u32", u32(12)},
                {"uiSequenceCount_u32", u32(10)}, {"eCompression_i32", i32(2)},    {"dCompressionParam_dbl", 0.0},
                {"uiTileWidth_u32", u32(1024)},   {"uiTileHeight_u32", u32(512)}};
}

// Expected result for the unchanged record. It has no compression keys, because code 2 means
// uncompressed, and no tile keys, because the tile equals the frame.
json frameDocument()
{
    return json{{"widthPx", u32(1024)},
                {"widthBytes", u32(2048)},
                {"heightPx", u32(512)},
                {"componentCount", u32(1)},
                {"bitsPerComponentInMemory", u32(16)},
                {"bitsPerComponentSignificant", u32(12)},
                {"sequenceCount", u32(10)},
                {"pixelDataType", "unsigned"}};
}

json withAttributes(const json& section) { return json{{"Attributes_dic", section}}; }

struct AttributesCase {
    // Used as the suffix of the generated test name, so it has to be unique and may hold only
    // letters, digits and underscores.
    std::string name;
    json changes;         // merged into frameSection(); a null value removes the key
    json expectedChanges; // merged into frameDocument() the same way
};

// Works on its own copy of the base. A null removes the key, and does nothing if the key is
// absent, so a change list cannot be used to set a key to null.
json merged(json base, const json& changes)
{
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null())
            base.erase(key);
        else
            base[key] = value;
    }
    return base;
}

// GoogleTest finds this through the namespace of its argument, so it has to stay in the same
// namespace as AttributesCase. Failures then show the case's name and not a dump of its bytes.
void PrintTo(const AttributesCase& c, std::ostream* os) { *os << c.name; }

class AttributesCases : public ::testing::TestWithParam<AttributesCase> {};

} // namespace

TEST_P(AttributesCases, DocumentFromRecord)
{
    const auto& c = GetParam();
    const json document = attributes(withAttributes(merged(frameSection(), c.changes)));
    EXPECT_TRUE(SameTypedJson(document, merged(frameDocument(), c.expectedChanges)));
}

// The cases fix these rules. A signed bit count is used when the unsigned one is missing or 0, and
// it keeps its type, but a negative one is dropped. Sizes and counts of 0 are left out. Tile sizes
// that differ from the frame are written as a pair, with 0 for a missing side. Compression code 0
// or no code means lossless, 1 means lossy, and 2 or a negative code writes no compression keys.
// 32 significant bits mean float, anything else unsigned.
INSTANTIATE_TEST_SUITE_P(
    Attributes, AttributesCases,
    ::testing::Values(
        AttributesCase{"plain_frame", json::object(), json::object()},
        AttributesCase{"significant_32_is_float",
                       {{"uiBpcSignificant_u32", u32(32)}},
                       {{"bitsPerComponentSignificant", u32(32)}, {"pixelDataType", "float"}}},
        AttributesCase{"no_significant_bits_is_unsigned",
                       {{"uiBpcSignificant_u32", nullptr}},
                       {{"bitsPerComponentSignificant", nullptr}}},
        AttributesCase{"signed_bits_keep_their_type",
                       {{"uiBpcInMemory_u32", nullptr}, {"uiBpcInMemory_i32", i32(8)}},
                       {{"bitsPerComponentInMemory", i32(8)}}},
        AttributesCase{"negative_signed_bits_are_ignored",
                       {{"uiBpcInMemory_u32", nullptr}, {"uiBpcInMemory_i32", i32(-1)}},
                       {{"bitsPerComponentInMemory", nullptr}}},
        AttributesCase{"unsigned_bits_replace_signed_ones",
                       {{"uiBpcInMemory_i32", i32(8)}, {"uiBpcInMemory_u32", u32(16)}},
                       json::object()},
        AttributesCase{"zero_unsigned_bits_keep_signed_ones",
                       {{"uiBpcSignificant_i32", i32(10)}, {"uiBpcSignificant_u32", u32(0)}},
                       {{"bitsPerComponentSignificant", i32(10)}}},
        AttributesCase{"signed_significant_32_is_float",
                       {{"uiBpcSignificant_i32", i32(32)}, {"uiBpcSignificant_u32", nullptr}},
                       {{"bitsPerComponentSignificant", i32(32)}, {"pixelDataType", "float"}}},
        AttributesCase{
            "zero_width_is_left_out", {{"uiWidth_u32", u32(0)}, {"uiTileWidth_u32", nullptr}}, {{"widthPx", nullptr}}},
        AttributesCase{"zero_counts_are_left_out",
                       {{"uiSequenceCount_u32", u32(0)}, {"uiComp_u32", u32(0)}, {"uiWidthBytes_u32", nullptr}},
                       {{"sequenceCount", nullptr}, {"componentCount", nullptr}, {"widthBytes", nullptr}}},
        AttributesCase{"tiles_smaller_than_the_frame",
                       {{"uiTileWidth_u32", u32(256)}, {"uiTileHeight_u32", u32(128)}},
                       {{"tileWidthPx", u32(256)}, {"tileHeightPx", u32(128)}}},
        AttributesCase{"one_tile_side_zero",
                       {{"uiHeight_u32", u32(1024)}, {"uiTileWidth_u32", u32(0)}, {"uiTileHeight_u32", u32(512)}},
                       {{"heightPx", u32(1024)}, {"tileWidthPx", u32(0)}, {"tileHeightPx", u32(512)}}},
        AttributesCase{"tile_keys_without_frame_size",
                       {{"uiWidth_u32", nullptr}, {"uiTileHeight_u32", nullptr}},
                       {{"widthPx", nullptr}, {"tileWidthPx", u32(1024)}, {"tileHeightPx", u32(0)}}},
        AttributesCase{"lossless_code_0",
                       {{"eCompression_i32", i32(0)}, {"dCompressionParam_dbl", 0.0}},
                       {{"compressionType", "lossless"}, {"compressionLevel", 0.0}}},
        AttributesCase{"lossy_code_1",
                       {{"eCompression_i32", i32(1)}, {"dCompressionParam_dbl", 0.5}},
                       {{"compressionType", "lossy"}, {"compressionLevel", 0.5}}},
        AttributesCase{"negative_code_is_uncompressed", {{"eCompression_i32", i32(-1)}}, json::object()},
        AttributesCase{"no_code_means_lossless",
                       {{"eCompression_i32", nullptr}, {"dCompressionParam_dbl", 3.0}},
                       {{"compressionType", "lossless"}, {"compressionLevel", 3.0}}}),
    [](const auto& info) { return info.param.name; });

TEST(Attributes, CompressionLossLess)
{
    const json lossless = attributes(withAttributes(merged(frameSection(), {{"eCompression_i32", i32(0)}})));
    const json lossy = attributes(withAttributes(merged(frameSection(), {{"eCompression_i32", i32(1)}})));
    // An uncompressed frame has no compressionType, so the function answers false for it just as
    // for a lossy one. A caller cannot conclude from false that data was lost.
    const json stored = attributes(withAttributes(frameSection()));
    EXPECT_TRUE(isCompressionLossLess(lossless));
    EXPECT_FALSE(isCompressionLossLess(lossy));
    EXPECT_FALSE(isCompressionLossLess(stored));
    // Null and an array are not objects and give false, even though the array contains the word
    // itself. An object whose compressionType is not a string throws instead.
    EXPECT_FALSE(isCompressionLossLess(json()));
    EXPECT_FALSE(isCompressionLossLess(json::array({"lossless"})));
    EXPECT_THROW(isCompressionLossLess(json{{"compressionType", 0}}), json::type_error);
}

TEST(Attributes, MissingSectionIsTheAttributesError)
{
    // A null document, an empty one and one with only another section have to fail in the same
    // way, before a field is read.
    for (const json& raw : {json(), json::object(), json{{"Experiment_dic", json::object()}}}) {
        try {
            attributes(raw);
            // FAIL leaves the test at once. It does not throw, so the handler below cannot swallow
            // it.
            FAIL() << "accepted " << raw.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot parse image attributes");
        }
    }
}

// The section is present here but cannot be used, and the exception type tells the two situations
// apart. The JSON library's exceptions do not derive from std::runtime_error, so a handler for the
// missing section does not catch them.
TEST(Attributes, UnusableRecordsFailWithTheJsonLibraryErrors)
{
    // Nothing copied leaves no document to read the pixel type from.
    EXPECT_THROW(attributes(withAttributes(json::array({1}))), json::type_error);
    // A width of 0 is left out, so this record has a field and still yields an empty result, just
    // like the array above.
    EXPECT_THROW(attributes(withAttributes(json{{"uiWidth_u32", u32(0)}})), json::type_error);
    // The rest of the record is intact: one field of the wrong type is enough to fail the whole
    // document, and it is not skipped the way a zero is.
    EXPECT_THROW(attributes(withAttributes(merged(frameSection(), {{"uiWidth_u32", "wide"}}))), json::type_error);
    // Compressed frames need their compression parameter.
    EXPECT_THROW(attributes(withAttributes(
                     merged(frameSection(), {{"eCompression_i32", i32(1)}, {"dCompressionParam_dbl", nullptr}}))),
                 json::out_of_range);
}
