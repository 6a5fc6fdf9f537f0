// Values held by a variant: the abstract value class and the scalar, string and byte-array
// value classes (one class template, one instance per runtype).
#pragma once

#include "legacy/CQxByteArray.h"
#include "legacy/CQxStringW.h"
#include "legacy/CQxVariantRunType.h"

#include <cstdint>
#include <memory>

namespace KivLegacy {

using qx_int32 = std::int32_t;
using qx_uint32 = std::uint32_t;
using qx_int64 = long long;
using qx_uint64 = unsigned long long;

// |a - b| < n * max(smallest normal, max(|a|, |b|) * epsilon); equal values always match.
bool AlmostEqual(double a, double b, double n = 3.0);

// The value half of a variant, behind one interface whatever its kind. CQxVariantDataValue
// implements it for scalars, strings and byte arrays, and CQxVariantDataCQxListVariant for lists.
// Operations between two objects take the base type and check the concrete class at run time, so a
// mismatch gives false or a printed message, not a conversion.
class CQxVariantData {
public:
    // Virtual because Clone() hands objects out as pointers to this base, which then delete them.
    virtual ~CQxVariantData() = default;

    // Text form of the value; false when the value has none.
    virtual bool Write(CQxStringW& out) const = 0;
    // Replaces the value from text. After a false result the old value is not guaranteed: the
    // integer kinds keep it, a double becomes 0.
    virtual bool Read(const CQxStringW& text) = 0;
    // The value classes treat a null pointer as empty text.
    virtual bool Read(const wchar_t* text) = 0;
    // Objects of different classes are unequal, even when their numbers agree.
    virtual bool Eq(const CQxVariantData& other) const = 0;
    // Points at the stored value itself, so writes through it change this object. The caller must
    // cast to the type that belongs to GetRunType(), and the pointer must not outlive the object.
    virtual void* GetValueVoidPtr() = 0;
    // Copies the value into an object of the same runtype.
    virtual void GetValueCopy(CQxVariantData& target) const = 0;
    // Same class and runtype, value not copied.
    virtual std::unique_ptr<CQxVariantData> Clone() const = 0;
    // For a list this refers to its own member, so a later SetRunType() changes what the reference
    // shows.
    virtual const CQxVariantRunType& GetRunType() const = 0;
    // Only the runtype already held is accepted (lists accept any): 0, or -9.
    virtual int SetRunType(const CQxVariantRunType& runType);
    // RegisterRunType() relies on this to decide whether a sample takes the registered name as its
    // runtype.
    virtual bool IsArray() const { return false; }

    // Joins Clone(), which brings the class and runtype, with GetValueCopy(), which brings the
    // value. Derived classes need to supply only those two.
    std::unique_ptr<CQxVariantData> CloneWithValue() const;
};

// Each runtype's traits give its value type, names and text form.
struct QxInt32Traits {
    using Value = qx_int32;
    // This name is also the key for registry lookups, so it must stay equal to the name used in
    // RegisterKnownTypes().
    static const char* RunType() { return "qx_int32"; }
    // Printed when a copy targets another class. It names the alias declared at the end of this
    // header, not the template.
    static const wchar_t* CopyMessage()
    {
        return L"Error: CQxVariantDataQx_int32::GetValueCopy(), incompatible types!";
    }
    static bool Write(const Value& value, CQxStringW& out);
    static bool Read(const wchar_t* text, Value& value);
    static bool Equal(const Value& a, const Value& b) { return a == b; }
};
struct QxUInt32Traits {
    using Value = qx_uint32;
    // Kept apart from qx_int32 as a runtype: values of the two never compare equal or copy into
    // each other.
    static const char* RunType() { return "qx_uint32"; }
    static const wchar_t* CopyMessage()
    {
        return L"Error: CQxVariantDataQx_uint32::GetValueCopy(), incompatible types!";
    }
    static bool Write(const Value& value, CQxStringW& out);
    static bool Read(const wchar_t* text, Value& value);
    static bool Equal(const Value& a, const Value& b) { return a == b; }
};
struct QxInt64Traits {
    using Value = qx_int64;
    static const char* RunType() { return "qx_int64"; }
    static const wchar_t* CopyMessage()
    {
        return L"Error: CQxVariantDataQx_int64::GetValueCopy(), incompatible types!";
    }
    // The %lld format and wcstoll fit because qx_int64 is long long. std::int64_t is plain long on
    // some platforms and would not match the format.
    static bool Write(const Value& value, CQxStringW& out);
    static bool Read(const wchar_t* text, Value& value);
    static bool Equal(const Value& a, const Value& b) { return a == b; }
};
struct QxUInt64Traits {
    using Value = qx_uint64;
    static const char* RunType() { return "qx_uint64"; }
    static const wchar_t* CopyMessage()
    {
        return L"Error: CQxVariantDataQx_uint64::GetValueCopy(), incompatible types!";
    }
    // Prints the full unsigned range, up to 18446744073709551615.
    static bool Write(const Value& value, CQxStringW& out);
    static bool Read(const wchar_t* text, Value& value);
    static bool Equal(const Value& a, const Value& b) { return a == b; }
};
struct DoubleTraits {
    using Value = double;
    static const char* RunType() { return "double"; }
    static const wchar_t* CopyMessage() { return L"Error: CQxVariantDataDouble::GetValueCopy(), incompatible types!"; }
    // Writes fixed notation with 15 decimals, so 0.5 becomes 0.500000000000000.
    static bool Write(const Value& value, CQxStringW& out);
    static bool Read(const wchar_t* text, Value& value);
    // Tolerant, so 0.1 + 0.2 equals 0.3: they differ by about 5.6e-17, within the tolerance of
    // about 2.0e-16. Such equality is not transitive, so don't use it to build keys or sort
    // orders.
    static bool Equal(const Value& a, const Value& b) { return AlmostEqual(a, b); }
};
struct BoolTraits {
    using Value = bool;
    static const char* RunType() { return "bool"; }
    static const wchar_t* CopyMessage() { return L"Error: CQxVariantDataBool::GetValueCopy(), incompatible types!"; }
    static bool Write(const Value& value, CQxStringW& out);
    // Succeeds for every text; anything but the exact word true stores false.
    static bool Read(const wchar_t* text, Value& value);
    static bool Equal(const Value& a, const Value& b) { return a == b; }
};
struct VoidPtrTraits {
    using Value = void*;
    static const char* RunType() { return "voidPtr"; }
    static const wchar_t* CopyMessage() { return L"Error: CQxVariantDataVoidPtr::GetValueCopy(), incompatible types!"; }
    static bool Write(const Value& value, CQxStringW& out);
    static bool Read(const wchar_t* text, Value& value);
    // Compares addresses, not what they point to. The pointee is not owned, and copies of the
    // value share it.
    static bool Equal(const Value& a, const Value& b) { return a == b; }
};
struct StringTraits {
    using Value = CQxStringW;
    static const char* RunType() { return "CQxStringW"; }
    static const wchar_t* CopyMessage()
    {
        return L"Error: CQxVariantDataCQxStringW::GetValueCopy(), incompatible types!";
    }
    static bool Write(const Value& value, CQxStringW& out);
    static bool Read(const wchar_t* text, Value& value);
    static bool Equal(const Value& a, const Value& b) { return a == b; }
};
struct ByteArrayTraits {
    using Value = CQxByteArray;
    static const char* RunType() { return "CQxByteArray"; }
    static const wchar_t* CopyMessage() { return L"Error: CQxVariantCQxByteAray::GetValueCopy, incompatible types!"; }
    // False for an empty array, the one value here without a text form.
    static bool Write(const Value& value, CQxStringW& out);
    static bool Read(const wchar_t* text, Value& value);
    static bool Equal(const Value& a, const Value& b) { return a == b; }
};

// Adapts a traits struct to the CQxVariantData interface; whatever differs between kinds comes
// from Traits. A new kind must supply Value, RunType(), CopyMessage(), Write(), Read() and
// Equal().
template <class Traits>
class CQxVariantDataValue final : public CQxVariantData {
public:
    using Value = typename Traits::Value;

