// Variant trees <-> raw JSON. Trees come from files through the XML form: nesting deeper
// than the converter follows is left out instead of recursing without bound.
#include "metadata/VariantJson.h"
#include "io/Limits.h"

#include "io/StringConversions.h"
#include "legacy/CQxByteArray.h"
#include "legacy/CQxListVariant.h"
#include "legacy/CQxSerializerXMLString.h"
#include "legacy/CQxVariant.h"
#include "legacy/CQxVariantData.h"
#include "metadata/JsonNaming.h"
#include "metadata/JsonRawMetadata.h"

#include <limits>
#include <optional>
#include <stdexcept>

namespace Kiv::JsonMetadata {

namespace {

using json = nlohmann::json;
using namespace KivLegacy;

// The root converts at depth 0. An item at this depth still yields a scalar value, but its
// children are not visited, so a container there counts as having no value.
constexpr unsigned MaxTreeDepth = Limits::MaxNestingDepth;

// A null buffer reads as empty text. Text that cannot be converted gives nullopt, which keeps it
// apart from a string that is merely empty.
std::optional<std::string> utf8Of(const CQxStringW& text)
{
    try {
        const wchar_t* chars = text.GetString();
        return StringConversions::wstring_to_utf8(chars ? std::wstring(chars) : std::wstring());
    } catch (const std::range_error&) {
        return std::nullopt;
    }
}

template <class Data>
bool holds(const CQxVariant& item)
{
    return dynamic_cast<const Data*>(item.GetData()) != nullptr;
}

// Answers two questions at once. False means the item is none of these types, so the caller tries
// its children. True with an empty suffix means it is a scalar whose value has to be dropped,
// which works only if the caller cleared the suffix beforehand.
bool convertScalar(json& value, std::string& suffix, const CQxVariant& item)
{
    if (holds<CQxVariantDataBool>(item)) {
        value = item.GetBool();
        suffix = "bol";
    } else if (holds<CQxVariantDataQx_int32>(item)) {
        value = item.GetQx_int32();
        suffix = "i32";
    } else if (holds<CQxVariantDataQx_uint32>(item)) {
        value = item.GetQx_uint32();
        suffix = "u32";
    } else if (holds<CQxVariantDataQx_int64>(item)) {
        value = item.GetQx_int64();
        suffix = "i64";
    } else if (holds<CQxVariantDataQx_uint64>(item)) {
        value = item.GetQx_uint64();
        suffix = "u64";
    } else if (holds<CQxVariantDataDouble>(item)) {
        value = item.GetDouble();
        suffix = "dbl";
    } else if (holds<CQxVariantDataCQxStringW>(item)) {
        const auto text = utf8Of(item.GetCQxStringW());
        if (!text)
            return true; // a string that is no text: left out
        value = *text;
        suffix = "str";
    } else if (holds<CQxVariantDataCQxByteArray>(item)) {
        const CQxByteArray bytes = item.GetCQxByteArray();
        value = encodeBase64(bytes.GetData(), bytes.GetSize());
        suffix = "bar";
    } else {
        return false;
    }
    return true;
}

// Tries the item as a scalar first and otherwise builds an object from its children by recursion.
// On false the caller must ignore value, although name may already be filled in.
bool convertItem(json& value, std::string& name, std::string& suffix, const CQxVariant& item, unsigned depth)
{
    // A name that is no valid text becomes empty, so a child with such a name is later named by
    // its position.
    name = utf8Of(item.GetName()).value_or(std::string());
    suffix.clear();
    if (convertScalar(value, suffix, item))
        return !suffix.empty();
    // Checked before the loop, so the recursion stops here however deep the tree goes.
    const int count = item.GetCount();
    if (count < 0 || depth >= MaxTreeDepth)
        return false;
    json object = json::object();
    for (int i = 0; i < count; ++i) {
        const CQxVariant* child = item.IndexPtr(i);
        if (!child)
            continue;
        json childValue;
        std::string childName, childSuffix;
        if (!convertItem(childValue, childName, childSuffix, *child, depth + 1))
            continue;
        // The index counts every child, including those skipped for having no value: if child 0 is
        // dropped, an unnamed child 1 is still named from 1.
        if (childName.empty() || childName == "no_name")
            childName = makeJsonArrayNameFromIndex(i);
        // The key joins name and suffix, so siblings of one name but different types both survive,
        // while a later sibling with the same name and type replaces the earlier one.
        object[makeJsonItemName(childName, childSuffix)] = std::move(childValue);
    }
    // Emptiness travels upwards: a container whose children all lack values is dropped from its
    // own parent as well.
    if (object.empty())
        return false;
    value = std::move(object);
    suffix = "dic";
    return true;
}

CQxByteArray byteArrayOf(const json& value)
{
    // An empty byte array reads back as null; it is written back as an empty array.
    if (value.is_null())
        return CQxByteArray();
    const ByteVector bytes = decodeBase64(value);
    return CQxByteArray(bytes.data(), bytes.size());
}

// Reverses convertScalar, so both must know the same suffixes. An unknown suffix gives nullopt,
// but a value whose JSON kind does not fit its suffix raises the JSON library's type error.
std::optional<CQxVariant> scalarOf(const std::string& suffix, const json& value, const wchar_t* name)
{
    if (suffix == "bol")
        return CQxVariant(value.get<bool>(), name);
    if (suffix == "i32")
        return CQxVariant(value.get<int>(), name);
    if (suffix == "u32")
        return CQxVariant(value.get<unsigned int>(), name);
    if (suffix == "i64")
        return CQxVariant(value.get<long long>(), name);
    if (suffix == "u64")
        return CQxVariant(value.get<unsigned long long>(), name);
    if (suffix == "dbl")
        return CQxVariant(value.get<double>(), name);
    if (suffix == "str")
        return CQxVariant(StringConversions::utf8_to_wstring(value.get_ref<const std::string&>()).c_str(), name);
    if (suffix == "bar")
        return CQxVariant(byteArrayOf(value), name);
    return std::nullopt;
}

} // namespace

bool makeJsonFromCQxVariant_low(json& value, std::string& name, std::string& suffix, const CQxVariant& item)
{
    return convertItem(value, name, suffix, item, 0);
}

void makeJsonFromCQxVariant(json& out, const CQxVariant& root)
{
    if (!root.IsDefined())
        return;
    json value;
    std::string name, suffix;
    if (makeJsonFromCQxVariant_low(value, name, suffix, root) && !name.empty())
        out[makeJsonItemName(name, suffix)] = std::move(value);
}

// A null document leaves out untouched, so a section that could not be loaded adds nothing.
void makeCQxVariantFromJson(CQxVariant& out, const json& object)
{
    if (object.is_null())
        return;
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string suffix;
        const std::string name = makeVariantItemName(it.key(), suffix);
        const std::wstring wideName = StringConversions::utf8_to_wstring(name);
        const json& value = it.value();
        // Containers are recognised by the kind of their value, not by their suffix. The child is
        // filled before it is handed to out.
        if (value.is_object() || value.is_array()) {
            CQxVariant child(CQxListVariant(), wideName.c_str());
            makeCQxVariantFromJson(child, value);
            out.SetOrAppend(wideName.c_str(), child);
        } else if (suffix.size() == 3) {
            // A scalar with an unknown suffix is skipped without an error, and the loop goes on
            // with the next key.
            if (auto item = scalarOf(suffix, value, wideName.c_str()))
                out.SetOrAppend(wideName.c_str(), *item);
        }
    }
}

