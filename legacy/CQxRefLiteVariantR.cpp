// Reference counting of shared lite-variant readers.
#include "legacy/CQxRefLiteVariantR.h"

namespace KivLegacy {

CQxRefLiteVariantR::CQxRefLiteVariantR() = default;
CQxRefLiteVariantR::~CQxRefLiteVariantR() = default;

unsigned CQxRefLiteVariantR::AddRef() { return ++m_nRefs; }

void CQxRefLiteVariantR::Release()
{
    if (m_nRefs == 0 || --m_nRefs == 0)
        delete this;
}

} // namespace KivLegacy
