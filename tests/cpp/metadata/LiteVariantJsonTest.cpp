// Lite-variant buffers to raw JSON and back, and raw metadata from lite-variant sections.
#include "metadata/LiteVariantJson.h"

#include "legacy/CQxLiteVariantR.h"
#include "legacy/CQxLiteVariantW.h"

#include <gtest/gtest.h>

#include <stdexcept>

using nlohmann::json;
using namespace Kiv::JsonMetadata;
using KivLegacy::CQxLiteVariantR;
using KivLegacy::CQxLiteVariantW;

namespace {

// Builds lite-variant buffers with the legacy writer, converts them to JSON and checks keys,
// values and the way back. bytesOf finalizes a writer into a reader and copies the bytes out, so
// the result does not depend on either object. attributesBuffer supplies the shared sample with
// one entry per value type plus the unnamed and empty cases. Later tests pass such buffers as
// sections to readRawMetadataFromLiteVariants and its writing counterpart.
Kiv::ByteVector bytesOf(CQxLiteVariantW& writer)
{
    CQxLiteVariantR reader;
    writer.Finalize(reader, 0);
    return Kiv::ByteVector(reader.GetData(), reader.GetData() + reader.GetSize());
}

Kiv::ByteVector attributesBuffer()
{
    CQxLiteVariantW w;
    w.LevelBegin(L"SQxImageAttributes");
    w.Set(640u, L"uiWidth");
    w.Set(true, L"bFlag");
    w.Set(-3, L"iOffset");
    w.Set(-4ll, L"lBig");
    w.Set(5ull, L"ulBig");
    w.Set(0.25, L"dScale");
    w.Set(L"na\u00efve", L"wsName");
    // Seven entries precede this one at the same level, so its zero-based position is 7 and the
    // key becomes i0000000007_u32.
    w.Set(7u, L"");
    const unsigned char bytes[] = {1, 2, 3};
    const unsigned long long three = 3, zero = 0;
    w.Set(static_cast<const void*>(bytes), three, L"pBytes");
    w.Set(static_cast<const void*>(bytes), zero, L"pEmpty");
    w.LevelBegin(L"sNested");
    w.Set(1.5, L"dInner");
    w.LevelEnd();
    // Closed without content, to show what an empty level turns into. Every LevelBegin needs its
    // own LevelEnd before the buffer is finalized.
    w.LevelBegin(L"sEmpty");
    w.LevelEnd();
    w.LevelEnd();
    return bytesOf(w);
}

} // namespace

TEST(LiteVariantJson, ConvertsEveryTypeWithRawKeys)
{
    const json converted = jsonFromLiteVariant(attributesBuffer());
    ASSERT_TRUE(converted.contains("SQxImageAttributes_dic"));
    const json& a = converted["SQxImageAttributes_dic"];
    EXPECT_EQ(a["uiWidth_u32"], 640u);
    // Needed beside the equality check, which would also accept a signed 640.
    EXPECT_TRUE(a["uiWidth_u32"].is_number_unsigned());
    EXPECT_EQ(a["bFlag_bol"], true);
    EXPECT_EQ(a["iOffset_i32"], -3);
    EXPECT_EQ(a["lBig_i64"], -4);
    EXPECT_EQ(a["ulBig_u64"], 5u);
    EXPECT_EQ(a["dScale_dbl"], 0.25);
    EXPECT_EQ(a["wsName_str"], "na\xc3\xafve");
    EXPECT_EQ(a["i0000000007_u32"], 7u); // unnamed: named by its position
    EXPECT_EQ(a["pBytes_bar"], "AQID");
    // Empty byte data and empty levels lose their type suffix: the key ends in a bare underscore
    // and holds null. Presence is tested first because indexing a const object requires the key to
    // exist.
    EXPECT_TRUE(a.contains("pEmpty_"));
    EXPECT_TRUE(a["pEmpty_"].is_null());
    EXPECT_EQ(a["sNested_dic"], (json{{"dInner_dbl", 1.5}}));
    EXPECT_TRUE(a.contains("sEmpty_"));
    EXPECT_TRUE(a["sEmpty_"].is_null());
    EXPECT_TRUE(jsonFromLiteVariant({}).is_null());
}

