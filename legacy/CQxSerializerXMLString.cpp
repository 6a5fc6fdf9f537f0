// XML form of a variant tree: one parse per call with its own Expat parser and state, and the
// writer of the declaration, root element and data elements.
#include "legacy/CQxSerializerXMLString.h"
#include "io/Limits.h"

#include "legacy/CQxDiagnostics.h"
#include "legacy/CQxStringA.h"
#include "legacy/CQxStringUtils.h"
#include "legacy/CQxStringW.h"
#include "legacy/CQxVariant.h"
#include "legacy/CQxVariantDataCQxListVariant.h"
#include "legacy/CQxXMLAPI.h"

#include <expat.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

namespace KivLegacy {

namespace {

struct ParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

// Expat takes lengths as int; larger inputs go in slices.
constexpr unsigned long long MaxSliceBytes = Kiv::Limits::MaxXmlSliceBytes;

int parseUtf8(CQxVariant& out, const char* bytes, unsigned long long length, const char* encoding)
{
    ParserPtr parser(XML_ParserCreate(encoding));
    if (!parser)
        return -3;
    // The handlers are given a pointer to this local, so it must outlive the XML_Parse calls.
    CQxXMLParseState state;
    state.pOut = &out;
    state.pParser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), &CQxXMLAPI::StartElement, &CQxXMLAPI::EndElement);

    bool parsed = true;
    unsigned long long done = 0;
    // Runs at least once, so empty input still gets a final call, which Expat rejects for having
    // no root element.
    do {
        const unsigned long long slice = std::min(length - done, MaxSliceBytes);
        // With a limit of 10, 25 bytes go in as 10, 10 and 5; only the last slice is marked final,
        // which makes Expat check that the document is complete.
        const bool last = done + slice == length;
        if (XML_Parse(parser.get(), bytes ? bytes + done : "", static_cast<int>(slice), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            parsed = false;
            break;
        }
        done += slice;
    } while (done < length);

    // Comes before the error returns so that a failed parse also restores the setting.
    if (state.bTypeChangeSaved)
        out.EnableTypeChange(state.bSavedTypeChange);
    if (!parsed)
        return -9;
    if (state.iStatus < 0) {
        CQxDiagnostics::Print(L"Error: structure of the data inside XML not valid");
        return -9;
    }
    return 0;
}

std::wstring widened(const char* text)
{
    std::wstring out;
    // Each byte becomes one character, without UTF-8 decoding. Going through unsigned char keeps
    // byte 0xE9 at 0xE9, where a signed char would be extended as a negative value.
    for (const char* p = text; p && *p; ++p)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
}

// One data element with its subtree; the narrow form writes doubles with "%.15g".
void writeElement(std::wstring& out, const CQxVariant& variant, bool narrowForm)
{
    const wchar_t* name = variant.GetName().GetString();
    const std::wstring runType = widened(variant.GetRunType().GetString());
    const int count = variant.GetCount();
    // A negative count marks a scalar. An empty list has count 0 and is written as an opening and
    // a closing tag.
    if (count < 0) {
        CQxStringW text;
        bool ok = false;
        const double* number = nullptr;
        if (narrowForm && variant.GetRunType() == "double")
            number = static_cast<const double*>(const_cast<CQxVariant&>(variant).GetValueVoidPtr());
        if (number) {
            char buffer[64];
            // Gives up to 15 significant digits without trailing zeros: 2.50 becomes "2.5" and 1.0
            // / 3 becomes "0.333333333333333".
            std::snprintf(buffer, sizeof buffer, "%.15g", *number);
            text = buffer;
            ok = true;
        } else {
            ok = variant.Write(text);
        }
        // A value that cannot be written still produces its element, with an empty value
        // attribute.
        CQxStringW escaped;
        if (!ok)
            escaped.Empty();
        else if (variant.GetRunType() == "CQxByteArray")
            escaped = text;
        else
            CQxXMLAPI::ValidateXML_AttValue(text.GetString(), escaped);
        out += L'<';
        out += name;
        out += L" runtype=\"";
        out += runType;
        out += L"\" value=\"";
        out += escaped.GetString();
        out += L"\"/>";
        return;
    }
    out += L'<';
    out += name;
    out += L" runtype=\"";
    out += runType;
    out += L"\">";
    // Held through the recursion, so the mutex must be recursive: a nested list locks it again on
    // the same thread. The loop asks for the count again because the one above was read before the
    // lock.
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    for (int i = 0; i < variant.GetCount(); ++i)
        writeElement(out, *variant.IndexPtr(i), narrowForm);
    out += L"</";
    out += name;
    out += L'>';
}

std::string toDocumentUtf8(const std::wstring& text)
{
    // The escape pairs become the one character they stand for, so the output stays valid UTF-8.
    const std::wstring joined = CQxXMLAPI::JoinSurrogatePairs(text.c_str());
    CQxStringA utf8;
    CQxStringUtils::WtoUTF8(joined.c_str(), utf8);
    return std::string(utf8.GetString(), static_cast<std::size_t>(utf8.GetLength()));
}

template <class T>
T* pointerParameter(const CQxVariant& parameters, const wchar_t* name)
{
    // A null result means either a missing name or a stored null pointer. The cast is unchecked,
    // so T must match what the caller stored.
    const CQxVariant* item = parameters.SearchFixedOneLevel(name);
    if (!item)
        return nullptr;
    return static_cast<T*>(item->GetVoidPtr());
}

} // namespace

