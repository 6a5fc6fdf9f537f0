// Lite-variant reader with an intrusive reference count, for readers shared through holders.
#pragma once

#include "legacy/CQxLiteVariantR.h"

namespace KivLegacy {

class CQxRefLiteVariantR : public virtual CQxLiteVariantR {
public:
    // Starts with no reference; create on the heap and hand to a holder (or AddRef).
    CQxRefLiteVariantR();
    CQxRefLiteVariantR(const CQxRefLiteVariantR&) = delete;
    CQxRefLiteVariantR& operator=(const CQxRefLiteVariantR&) = delete;

    unsigned AddRef();
    // Destroys the object when the count reaches zero (or was zero already).
    void Release();
    bool IsReferencedNonUniquely() const { return m_nRefs > 1; }
    unsigned GetRefCount() const { return m_nRefs; }

protected:
    ~CQxRefLiteVariantR() override;

private:
    unsigned m_nRefs = 0;
};

} // namespace KivLegacy
