// Variant trees and their XML form to raw JSON and back.
#include "metadata/VariantJson.h"

#include "legacy/CQxByteArray.h"
#include "legacy/CQxListVariant.h"
#include "legacy/CQxSerializerXMLString.h"
#include "legacy/CQxStringA.h"
#include "legacy/CQxVariant.h"

#include <gtest/gtest.h>

#include <stdexcept>

using nlohmann::json;
using namespace Kiv::JsonMetadata;
using namespace KivLegacy;

namespace {

// Builds variant trees, turns them into JSON directly or through their XML form, and checks the
// way back. xmlOf is the bridge: it saves a tree with the legacy serializer and returns the UTF-8
// bytes that the reading functions take. The round trip fills a named root from JSON, serializes
// it and expects the same section again. Empty, broken and mistyped inputs are covered as well.
Kiv::ByteVector xmlOf(const CQxVariant& root)
{
    CQxStringA text;
    CQxVariant parameters{CQxListVariant()};
    // The serializer receives the address of text and writes the document into it, so text must
    // stay alive until Save has returned.
    parameters.Append(CQxVariant(static_cast<void*>(&text), L"stringUTF8"));
    CQxSerializerXMLString serializer;
    EXPECT_EQ(serializer.Save(parameters, root), 0);
    const std::string document = text.GetString();
    return Kiv::ByteVector(document.begin(), document.end());
}

} // namespace

TEST(VariantJson, ConvertsTreesWithRawKeys)
{
    CQxVariant root{CQxListVariant(), L"SQxImageAttributes"};
    root.Append(CQxVariant(7u, L""));
    // The name no_name is treated like an empty one, so both entries are keyed by position, 0 and
    // 1.
    root.Append(CQxVariant(-2, L"no_name"));
    root.Append(CQxVariant(1.5, L"x"));
    root.Append(CQxVariant(L"text", L"wsName"));
    root.Append(CQxVariant(true, L"bOn"));
    root.Append(CQxVariant(CQxByteArray(), L"pEmpty"));
    const unsigned char bytes[] = {1, 2, 3};
    root.Append(CQxVariant(CQxByteArray(bytes, 3), L"pBytes"));
    root.Append(CQxVariant(CQxListVariant(), L"sEmptyList"));

    json out = json::object();
    makeJsonFromCQxVariant(out, root);
    // An empty byte array keeps its bar suffix with a null value, while the empty list sEmptyList
    // leaves no entry at all.
    const json expected = {{"SQxImageAttributes_dic",
                            {{"i0000000000_u32", 7u},
                             {"i0000000001_i32", -2},
                             {"x_dbl", 1.5},
                             {"wsName_str", "text"},
                             {"bOn_bol", true},
                             {"pEmpty_bar", nullptr},
                             {"pBytes_bar", "AQID"}}}};
    EXPECT_EQ(out, expected);

    // A default-constructed variant adds nothing to the target object.
    json untouched = json::object();
    makeJsonFromCQxVariant(untouched, CQxVariant());
    EXPECT_TRUE(untouched.empty());
}

TEST(VariantJson, XmlRoundTripThroughJson)
{
    const json section = {{"uiWidth_u32", 640u},
                          {"dScale_dbl", 0.5},
                          {"wsName_str", "caf\xc3\xa9"},
                          {"lBig_i64", -5},
                          {"ulBig_u64", 6u},
                          {"pData_bar", "AQID"},
                          {"sPlanes_dic", {{"i0000000000_dic", {{"uiColor_u32", 255u}}}}}};
    // The section holds only the children; the root's own name comes back as the outer key
    // SQxImageAttributes_dic, which readRawMetadataFromVariants replaces with Attributes_dic.
    CQxVariant root{CQxListVariant(), L"SQxImageAttributes"};
    makeCQxVariantFromJson(root, section);
    const Kiv::ByteVector xml = xmlOf(root);

    EXPECT_EQ(jsonFromSerializedVariant(xml), (json{{"SQxImageAttributes_dic", section}}));
    const json raw = readRawMetadataFromVariants(xml, {}, {}, {});
    EXPECT_EQ(raw, (json{{"Attributes_dic", section}}));

    // Empty and malformed XML both give null without throwing, so callers of this function have to
    // test the result. Reading whole metadata is stricter: without attributes it throws, even if
    // another section is valid.
    EXPECT_TRUE(jsonFromSerializedVariant({}).is_null());
    const std::string broken = "<variant version=\"1.0\"><a runtype=";
    EXPECT_TRUE(jsonFromSerializedVariant(Kiv::ByteVector(broken.begin(), broken.end())).is_null());
    EXPECT_THROW(readRawMetadataFromVariants({}, xml, {}, {}), std::runtime_error);

    CQxVariant target{CQxListVariant(), L"root"};
    EXPECT_THROW(makeCQxVariantFromJson(target, json{{"uiWidth_u32", "wide"}}), json::type_error);
    // Children under a dic suffix are read by key, which an iterator over a JSON array refuses
    // with invalid_iterator.
    EXPECT_THROW(makeCQxVariantFromJson(target, json{{"aList_dic", json::array({1, 2})}}), json::invalid_iterator);
}
