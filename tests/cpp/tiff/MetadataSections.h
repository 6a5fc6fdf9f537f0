// Metadata sections for the private TIFF blobs, made by the library's own writers: raw JSON
// sections as lite-variant buffers or XML variant documents.
#pragma once

#include "TiffBuilder.h"

#include "io/StringConversions.h"
#include "legacy/CQxListVariant.h"
#include "legacy/CQxLiteVariantR.h"
#include "legacy/CQxLiteVariantW.h"
#include "legacy/CQxSerializerXMLString.h"
#include "legacy/CQxStringA.h"
#include "legacy/CQxVariant.h"
#include "metadata/LiteVariantJson.h"
#include "metadata/VariantJson.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

namespace tiffbuild {

// Turns JSON sections into the bytes that tests put inside the private TIFF tags. A test shapes a
// section with loopLevel() or textInfo(), then serializes it with liteSection() or xmlSection();
// doublesBytes() makes plain arrays such as frame times. Each function returns its own copy and
// shares no state with the others.
inline Bytes liteSection(const std::string& rootName, const nlohmann::json& section)
{
    KivLegacy::CQxLiteVariantW writer;
    Kiv::JsonMetadata::makeCQxLiteVariantWFromJson(writer, nlohmann::json{{rootName + "_dic", section}});
    KivLegacy::CQxLiteVariantR reader;
    writer.Finalize(reader, 0);
    return Bytes(reader.GetData(), reader.GetData() + reader.GetSize());
}

inline Bytes xmlSection(const std::string& rootName, const nlohmann::json& section)
{
    KivLegacy::CQxVariant root{KivLegacy::CQxListVariant(), Kiv::StringConversions::utf8_to_wstring(rootName).c_str()};
    Kiv::JsonMetadata::makeCQxVariantFromJson(root, section);
    KivLegacy::CQxStringA text;
    KivLegacy::CQxVariant parameters{KivLegacy::CQxListVariant()};
    // The serializer takes its output target as a raw pointer in a named parameter, so text must
    // stay alive until Save returns and holds the document only after that.
    parameters.Append(KivLegacy::CQxVariant(static_cast<void*>(&text), L"stringUTF8"));
    KivLegacy::CQxSerializerXMLString serializer;
    serializer.Save(parameters, root);
    const std::string document = text.GetString();
    return Bytes(document.begin(), document.end());
}

// One legacy experiment level: kind 1 time, 4 Z stack.
inline nlohmann::json loopLevel(unsigned kind, unsigned count)
{
    nlohmann::json parameters = {{"uiCount_u32", count}};
    if (kind == 1)
        parameters["dPeriod_dbl"] = 100.0;
    if (kind == 4) {
        parameters["dZStep_dbl"] = 0.5;
        parameters["dZLow_dbl"] = 0.0;
        // count planes span count - 1 steps: 3 planes at 0.5 end at 1.0. A count of 0 would wrap,
        // as the subtraction is unsigned.
        parameters["dZHigh_dbl"] = 0.5 * (count - 1);
    }
    return {{"eType_u32", kind}, {"uLoopPars_dic", parameters}};
}

inline nlohmann::json textInfo(const std::string& description) { return {{"TextInfoItem_5_str", description}}; }

inline Bytes doublesBytes(std::initializer_list<double> values)
{
    Bytes out(values.size() * sizeof(double));
    // The doubles are stored in the byte order of the host.
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

} // namespace tiffbuild
