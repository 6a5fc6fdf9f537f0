// Name of a variant's runtype: a scalar kind ("qx_int32", "CQxStringW", ...), the plain list
// "CQxListVariant", or a registered record name; "unknown" for an undefined variant.
#pragma once

#include "legacy/CQxStringA.h"

namespace KivLegacy {

class CQxVariantRunType {
public:
    CQxVariantRunType();
    explicit CQxVariantRunType(const char* name);
    explicit CQxVariantRunType(const CQxStringA& name);

    const char* GetString() const { return m_Name.GetString(); }
    const CQxStringA& GetName() const { return m_Name; }
    bool IsEmpty() const { return m_Name.IsEmpty(); }

    bool operator==(const CQxVariantRunType& other) const { return m_Name == other.m_Name; }
    bool operator!=(const CQxVariantRunType& other) const { return m_Name != other.m_Name; }
    bool operator<(const CQxVariantRunType& other) const { return m_Name < other.m_Name; }
    bool operator==(const char* name) const { return m_Name == name; }
    bool operator!=(const char* name) const { return m_Name != name; }

    // "unknown"
    static const CQxVariantRunType& GetUnknown();
    // "CQxListVariant", the runtype of a plain list
    static const CQxVariantRunType& GetOrigRunType();

private:
    CQxStringA m_Name;
};

} // namespace KivLegacy
