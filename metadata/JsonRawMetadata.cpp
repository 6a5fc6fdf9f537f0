// The raw metadata document: the four converted legacy sections of one file.
#include "metadata/JsonRawMetadata.h"

#include <stdexcept>

namespace Kiv::JsonMetadata {

namespace {

bool holdsSection(const json& section) { return !section.is_null() && !section.empty(); }

// A converted section is an object with its root item as the only key.
const json& rootItemOf(const json& section) { return *section.begin(); }

} // namespace

json composeRawMetadata(const json& attributes, const json& experiment, const json& metadata, const json& textInfo)
{
    if (!holdsSection(attributes))
        throw std::runtime_error("Cannot parse image attributes");
    json raw = json::object();
    raw["Attributes_dic"] = rootItemOf(attributes);
    if (holdsSection(experiment))
        raw["Experiment_dic"] = rootItemOf(experiment);
    if (holdsSection(metadata))
        raw["Metadata_dic"] = rootItemOf(metadata);
    if (holdsSection(textInfo))
        raw["TextInfo_dic"] = rootItemOf(textInfo);
    return raw;
}

} // namespace Kiv::JsonMetadata
