// Conversions between lite variants and variant trees, and the lite variant's XML text forms.
#include "legacy/CQxLiteVariantR.h"
#include "io/Limits.h"
#include "legacy/CQxLiteVariantW.h"

#include "legacy/CQxDiagnostics.h"
#include "legacy/CQxStringA.h"
#include "legacy/CQxStringUtils.h"
#include "legacy/CQxVariant.h"
#include "legacy/CQxVariantDataCQxListVariant.h"
#include "legacy/CQxXMLAPI.h"

#include <expat.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace KivLegacy {

namespace {

using namespace LiteVariantFormat;

// Converts between the lite variant's item stream, CQxVariant trees and XML text. Set writes a
// tree through the writer, while readCurrentInto and readLevelInto call each other to rebuild one.
// writeItemsAsXml prints items straight from a reader, and LiteVariantFromXML lets expat callbacks
// feed a writer that is then finalized into the reader. A level whose run type is not the plain
// list type carries it as a first item with this name. The reading functions share the reader's
// cursor, so each level entered must be left with LevelEnd before the walk continues.
const wchar_t* const RunTypeItemName = L"__m_runType";
// Levels nested deeper than this are not followed: the trees built from them are walked recursively.
constexpr unsigned MaxLevelDepth = static_cast<unsigned>(CQxXMLAPI::MaxDataDepth);
constexpr unsigned MaxNameChars = Kiv::Limits::MaxItemNameChars;

struct CodeName {
    int code;
    const char* runType;
};

// Used in both directions, and the names appear as runtype attributes in the XML text, so changing
// one changes what earlier text means.
const CodeName codeNames[] = {
    {CodeBool, "bool"},       {CodeInt32, "qx_int32"},    {CodeUInt32, "qx_uint32"},
    {CodeInt64, "qx_int64"},  {CodeUInt64, "qx_uint64"},  {CodeDouble, "double"},
    {CodeVoidPtr, "voidPtr"}, {CodeString, "CQxStringW"}, {CodeByteArray, "CQxByteArray"},
};

// The result 0 stands for any run type outside the table, lists included; startTextElement opens a
// level for it.
int codeOfRunType(const CQxVariantRunType& runType)
{
    for (const auto& entry : codeNames)
        if (runType == entry.runType)
            return entry.code;
    return 0;
}

const char* runTypeOfCode(int code)
{
    for (const auto& entry : codeNames)
        if (entry.code == code)
            return entry.runType;
    return "CQxListVariant";
}

int writeScalar(CQxLiteVariantW& writer, const CQxVariant& value, const wchar_t* name)
{
    // The casts on the 32-bit values select the int and unsigned overloads of Set.
    switch (codeOfRunType(value.GetRunType())) {
    case CodeBool: return writer.Set(value.GetBool(), name);
    case CodeInt32: return writer.Set(static_cast<int>(value.GetQx_int32()), name);
    case CodeUInt32: return writer.Set(static_cast<unsigned>(value.GetQx_uint32()), name);
    case CodeInt64: return writer.Set(value.GetQx_int64(), name);
    case CodeUInt64: return writer.Set(value.GetQx_uint64(), name);
    case CodeDouble: return writer.Set(value.GetDouble(), name);
    case CodeVoidPtr: return writer.Set(value.GetVoidPtr(), name);
    case CodeString: return writer.Set(value.GetCQxStringW().GetString(), name);
    case CodeByteArray: return writer.Set(value.GetCQxByteArray(), name);
    default: return -9;
    }
}

// Reads the current item into out; depth counts the levels entered on the way.
int readCurrentInto(CQxLiteVariantR& reader, CQxVariant& out, unsigned depth);

int readLevelInto(CQxLiteVariantR& reader, CQxVariant& out, unsigned depth)
{
    // The depth test comes first, so a refused level is never entered and needs no LevelEnd.
    if (depth >= MaxLevelDepth || reader.CurrentLevelBegin() != 0)
        return -9;
    out = CQxListVariant();
    std::string runType;
    bool hasRunType = false;
    // Only the first item can carry the run type, and it is stepped over so that it does not turn
    // up as a child. A later item with the same name is read as an ordinary child.
    if (reader.IsNextValue() && reader.GetCurrentType() == CodeString && reader.GetCurrentName() == RunTypeItemName) {
        CQxStringW text;
        reader.GetCurrentValueCQxStringW(text, L"");
        hasRunType = CQxXMLAPI::WideToUtf8(text.GetString(), runType);
        reader.NextValue();
    }
    while (reader.IsNextValue()) {
        const int index = out.GetCount();
        // The child is appended empty and filled in place. If reading it fails, just this entry is
        // removed by its index and the level carries on, so the level still returns 0 with fewer
        // children.
        CQxVariant& child = out.Append(CQxVariant());
        if (readCurrentInto(reader, child, depth + 1) != 0)
            out.Delete(index);
        if (reader.NextValue() != 0)
            break;
    }
    // Applied once the children are in place; if the name could not be converted, the level stays
    // a plain list.
    if (hasRunType)
        out.SetRunTypeCompatible(CQxVariantRunType(runType.c_str()));
    // Returns the reader to the enclosing level, where the caller's NextValue moves past this one.
    reader.LevelEnd();
    return 0;
}

int readCurrentInto(CQxLiteVariantR& reader, CQxVariant& out, unsigned depth)
{
    if (!reader.IsNextValue())
        return -9;
    // The target must be free to take on the item's type whatever it held before. The caller's
    // setting is restored at the end, on failure as well.
    const bool saved = out.EnableTypeChange(true);
    out.MakeNull();
    // One element more than the name limit, for the terminator.
    wchar_t name[MaxNameChars + 1] = {};
    reader.GetCurrentName(name, MaxNameChars + 1);
    out.SetName(name);
    int result = 0;
    switch (reader.GetCurrentType()) {
    // The type of the default argument picks the GetCurrentValue overload, so 0, 0u, 0LL and 0ULL
    // are not interchangeable.
    case CodeBool: out = reader.GetCurrentValue(false); break;
    case CodeInt32: out = reader.GetCurrentValue(0); break;
    case CodeUInt32: out = reader.GetCurrentValue(0u); break;
    case CodeInt64: out = reader.GetCurrentValue(0LL); break;
    case CodeUInt64: out = reader.GetCurrentValue(0ULL); break;
    case CodeDouble: out = reader.GetCurrentValue(0.0); break;
    case CodeVoidPtr: out = reader.GetCurrentValue(static_cast<void*>(nullptr)); break;
    case CodeString: {
        CQxStringW text;
        reader.GetCurrentValueCQxStringW(text, L"");
        out = text;
        break;
    }
    case CodeByteArray: {
        CQxByteArray bytes;
        // The one scalar read whose status is passed on; on failure out stays null but keeps its
        // name.
        result = reader.GetCurrentValue(bytes);
        if (result == 0)
            out = bytes;
        break;
    }
    case CodeLevelOld:
    case CodeLevel: result = readLevelInto(reader, out, depth); break;
    default: result = -9;
    }
    out.EnableTypeChange(saved);
    return result;
}

// ---- lite variant to text ----

std::wstring validName(const CQxStringW& name)
{
    CQxStringW valid(name);
    CQxVariant::ValidateName(valid);
    return valid.ToStdString();
}

std::wstring widened(const char* text)
{
    std::wstring out;
    // Going through unsigned char keeps bytes above 127 from being sign-extended. Each byte
    // becomes one character, without UTF-8 decoding, and a null text gives an empty string.
    for (const char* p = text; p && *p; ++p)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
}

CQxStringW valueText(CQxLiteVariantR& reader, int code)
{
    CQxVariant value;
    // Depth 0 is enough because levels are handled by writeItemsAsXml and do not get here. An
    // unreadable item yields empty text.
    if (readCurrentInto(reader, value, 0) != 0)
        return CQxStringW();
    CQxStringW text;
    value.Write(text);
    // Byte array text goes out as Write produced it; other values are escaped for use in an
    // attribute.
    if (code == CodeByteArray)
        return text;
    CQxStringW escaped;
    CQxXMLAPI::ValidateXML_AttValue(text.GetString(), escaped);
    return escaped;
}

// Returns false if a level at any depth was refused. The text written so far is kept, and
// enclosing levels still get their closing tags.
bool writeItemsAsXml(CQxLiteVariantR& reader, std::wstring& out, unsigned depth)
{
    bool complete = true;
    while (reader.IsNextValue()) {
        const int code = reader.GetCurrentType();
        const std::wstring name = validName(reader.GetCurrentName());
        if (code == CodeLevel || code == CodeLevelOld) {
            // Leaves before any tag is written for this level, so the text stays balanced; the
            // remaining items beside it are skipped.
            if (depth >= MaxLevelDepth || reader.CurrentLevelBegin() != 0)
                return false;
            std::wstring runType = L"CQxListVariant";
            if (reader.IsNextValue() && reader.GetCurrentType() == CodeString &&
                reader.GetCurrentName() == RunTypeItemName) {
                CQxStringW text;
                reader.GetCurrentValueCQxStringW(text, L"");
                runType = validName(text);
                reader.NextValue();
            }
            // A level named a that holds a 32-bit integer n of 5 becomes element a with runtype
            // CQxListVariant, enclosing an empty element n with runtype qx_int32 and value 5.
            out += L"<" + name + L" runtype=\"" + runType + L"\">";
            // The recursive call must stand on the left of the operator: otherwise an earlier
            // failure would skip it and lose the contents of this level.
            complete = writeItemsAsXml(reader, out, depth + 1) && complete;
            out += L"</" + name + L">";
            reader.LevelEnd();
        } else {
            out += L"<" + name + L" runtype=\"" + widened(runTypeOfCode(code)) + L"\" value=\"" +
                   valueText(reader, code).GetString() + L"\"/>";
        }
        if (reader.NextValue() != 0)
            break;
    }
    return complete;
}

// ---- text to lite variant ----

struct TextParseState {
    CQxLiteVariantW writer;
    std::vector<bool> levelOpen; // per open element: whether it opened a level
    // Kept here so that the callbacks can stop the parse; LiteVariantFromXML owns it.
    XML_Parser parser = nullptr;
    bool failed = false;
};

// Stopping without the option to resume makes XML_Parse report an error. Expat may still deliver
// an end event afterwards, which is why both handlers test the failed flag first.
void failParse(TextParseState& state)
{
    state.failed = true;
    XML_StopParser(state.parser, XML_FALSE);
}

// Each value starts from zero, false, null or empty before Read fills it; the returned status is
// the writer's.
int writeValueText(CQxLiteVariantW& writer, int code, const wchar_t* name, const char* utf8)
{
    const std::wstring text = CQxXMLAPI::Utf8ToWide(utf8);
    switch (code) {
    case CodeBool: {
        bool value = false;
        BoolTraits::Read(text.c_str(), value);
        return writer.Set(value, name);
    }
    case CodeInt32: {
        qx_int32 value = 0;
        QxInt32Traits::Read(text.c_str(), value);
        return writer.Set(static_cast<int>(value), name);
    }
    case CodeUInt32: {
        qx_uint32 value = 0;
        QxUInt32Traits::Read(text.c_str(), value);
        return writer.Set(static_cast<unsigned>(value), name);
    }
    case CodeInt64: {
        qx_int64 value = 0;
        QxInt64Traits::Read(text.c_str(), value);
        return writer.Set(value, name);
    }
    case CodeUInt64: {
        qx_uint64 value = 0;
        QxUInt64Traits::Read(text.c_str(), value);
        return writer.Set(value, name);
    }
    case CodeDouble: {
        double value = 0;
        DoubleTraits::Read(text.c_str(), value);
        return writer.Set(value, name);
    }
    case CodeVoidPtr: {
        void* value = nullptr;
        VoidPtrTraits::Read(text.c_str(), value);
        return writer.Set(value, name);
    }
    case CodeByteArray: {
        CQxByteArray value;
        ByteArrayTraits::Read(text.c_str(), value);
        return writer.Set(value, name);
    }
    // Expat has already resolved the XML entities by the time the string is handled here.
    default: {
        CQxStringW value(text);
        CQxXMLAPI::RevalidateXML_AttValue(value);
        return writer.Set(value.GetString(), name);
    }
    }
}

void startTextElement(void* userData, const char* element, const char** attributes)
{
    auto& state = *static_cast<TextParseState*>(userData);
    if (state.failed)
        return;
    // Exceptions must not unwind through expat's C frames, so each one is turned into a failed
    // parse.
    try {
        // The outermost element is the wrapper added around the items.
        if (state.levelOpen.empty() && !state.writer.GetLength() && std::string(element) == "_items_") {
            // The false entry keeps endTextElement from closing a level that was never opened. An
            // element with the same name further inside finds the stack non-empty and is treated
            // as an item.
            state.levelOpen.push_back(false);
            return;
        }
        // The stack includes the wrapper, so a level at depth d arrives with d + 1 entries. Levels
        // are thus accepted up to depth MaxLevelDepth - 1, the same bound as in readLevelInto.
        if (state.levelOpen.size() > MaxLevelDepth)
            return failParse(state);
        std::string runType;
        const char* value = "";
        for (const char** a = attributes; a && a[0]; a += 2) {
            // Attribute names match in any letter case, and other attributes are ignored.
            const std::wstring attribute = CQxXMLAPI::Utf8ToWide(a[0]);
            if (kiv_wcsicmp(attribute.c_str(), L"runtype") == 0)
                runType = a[1];
            else if (kiv_wcsicmp(attribute.c_str(), L"value") == 0)
                value = a[1];
        }
        const std::wstring name = CQxXMLAPI::Utf8ToWide(element);
        // An element without a runtype is a string. A runtype outside the table opens a level, and
        // its value attribute is not used.
        const int code = runType.empty() ? CodeString : codeOfRunType(CQxVariantRunType(runType.c_str()));
        int result = 0;
        if (code == 0) {
            result = state.writer.LevelBegin(name.c_str());
            // Stored first in the level, where readLevelInto and writeItemsAsXml look for it. The
            // two names excluded here give a plain list without the extra item.
            if (result == 0 && runType != "CQxListVariant" && runType != "unknown")
                result = state.writer.Set(CQxXMLAPI::Utf8ToWide(runType.c_str()).c_str(), RunTypeItemName);
        } else {
            result = writeValueText(state.writer, code, name.c_str(), value);
        }
        // Pushed for scalars too, because expat reports an end for every element, even an empty
        // one, and endTextElement pops one entry each time.
        state.levelOpen.push_back(code == 0);
        if (result != 0)
            failParse(state);
    } catch (...) {
        failParse(state);
    }
}

void endTextElement(void* userData, const char*)
{
    auto& state = *static_cast<TextParseState*>(userData);
    if (state.failed || state.levelOpen.empty())
        return;
    const bool level = state.levelOpen.back();
    state.levelOpen.pop_back();
    if (level && state.writer.LevelEnd() != 0)
        failParse(state);
}

} // namespace

