// Text forms, equality and copies of the scalar, string and byte-array values.
#include "legacy/CQxVariantData.h"

#include "legacy/Base64Coder.h"
#include "legacy/CQxDiagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <string>

namespace KivLegacy {

namespace {

// Integer texts scan as the C formats do: leading blanks, a sign, then digits; nothing
// is stored unless at least one digit was read.
template <class T, class Parse>
bool scanInteger(const wchar_t* text, T& value, Parse parse)
{
    // The parser leaves end at the first character it did not use, so end == text means no digits
    // were found. L"42 mm" stores 42 and ignores the rest, while L"mm" returns false and leaves
    // value as it was.
    wchar_t* end = nullptr;
    const auto parsed = parse(text, &end);
    if (end == text)
        return false;
    value = static_cast<T>(parsed);
    return true;
}

// Makes an ASCII copy for strtod, one char for each wchar_t. Anything outside 0..0x7F becomes '?',
// which ends a number just as the original character would. The >= 0 test matters where wchar_t is
// signed.
std::string narrowed(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text; *p; ++p)
        out += (*p >= 0 && *p < 0x80) ? static_cast<char>(*p) : '?';
    return out;
}

} // namespace

bool AlmostEqual(double a, double b, double n)
{
    // Needed for infinities of the same sign: their difference is NaN, which would fail the test
    // below. NaN itself matches nothing, not even NaN.
    if (a == b)
        return true;
    // For values near 1.0 the scale is about 2.2e-16, so with n = 3 the tolerance is about
    // 6.7e-16. The smallest normal double is the floor, which keeps the tolerance above zero for
    // operands close to 0.
    const double scale = std::max(std::numeric_limits<double>::min(),
                                  std::max(std::fabs(a), std::fabs(b)) * std::numeric_limits<double>::epsilon());
    return std::fabs(a - b) < n * scale;
}

int CQxVariantData::SetRunType(const CQxVariantRunType& runType)
{
    // Compared by name through the virtual GetRunType(). Asking for the runtype already held is a
    // harmless no-op; a refusal leaves the value unchanged.
    if (runType == GetRunType())
        return 0;
    CQxDiagnostics::Print(L"Error: CQxVariantData::SetRunType(), can't set runtype!");
    return -9;
}

std::unique_ptr<CQxVariantData> CQxVariantData::CloneWithValue() const
{
    // Clone() yields the same concrete class, so the cast inside GetValueCopy() succeeds and the
    // message branch is not reached.
    std::unique_ptr<CQxVariantData> copy = Clone();
    GetValueCopy(*copy);
    return copy;
}

// ---- text forms ----

bool QxInt32Traits::Write(const Value& value, CQxStringW& out) { return out.Format(L"%d", value) == 0; }
bool QxInt32Traits::Read(const wchar_t* text, Value& value)
{
    return scanInteger(text, value, [](const wchar_t* t, wchar_t** e) { return std::wcstol(t, e, 10); });
}

bool QxUInt32Traits::Write(const Value& value, CQxStringW& out) { return out.Format(L"%u", value) == 0; }
bool QxUInt32Traits::Read(const wchar_t* text, Value& value)
{
    // wcstoul accepts a minus sign and wraps, so L"-1" is read as 4294967295 rather than refused.
    return scanInteger(text, value, [](const wchar_t* t, wchar_t** e) { return std::wcstoul(t, e, 10); });
}

bool QxInt64Traits::Write(const Value& value, CQxStringW& out) { return out.Format(L"%lld", value) == 0; }
bool QxInt64Traits::Read(const wchar_t* text, Value& value)
{
    return scanInteger(text, value, [](const wchar_t* t, wchar_t** e) { return std::wcstoll(t, e, 10); });
}

bool QxUInt64Traits::Write(const Value& value, CQxStringW& out) { return out.Format(L"%llu", value) == 0; }
bool QxUInt64Traits::Read(const wchar_t* text, Value& value)
{
    return scanInteger(text, value, [](const wchar_t* t, wchar_t** e) { return std::wcstoull(t, e, 10); });
}

bool DoubleTraits::Write(const Value& value, CQxStringW& out) { return out.Format(L"%.15f", value) == 0; }
bool DoubleTraits::Read(const wchar_t* text, Value& value)
{
    // As atof: whatever number the text starts with, 0 when there is none.
    const std::string narrow = narrowed(text);
    char* end = nullptr;
    // Unlike the integer readers, this overwrites value even when it returns false. strtod takes
    // the decimal separator from the current C locale.
    value = std::strtod(narrow.c_str(), &end);
    return end != narrow.c_str();
}

