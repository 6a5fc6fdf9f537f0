// Builds a variant tree from Expat's element events and escapes attribute values both ways.
#include "legacy/CQxXMLAPI.h"

#include "io/StringConversions.h"
#include "legacy/CQxStringUtils.h"
#include "legacy/CQxVariant.h"

#include <expat.h>

#include <cstdint>
#include <cwctype>
#include <string>
#include <type_traits>

namespace KivLegacy {

// Builds a CQxVariant tree from Expat's start and end events, and converts and escapes text for
// the XML form. StartElement first requires a root named variant with version 1.0, then lets the
// first data element fill the output variant and each nested one fill or extend its parent.
// EndElement closes elements and finishes when the first data element closes. Both share one
// CQxXMLParseState, passed as the user data: its depth picks the stage, and a non-zero status
// makes them ignore further events.
static_assert(std::is_same_v<XML_Char, char>, "the callbacks expect Expat's UTF-8 interface");

namespace {

// A control character is written as this unit followed by EscapeLowFirst plus its code: 0x01
// becomes DB80 DC01, which joins to 0x10000 + (0x380 << 10) + 1 = 0xF0001.
constexpr wchar_t EscapeHigh = 0xDB80;
constexpr wchar_t EscapeLowFirst = 0xDC00;
constexpr std::uint32_t EscapedCharFirst = 0xF0000; // what the escape pair stands for in UTF-16

bool isHighSurrogate(std::uint32_t ch) { return ch >= 0xD800 && ch <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t ch) { return ch >= 0xDC00 && ch <= 0xDFFF; }

bool isXmlChar(std::uint32_t ch)
{
    return ch == 0x9 || ch == 0xA || ch == 0xD || (ch >= 0x20 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
           (ch >= 0x10000 && ch <= 0x10FFFF);
}

// True when text (at an '&') starts a character reference that an XML parser accepts.
bool startsCharacterReference(const wchar_t* text)
{
    if (text[0] != L'&' || text[1] != L'#')
        return false;
    const wchar_t* p = text + 2;
    const bool hex = *p == L'x';
    if (hex)
        ++p;
    std::uint32_t value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int digit = -1;
        if (*p >= L'0' && *p <= L'9')
            digit = *p - L'0';
        else if (hex && *p >= L'a' && *p <= L'f')
            digit = *p - L'a' + 10;
        else if (hex && *p >= L'A' && *p <= L'F')
            digit = *p - L'A' + 10;
        if (digit < 0)
            break;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        // Checking after each digit keeps the value small enough that the next multiplication
        // cannot overflow, however many digits follow.
        if (value > 0x10FFFF)
            return false;
    }
    // "&#;" has no digits and "&#x1;" names a character XML forbids, so both report false and
    // their '&' gets escaped.
    return digits > 0 && *p == L';' && isXmlChar(value);
}

CQxXMLParseState& stateOf(void* userData) { return *static_cast<CQxXMLParseState*>(userData); }

void stopParser(CQxXMLParseState& state)
{
    if (state.pParser)
        XML_StopParser(static_cast<XML_Parser>(state.pParser), XML_FALSE);
}

void makeOutputUndefined(CQxVariant& out)
{
    const bool saved = out.EnableTypeChange(true);
    out.MakeNull();
    out.EnableTypeChange(saved);
}

bool isRegistered(const std::string& runType)
{
    return CQxVariant::GetRunTypeIndex(CQxVariantRunType(runType.c_str()), false) >= 0;
}

// A new variant for an element, by its runtype attribute.
CQxVariant newElementVariant(const std::string& runType, const wchar_t* name)
{
    if (runType.empty())
        return CQxVariant(CQxStringW(), name);
    if (runType == "unknown") {
        CQxVariant undefined;
        undefined.SetName(name);
        return undefined;
    }
    if (isRegistered(runType))
        return CQxVariant(CQxVariantRunType(runType.c_str()), name);
    return CQxVariant(CQxListVariant(), name);
}

// value points into the strings Expat passes to the callback, so this must not outlive that call.
struct ElementAttributes {
    std::string runType;
    bool hasValue = false;
    const char* value = nullptr;
};

ElementAttributes readAttributes(const char** attributes)
{
    ElementAttributes found;
    bool hasRunType = false;
    for (const char** a = attributes; a && a[0]; a += 2) {
        const std::wstring name = CQxXMLAPI::Utf8ToWide(a[0]);
        if (!hasRunType && kiv_wcsicmp(name.c_str(), L"runtype") == 0) {
            hasRunType = true;
            found.runType = a[1];
        } else if (!found.hasValue && kiv_wcsicmp(name.c_str(), L"value") == 0) {
            found.hasValue = true;
            found.value = a[1];
        }
    }
    return found;
}

void startRoot(CQxXMLParseState& state, const std::wstring& name, const char** attributes)
{
    if (kiv_wcsicmp(name.c_str(), L"variant") != 0) {
        state.iStatus = -100;
        makeOutputUndefined(*state.pOut);
        return;
    }
    for (const char** a = attributes; a && a[0]; a += 2) {
        if (kiv_wcsicmp(CQxXMLAPI::Utf8ToWide(a[0]).c_str(), L"version") == 0 &&
            kiv_wcsicmp(CQxXMLAPI::Utf8ToWide(a[1]).c_str(), L"1.0") == 0) {
            // Moving from -1 to 0 sends the next start event to startDataElement. A root without a
            // matching version attribute falls through to status -101.
            state.iDepth = 0;
            return;
        }
    }
    state.iStatus = -101;
    makeOutputUndefined(*state.pOut);
}

CQxVariant* startFirstDataElement(CQxXMLParseState& state, const std::wstring& name, const std::string& runType)
{
    CQxVariant& out = *state.pOut;
    // Type changes stay enabled while the tree is filled; EndElement puts the saved setting back
    // when this element closes.
    state.bSavedTypeChange = out.EnableTypeChange(true);
    state.bTypeChangeSaved = true;
    out.MakeNull();
    if (runType.empty())
        out.SetRunType(CQxVariantRunType("CQxStringW"));
    else if (isRegistered(runType))
        out.SetRunType(CQxVariantRunType(runType.c_str()));
    else if (runType != "unknown")
        out.SetRunType(CQxVariantRunType::GetOrigRunType());
    out.SetName(name.c_str());
    return &out;
}

void startDataElement(CQxXMLParseState& state, const std::wstring& name, const char** attributes)
{
    const ElementAttributes attrs = readAttributes(attributes);
    CQxXMLParseState::OpenElement open;
    if (state.iDepth == 0) {
        open.pVariant = startFirstDataElement(state, name, attrs.runType);
    } else {
        // The stack holds one entry per open data element, so it is not empty at a depth above 0.
        // This reference must not be used after the push_back below, which may move the entries.
        const CQxXMLParseState::OpenElement& parent = state.Stack.back();
        CQxVariant& parentVariant = *parent.pVariant;
        if (parentVariant.GetRunType() == CQxVariantRunType::GetOrigRunType()) {
            // iCount dates from when the parent was opened. A parent opened empty, or detached
            // (-2), is not searched, so two children of the same name are both appended; one
            // opened with children has a matching child filled instead.
            if (parent.iCount > 0)
                open.pVariant = parentVariant.SearchFixedOneLevel(name.c_str());
            // Only the innermost open element gains children, so no stack entry points at a
            // sibling of the new child while it is appended.
            if (!open.pVariant)
                open.pVariant = &parentVariant.Append(newElementVariant(attrs.runType, name.c_str()));
        } else {
            // A record keeps its own shape: only its members are filled, whatever the element says.
            open.pVariant = parentVariant.SearchFixedOneLevel(name.c_str());
            if (!open.pVariant) {
                // The unmatched subtree is still read into a variant that the stack entry owns,
                // which keeps depth and stack in step; popping the entry discards it.
                open.pDetached = std::make_unique<CQxVariant>(newElementVariant(attrs.runType, name.c_str()));
                open.pVariant = open.pDetached.get();
            }
        }
    }
    CQxVariant& target = *open.pVariant;
    if (attrs.hasValue) {
        if (target.GetRunType() == "CQxStringW") {
            CQxStringW text(CQxXMLAPI::Utf8ToWide(attrs.value));
            CQxXMLAPI::RevalidateXML_AttValue(text);
            target.Read(text);
        } else {
            target.Read(CQxXMLAPI::Utf8ToWide(attrs.value).c_str());
        }
    }
    open.iCount = open.pDetached ? -2 : target.GetCount();
    state.Stack.push_back(std::move(open));
    ++state.iDepth;
}

} // namespace

void CQxXMLAPI::StartElement(void* userData, const char* name, const char** attributes)
{
    CQxXMLParseState& state = stateOf(userData);
    if (state.iStatus != 0)
        return;
    try {
        const std::wstring wideName = Utf8ToWide(name);
        if (state.iDepth < 0) {
            startRoot(state, wideName, attributes);
            return;
        }
        if (state.iDepth >= MaxDataDepth) {
            stopParser(state);
            return;
        }
        startDataElement(state, wideName, attributes);
    } catch (...) {
        // Nothing may unwind through the parser; the parse ends as failed.
        stopParser(state);
    }
}

void CQxXMLAPI::EndElement(void* userData, const char*)
{
    CQxXMLParseState& state = stateOf(userData);
    if (state.iStatus != 0)
        return;
    // After the decrement, 0 means the first data element closed. A root that closes without data
    // reaches -1 and leaves iStatus at 0, distinct from a finished parse at 100.
    --state.iDepth;
    if (state.iDepth > 0) {
        if (!state.Stack.empty())
            state.Stack.pop_back();
    } else if (state.iDepth == 0) {
        state.pOut->EnableTypeChange(state.bSavedTypeChange);
        state.bTypeChangeSaved = false;
        state.Stack.clear();
        state.iStatus = 100;
    }
}

void CQxXMLAPI::ValidateXML_AttValue(const wchar_t* text, CQxStringW& out)
{
    // The text is built apart from out, so the argument may point into out's own buffer. A null
    // text gives an empty result.
    std::wstring escaped;
    for (const wchar_t* p = text; p && *p; ++p) {
        const wchar_t ch = *p;
        switch (ch) {
        case L'"': escaped += L"&#x0022;"; break;
        case L'<': escaped += L"&#x003C;"; break;
        case L'&':
            // A character reference passes through as such; any other '&' would break the document.
            if (startsCharacterReference(p))
                escaped += ch;
            else
                escaped += L"&#x0026;";
            break;
        case L'\r': escaped += L"&#x000d;"; break;
        case L'\n': escaped += L"&#x000a;"; break;
        case L'\t':
            // A literal tab would come back as a space (attribute value normalisation).
            escaped += L"&#x0009;";
            break;
        default:
            // XML 1.0 forbids these characters even as references, so each travels as the escape
            // pair, which WideToUtf8 joins into one private-use character.
            if (ch >= 0 && ch < 32) {
                escaped += EscapeHigh;
                escaped += static_cast<wchar_t>(EscapeLowFirst + ch);
            } else {
                escaped += ch;
            }
        }
    }
    out = escaped;
}

void CQxXMLAPI::RevalidateXML_AttValue(CQxStringW& text)
{
    std::wstring value = text.ToStdString();
    std::wstring plain;
    plain.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const wchar_t ch = value[i];
        if (ch == EscapeHigh && i + 1 < value.size()) {
            const auto low = static_cast<std::uint32_t>(value[i + 1]);
            // Low units DC00 to DCFF turn back into their code, so DB80 DC01 gives 0x01. Pairs for
            // tab, line feed and carriage return stay as they are; ValidateXML_AttValue writes
            // those as references.
            if (low >= 0xDC00 && low <= 0xDCFF && low != 0xDC09 && low != 0xDC0A && low != 0xDC0D) {
                plain += static_cast<wchar_t>(low & 0xFF);
                ++i;
                continue;
            }
        }
        plain += ch;
    }
    CQxStringW result(plain);
    if (result.Find(L'&') >= 0) {
        result.Replace(L"&#x003C;", L"<");
        result.Replace(L"&#x0022;", L"\"");
        result.Replace(L"&#x000d;", L"\r");
        result.Replace(L"&#x000a;", L"\n");
        // The ampersand comes last so that its result is not decoded again: "&#x0026;#x003C;" ends
        // as "&#x003C;", not as "<".
        result.Replace(L"&#x0026;", L"&");
    }
    text = result;
}

