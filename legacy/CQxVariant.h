// Named, typed value tree of the legacy metadata, with the process-wide registry of record
// runtypes. Failures print a message through CQxDiagnostics and return a failure value.
#pragma once

#include "legacy/CQxByteArray.h"
#include "legacy/CQxListVariant.h"
#include "legacy/CQxStringW.h"
#include "legacy/CQxVariantData.h"
#include "legacy/CQxVariantRunType.h"

#include <initializer_list>
#include <memory>
#include <vector>

namespace KivLegacy {

class CQxVariantDataCQxListVariant;

class CQxVariant {
public:
    // Undefined, named "no_name".
    CQxVariant();
    // A clone of the registered sample (records get all members with their defaults);
    // an unknown runtype gives an undefined variant.
    explicit CQxVariant(const CQxVariantRunType& runType, const wchar_t* name = nullptr);
    CQxVariant(int value, const wchar_t* name = nullptr);
    CQxVariant(unsigned int value, const wchar_t* name = nullptr);
    CQxVariant(long value, const wchar_t* name = nullptr);
    CQxVariant(unsigned long value, const wchar_t* name = nullptr);
    CQxVariant(long long value, const wchar_t* name = nullptr);
    CQxVariant(unsigned long long value, const wchar_t* name = nullptr);
    CQxVariant(double value, const wchar_t* name = nullptr);
    CQxVariant(bool value, const wchar_t* name = nullptr);
    CQxVariant(void* value, const wchar_t* name = nullptr);
    CQxVariant(const char* value, const wchar_t* name = nullptr);
    CQxVariant(const wchar_t* value, const wchar_t* name = nullptr);
    CQxVariant(const CQxStringW& value, const wchar_t* name = nullptr);
    CQxVariant(const CQxListVariant& value, const wchar_t* name = nullptr);
    CQxVariant(const CQxByteArray& value, const wchar_t* name = nullptr);
    // Copies data, name and type-change flag.
    CQxVariant(const CQxVariant& other);
    CQxVariant(CQxVariant&& other) noexcept;
    ~CQxVariant();

    // ---- identity and state ----
    const CQxVariantRunType& GetRunType() const;
    const CQxStringW& GetName() const { return m_Name; }
    // Stores the validated name; true when it had to be changed.
    bool SetName(const wchar_t* name);
    // Returns the previous flag.
    bool EnableTypeChange(bool enable);
    bool IsEnabledTypeChange() const { return m_bTypeChange; }
    bool IsDefined() const { return m_pData != nullptr; }
    // Frees the data (needs the type-change flag): 0, or -9.
    int MakeNull();
    CQxVariantData* GetData() { return m_pData.get(); }
    const CQxVariantData* GetData() const { return m_pData.get(); }
    void* GetValueVoidPtr();

    // ---- text form ----
    bool Write(CQxStringW& out) const;
    bool Read(const wchar_t* text);
    bool Read(const CQxStringW& text) { return Read(text.GetString()); }

    // ---- typed reading ----
    qx_int32 GetQx_int32(bool* ok = nullptr) const;
    qx_uint32 GetQx_uint32(bool* ok = nullptr) const;
    qx_int64 GetQx_int64(bool* ok = nullptr) const;
    qx_uint64 GetQx_uint64(bool* ok = nullptr) const;
    double GetDouble(bool* ok = nullptr) const;
    bool GetBool(bool* ok = nullptr) const;
    void* GetVoidPtr(bool* ok = nullptr) const;
    CQxStringW GetCQxStringW(bool* ok = nullptr) const;
    CQxByteArray GetCQxByteArray(bool* ok = nullptr) const;
    const CQxListVariant& GetCQxListVariant(bool* ok = nullptr) const;

    // ---- assignment (values only: never the name or the flag) ----
    CQxVariant& operator=(int value);
    CQxVariant& operator=(unsigned int value);
    CQxVariant& operator=(long value);
    CQxVariant& operator=(unsigned long value);
    CQxVariant& operator=(long long value);
    CQxVariant& operator=(unsigned long long value);
    CQxVariant& operator=(double value);
    CQxVariant& operator=(bool value);
    CQxVariant& operator=(void* value);
    CQxVariant& operator=(const char* value);
    CQxVariant& operator=(const wchar_t* value);
    CQxVariant& operator=(const CQxStringW& value);
    CQxVariant& operator=(const CQxListVariant& value);
    CQxVariant& operator=(const CQxByteArray& value);
    CQxVariant& operator=(const CQxVariant& other);