int CQxLiteVariantW::Set(const CQxVariant& value, const wchar_t* name)
{
    // A null name means the variant's own name, which is how children are written below.
    const wchar_t* itemName = name ? name : value.GetName().GetString();
    // An undefined value with a name is stored as an empty level, so it reads back as an empty
    // list; without a name nothing is written.
    if (!value.IsDefined()) {
        if (!itemName || !*itemName)
            return 0;
        const int result = LevelBegin(itemName);
        return result != 0 ? result : LevelEnd();
    }
    // A negative count marks a value that is not a list.
    if (value.GetCount() < 0)
        return writeScalar(*this, value, itemName);

    int result = LevelBegin(itemName);
    if (result != 0)
        return result;
    // Held across the whole walk so that the count and the child pointers stay valid while other
    // threads use lists. The recursive call for a nested list locks it again.
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    if (value.GetRunType() != CQxVariantRunType::GetOrigRunType()) {
        const std::wstring runType = widened(value.GetRunType().GetString());
        // An error here does not return at once, because the level is open and must still be
        // closed.
        result = Set(runType.c_str(), RunTypeItemName);
    }
    const int count = value.GetCount();
    for (int i = 0; i < count; ++i) {
        const int child = Set(*value.IndexPtr(i), nullptr);
        // The first error is kept for the result, while the remaining children are still written.
        if (result == 0)
            result = child;
    }
    const int closed = LevelEnd();
    return result != 0 ? result : closed;
}

