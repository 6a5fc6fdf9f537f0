// The text information document: the file's descriptive texts under named keys.
#include "metadata/JsonTextInfo.h"

#include <string>

namespace Kiv::JsonMetadata {

namespace {

// Pairs a public key with the raw key it is read from. Both point to string literals, so nothing
// needs freeing.
struct TextItem {
    const char* key;
    const char* legacyItem;
};

// Legacy texts are numbered; only these numbers are reported.
constexpr TextItem kTextItems[] = {
    {"imageId", "TextInfoItem_0_str"},   {"type", "TextInfoItem_1_str"},        {"group", "TextInfoItem_2_str"},
    {"sampleId", "TextInfoItem_3_str"},  {"author", "TextInfoItem_4_str"},      {"description", "TextInfoItem_5_str"},
    {"capturing", "TextInfoItem_6_str"}, {"sampling", "TextInfoItem_7_str"},    {"location", "TextInfoItem_8_str"},
    {"date", "TextInfoItem_9_str"},      {"conclusion", "TextInfoItem_10_str"}, {"info1", "TextInfoItem_11_str"},
    {"info2", "TextInfoItem_12_str"},    {"optics", "TextInfoItem_13_str"},     {"appVersion", "TextInfoItem_14_str"},
};

} // namespace

json textInfo(const json& rawMetadata)
{
    // Starts as null and turns into an object on the first stored text, so callers get null, not
    // {}, when the section is missing or has no text to report.
    json result;
    if (!rawMetadata.is_object())
        return result;
    const auto section = rawMetadata.find("TextInfo_dic");
    if (section == rawMetadata.end() || !section->is_object())
        return result;
    for (const auto& item : kTextItems) {
        const auto value = section->find(item.legacyItem);
        if (value == section->end())
            continue;
        // Empty texts are left out, as missing ones are, so a key in the result means there is
        // text. A value that is not a string throws the JSON library's type error.
        if (!value->get_ref<const std::string&>().empty())
            result[item.key] = *value;
    }
    return result;
}

} // namespace Kiv::JsonMetadata
