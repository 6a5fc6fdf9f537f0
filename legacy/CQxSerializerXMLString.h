// Reads a variant tree from its XML form (through Expat) and writes it back, as wide or
// UTF-8 text.
#pragma once

#include "legacy/IQxSerializer.h"

#include <cstddef>

namespace KivLegacy {

class CQxStringA;
class CQxStringW;

class CQxSerializerXMLString final : public IQxSerializer {
public:
    // parameters: "string" (CQxStringW*), "rawString" + "rawStringLen" (wide text),
    // "stringUTF8" (CQxStringA*) or "rawStringUTF8" + "rawStringLen" (UTF-8 bytes), as pointer values.
    // 0, -9 (malformed, or "rawStringLen" missing), -4 (no input named).
    int Load(CQxVariant& out, const CQxVariant& parameters) override;
    // parameters: "string" (CQxStringW*) or "stringUTF8" (CQxStringA*). 0, or -4.
    int Save(CQxVariant& parameters, const CQxVariant& in) override;

    static int VariantFromXML(CQxVariant& out, const CQxStringW& text);
    static int VariantFromXML(CQxVariant& out, const wchar_t* text);
    static int VariantFromXML(CQxVariant& out, const wchar_t* text, unsigned long long length);
    static int VariantFromXML_UTF8(CQxVariant& out, const CQxStringA& text);
    static int VariantFromXML_UTF8(CQxVariant& out, const char* bytes, unsigned long long length);

    // Append one data element, with its subtree.
    static int VariantToXML(CQxStringW& out, const CQxVariant& in);
    static int VariantToXML_UTF8(CQxStringA& out, const CQxVariant& in);
};

} // namespace KivLegacy