bool BoolTraits::Write(const Value& value, CQxStringW& out)
{
    out = value ? L"true" : L"false";
    return true;
}
bool BoolTraits::Read(const wchar_t* text, Value& value)
{
    // The match is exact and case-sensitive: L"True", L"1" and L" true" all store false. The
    // result is true either way, so callers can't detect unknown text.
    value = std::wcscmp(text, L"true") == 0;
    return true;
}

bool VoidPtrTraits::Write(const Value& value, CQxStringW& out) { return out.Format(L"%p", value) == 0; }
bool VoidPtrTraits::Read(const wchar_t* text, Value& value)
{
    // Blanks are skipped by hand because the wcscmp below needs an exact match from the first
    // character.
    const wchar_t* p = text;
    while (*p == L' ' || *p == L'\t')
        ++p;
    // glibc prints a null pointer as "(nil)", which holds no leading hex digit and would fail the
    // scan below.
    if (std::wcscmp(p, L"(nil)") == 0) {
        value = nullptr;
        return true;
    }
    std::uintptr_t bits = 0;
    // Base 16 takes the digits with or without a 0x prefix: L"0x1f" and L"1f" both give 31.
    if (!scanInteger(p, bits, [](const wchar_t* t, wchar_t** e) { return std::wcstoull(t, e, 16); }))
        return false;
    value = reinterpret_cast<void*>(bits);
    return true;
}

bool StringTraits::Write(const Value& value, CQxStringW& out)
{
    out = value;
    return true;
}
bool StringTraits::Read(const wchar_t* text, Value& value)
{
    value = text;
    return true;
}

bool ByteArrayTraits::Write(const Value& value, CQxStringW& out)
{
    // Cleared first, so an empty array returns false with an empty text and not with the caller's
    // old one.
    out.Empty();
    if (value.GetSize() == 0)
        return false;
    Base64Coder coder;
    coder.Encode(value.GetData(), value.GetSize());
    unsigned length = 0;
    const char* encoded = coder.EncodedBuffer(&length);
    // Base64 text is plain ASCII, so widening char by char needs no conversion.
    std::wstring wide(encoded, encoded + length);
    out = wide;
    return true;
}
bool ByteArrayTraits::Read(const wchar_t* text, Value& value)
{
    Base64Coder coder;
    coder.DecodeW(text);
    unsigned long long length = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&length);
    // Text that decodes to no bytes empties the array and still counts as read.
    if (length == 0 || !bytes) {
        value.FreeData();
        return true;
    }
    return value.SetData(bytes, length) == 0;
}

// ---- the value class template ----

template <class Traits>
const CQxVariantRunType& CQxVariantDataValue<Traits>::GetClassRunType()
{
    // Never destroyed, so values destroyed at exit can still name their runtype.
    static const CQxVariantRunType* const runType = new CQxVariantRunType(Traits::RunType());
    return *runType;
}

template <class Traits>
bool CQxVariantDataValue<Traits>::Eq(const CQxVariantData& other) const
{
    // The cast demands the very same class, so a qx_int32 5 and a qx_int64 5 are unequal; no
    // numeric conversion is tried.
    const auto* same = dynamic_cast<const CQxVariantDataValue*>(&other);
    return same && Traits::Equal(m_Value, same->m_Value);
}

template <class Traits>
void CQxVariantDataValue<Traits>::GetValueCopy(CQxVariantData& target) const
{
    auto* same = dynamic_cast<CQxVariantDataValue*>(&target);
    if (!same) {
        // Another class cannot take this value; only the message remains.
        CQxDiagnostics::Print(Traits::CopyMessage());
        return;
    }
    if (same != this)
        same->m_Value = m_Value;
}

// The members defined above are instantiated here, matching the extern declarations in the header.
// A new traits type needs a line in both places, or its users fail to link.
template class CQxVariantDataValue<QxInt32Traits>;
template class CQxVariantDataValue<QxUInt32Traits>;
template class CQxVariantDataValue<QxInt64Traits>;
template class CQxVariantDataValue<QxUInt64Traits>;
template class CQxVariantDataValue<DoubleTraits>;
template class CQxVariantDataValue<BoolTraits>;
template class CQxVariantDataValue<VoidPtrTraits>;
template class CQxVariantDataValue<StringTraits>;
template class CQxVariantDataValue<ByteArrayTraits>;

} // namespace KivLegacy