    bool operator==(const CQxVariant& other) const;
    bool operator!=(const CQxVariant& other) const { return !(*this == other); }
    bool operator==(int value) const;
    bool operator==(unsigned int value) const;
    bool operator==(long long value) const;
    bool operator==(unsigned long long value) const;
    bool operator==(double value) const;
    bool operator==(bool value) const;
    bool operator==(const wchar_t* value) const;
    template <class T>
    bool operator!=(const T& value) const
    {
        return !(*this == value);
    }

    // ---- lists ----
    // Number of children, -1 when not a list.
    int GetCount() const;
    // The child at that position, or the shared undefined variant.
    CQxVariant& operator[](int index);
    const CQxVariant& operator[](int index) const;
    // The first child with that exact name, or the shared undefined variant.
    CQxVariant& operator[](const wchar_t* name);
    const CQxVariant& operator[](const wchar_t* name) const;
    CQxVariant* IndexPtr(int index) const;
    CQxVariant* SearchFixedOneLevel(const wchar_t* name) const;
    // Names one level at a time, ending with a null pointer.
    CQxVariant* SearchFixed(const wchar_t* name, ...) const;
    // Breadth-first search for each name in turn (from the previous find), ending with null.
    CQxVariant* Search(const wchar_t* name, ...) const;
    CQxVariant* SearchFixedPath(const std::vector<const wchar_t*>& names) const;
    CQxVariant* SearchPath(const std::vector<const wchar_t*>& names) const;
    // -1 when not a list, a negative value when not found.
    int IndexOf(const wchar_t* name) const;
    // Appends a copy and returns the stored child (the shared undefined variant on refusal).
    CQxVariant& Append(const CQxVariant& item);
    // The same, taking the item over instead of copying it.
    CQxVariant& Append(CQxVariant&& item);
    // Position of the assigned child, or a negative value when a copy was appended.
    int SetOrAppend(const wchar_t* name, const CQxVariant& item);
    int Insert(const CQxVariant& item, int position);
    int Delete(int position);
    int ClearList();
    // Position of the first equal child, or -1.
    int Member(const CQxVariant& item) const;

    // ---- runtypes ----
    int SetRunType(const CQxVariantRunType& runType);
    int SetRunTypeCompatible(const CQxVariantRunType& runType);
    // 0 when both have the same shape: child counts, then runtypes (deep: child by child).
    static int CompareStructure(const CQxVariant& a, const CQxVariant& b, bool deep);

    // ---- registry ----
    static int RegisterRunType(const CQxVariant& sample);
    static const CQxVariant& GetRunTypeSample(const CQxVariantRunType& runType);
    static int GetRunTypeIndex(const CQxVariantRunType& runType, bool report = true);
    static int GetRunTypeCount();
    static std::vector<CQxVariantRunType> GetRunTypeNames();
    static void RegisterKnownTypes();
    // The library's record runtypes; runs once, when the library is loaded.
    static void RegisterRuntypes();

    // ---- building ----
    static CQxVariant CreateStruct(const wchar_t* name, std::initializer_list<CQxVariant> members);
    static CQxVariant CreateStruct(const wchar_t* name, const CQxVariant* members, int count);
    static CQxVariant CreateStructNamed(const CQxVariantRunType& runType, const wchar_t* name,
                                        std::initializer_list<CQxVariant> members);

    // ---- names and tracing ----
    // Empty becomes "no_name"; a first character other than A-Z, a-z or "_", and a later one
    // other than those, digits, "-" and ".", becomes "_". True when anything changed.
    static bool ValidateName(CQxStringW& name);
    static bool AlmostEqual(double a, double b, double n = 3.0) { return KivLegacy::AlmostEqual(a, b, n); }
    // Appends an indented dump to text; the second form prints it.
    static void Trace(CQxStringW& text, const CQxVariant& variant);
    static void Trace(const CQxVariant& variant);

    // The shared undefined variant (reset to undefined each time it is handed out).
    static CQxVariant& Undefined();

private:
    template <class DataClass>
    CQxVariant& assignValue(const typename DataClass::Value& value);
    CQxVariantDataCQxListVariant* listData() const;
    // The list to change, made a plain list where the rules allow; null (after the message) otherwise.
    CQxListVariant* mutableList(const wchar_t* refusal);
    static void labelTree(CQxVariant& target, const CQxVariant& sample);
    static void fillByName(CQxVariant& sample, const CQxVariant& source);
    static void traceInto(CQxStringW& text, const CQxVariant& variant, int depth);

    std::unique_ptr<CQxVariantData> m_pData;
    CQxStringW m_Name;
    bool m_bTypeChange = false;
};

} // namespace KivLegacy