    // The explicit m_Value() zeroes the plain kinds: 0, 0.0, false or nullptr. Clone() depends on
    // this for its defined starting value.
    CQxVariantDataValue() : m_Value() {}
    explicit CQxVariantDataValue(const Value& value) : m_Value(value) {}

    // Lets callers name the runtype without an object; GetRunType() returns this same instance.
    static const CQxVariantRunType& GetClassRunType();

    bool Write(CQxStringW& out) const override { return Traits::Write(m_Value, out); }
    bool Read(const CQxStringW& text) override { return Traits::Read(text.GetString(), m_Value); }
    // Swapping null for empty text keeps null away from the traits, which dereference the pointer
    // at once. The outcome is then that of empty text: an integer read fails, while a bool read
    // succeeds with false.
    bool Read(const wchar_t* text) override { return Traits::Read(text ? text : L"", m_Value); }
    bool Eq(const CQxVariantData& other) const override;
    void* GetValueVoidPtr() override { return &m_Value; }
    void GetValueCopy(CQxVariantData& target) const override;
    // Default value only; CloneWithValue() fills it in.
    std::unique_ptr<CQxVariantData> Clone() const override { return std::make_unique<CQxVariantDataValue>(); }
    const CQxVariantRunType& GetRunType() const override { return GetClassRunType(); }

    // Refers to the live member, so a later Set() or Read() shows through it.
    const Value& Get() const { return m_Value; }
    void Set(const Value& value) { m_Value = value; }

private:
    Value m_Value;
};

using CQxVariantDataQx_int32 = CQxVariantDataValue<QxInt32Traits>;
using CQxVariantDataQx_uint32 = CQxVariantDataValue<QxUInt32Traits>;
using CQxVariantDataQx_int64 = CQxVariantDataValue<QxInt64Traits>;
using CQxVariantDataQx_uint64 = CQxVariantDataValue<QxUInt64Traits>;
using CQxVariantDataDouble = CQxVariantDataValue<DoubleTraits>;
using CQxVariantDataBool = CQxVariantDataValue<BoolTraits>;
using CQxVariantDataVoidPtr = CQxVariantDataValue<VoidPtrTraits>;
using CQxVariantDataCQxStringW = CQxVariantDataValue<StringTraits>;
using CQxVariantDataCQxByteArray = CQxVariantDataValue<ByteArrayTraits>;

// Stops each including file from instantiating these classes itself. The matching definitions are
// in CQxVariantData.cpp.
extern template class CQxVariantDataValue<QxInt32Traits>;
extern template class CQxVariantDataValue<QxUInt32Traits>;
extern template class CQxVariantDataValue<QxInt64Traits>;
extern template class CQxVariantDataValue<QxUInt64Traits>;
extern template class CQxVariantDataValue<DoubleTraits>;
extern template class CQxVariantDataValue<BoolTraits>;
extern template class CQxVariantDataValue<VoidPtrTraits>;
extern template class CQxVariantDataValue<StringTraits>;
extern template class CQxVariantDataValue<ByteArrayTraits>;

} // namespace KivLegacy
