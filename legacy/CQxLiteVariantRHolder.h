// Owning handle to a shared, reference-counted lite-variant reader.
#pragma once

namespace KivLegacy {

class CQxRefLiteVariantR;

class CQxLiteVariantRHolder {
public:
    CQxLiteVariantRHolder() = default;
    // Takes a reference to reader (which may be null).
    explicit CQxLiteVariantRHolder(CQxRefLiteVariantR* reader);
    CQxLiteVariantRHolder(const CQxLiteVariantRHolder& other);
    CQxLiteVariantRHolder& operator=(const CQxLiteVariantRHolder& other);
    ~CQxLiteVariantRHolder();

    CQxRefLiteVariantR* Get() const { return m_pReader; }
    CQxRefLiteVariantR* operator->() const { return m_pReader; }
    bool IsNotNull() const { return m_pReader != nullptr; }
    // Creates an empty reader when none is held.
    void MakeNotNull();
    // As MakeNotNull; a shared reader is replaced by a new empty one (content not copied).
    void MakeNotNullAndUnique();

private:
    CQxRefLiteVariantR* m_pReader = nullptr;
};

} // namespace KivLegacy
