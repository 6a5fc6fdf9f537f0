// Runtype names and the two fixed ones every variant relies on.
#include "legacy/CQxVariantRunType.h"

namespace KivLegacy {

CQxVariantRunType::CQxVariantRunType() : m_Name("unknown") {}

CQxVariantRunType::CQxVariantRunType(const char* name) : m_Name(name ? name : "") {}

CQxVariantRunType::CQxVariantRunType(const CQxStringA& name) : m_Name(name) {}

const CQxVariantRunType& CQxVariantRunType::GetUnknown()
{
    // Never destroyed, so variants destroyed at exit can still compare against it.
    static const CQxVariantRunType* const unknown = new CQxVariantRunType("unknown");
    return *unknown;
}

const CQxVariantRunType& CQxVariantRunType::GetOrigRunType()
{
    static const CQxVariantRunType* const list = new CQxVariantRunType("CQxListVariant");
    return *list;
}

} // namespace KivLegacy
