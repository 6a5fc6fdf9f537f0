// The image attributes document (frame geometry, pixel type, tiling, compression).
#include "metadata/JsonAttributes.h"

#include "metadata/JsonValues.h"

#include <cstdint>
#include <stdexcept>

namespace Kiv::JsonMetadata {

namespace {

using detail::asInt32;
using detail::asUint32;

// Copies the source value itself, so the document keeps the source's number type.
void copyIfNonZeroUnsigned(json& result, const char* target, const json& section, const char* source)
{
    // Zero counts as not set and leaves the key out of the result; addTiling later reads such a
    // missing size as 0.
    const auto it = section.find(source);
    if (it != section.end() && asUint32(*it) != 0)
        result[target] = *it;
}

// Signed counterpart of the copy above: negative values are dropped as well as zero.
void copyIfPositiveSigned(json& result, const char* target, const json& section, const char* source)
{
    const auto it = section.find(source);
    if (it != section.end() && asInt32(*it) > 0)
        result[target] = *it;
}

void copyGeometry(json& result, const json& section)
{
    copyIfNonZeroUnsigned(result, "widthPx", section, "uiWidth_u32");
    copyIfNonZeroUnsigned(result, "widthBytes", section, "uiWidthBytes_u32");
    copyIfNonZeroUnsigned(result, "heightPx", section, "uiHeight_u32");
    copyIfNonZeroUnsigned(result, "componentCount", section, "uiComp_u32");
    // The unsigned key wins over the signed one when both are usable.
    copyIfPositiveSigned(result, "bitsPerComponentInMemory", section, "uiBpcInMemory_i32");
    copyIfNonZeroUnsigned(result, "bitsPerComponentInMemory", section, "uiBpcInMemory_u32");
    copyIfPositiveSigned(result, "bitsPerComponentSignificant", section, "uiBpcSignificant_i32");
    copyIfNonZeroUnsigned(result, "bitsPerComponentSignificant", section, "uiBpcSignificant_u32");
    copyIfNonZeroUnsigned(result, "sequenceCount", section, "uiSequenceCount_u32");
}

// A missing key counts as 0, but value() throws a type_error if object is not a JSON object, so a
// null document is not mistaken for zeros.
std::uint32_t uint32Or0(const json& object, const char* key) { return asUint32(object.value(key, json(0))); }

// Reads the bit depth from the result, not from the source, so it must run after copyGeometry has
// chosen between the signed and unsigned keys.
void addPixelDataType(json& result)
{
    // 32 significant bits are always floating-point data.
    const bool isFloat = uint32Or0(result, "bitsPerComponentSignificant") == 32;
    result["pixelDataType"] = isFloat ? "float" : "unsigned";
}

void addTiling(json& result, const json& section)
{
    const std::uint32_t tileWidth = uint32Or0(section, "uiTileWidth_u32");
    const std::uint32_t tileHeight = uint32Or0(section, "uiTileHeight_u32");
    const std::uint32_t width = uint32Or0(result, "widthPx");
    const std::uint32_t height = uint32Or0(result, "heightPx");
    // A tile size of 0 means none given, and one equal to the frame means no tiling. Tiles of 512
    // by 512 in a frame of 2048 by 2048 are written. One differing side is enough to write both,
    // so the other may be 0.
    if ((tileWidth != 0 && tileWidth != width) || (tileHeight != 0 && tileHeight != height)) {
        result["tileWidthPx"] = tileWidth;
        result["tileHeightPx"] = tileHeight;
    }
}

void addCompression(json& result, const json& section)
{
    // A missing code is read as 0 and therefore as lossless.
    const std::int32_t code = asInt32(section.value("eCompression_i32", json(0)));
    if (code != 0 && code != 1)
        return; // any other code means the frames are stored as they are
    result["compressionType"] = code == 0 ? "lossless" : "lossy";
    // Codes 0 and 1 require this parameter: at() throws out_of_range when it is absent.
    result["compressionLevel"] = section.at("dCompressionParam_dbl");
}

} // namespace

json attributes(const json& rawMetadata)
{
    if (!rawMetadata.is_object() || !rawMetadata.contains("Attributes_dic"))
        throw std::runtime_error("Cannot parse image attributes");
    const json& section = rawMetadata["Attributes_dic"];

    json result;
    if (section.is_object())
        copyGeometry(result, section);
    // The order matters: pixel type and tiling both read values that copyGeometry has put into the
    // result.
    addPixelDataType(result);
    addTiling(result, section);
    addCompression(result, section);
    return result;
}

// Gives false for lossy frames and also for uncompressed ones, which have no compressionType key.
bool isCompressionLossLess(const json& attributes)
{
    if (!attributes.is_object())
        return false;
    const auto it = attributes.find("compressionType");
    // get_ref compares without copying the string, and throws a type_error if the value is not a
    // string.
    return it != attributes.end() && it->get_ref<const std::string&>() == "lossless";
}

} // namespace Kiv::JsonMetadata
