// Value of a list variant: its children and its runtype, the plain list or a record name.
#pragma once

#include "legacy/CQxListVariant.h"
#include "legacy/CQxVariantData.h"

namespace KivLegacy {

class CQxVariantDataCQxListVariant final : public CQxVariantData {
public:
    CQxVariantDataCQxListVariant();
    explicit CQxVariantDataCQxListVariant(const CQxListVariant& list);

    static const CQxVariantRunType& GetClassRunType() { return CQxVariantRunType::GetOrigRunType(); }

    // The children's text forms joined by single spaces.
    bool Write(CQxStringW& out) const override;
    // Lists have no text form to read.
    bool Read(const CQxStringW&) override { return false; }
    bool Read(const wchar_t*) override { return false; }
    bool Eq(const CQxVariantData& other) const override;
    void* GetValueVoidPtr() override { return &m_List; }
    void GetValueCopy(CQxVariantData& target) const override;
    std::unique_ptr<CQxVariantData> Clone() const override;
    const CQxVariantRunType& GetRunType() const override { return m_RunType; }
    int SetRunType(const CQxVariantRunType& runType) override;
    bool IsArray() const override { return true; }

    CQxListVariant& List() { return m_List; }
    const CQxListVariant& List() const { return m_List; }

private:
    CQxListVariant m_List;
    CQxVariantRunType m_RunType;
};

} // namespace KivLegacy
