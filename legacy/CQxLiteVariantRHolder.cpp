// Holder of shared lite-variant readers.
#include "legacy/CQxLiteVariantRHolder.h"

#include "legacy/CQxRefLiteVariantR.h"

namespace KivLegacy {

// Keeps one counted reference on a reader for as long as the holder points to it. Copies share the
// reader and the last Release deletes it, so code that needs a reader of its own calls
// MakeNotNullAndUnique.
CQxLiteVariantRHolder::CQxLiteVariantRHolder(CQxRefLiteVariantR* reader) : m_pReader(reader)
{
    if (m_pReader)
        m_pReader->AddRef();
}

CQxLiteVariantRHolder::CQxLiteVariantRHolder(const CQxLiteVariantRHolder& other)
    : CQxLiteVariantRHolder(other.m_pReader)
{
}

CQxLiteVariantRHolder& CQxLiteVariantRHolder::operator=(const CQxLiteVariantRHolder& other)
{
    // Reference the new reader first: it may be the one we release.
    if (other.m_pReader)
        other.m_pReader->AddRef();
    if (m_pReader)
        m_pReader->Release();
    m_pReader = other.m_pReader;
    return *this;
}

CQxLiteVariantRHolder::~CQxLiteVariantRHolder()
{
    if (m_pReader)
        m_pReader->Release();
}

void CQxLiteVariantRHolder::MakeNotNull()
{
    if (m_pReader)
        return;
    m_pReader = new CQxRefLiteVariantR();
    m_pReader->AddRef();
}

void CQxLiteVariantRHolder::MakeNotNullAndUnique()
{
    // With a count of 2, Release leaves 1 for the other holder, and MakeNotNull then creates a
    // fresh reader with count 1.
    if (m_pReader && m_pReader->IsReferencedNonUniquely()) {
        m_pReader->Release();
        m_pReader = nullptr;
    }
    MakeNotNull();
}

} // namespace KivLegacy
