// Variant tree: construction, typed access with conversions, assignment under the type-change
// flag, list operations, runtype application and structure comparison, names and tracing.
#include "legacy/CQxVariant.h"

#include "legacy/CQxDiagnostics.h"
#include "legacy/CQxVariantDataCQxListVariant.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

namespace KivLegacy {

namespace {

// Implements a tree of named values: a variant holds one typed data object or none, and a flag
// says whether its type may change. Getters try the known data classes in turn and convert, with
// failure shown through an optional ok flag. Assigning the same runtype writes in place; another
// type needs the flag, or the value stays and a message is printed. Append, Insert and Delete go
// through mutableList, which yields a plain list or refuses. Runtype changes compare the tree with
// a registered sample and relabel or replace it. These operations share one recursive mutex, so
// they can call each other.
std::wstring widened(const char* text)
{
    std::wstring out;
    for (const char* p = text; p && *p; ++p)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
}

void reportConversion(const wchar_t* target)
{
    CQxDiagnostics::Print(std::wstring(L"Can't convert to ") + target + L"!");
}

void setOk(bool* ok, bool value)
{
    if (ok)
        *ok = value;
}

// Tests the C++ class of the data, not its runtype label, so relabelled data is still found. The
// pointer refers to the value inside data and owns nothing. Null data gives null, which lets the
// getters fall through to their failure branch.
template <class D>
const typename D::Value* valueOf(const CQxVariantData* data)
{
    const auto* typed = dynamic_cast<const D*>(data);
    return typed ? &typed->Get() : nullptr;
}

// Toward zero, clamped to the target's range; NaN gives 0.
template <class T>
T integerFromDouble(double value)
{
    // Casting NaN or a value outside the range of T is undefined, so these cases are settled
    // before the cast at the end.
    if (std::isnan(value))
        return 0;
    value = std::trunc(value);
    if (value <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // For 64-bit targets the limit is rounded up when it becomes a double, so a value equal to it
    // is already too large to cast, and >= catches it. For qx_int32, 3e9 gives 2147483647.
    if (value >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// Integer getters share one table: every numeric runtype, a parsed string, leading bytes.
template <class T, class Traits>
bool integerFrom(const CQxVariantData* data, T& out)
{
    // Integers of another width are cast and keep their low bits, while doubles are clamped: a
    // qx_int64 of 4294967297 read as qx_int32 gives 1.
    if (const auto* v = valueOf<CQxVariantDataQx_int32>(data))
        out = static_cast<T>(*v);
    else if (const auto* v = valueOf<CQxVariantDataQx_uint32>(data))
        out = static_cast<T>(*v);
    else if (const auto* v = valueOf<CQxVariantDataQx_int64>(data))
        out = static_cast<T>(*v);
    else if (const auto* v = valueOf<CQxVariantDataQx_uint64>(data))
        out = static_cast<T>(*v);
    else if (const auto* v = valueOf<CQxVariantDataDouble>(data))
        out = integerFromDouble<T>(*v);
    else if (const auto* v = valueOf<CQxVariantDataBool>(data))
        out = *v ? 1 : 0;
    else if (const auto* v = valueOf<CQxVariantDataVoidPtr>(data))
        out = static_cast<T>(reinterpret_cast<std::uintptr_t>(*v));
    else if (const auto* v = valueOf<CQxVariantDataCQxStringW>(data)) {
        // The target type's own traits parse the text, and out stays untouched when that fails.
        typename Traits::Value parsed{};
        if (!Traits::Read(v->GetString(), parsed))
            return false;
        out = static_cast<T>(parsed);
    } else if (const auto* v = valueOf<CQxVariantDataCQxByteArray>(data)) {
        if (v->GetSize() < sizeof(T))
            return false;
        // memcpy is used because the array need not be aligned for T. The bytes count in the
        // machine's own order, and those after the first sizeof(T) are ignored.
        std::memcpy(&out, v->GetData(), sizeof(T));
    } else
        return false;
    return true;
}

// On failure the getters return -1 for signed and 0 for unsigned types. Both are valid values too,
// so only ok tells a failure from a result.
template <class T, class Traits>
T getInteger(const CQxVariantData* data, bool* ok, T failure, const wchar_t* targetName)
{
    T value{};
    if (integerFrom<T, Traits>(data, value)) {
        setOk(ok, true);
        return value;
    }
    reportConversion(targetName);
    setOk(ok, false);
    return failure;
}

std::unique_ptr<CQxVariantDataCQxListVariant> newPlainList()
{
    return std::make_unique<CQxVariantDataCQxListVariant>();
}

// The argument list must end with a null pointer, as nothing else marks its end. Only the pointers
// are collected, so the texts must outlive the search.
std::vector<const wchar_t*> collectNames(const wchar_t* first, va_list args)
{
    std::vector<const wchar_t*> names;
    for (const wchar_t* name = first; name; name = va_arg(args, const wchar_t*))
        names.push_back(name);
    return names;
}

} // namespace

// ---- construction ----

CQxVariant::CQxVariant() { ValidateName(m_Name); }

// Starts with a copy of the value registered for runType. When the sample has no data, neither has
// the new variant. The name is the caller's, not the sample's.
CQxVariant::CQxVariant(const CQxVariantRunType& runType, const wchar_t* name) : m_Name(name)
{
    ValidateName(m_Name);
    const CQxVariant& sample = GetRunTypeSample(runType);
    if (sample.m_pData)
        m_pData = sample.m_pData->CloneWithValue();
}

CQxVariant::CQxVariant(int value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataQx_int32>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(unsigned int value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataQx_uint32>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

// long takes the 64-bit path, so the stored type does not depend on the platform's width of long.
CQxVariant::CQxVariant(long value, const wchar_t* name) : CQxVariant(static_cast<long long>(value), name) {}

CQxVariant::CQxVariant(unsigned long value, const wchar_t* name)
    : CQxVariant(static_cast<unsigned long long>(value), name)
{
}

CQxVariant::CQxVariant(long long value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataQx_int64>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(unsigned long long value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataQx_uint64>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(double value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataDouble>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(bool value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataBool>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(void* value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataVoidPtr>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

// The narrow text is taken as UTF-8 and stored as wide text, so both text constructors give the
// same data type.
CQxVariant::CQxVariant(const char* value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataCQxStringW>(CQxStringW(value))), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(const wchar_t* value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataCQxStringW>(CQxStringW(value))), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(const CQxStringW& value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataCQxStringW>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(const CQxListVariant& value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataCQxListVariant>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

CQxVariant::CQxVariant(const CQxByteArray& value, const wchar_t* name)
    : m_pData(std::make_unique<CQxVariantDataCQxByteArray>(value)), m_Name(name)
{
    ValidateName(m_Name);
}

// A deep copy that takes the name and the type-change flag along; operator= by contrast brings
// over the value only.
CQxVariant::CQxVariant(const CQxVariant& other)
    : m_pData(other.m_pData ? other.m_pData->CloneWithValue() : nullptr), m_Name(other.m_Name),
      m_bTypeChange(other.m_bTypeChange)
{
}

// The source is left without data but keeps its name and flag.
CQxVariant::CQxVariant(CQxVariant&& other) noexcept
    : m_pData(std::move(other.m_pData)), m_Name(other.m_Name), m_bTypeChange(other.m_bTypeChange)
{
}

CQxVariant::~CQxVariant() = default;

// Gives lookups that return a reference something to return when there is no child. Each call on a
// thread yields the same object, put back to its blank state, so a reference from an earlier call
// is reset as well.
CQxVariant& CQxVariant::Undefined()
{
    // One per thread, so a caller that changes it cannot disturb another thread's result.
    thread_local CQxVariant shared;
    // A caller may have changed the object through the reference. Append, for instance, gives a
    // variant without data a list even while type change is off.
    if (shared.m_pData || shared.m_bTypeChange) {
        shared.m_pData.reset();
        shared.m_bTypeChange = false;
    }
    if (shared.m_Name != L"no_name")
        shared.m_Name = L"no_name";
    return shared;
}

// ---- identity and state ----

const CQxVariantRunType& CQxVariant::GetRunType() const
{
    return m_pData ? m_pData->GetRunType() : CQxVariantRunType::GetUnknown();
}

// Returns true when the name had to be altered to be valid, not when it merely differs from the
// old one.
bool CQxVariant::SetName(const wchar_t* name)
{
    CQxStringW validated(name);
    const bool changed = ValidateName(validated);
    m_Name = validated;
    return changed;
}

// Returns the old setting, so a caller can allow a single change and then restore it. The flag
// belongs to this variant alone; children have their own.
bool CQxVariant::EnableTypeChange(bool enable)
{
    const bool previous = m_bTypeChange;
    m_bTypeChange = enable;
    return previous;
}

int CQxVariant::MakeNull()
{
    if (!m_bTypeChange) {
        CQxDiagnostics::Print(L"Error: CQxVariant::MakeNull()), type change not enabled!");
        return -9;
    }
    m_pData.reset();
    return 0;
}

void* CQxVariant::GetValueVoidPtr() { return m_pData ? m_pData->GetValueVoidPtr() : nullptr; }

// Makes name usable and returns whether it was altered. Each bad character becomes one underscore,
// so the length stays: "1st item" turns into "_st_item". Letters outside A-Z and a-z count as bad.
bool CQxVariant::ValidateName(CQxStringW& name)
{
    if (name.IsEmpty()) {
        name = L"no_name";
        return true;
    }
    auto isLetter = [](wchar_t ch) { return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z'); };
    std::wstring text = name.ToStdString();
    bool changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t ch = text[i];
        bool valid = isLetter(ch) || ch == L'_';
        // Digits, '-' and '.' are accepted only after the first character.
        if (i > 0)
            valid = valid || (ch >= L'0' && ch <= L'9') || ch == L'-' || ch == L'.';
        if (!valid) {
            text[i] = L'_';
            changed = true;
        }
    }
    if (changed)
        name = text;
    return changed;
}

// ---- text form ----

bool CQxVariant::Write(CQxStringW& out) const
{
    if (!m_pData)
        return false;
    return m_pData->Write(out);
}

bool CQxVariant::Read(const wchar_t* text)
{
    // The text is parsed for the type already held, so without data there is nothing to parse it
    // into. Reading never changes the type.
    if (!m_pData)
        return false;
    return m_pData->Read(text);
}

// ---- typed reading ----

qx_int32 CQxVariant::GetQx_int32(bool* ok) const
{
    return getInteger<qx_int32, QxInt32Traits>(m_pData.get(), ok, -1, L"qx_int32");
}

qx_uint32 CQxVariant::GetQx_uint32(bool* ok) const
{
    return getInteger<qx_uint32, QxUInt32Traits>(m_pData.get(), ok, 0, L"qx_uint32");
}

qx_int64 CQxVariant::GetQx_int64(bool* ok) const
{
    return getInteger<qx_int64, QxInt64Traits>(m_pData.get(), ok, -1, L"qx_int64");
}

qx_uint64 CQxVariant::GetQx_uint64(bool* ok) const
{
    return getInteger<qx_uint64, QxUInt64Traits>(m_pData.get(), ok, 0, L"qx_uint64");
}

// A void pointer is not accepted here, although the integer getters take one. 64-bit integers
// beyond 2 to the power 53 may be rounded.
double CQxVariant::GetDouble(bool* ok) const
{
    const CQxVariantData* data = m_pData.get();
    double value = 0;
    bool found = true;
    if (const auto* v = valueOf<CQxVariantDataDouble>(data))
        value = *v;
    else if (const auto* v = valueOf<CQxVariantDataQx_int32>(data))
        value = *v;
    else if (const auto* v = valueOf<CQxVariantDataQx_uint32>(data))
        value = *v;
    else if (const auto* v = valueOf<CQxVariantDataQx_int64>(data))
        value = static_cast<double>(*v);
    else if (const auto* v = valueOf<CQxVariantDataQx_uint64>(data))
        value = static_cast<double>(*v);
    else if (const auto* v = valueOf<CQxVariantDataBool>(data))
        value = *v ? 1.0 : 0.0;
    else if (const auto* v = valueOf<CQxVariantDataCQxStringW>(data))
        found = DoubleTraits::Read(v->GetString(), value);
    else if (const auto* v = valueOf<CQxVariantDataCQxByteArray>(data)) {
        // The array must hold at least a whole double; further bytes are ignored.
        found = v->GetSize() >= sizeof(double);
        if (found)
            std::memcpy(&value, v->GetData(), sizeof(double));
    } else
        found = false;
    if (!found) {
        reportConversion(L"double");
        setOk(ok, false);
        return 0;
    }
    setOk(ok, true);
    return value;
}

// Numbers and pointers are true when they are not zero. Of texts, only exactly "true" is true:
// "TRUE" and "1" give false, still with ok set to true, as no text counts as a failure.
bool CQxVariant::GetBool(bool* ok) const
{
    const CQxVariantData* data = m_pData.get();
    bool value = false;
    bool found = true;
    if (const auto* v = valueOf<CQxVariantDataBool>(data))
        value = *v;
    else if (const auto* v = valueOf<CQxVariantDataQx_int32>(data))
        value = *v != 0;
    else if (const auto* v = valueOf<CQxVariantDataQx_uint32>(data))
        value = *v != 0;
    else if (const auto* v = valueOf<CQxVariantDataQx_int64>(data))
        value = *v != 0;
    else if (const auto* v = valueOf<CQxVariantDataQx_uint64>(data))
        value = *v != 0;
    else if (const auto* v = valueOf<CQxVariantDataDouble>(data))
        value = *v != 0;
    else if (const auto* v = valueOf<CQxVariantDataVoidPtr>(data))
        value = *v != nullptr;
    else if (const auto* v = valueOf<CQxVariantDataCQxStringW>(data))
        value = *v == L"true";
    else if (const auto* v = valueOf<CQxVariantDataCQxByteArray>(data)) {
        // The first byte alone decides. An empty array has none, so it fails.
        found = v->GetSize() > 0;
        value = found && v->GetData()[0] != 0;
    } else
        found = false;
    if (!found) {
        reportConversion(L"bool");
        setOk(ok, false);
        return false;
    }
    setOk(ok, true);
    return value;
}

void* CQxVariant::GetVoidPtr(bool* ok) const
{
    const CQxVariantData* data = m_pData.get();
    if (const auto* v = valueOf<CQxVariantDataVoidPtr>(data)) {
        setOk(ok, true);
        return *v;
    }
    if (const auto* v = valueOf<CQxVariantDataCQxByteArray>(data)) {
        setOk(ok, true);
        // Points to the bytes of the array held by this variant, not to a copy, so it must not be
        // used once that data is changed or replaced.
        return const_cast<unsigned char*>(v->GetData());
    }
    reportConversion(L"void*");
    setOk(ok, false);
    return nullptr;
}

CQxStringW CQxVariant::GetCQxStringW(bool* ok) const
{
    CQxStringW text;
    // A failure shows in ok only, and no message is printed. A variant without data ends up here
    // with empty text and ok false.
    const bool written = m_pData && m_pData->Write(text);
    setOk(ok, written);
    return text;
}

CQxByteArray CQxVariant::GetCQxByteArray(bool* ok) const
{
    const CQxVariantData* data = m_pData.get();
    if (const auto* v = valueOf<CQxVariantDataCQxByteArray>(data)) {
        setOk(ok, true);
        return *v;
    }
    // The only other type accepted: the value becomes its raw bytes in the machine's order, not
    // its text.
    if (const auto* v = valueOf<CQxVariantDataQx_int32>(data)) {
        setOk(ok, true);
        return CQxByteArray(v, sizeof(*v));
    }
    reportConversion(L"CQxByteArray");
    setOk(ok, false);
    return CQxByteArray();
}

const CQxListVariant& CQxVariant::GetCQxListVariant(bool* ok) const
{
    if (const CQxVariantDataCQxListVariant* list = listData()) {
        setOk(ok, true);
        return list->List();
    }
    setOk(ok, false);
    // The failure case must return a reference too, so each thread keeps an empty list for it,
    // cleared each time it is handed out.
    thread_local CQxListVariant empty;
    empty.Clear();
    return empty;
}

// ---- assignment ----

template <class DataClass>
CQxVariant& CQxVariant::assignValue(const typename DataClass::Value& value)
{
    // The runtype label must match as well as the class. Data of the right class under another
    // label counts as a different type and needs the flag.
    if (m_pData && GetRunType() == DataClass::GetClassRunType()) {
        if (auto* typed = dynamic_cast<DataClass*>(m_pData.get())) {
            typed->Set(value);
            return *this;
        }
    }
    // A variant without data gets here as well, so giving it its first value needs the flag too.
    // The caller receives no error code, only the printed message.
    if (!m_bTypeChange) {
        CQxDiagnostics::Print(L"Error: CQxVariant::operator=, can't do assignment - type change not enabled");
        return *this;
    }
    // The new data is complete before the old is destroyed, so value may refer into the old data.
    m_pData = std::make_unique<DataClass>(value);
    return *this;
}

CQxVariant& CQxVariant::operator=(int value) { return assignValue<CQxVariantDataQx_int32>(value); }
CQxVariant& CQxVariant::operator=(unsigned int value) { return assignValue<CQxVariantDataQx_uint32>(value); }
CQxVariant& CQxVariant::operator=(long value) { return assignValue<CQxVariantDataQx_int64>(value); }
CQxVariant& CQxVariant::operator=(unsigned long value) { return assignValue<CQxVariantDataQx_uint64>(value); }
CQxVariant& CQxVariant::operator=(long long value) { return assignValue<CQxVariantDataQx_int64>(value); }
CQxVariant& CQxVariant::operator=(unsigned long long value) { return assignValue<CQxVariantDataQx_uint64>(value); }
CQxVariant& CQxVariant::operator=(double value) { return assignValue<CQxVariantDataDouble>(value); }
CQxVariant& CQxVariant::operator=(bool value) { return assignValue<CQxVariantDataBool>(value); }
CQxVariant& CQxVariant::operator=(void* value) { return assignValue<CQxVariantDataVoidPtr>(value); }
CQxVariant& CQxVariant::operator=(const char* value)
{
    return assignValue<CQxVariantDataCQxStringW>(CQxStringW(value));
}
CQxVariant& CQxVariant::operator=(const wchar_t* value)
{
    return assignValue<CQxVariantDataCQxStringW>(CQxStringW(value));
}
CQxVariant& CQxVariant::operator=(const CQxStringW& value) { return assignValue<CQxVariantDataCQxStringW>(value); }
CQxVariant& CQxVariant::operator=(const CQxByteArray& value) { return assignValue<CQxVariantDataCQxByteArray>(value); }

CQxVariant& CQxVariant::operator=(const CQxListVariant& value)
{
    // Only a plain list is overwritten in place. A list under another runtype is replaced as a
    // whole, which needs the flag.
    if (m_pData && GetRunType() == CQxVariantRunType::GetOrigRunType()) {
        if (&listData()->List() != &value)
            listData()->List() = value;
        return *this;
    }
    if (!m_bTypeChange) {
        CQxDiagnostics::Print(L"Error: CQxVariant::operator=, can't do assignment - type change not enabled");
        return *this;
    }
    m_pData = std::make_unique<CQxVariantDataCQxListVariant>(value);
    return *this;
}

// Takes over the value only: this variant keeps its own name and type-change flag. SetRunType
// relies on that when it assigns a sample to a named variant.
CQxVariant& CQxVariant::operator=(const CQxVariant& other)
{
    if (this == &other)
        return *this;
    // Losing the value counts as a change of type, so it needs the flag unless there is no value
    // to lose.
    if (!other.m_pData) {
        if (!m_pData)
            return *this;
        if (!m_bTypeChange) {
            CQxDiagnostics::Print(L"Error: can't do assignment, type change not enabled!");
            return *this;
        }
        m_pData.reset();
        return *this;
    }
    if (m_pData && GetRunType() == other.GetRunType()) {
        // With equal runtypes the value is copied into the existing data, and the flag is not
        // consulted.
        other.m_pData->GetValueCopy(*m_pData);
        return *this;
    }
    if (!m_bTypeChange) {
        CQxDiagnostics::Print(L"Error: can't do assignment from type: " + widened(other.GetRunType().GetString()) +
                              L" to: " + widened(GetRunType().GetString()) + L", type change not enabled!");
        return *this;
    }
    // Built aside first: the source may live inside this variant's own subtree.
    std::unique_ptr<CQxVariantData> copy = other.m_pData->CloneWithValue();
    m_pData = std::move(copy);
    return *this;
}

bool CQxVariant::operator==(const CQxVariant& other) const
{
    // Two variants without data are equal, while one with and one without data are not. The names
    // of the two variants play no part.
    if (!m_pData || !other.m_pData)
        return !m_pData && !other.m_pData;
    return m_pData->Eq(*other.m_pData);
}

bool CQxVariant::operator==(int value) const
{
    bool ok = false;
    const qx_int32 mine = GetQx_int32(&ok);
    // Without the ok test, a failed conversion, which returns -1, would count as equal to -1.
    return ok && mine == value;
}

bool CQxVariant::operator==(unsigned int value) const
{
    bool ok = false;
    const qx_uint32 mine = GetQx_uint32(&ok);
    return ok && mine == value;
}

bool CQxVariant::operator==(long long value) const
{
    bool ok = false;
    const qx_int64 mine = GetQx_int64(&ok);
    return ok && mine == value;
}

bool CQxVariant::operator==(unsigned long long value) const
{
    bool ok = false;
    const qx_uint64 mine = GetQx_uint64(&ok);
    return ok && mine == value;
}

bool CQxVariant::operator==(double value) const
{
    bool ok = false;
    const double mine = GetDouble(&ok);
    return ok && mine == value;
}

bool CQxVariant::operator==(bool value) const
{
    bool ok = false;
    const bool mine = GetBool(&ok);
    return ok && mine == value;
}

bool CQxVariant::operator==(const wchar_t* value) const
{
    bool ok = false;
    const CQxStringW mine = GetCQxStringW(&ok);
    // Both sides are compared as text, so the form that Write gives the value decides.
    return ok && mine == CQxStringW(value);
}

// ---- lists ----

CQxVariantDataCQxListVariant* CQxVariant::listData() const
{
    // The cast below rests on IsArray being true for no class but CQxVariantDataCQxListVariant. A
    // new data class that reports an array would break it.
    if (!m_pData || !m_pData->IsArray())
        return nullptr;
    return static_cast<CQxVariantDataCQxListVariant*>(m_pData.get());
}

// -1 marks a variant that holds no list, as distinct from 0 for an empty one. Loops that run while
// i is below the count therefore skip such variants without a test of their own.
int CQxVariant::GetCount() const
{
    const CQxVariantDataCQxListVariant* list = listData();
    return list ? list->List().GetCount() : -1;
}

CQxVariant* CQxVariant::IndexPtr(int index) const
{
    const CQxVariantDataCQxListVariant* list = listData();
    // A variant without a list is reported here, whereas the lookups by name stay silent and just
    // return null or -1.
    if (!list) {
        CQxDiagnostics::Print(L"Error: invalid variant runtype for array operation.");
        return nullptr;
    }
    return list->List().At(index);
}

CQxVariant& CQxVariant::operator[](int index)
{
    CQxVariant* child = IndexPtr(index);
    // Undefined() has no data and type change switched off, so assigning a value to a missing
    // child is refused with a message.
    return child ? *child : Undefined();
}

const CQxVariant& CQxVariant::operator[](int index) const
{
    const CQxVariant* child = IndexPtr(index);
    return child ? *child : Undefined();
}

CQxVariant* CQxVariant::SearchFixedOneLevel(const wchar_t* name) const
{
    const CQxVariantDataCQxListVariant* list = listData();
    return list ? list->List().Find(name) : nullptr;
}

CQxVariant& CQxVariant::operator[](const wchar_t* name)
{
    CQxVariant* child = SearchFixedOneLevel(name);
    return child ? *child : Undefined();
}

const CQxVariant& CQxVariant::operator[](const wchar_t* name) const
{
    const CQxVariant* child = SearchFixedOneLevel(name);
    return child ? *child : Undefined();
}

// Each name must be a direct child of the node found before it. With no names at all, the result
// is this variant itself.
CQxVariant* CQxVariant::SearchFixedPath(const std::vector<const wchar_t*>& names) const
{
    const CQxVariant* node = this;
    for (const wchar_t* name : names) {
        node = node->SearchFixedOneLevel(name);
        if (!node)
            return nullptr;
    }
    return const_cast<CQxVariant*>(node);
}

// Looks for each name in the whole subtree of the previous match, level by level, so the node
// nearest to the top wins. That match is final: if a later name is missing below it, the result is
// null and no other node is tried.
CQxVariant* CQxVariant::SearchPath(const std::vector<const wchar_t*>& names) const
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    const CQxVariant* start = this;
    for (const wchar_t* name : names) {
        const CQxVariant* found = nullptr;
        std::deque<const CQxVariant*> queue{start};
        while (!queue.empty() && !found) {
            const CQxVariant* node = queue.front();
            queue.pop_front();
            // The start node is tested as well, so the first name may be this variant's own.
            if (node->m_Name == name) {
                found = node;
                break;
            }
            // A node without a list has count -1 and adds nothing to the queue.
            const int count = node->GetCount();
            for (int i = 0; i < count; ++i)
                queue.push_back(node->listData()->List().At(i));
        }
        if (!found)
            return nullptr;
        start = found;
    }
    return const_cast<CQxVariant*>(start);
}

CQxVariant* CQxVariant::SearchFixed(const wchar_t* name, ...) const
{
    va_list args;
    va_start(args, name);
    const std::vector<const wchar_t*> names = collectNames(name, args);
    va_end(args);
    return SearchFixedPath(names);
}

CQxVariant* CQxVariant::Search(const wchar_t* name, ...) const
{
    va_list args;
    va_start(args, name);
    const std::vector<const wchar_t*> names = collectNames(name, args);
    va_end(args);
    return SearchPath(names);
}

int CQxVariant::IndexOf(const wchar_t* name) const
{
    const CQxVariantDataCQxListVariant* list = listData();
    return list ? list->List().IndexOf(name) : -1;
}

// Returns the list to be changed, or null after printing refusal or a default message. A variant
// without data becomes an empty list even when type change is off. Other variants need the flag
// unless they are plain lists already.
CQxListVariant* CQxVariant::mutableList(const wchar_t* refusal)
{
    if (!m_pData) {
        m_pData = newPlainList();
    } else if (!m_pData->IsArray() || GetRunType() != CQxVariantRunType::GetOrigRunType()) {
        if (!m_bTypeChange) {
            if (refusal)
                CQxDiagnostics::Print(refusal);
            else
                CQxDiagnostics::Print(L"Error: invalid variant type (" + widened(GetRunType().GetString()) +
                                      L") for array operation.");
            return nullptr;
        }
        // A list under another runtype keeps its members and loses only the label, while a value
        // that is not a list is dropped for an empty one.
        if (m_pData->IsArray())
            m_pData->SetRunType(CQxVariantRunType::GetOrigRunType());
        else
            m_pData = newPlainList();
    }
    return &listData()->List();
}

CQxVariant& CQxVariant::Append(const CQxVariant& item)
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    // Copied first: the item may be this variant or one of its children.
    const CQxVariant copy(item);
    CQxListVariant* list = mutableList(nullptr);
    // The caller gets the new child itself, or Undefined() when the change was refused.
    return list ? list->Append(copy) : Undefined();
}

CQxVariant& CQxVariant::Append(CQxVariant&& item)
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    // Moved out first because item may be this variant: its data then leaves it, and mutableList
    // gives it an empty list to receive the old content. item loses its data even when the append
    // is refused.
    CQxVariant taken(std::move(item));
    CQxListVariant* list = mutableList(nullptr);
    return list ? list->Append(std::move(taken)) : Undefined();
}

// Returns the index of a child that already had the name, -1 when a new one was appended and -9
// when the list could not be changed. So -1 means success here.
int CQxVariant::SetOrAppend(const wchar_t* name, const CQxVariant& item)
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    const int index = IndexOf(name);
    // The existing child is assigned to, so it keeps its name, and its own type-change flag
    // decides whether a value of another type is accepted.
    if (index >= 0) {
        (*this)[index] = item;
        return index;
    }
    const CQxVariant copy(item);
    CQxListVariant* list = mutableList(nullptr);
    if (!list)
        return -9;
    // The copy brings the item's name along, so the requested one is set afterwards.
    list->Append(copy).SetName(name);
    return -1;
}

int CQxVariant::Insert(const CQxVariant& item, int position)
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    // Copied before mutableList runs, since that may discard the data which item refers to.
    const CQxVariant copy(item);
    CQxListVariant* list = mutableList(nullptr);
    if (!list)
        return -9;
    return list->Insert(copy, position);
}

int CQxVariant::Delete(int position)
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    // Tested separately because mutableList would turn a variant without data into an empty list
    // instead of refusing.
    if (!m_pData) {
        CQxDiagnostics::Print(L"Error: can't delete member in this runtype.");
        return -9;
    }
    CQxListVariant* list = mutableList(L"Error: can't delete member in this runtype.");
    if (!list)
        return -9;
    if (list->Delete(position) != 0) {
        CQxDiagnostics::Print(L"Error: invalid index to delete!");
        return -6;
    }
    return 0;
}

// Unlike Delete, this needs no type-change flag, even for a list under a runtype of its own. That
// list falls back to the plain list runtype before its members go.
int CQxVariant::ClearList()
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    CQxVariantDataCQxListVariant* list = listData();
    if (!list) {
        CQxDiagnostics::Print(L"Error: can't ClearList in this runtype.");
        return -9;
    }
    if (list->GetRunType() != CQxVariantRunType::GetOrigRunType())
        list->SetRunType(CQxVariantRunType::GetOrigRunType());
    list->List().Clear();
    return 0;
}

// Returns the index of the first child with an equal value, or -1 both when there is none and when
// this variant holds no list.
int CQxVariant::Member(const CQxVariant& item) const
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    const int count = GetCount();
    for (int i = 0; i < count; ++i) {
        if (*listData()->List().At(i) == item)
            return i;
    }
    return -1;
}

// ---- runtypes ----

int CQxVariant::CompareStructure(const CQxVariant& a, const CQxVariant& b, bool deep)
{
    // The result is 0 for equal structure, -1 for different member counts and 1 for different
    // runtypes. A list against a single value gives -1, since the latter's count is -1.
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    const int count = a.GetCount();
    if (count != b.GetCount())
        return -1;
    if (count < 0 || !deep)
        return a.GetRunType() == b.GetRunType() ? 0 : 1;
    // In a deep comparison two lists are judged by their members alone, not by their own runtypes
    // or by names. A plain list of a qx_int32 and a string thus matches a sample that holds the
    // same two under another runtype.
    for (int i = 0; i < count; ++i) {
        const int result = CompareStructure(*a.listData()->List().At(i), *b.listData()->List().At(i), true);
        if (result != 0)
            return result;
    }
    return 0;
}

// Both trees must have passed a deep CompareStructure, since the sample is indexed with the
// target's count. Values stay as they are; runtypes and the names of children come from the
// sample. The name of the topmost target is left alone.
void CQxVariant::labelTree(CQxVariant& target, const CQxVariant& sample)
{
    if (target.m_pData && sample.m_pData && target.GetRunType() != sample.GetRunType())
        target.m_pData->SetRunType(sample.GetRunType());
    const int count = target.GetCount();
    for (int i = 0; i < count; ++i) {
        CQxVariant& child = *target.listData()->List().At(i);
        const CQxVariant& model = *sample.listData()->List().At(i);
        labelTree(child, model);
        child.m_Name = model.m_Name;
    }
}

// Carries values from source into the members of sample that have the same name. Members without a
// counterpart, or with one of another runtype, keep the sample's value.
void CQxVariant::fillByName(CQxVariant& sample, const CQxVariant& source)
{
    const int count = sample.GetCount();
    for (int i = 0; i < count; ++i) {
        CQxVariant& member = *sample.listData()->List().At(i);
        const CQxVariant* stored = source.SearchFixedOneLevel(member.m_Name.GetString());
        if (!stored)
            continue;
        // Two lists with members are matched name by name further down, so they need not share a
        // runtype. If either is empty, it is taken over whole, and only when the runtypes agree.
        if (member.GetCount() > 0 && stored->GetCount() > 0)
            fillByName(member, *stored);
        else if (member.GetRunType() == stored->GetRunType())
            member = *stored;
    }
}

// Returns 0 on success or when the runtype is set already, -9 when type change is off and -4 when
// the sample for runType has no data.
int CQxVariant::SetRunType(const CQxVariantRunType& runType)
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    if (GetRunType() == runType)
        return 0;
    if (!m_bTypeChange)
        return -9;
    const CQxVariant& registered = GetRunTypeSample(runType);
    if (!registered.m_pData)
        return -4;
    const CQxVariant sample(registered);
    // A tree of the same structure keeps its values and is only relabelled. Any other is replaced
    // by the sample and loses its values. The assignment cannot be refused, as the flag was tested
    // above.
    if (CompareStructure(*this, sample, true) != 0)
        *this = sample;
    else
        labelTree(*this, sample);
    return 0;
}

int CQxVariant::SetRunTypeCompatible(const CQxVariantRunType& runType)
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    if (GetRunType() == runType)
        return 0;
    if (!m_bTypeChange)
        return -9;
    const CQxVariant& registered = GetRunTypeSample(runType);
    if (!registered.m_pData)
        return -4;
    CQxVariant sample(registered);
    if (CompareStructure(*this, sample, true) != 0) {
        // The old values must be carried over before the assignment overwrites them. Going from
        // members A and B to a runtype with A and C keeps A if its runtype is the same, drops B
        // and leaves C with the sample's value.
        fillByName(sample, *this);
        *this = sample;
    } else {
        labelTree(*this, sample);
    }
    return 0;
}

// ---- building ----

CQxVariant CQxVariant::CreateStruct(const wchar_t* name, const CQxVariant* members, int count)
{
    CQxVariant result(GetRunTypeSample(CQxVariantRunType::GetOrigRunType()));
    // The copied sample brings its own name and type-change flag; only the name is replaced.
    result.SetName(name);
    if (!result.m_pData)
        result.m_pData = newPlainList();
    // Members are added straight to the list, so no type-change flag is asked for. A null pointer
    // or a count of 0 or less adds nothing.
    for (int i = 0; members && i < count; ++i)
        result.listData()->List().Append(members[i]);
    return result;
}

CQxVariant CQxVariant::CreateStruct(const wchar_t* name, std::initializer_list<CQxVariant> members)
{
    return CreateStruct(name, members.begin(), static_cast<int>(members.size()));
}

// Starts from the registered sample and overwrites only the members that are named, in whatever
// order they are given. A name unknown to the runtype is passed over, and a value of another type
// is accepted only if the target member's own flag allows it.
CQxVariant CQxVariant::CreateStructNamed(const CQxVariantRunType& runType, const wchar_t* name,
                                         std::initializer_list<CQxVariant> members)
{
    CQxVariant result(runType, name);
    for (const CQxVariant& member : members) {
        if (CQxVariant* target = result.SearchFixedOneLevel(member.m_Name.GetString()))
            *target = member;
    }
    return result;
}

// ---- tracing ----

void CQxVariant::traceInto(CQxStringW& text, const CQxVariant& variant, int depth)
{
    const std::wstring indent(static_cast<std::size_t>(depth) * 2, L' ');
    // The runtype name is narrow text, but "%s" in a wide format takes a wide string, so it is
    // widened first.
    const std::wstring runType = widened(variant.GetRunType().GetString());
    // Whatever holds no list becomes a single line. A variant without data comes here too; Write
    // then fails and the value is shown as empty.
    if (variant.GetCount() < 0) {
        CQxStringW value;
        variant.Write(value);
        text.AppendFormat(L"%s<%s runtype=\"%s\" value=\"%s\"/>\n", indent.c_str(), variant.m_Name.GetString(),
                          runType.c_str(), value.GetString());
        return;
    }
    text.AppendFormat(L"%s<%s runtype=\"%s\">\n", indent.c_str(), variant.m_Name.GetString(), runType.c_str());
    const int count = variant.GetCount();
    for (int i = 0; i < count; ++i)
        traceInto(text, *variant.listData()->List().At(i), depth + 1);
    text.AppendFormat(L"%s</%s>\n", indent.c_str(), variant.m_Name.GetString());
}

// Adds to text without clearing it. The lock is held for the whole walk, so operations that take
// it on another thread cannot change the tree meanwhile.
void CQxVariant::Trace(CQxStringW& text, const CQxVariant& variant)
{
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    traceInto(text, variant, 0);
}

void CQxVariant::Trace(const CQxVariant& variant)
{
    CQxStringW text;
    Trace(text, variant);
    CQxDiagnostics::Print(text.ToStdString());
}

} // namespace KivLegacy
