// Text information document from the raw text record.
#include "metadata/JsonTextInfo.h"

#include "metadata/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kiv::JsonMetadata;
using VxqTest::SameTypedJson;

namespace {

// Feeds textInfo raw records built by withTexts, which places a given section beside a minimal
// attributes section. The cases cover which numbered items become named keys, what absent or
// unusable sections give, and how a value of the wrong type fails. Results go through
// SameTypedJson, so a null result is told apart from an empty object.
json withTexts(const json& section)
{
    return json{{"Attributes_dic", {{"uiWidth_u32", 1}}}, {"TextInfo_dic", section}};
}

} // namespace

TEST(TextInfo, NamedKeysForNonEmptyNumberedItems)
{
    struct Case {
        const char* name;
        json raw;
        json expected;
    };
    // When nothing qualifies the result is JSON null, not {}. An empty text counts as absent, so
    // its key is left out.
    const std::vector<Case> cases = {
        {"only optics", withTexts(R"({"TextInfoItem_5_str": "", "TextInfoItem_13_str": "Plan Apo 20x"})"_json),
         R"({"optics": "Plan Apo 20x"})"_json},
        {"item 15 and other items ignored",
         withTexts(R"({"TextInfoItem_15_str": "x", "TextInfoItem_0_str": "img", "Other_str": "y"})"_json),
         R"({"imageId": "img"})"_json},
        {"nothing qualifies", withTexts(R"({"TextInfoItem_1_str": ""})"_json), json()},
        {"no section", R"({"Attributes_dic": {"uiWidth_u32": 1}})"_json, json()},
        {"section not an object", withTexts(json::array({"a"})), json()},
        {"raw not an object", json(), json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(SameTypedJson(textInfo(c.raw), c.expected));
    }
}

TEST(TextInfo, AllFifteenItemsInTableOrder)
{
    // The position in this list is the item number: item 0 maps to imageId, 13 to optics and 14 to
    // appVersion. Each text carries its own number, so two swapped names would show up. The
    // comparison checks this mapping, not the order of the output keys.
    const std::vector<std::string> keys = {"imageId",     "type",      "group",    "sampleId", "author",
                                           "description", "capturing", "sampling", "location", "date",
                                           "conclusion",  "info1",     "info2",    "optics",   "appVersion"};
    json section;
    json expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        section["TextInfoItem_" + std::to_string(i) + "_str"] = "text " + std::to_string(i);
        expected[keys[i]] = "text " + std::to_string(i);
    }
    EXPECT_TRUE(SameTypedJson(textInfo(withTexts(section)), expected));
}

TEST(TextInfo, NonStringItemIsATypeError)
{
    // A section of the wrong type is ignored, but a wrong type inside a valid section throws.
    EXPECT_THROW(textInfo(withTexts(R"({"TextInfoItem_4_str": 7})"_json)), json::type_error);
}