json jsonFromSerializedVariant(const ByteVector& xml)
{
    // The length is passed on as a 32-bit number below, and a larger size would be cut short by
    // that cast.
    if (xml.size() > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    CQxVariant tree;
    tree.EnableTypeChange(true);
    CQxVariant parameters{CQxListVariant()};
    // The serializer is given a bare address and a length, so xml has to stay alive until Load
    // returns. The const_cast is there only because the variant takes a plain void pointer.
    parameters.Append(CQxVariant(static_cast<void*>(const_cast<std::uint8_t*>(xml.data())), L"rawStringUTF8"));
    parameters.Append(CQxVariant(static_cast<unsigned int>(xml.size()), L"rawStringLen"));
    CQxSerializerXMLString serializer;
    if (serializer.Load(tree, parameters) != 0)
        return nullptr;
    // Starting from an object separates two outcomes: a tree that loads but has an undefined or
    // unnamed root gives {}, while a failed load gives null.
    json out = json::object();
    makeJsonFromCQxVariant(out, tree);
    return out;
}

// The sections are converted independently, so one that fails to load is passed on as null and the
// other three keep their content.
json readRawMetadataFromVariants(const ByteVector& attributes, const ByteVector& experiment, const ByteVector& metadata,
                                 const ByteVector& textInfo)
{
    return composeRawMetadata(jsonFromSerializedVariant(attributes), jsonFromSerializedVariant(experiment),
                              jsonFromSerializedVariant(metadata), jsonFromSerializedVariant(textInfo));
}

} // namespace Kiv::JsonMetadata