TEST(LiteVariantJson, RoundTripDropsOnlyNullEntries)
{
    const json first = jsonFromLiteVariant(attributesBuffer());
    CQxLiteVariantW writer;
    makeCQxLiteVariantWFromJson(writer, first);
    const json second = jsonFromLiteVariant(bytesOf(writer));

    // Entries whose suffix is empty and whose value is null are not written back. The generated
    // name i0000000007 must survive as it is, although the sorted JSON keys put that entry third,
    // so the name cannot simply be derived again from its position.
    json expected = first;
    expected["SQxImageAttributes_dic"].erase("pEmpty_");
    expected["SQxImageAttributes_dic"].erase("sEmpty_");
    EXPECT_EQ(second, expected);

    CQxLiteVariantW wrongType;
    // The key suffix decides which type is read from the value, so text under u32 throws.
    EXPECT_THROW(makeCQxLiteVariantWFromJson(wrongType, json{{"uiWidth_u32", "wide"}}), json::type_error);
}

TEST(LiteVariantJson, RawMetadataFromSections)
{
    CQxLiteVariantW text;
    text.LevelBegin(L"SQxImageTextInfo");
    text.Set(L"Plan Apo 60x", L"Optics");
    text.LevelEnd();
    // Sections are passed in the order attributes, experiment, metadata, text. The outer level
    // name, here SQxImageTextInfo, is replaced by the fixed section key, and empty buffers add no
    // key at all.
    const json raw = readRawMetadataFromLiteVariants(attributesBuffer(), {}, {}, bytesOf(text));
    EXPECT_EQ(raw["Attributes_dic"]["uiWidth_u32"], 640u);
    EXPECT_EQ(raw["TextInfo_dic"], (json{{"Optics_str", "Plan Apo 60x"}}));
    EXPECT_FALSE(raw.contains("Experiment_dic"));
    EXPECT_FALSE(raw.contains("Metadata_dic"));

    // Attributes are mandatory even when another section is valid. The try block is used because
    // the message itself is checked.
    try {
        readRawMetadataFromLiteVariants({}, {}, {}, bytesOf(text));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot parse image attributes");
    }
    const Kiv::ByteVector garbage = {0x0B, 0x00, 0xFF, 0xFF, 0xFF};
    EXPECT_THROW(readRawMetadataFromLiteVariants(garbage, {}, {}, {}), std::runtime_error);
}

TEST(LiteVariantJson, WritesRawMetadataBackIntoSections)
{
    // A null under a typed key such as pMask_bar is written, unlike one under a bare underscore,
    // but it reads back as pMask_ because the empty data no longer carries its type.
    const json raw = {{"Attributes_dic", {{"uiWidth_u32", 32u}, {"pMask_bar", nullptr}}},
                      {"Metadata_dic", {{"sPlanes_dic", {{"i0000000000_dic", {{"uiColor_u32", 255u}}}}}}}};
    CQxLiteVariantR attributes, experiment, metadata, text;
    writeRawMetadataToLiteVariants(raw, attributes, experiment, metadata, text);
    // Sections missing from the raw document leave their readers empty instead of holding an empty
    // level.
    EXPECT_EQ(experiment.GetSize(), 0u);
    EXPECT_EQ(text.GetSize(), 0u);
    auto bytes = [](const CQxLiteVariantR& r) { return Kiv::ByteVector(r.GetData(), r.GetData() + r.GetSize()); };
    const json back = readRawMetadataFromLiteVariants(bytes(attributes), {}, bytes(metadata), {});
    EXPECT_EQ(back["Attributes_dic"], (json{{"uiWidth_u32", 32u}, {"pMask_", nullptr}}));
    EXPECT_EQ(back["Metadata_dic"], raw["Metadata_dic"]);
}
