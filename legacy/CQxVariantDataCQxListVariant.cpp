// List values: children, runtype label, text form and equality.
#include "legacy/CQxVariantDataCQxListVariant.h"

#include "legacy/CQxDiagnostics.h"
#include "legacy/CQxVariant.h"

namespace KivLegacy {

// A new list starts as the plain "CQxListVariant"; SetRunType() turns it into a named record.
CQxVariantDataCQxListVariant::CQxVariantDataCQxListVariant() : m_RunType(CQxVariantRunType::GetOrigRunType()) {}

CQxVariantDataCQxListVariant::CQxVariantDataCQxListVariant(const CQxListVariant& list)
    : m_List(list), m_RunType(CQxVariantRunType::GetOrigRunType())
{
}

bool CQxVariantDataCQxListVariant::Write(CQxStringW& out) const
{
    // One mutex serves all lists. It is recursive so that a nested list can take it again on the
    // same thread.
    std::lock_guard<std::recursive_mutex> lock(CQxListVariant::Mutex());
    out.Empty();
    const int count = m_List.GetCount();
    for (int i = 0; i < count; ++i) {
        CQxStringW text;
        m_List.At(i)->Write(text);
        // The space depends on position, not content: children "1", "" and "3" give "1", two
        // spaces, "3".
        if (i > 0)
            out += L' ';
        out += text;
    }
    return true;
}

bool CQxVariantDataCQxListVariant::Eq(const CQxVariantData& other) const
{
    const auto* list = dynamic_cast<const CQxVariantDataCQxListVariant*>(&other);
    // Equal children under different record names still make unequal lists.
    return list && m_RunType == list->m_RunType && m_List.Eq(list->m_List);
}

void CQxVariantDataCQxListVariant::GetValueCopy(CQxVariantData& target) const
{
    auto* list = dynamic_cast<CQxVariantDataCQxListVariant*>(&target);
    if (!list) {
        CQxDiagnostics::Print(L"Error: CQxVariantDataCQxListVariant::GetValueCopy, can't get to this type of data!");
        return;
    }
    // Only the children are copied; the target keeps its own runtype.
    if (list != this)
        list->m_List = m_List;
}

std::unique_ptr<CQxVariantData> CQxVariantDataCQxListVariant::Clone() const
{
    auto copy = std::make_unique<CQxVariantDataCQxListVariant>();
    // Without this, CloneWithValue() would turn a record into a plain list.
    copy->m_RunType = m_RunType;
    return copy;
}

int CQxVariantDataCQxListVariant::SetRunType(const CQxVariantRunType& runType)
{
    // Any name is accepted, registered or not, and the children stay as they are.
    m_RunType = runType;
    return 0;
}

} // namespace KivLegacy
