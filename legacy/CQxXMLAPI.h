// Expat element callbacks that build a variant tree from the XML form, their parse state,
// and the escaping of attribute values.
#pragma once

#include "legacy/CQxStringW.h"
#include "io/Limits.h"

#include <memory>
#include <string>
#include <vector>

namespace KivLegacy {

class CQxVariant;

struct CQxXMLParseState {
    struct OpenElement {
        CQxVariant* pVariant = nullptr;
        int iCount = 0;                        // children when opened; -2 for a detached variant
        std::unique_ptr<CQxVariant> pDetached; // owns a variant that is not part of the tree
    };

    CQxVariant* pOut = nullptr;
    int iDepth = -1; // -1 before the root element, 0 inside it, +1 per open data element
    int iStatus = 0; // 0 parsing, -100 wrong root, -101 wrong version, 100 first data element done
    bool bSavedTypeChange = false;
    bool bTypeChangeSaved = false;
    std::vector<OpenElement> Stack;
    void* pParser = nullptr; // the Expat parser, to stop it
};

class CQxXMLAPI {
public:
    // Data elements nested deeper than this end the parse as malformed: the tree would
    // otherwise grow without bound and every recursive walk over it with it.
    static constexpr int MaxDataDepth = static_cast<int>(Kiv::Limits::MaxNestingDepth);

    static void StartElement(void* userData, const char* name, const char** attributes);
    static void EndElement(void* userData, const char* name);

    // Replaces out with the escaped text.
    static void ValidateXML_AttValue(const wchar_t* text, CQxStringW& out);
    // Unescapes in place.
    static void RevalidateXML_AttValue(CQxStringW& text);

    // Attribute and element text from the parser (UTF-8) as wide text; the private-use
    // characters U+F0000 to U+F00FF become the escape pair U+DB80, U+DC00 + code.
    static std::wstring Utf8ToWide(const char* utf8);
    // Wide text as UTF-8 for the parser or the narrow writer: surrogate pairs are joined into
    // their character. False (out unusable) when lone surrogates or values beyond Unicode remain.
    static bool WideToUtf8(const wchar_t* text, std::string& out);
    // Joins each surrogate pair into the character it stands for.
    static std::wstring JoinSurrogatePairs(const wchar_t* text);
};

} // namespace KivLegacy