int CQxSerializerXMLString::VariantFromXML(CQxVariant& out, const wchar_t* text)
{
    std::string utf8;
    if (!CQxXMLAPI::WideToUtf8(text, utf8))
        return -9;
    // The text is UTF-8 now, whatever its declaration says.
    return parseUtf8(out, utf8.data(), utf8.size(), "UTF-8");
}

int CQxSerializerXMLString::VariantFromXML(CQxVariant& out, const CQxStringW& text)
{
    return VariantFromXML(out, text.GetString());
}

int CQxSerializerXMLString::VariantFromXML(CQxVariant& out, const wchar_t* text, unsigned long long)
{
    return VariantFromXML(out, text);
}

int CQxSerializerXMLString::VariantFromXML_UTF8(CQxVariant& out, const CQxStringA& text)
{
    return VariantFromXML_UTF8(out, text.GetString(), static_cast<unsigned long long>(text.GetLength()));
}

int CQxSerializerXMLString::VariantFromXML_UTF8(CQxVariant& out, const char* bytes, unsigned long long length)
{
    // Null bytes count as an empty document, which ends in -9.
    return parseUtf8(out, bytes, bytes ? length : 0, "UTF-8");
}

int CQxSerializerXMLString::VariantToXML(CQxStringW& out, const CQxVariant& in)
{
    std::wstring text;
    writeElement(text, in, false);
    out += text.c_str();
    return 0;
}

int CQxSerializerXMLString::VariantToXML_UTF8(CQxStringA& out, const CQxVariant& in)
{
    std::wstring text;
    writeElement(text, in, true);
    out += toDocumentUtf8(text).c_str();
    return 0;
}

int CQxSerializerXMLString::Load(CQxVariant& out, const CQxVariant& parameters)
{
    // The first name present decides, even if its pointer is null: that gives -4 and later names
    // are not tried.
    if (parameters.SearchFixedOneLevel(L"string")) {
        const auto* text = pointerParameter<const CQxStringW>(parameters, L"string");
        return text ? VariantFromXML(out, *text) : -4;
    }
    if (parameters.SearchFixedOneLevel(L"rawString")) {
        const CQxVariant* length = parameters.SearchFixedOneLevel(L"rawStringLen");
        if (!length)
            return -9;
        const auto* text = pointerParameter<const wchar_t>(parameters, L"rawString");
        return text ? VariantFromXML(out, text, length->GetQx_uint64()) : -4;
    }
    if (parameters.SearchFixedOneLevel(L"stringUTF8")) {
        const auto* text = pointerParameter<const CQxStringA>(parameters, L"stringUTF8");
        return text ? VariantFromXML_UTF8(out, *text) : -4;
    }
    if (parameters.SearchFixedOneLevel(L"rawStringUTF8")) {
        const CQxVariant* length = parameters.SearchFixedOneLevel(L"rawStringLen");
        if (!length)
            return -9;
        const auto* bytes = pointerParameter<const char>(parameters, L"rawStringUTF8");
        return bytes ? VariantFromXML_UTF8(out, bytes, length->GetQx_uint64()) : -4;
    }
    return -4;
}

int CQxSerializerXMLString::Save(CQxVariant& parameters, const CQxVariant& in)
{
    // Unlike in Load, a null pointer here falls through to "stringUTF8". The target is
    // overwritten, whereas VariantToXML appends.
    if (auto* text = pointerParameter<CQxStringW>(parameters, L"string")) {
        std::wstring document;
        // The byte order mark has to be the first character, ahead of the declaration.
        document += static_cast<wchar_t>(0xFEFF);
        document += L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><variant version=\"1.0\">";
        writeElement(document, in, false);
        document += L"</variant>";
        *text = document;
        return 0;
    }
    if (auto* utf8 = pointerParameter<CQxStringA>(parameters, L"stringUTF8")) {
        std::wstring tree;
        writeElement(tree, in, true);
        std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">";
        // Only the tree needs converting; the literal text around it is plain ASCII.
        document += toDocumentUtf8(tree);
        document += "</variant>";
        *utf8 = document;
        return 0;
    }
    return -4;
}

} // namespace KivLegacy
