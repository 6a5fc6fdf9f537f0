// Lite-variant <-> raw JSON. Buffers come from files: levels nested deeper than the
// converter follows are left out instead of recursing without bound.
#include "metadata/LiteVariantJson.h"
#include "io/Limits.h"

#include "io/StringConversions.h"
#include "legacy/CQxByteArray.h"
#include "legacy/CQxLiteVariantR.h"
#include "legacy/CQxLiteVariantW.h"
#include "legacy/CQxStringW.h"
#include "metadata/JsonNaming.h"
#include "metadata/JsonRawMetadata.h"

#include <optional>
#include <stdexcept>

namespace Kiv::JsonMetadata {

namespace {

using json = nlohmann::json;
using KivLegacy::CQxLiteVariantR;
using KivLegacy::CQxLiteVariantW;

// Converts lite-variant buffers to JSON and back. Reading walks the reader's items: a level
// becomes a JSON object, and an item becomes a member whose key joins its name and a type suffix.
// Writing takes the key apart again, and for plain values the suffix decides which typed Set is
// called. The four metadata sections are read separately and composed into one document; on the
// way back each section present gets its own writer, which is finalized into the caller's reader.
// Reading stops descending at MaxLevelDepth, with the outermost item at depth 0.
constexpr unsigned MaxLevelDepth = Limits::MaxNestingDepth;

// Compared with the reader's GetCurrentType(), so the numbers must match what it reports. A code
// without a case in convertItem gives no value.
enum LiteType : int {
    TypeBool = 1,
    TypeInt32 = 2,
    TypeUint32 = 3,
    TypeInt64 = 4,
    TypeUint64 = 5,
    TypeDouble = 6,
    TypePointer = 7,
    TypeString = 8,
    TypeByteArray = 9,
    TypeLevel = 11,
};

// Null counts as empty text, while text that cannot be converted gives nullopt, so callers can
// tell the two apart.
std::optional<std::string> utf8Of(const wchar_t* text)
{
    try {
        return StringConversions::wstring_to_utf8(text ? std::wstring(text) : std::wstring());
    } catch (const std::range_error&) {
        // One bad text costs only its own name or value; the rest of the buffer is still
        // converted.
        return std::nullopt;
    }
}

// Declared ahead because convertItem and convertLevel call each other; depth counts the levels
// entered so far.
bool convertLevel(json& value, CQxLiteVariantR& reader, unsigned depth);

// One item; the suffix stays empty when the item gives no value.
bool convertItem(json& value, std::string& name, std::string& suffix, CQxLiteVariantR& reader, unsigned depth)
{
    // A name that cannot be converted becomes empty, and convertLevel then names the item by its
    // position.
    name = utf8Of(reader.GetCurrentName().GetString()).value_or(std::string());
    suffix.clear();
    switch (reader.GetCurrentType()) {
    case TypeBool:
        // The argument's type picks the GetCurrentValue overload, so false, 0, 0u, 0ll and 0.0 are
        // not interchangeable here and in the cases below.
        value = reader.GetCurrentValue(false);
        suffix = "bol";
        break;
    case TypeInt32:
        value = reader.GetCurrentValue(0);
        suffix = "i32";
        break;
    case TypeUint32:
        value = reader.GetCurrentValue(0u);
        suffix = "u32";
        break;
    case TypeInt64:
        value = reader.GetCurrentValue(0ll);
        suffix = "i64";
        break;
    case TypeUint64:
        value = reader.GetCurrentValue(0ull);
        suffix = "u64";
        break;
    case TypeDouble:
        value = reader.GetCurrentValue(0.0);
        suffix = "dbl";
        break;
    case TypePointer: {
        unsigned long long length = 0;
        const unsigned char* block = reader.GetCurrentValue(&length);
        if (block && length) {
            value = encodeBase64(block, length);
            suffix = "ptr";
        }
        break;
    }
    case TypeString: {
        KivLegacy::CQxStringW text;
        // The suffix is set only when both the read (0 is success) and the UTF-8 conversion work.
        if (reader.GetCurrentValueCQxStringW(text, L"") == 0)
            if (const auto utf8 = utf8Of(text.GetString())) {
                value = *utf8;
                suffix = "str";
            }
        break;
    }
    case TypeByteArray: {
        KivLegacy::CQxByteArray bytes;
        if (reader.GetCurrentValue(bytes) == 0 && bytes.GetSize() > 0) {
            value = encodeBase64(bytes.GetData(), bytes.GetSize());
            suffix = "bar";
        }
        break;
    }
    case TypeLevel:
        // Levels are entered at depths 0 to MaxLevelDepth - 1. A deeper one, or one without
        // members, leaves the suffix empty and value untouched.
        if (depth < MaxLevelDepth && convertLevel(value, reader, depth + 1))
            suffix = "dic";
        break;
    default: break;
    }
    return !suffix.empty();
}

// Entered through the current item: entering by name would pick the first of equal names.
bool convertLevel(json& value, CQxLiteVariantR& reader, unsigned depth)
{
    unsigned count = 0;
    if (reader.CurrentLevelBegin(&count) != 0)
        return false;
    json object = json::object();
    // Type 0 or a failing NextValue() also ends the loop, so a count larger than the items present
    // does not make it run on.
    for (unsigned position = 0; position < count && reader.GetCurrentType() != 0; ++position) {
        json child;
        std::string name, suffix;
        // The result is not needed: an item without a value still gets a member, with a null child
        // and an empty suffix.
        convertItem(child, name, suffix, reader, depth);
        if (name.empty())
            name = makeJsonArrayNameFromIndex(static_cast<int>(position));
        object[makeJsonItemName(name, suffix)] = std::move(child);
        if (reader.NextValue() != 0)
            break;
    }
    // Must follow every successful CurrentLevelBegin, so that the caller's NextValue() moves on in
    // the outer level again.
    reader.LevelEnd();
    if (object.empty())
        return false;
    value = std::move(object);
    return true;
}

// The suffix, not the JSON type, selects the overload: 5 under "i32" and 5 under "u64" are written
// as different types. A suffix without a branch writes nothing, and a value of the wrong kind,
// such as text under "i32", raises the JSON library's type error.
void writeScalar(CQxLiteVariantW& writer, const std::wstring& name, const std::string& suffix, const json& value)
{
    const wchar_t* n = name.c_str();
    if (suffix == "bol")
        writer.Set(value.get<bool>(), n);
    else if (suffix == "i32")
        writer.Set(value.get<int>(), n);
    else if (suffix == "u32")
        writer.Set(value.get<unsigned int>(), n);
    else if (suffix == "i64")
        writer.Set(value.get<long long>(), n);
    else if (suffix == "u64")
        writer.Set(value.get<unsigned long long>(), n);
    else if (suffix == "dbl")
        writer.Set(value.get<double>(), n);
    else if (suffix == "str")
        writer.Set(StringConversions::utf8_to_wstring(value.get_ref<const std::string&>()).c_str(), n);
    else if (suffix == "bar") {
        // An empty byte array reads back as null; it is written back as an empty array.
        const ByteVector bytes = value.is_null() ? ByteVector() : decodeBase64(value);
        const unsigned long long length = bytes.size();
        writer.Set(static_cast<const void*>(bytes.data()), length, n);
    }
}

struct RawSection {
    const char* key;
    const char* rootName;
};

// The order must match the outputs array in writeRawMetadataToLiteVariants, which pairs the two by
// index: entry 0 goes to attributes, entry 3 to textInfo.
constexpr RawSection RawSections[] = {
    {"Attributes_dic", "SQxImageAttributes"},
    {"Experiment_dic", "SQxExperiment"},
    {"Metadata_dic", "SQxPictureMetadata"},
    {"TextInfo_dic", "SQxImageTextInfo"},
};

} // namespace

bool makeJsonFromCQxLiteVariantR_low(json& value, std::string& name, std::string& suffix, CQxLiteVariantR& reader)
{
    return convertItem(value, name, suffix, reader, 0);
}

void makeJsonFromCQxLiteVariantR(json& out, CQxLiteVariantR& reader)
{
    // Without a first item, out is left as it was.
    if (reader.FirstValue() != 0)
        return;
    json value;
    std::string name, suffix;
    if (makeJsonFromCQxLiteVariantR_low(value, name, suffix, reader))
        out[makeJsonItemName(name, suffix)] = std::move(value);
}

void makeCQxLiteVariantWFromJson_low(CQxLiteVariantW& writer, const json& object)
{
    // nlohmann::json keeps object members sorted by key, so items are written in key order, not in
    // the order they were read.
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string suffix;
        const std::string name = makeVariantItemName(it.key(), suffix);
        const std::wstring wideName = StringConversions::utf8_to_wstring(name);
        const json& value = it.value();
        // An object becomes a level whatever suffix its key has, which lets the root names in
        // RawSections go without one.
        if (value.is_object() || value.is_array()) {
            writer.LevelBegin(wideName.c_str());
            makeCQxLiteVariantWFromJson_low(writer, value);
            writer.LevelEnd();
        } else if (suffix.size() == 3) {
            writeScalar(writer, wideName, suffix, value);
        }
    }
}

