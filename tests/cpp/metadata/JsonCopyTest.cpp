// Copy helpers and the composition of the raw metadata document.
#include "metadata/JsonCopy.h"
#include "metadata/JsonRawMetadata.h"

#include "metadata/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Kiv::JsonMetadata;
using VxqTest::SameTypedJson;

namespace {

bool isNumber(const json& value) { return value.is_number(); }

json doubled(const json& value) { return value.get<double>() * 2; }

// The explicit null under "n" lets the tests tell a key that holds null from a key that is absent.
const json kSource = R"({"a": 1, "b": "text", "n": null})"_json;

} // namespace

TEST(JsonCopy, CopiesPresentAcceptedValuesOnly)
{
    json dst = json::object();
    EXPECT_TRUE(jcpy(dst, "x", kSource, "a", isNumber, copyAsIs));
    // A value the check rejects, an absent key and a source that is no object all return false and
    // leave the target alone, so only "x" and "d" remain in the final comparison.
    EXPECT_FALSE(jcpy(dst, "y", kSource, "b", isNumber, copyAsIs));
    EXPECT_FALSE(jcpy(dst, "z", kSource, "missing", acceptAny, copyAsIs));
    EXPECT_FALSE(jcpy(dst, "w", json(5), "a", acceptAny, copyAsIs));
    EXPECT_TRUE(jcpy(dst, "d", kSource, "a", isNumber, doubled));
    EXPECT_TRUE(SameTypedJson(dst, R"({"x": 1, "d": 2.0})"_json));
}

TEST(JsonCopy, ArraysSkipMissingKeysOrUseTheFallback)
{
    json dst;
    // Results follow the order of the key list. The absent key leaves no gap, while the null under
    // "n" is copied as a value.
    jcpyarray(dst, "all", kSource, {"b", "missing", "a", "n"});
    // With a fallback, the array has one entry per key: "b" fails the number check and "missing"
    // is absent, so both become -1.
    jcpyarray(dst, "numbers", kSource, {"b", "missing", "a"}, json(-1), isNumber, copyAsIs);
    // A null source still creates the key, with an empty array.
    jcpyarray(dst, "none", json(), {"a"});
    EXPECT_TRUE(SameTypedJson(dst, R"({"all": ["text", 1, null], "numbers": [-1, -1, 1], "none": []})"_json));
}

TEST(JsonCopy, FirstHeldKeyWinsEvenWhenNull)
{
    EXPECT_EQ(jgetnotnull(kSource, {"missing", "b", "a"}), json("text"));
    EXPECT_TRUE(jgetnotnull(kSource, {"n", "a"}).is_null());
    EXPECT_TRUE(jgetnotnull(kSource, {"missing"}).is_null());
    EXPECT_TRUE(jgetnotnull(json::array({1}), {"a"}).is_null());
}

TEST(RawMetadata, SectionsAreUnwrappedFromTheirRootItem)
{
    // The wrapping item is dropped and its content stored under a fixed section name. The empty
    // object and the null leave no key behind.
    const json raw = composeRawMetadata(R"({"SQxImageAttributes_dic": {"uiWidth_u32": 4}})"_json, json::object(),
                                        json(), R"({"SQxImageTextInfo_dic": {"TextInfoItem_0_str": "id"}})"_json);
    EXPECT_TRUE(SameTypedJson(
        raw, R"({"Attributes_dic": {"uiWidth_u32": 4}, "TextInfo_dic": {"TextInfoItem_0_str": "id"}})"_json));

    // The unwrapping does not depend on the item's name: "A_dic" works as well as the longer name
    // above. The empty array adds no section, hence three keys.
    const json full = composeRawMetadata(R"({"A_dic": {"k_u32": 1}})"_json, R"({"E_dic": {"e_u32": 2}})"_json,
                                         R"({"M_dic": {"m_u32": 3}})"_json, json::array());
    EXPECT_EQ(full.size(), 3u);
    EXPECT_EQ(full["Experiment_dic"], R"({"e_u32": 2})"_json);
    EXPECT_EQ(full["Metadata_dic"], R"({"m_u32": 3})"_json);
}

TEST(RawMetadata, AttributesAreRequired)
{
    for (const json& attributes : {json(), json::object(), json::array()}) {
        try {
            composeRawMetadata(attributes, json(), json(), json());
            FAIL() << "accepted " << attributes.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot parse image attributes");
        }
    }
}