std::wstring CQxXMLAPI::Utf8ToWide(const char* utf8)
{
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8 ? utf8 : "");
    while (*p) {
        const unsigned lead = *p;
        unsigned extra = 0;
        std::uint32_t ch = 0;
        // smallest is the lowest code point allowed for the sequence length. It rejects overlong
        // forms: C0 AF decodes to 0x2F, below 0x80, and becomes U+FFFD.
        std::uint32_t smallest = 0;
        if (lead < 0x80) {
            ch = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, ch = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, ch = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, ch = lead & 0x07, smallest = 0x10000;
        } else {
            out += static_cast<wchar_t>(0xFFFD);
            ++p;
            continue;
        }
        unsigned taken = 1;
        bool valid = true;
        for (; taken <= extra; ++taken) {
            // The terminating zero fails this test too, so a truncated sequence never reads past
            // the end. The failing byte is not consumed: E2 82 41 gives U+FFFD and then 'A'.
            if ((p[taken] & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            ch = (ch << 6) | (p[taken] & 0x3F);
        }
        p += taken;
        if (!valid || ch < smallest || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) {
            out += static_cast<wchar_t>(0xFFFD);
            continue;
        }
        // RevalidateXML_AttValue looks for the pair, not the joined character, so F3 B0 80 81
        // (U+F0001) must be split into DB80 DC01 here.
        if (ch >= EscapedCharFirst && ch <= EscapedCharFirst + 0xFF) {
            out += EscapeHigh;
            out += static_cast<wchar_t>(EscapeLowFirst + (ch & 0xFF));
        } else {
            out += static_cast<wchar_t>(ch);
        }
    }
    return out;
}

std::wstring CQxXMLAPI::JoinSurrogatePairs(const wchar_t* text)
{
    std::wstring out;
    for (const wchar_t* p = text; p && *p; ++p) {
        const auto ch = static_cast<std::uint32_t>(*p);
        // p[1] is at worst the terminator, which is no low surrogate. Lone surrogates are copied
        // on, and WideToUtf8 refuses them.
        const auto next = static_cast<std::uint32_t>(p[1]);
        if (isHighSurrogate(ch) && isLowSurrogate(next)) {
            out += static_cast<wchar_t>(0x10000 + ((ch - 0xD800) << 10) + (next - 0xDC00));
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

bool CQxXMLAPI::WideToUtf8(const wchar_t* text, std::string& out)
{
    out.clear();
    const std::wstring joined = JoinSurrogatePairs(text);
    out.reserve(joined.size());
    for (const wchar_t wch : joined) {
        const auto ch = static_cast<std::uint32_t>(wch);
        if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))
            return false;
        Kiv::StringConversions::appendUtf8(out, ch);
    }
    return true;
}

} // namespace KivLegacy