void makeCQxLiteVariantWFromJson(CQxLiteVariantW& writer, const json& object)
{
    if (object.is_null())
        return;
    makeCQxLiteVariantWFromJson_low(writer, object);
}

json jsonFromLiteVariant(const ByteVector& buffer)
{
    // Null marks an absent section; a buffer whose first item gives no value yields an empty
    // object instead.
    if (buffer.empty())
        return nullptr;
    CQxLiteVariantR reader;
    reader.SetData(buffer.data(), buffer.size(), KivLegacy::ModeOpReplace, KivLegacy::ModeAllocExact);
    json out = json::object();
    makeJsonFromCQxLiteVariantR(out, reader);
    return out;
}

json readRawMetadataFromLiteVariants(const ByteVector& attributes, const ByteVector& experiment,
                                     const ByteVector& metadata, const ByteVector& textInfo)
{
    return composeRawMetadata(jsonFromLiteVariant(attributes), jsonFromLiteVariant(experiment),
                              jsonFromLiteVariant(metadata), jsonFromLiteVariant(textInfo));
}

void writeRawMetadataToLiteVariants(const json& raw, CQxLiteVariantR& attributes, CQxLiteVariantR& experiment,
                                    CQxLiteVariantR& metadata, CQxLiteVariantR& textInfo)
{
    CQxLiteVariantR* outputs[] = {&attributes, &experiment, &metadata, &textInfo};
    for (std::size_t i = 0; i < std::size(RawSections); ++i) {
        // A section missing from the document leaves its output reader untouched.
        if (!raw.is_object() || !raw.contains(RawSections[i].key))
            continue;
        CQxLiteVariantW writer;
        // The double braces build an object with one member, so the section is written as a level
        // under its root name.
        makeCQxLiteVariantWFromJson_low(writer, json{{RawSections[i].rootName, raw.at(RawSections[i].key)}});
        writer.Finalize(*outputs[i], 0);
    }
}

} // namespace Kiv::JsonMetadata