int CQxLiteVariantR::GetCurrentValue(CQxVariant& out) { return readCurrentInto(*this, out, 0); }

int CQxLiteVariantR::Get(const wchar_t* name, CQxVariant& out)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return -9;
    // GetCurrentValue reads at the cursor, so the cursor is moved to the found item. After a
    // successful read it goes on to the following item; after a failed one NextValue is not
    // called.
    m_nCurrentOffset = offset;
    const int result = GetCurrentValue(out);
    if (result == 0)
        NextValue();
    return result;
}

int CQxLiteVariantR::LiteVariantToXML(CQxStringW& out) const
{
    // A copy walks the items, so this reader's position stays where it is.
    CQxLiteVariantR walker(*this);
    walker.Reset();
    walker.FirstValue();
    std::wstring text;
    const bool complete = writeItemsAsXml(walker, text, 0);
    // Appends to whatever out already holds, and partial text is delivered even when the result is
    // -9.
    out += text.c_str();
    return complete ? 0 : -9;
}

int CQxLiteVariantR::LiteVariantFromXML(const wchar_t* text)
{
    std::string utf8;
    if (!text || !CQxXMLAPI::WideToUtf8(text, utf8))
        return -9;
    // XML allows a single root, while the text may hold several items side by side. The wrapper
    // also means that the text must not begin with an XML declaration of its own.
    const std::string document = "<_items_>" + utf8 + "</_items_>";
    // The deleter frees the parser on every return path.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
    if (!parser)
        return -3;
    TextParseState state;
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), startTextElement, endTextElement);
    // XML_Parse takes an int length, so the size is tested before the cast. The failed flag is
    // read last, after the callbacks have run.
    if (document.size() > static_cast<std::size_t>(INT_MAX) ||
        XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) != XML_STATUS_OK ||
        state.failed)
        return -9;
    // This reader is changed only here, so text that does not parse leaves its contents as they
    // were.
    return state.writer.Finalize(*this, 0) ? 0 : -9;
}

void CQxLiteVariantR::Trace() const
{
    CQxStringW text;
    // The status is ignored, so an incomplete conversion still prints what was produced.
    LiteVariantToXML(text);
    CQxDiagnostics::Print(text.ToStdString());
}

} // namespace KivLegacy
