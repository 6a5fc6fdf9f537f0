// Child storage of list variants, guarded by the one mutex shared by every list.
#include "legacy/CQxListVariant.h"

#include "legacy/CQxVariant.h"

#include <cwchar>

namespace KivLegacy {

// Owns child variants through unique_ptr and runs each operation under one process-wide mutex, so
// work on two lists needs no lock order. The mutex has to be recursive because operations nest:
// assignment calls the copy constructor, and Eq calls At and Find on the other list. Children keep
// their address while siblings are added or removed. The lock ends when a method returns, so
// callers that go on using a returned child while other threads may change the list must hold
// Mutex() themselves.
std::recursive_mutex& CQxListVariant::Mutex()
{
    // Never destroyed: lists held by static objects may still be torn down at exit.
    static std::recursive_mutex* const shared = new std::recursive_mutex;
    return *shared;
}

CQxListVariant::CQxListVariant() = default;

CQxListVariant::CQxListVariant(const CQxListVariant& other)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_Items.reserve(other.m_Items.size());
    for (const auto& item : other.m_Items)
        m_Items.push_back(std::make_unique<CQxVariant>(*item));
}

CQxListVariant::CQxListVariant(CQxListVariant&& other) noexcept
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // The new list is still empty, so the swap leaves the source empty but usable.
    m_Items.swap(other.m_Items);
}

CQxListVariant& CQxListVariant::operator=(const CQxListVariant& other)
{
    if (this == &other)
        return *this;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // The copy is complete before the old children are touched, so a failed copy leaves this list
    // as it was. The old children die with the local copy, still under the lock.
    CQxListVariant copy(other);
    m_Items.swap(copy.m_Items);
    return *this;
}

CQxListVariant::~CQxListVariant()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_Items.clear();
}

int CQxListVariant::GetCount() const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return static_cast<int>(m_Items.size());
}

CQxVariant* CQxListVariant::At(int index) const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (index < 0 || static_cast<std::size_t>(index) >= m_Items.size())
        return nullptr;
    return m_Items[static_cast<std::size_t>(index)].get();
}

// IndexOf and At lock separately; hold Mutex() around the call when the lookup must be one step.
CQxVariant* CQxListVariant::Find(const wchar_t* name) const
{
    const int index = IndexOf(name);
    return index < 0 ? nullptr : At(index);
}

int CQxListVariant::IndexOf(const wchar_t* name) const
{
    if (!name)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    for (std::size_t i = 0; i < m_Items.size(); ++i) {
        if (std::wcscmp(m_Items[i]->GetName().GetString(), name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

CQxVariant& CQxListVariant::Append(const CQxVariant& item)
{
    // Copying comes before any change to the list, so an exception here leaves it untouched.
    auto copy = std::make_unique<CQxVariant>(item);
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_Items.push_back(std::move(copy));
    return *m_Items.back();
}

CQxVariant& CQxListVariant::Append(CQxVariant&& item)
{
    auto moved = std::make_unique<CQxVariant>(std::move(item));
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_Items.push_back(std::move(moved));
    return *m_Items.back();
}

int CQxListVariant::Insert(const CQxVariant& item, int position)
{
    auto copy = std::make_unique<CQxVariant>(item);
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // A position equal to the count appends: with 3 children, 3 is accepted and 4 gives -6.
    if (position < 0 || static_cast<std::size_t>(position) > m_Items.size())
        return -6;
    m_Items.insert(m_Items.begin() + position, std::move(copy));
    return 0;
}

int CQxListVariant::Delete(int position)
{
    // Declared before the lock so that it is destroyed after the unlock; the child's destructor
    // then runs outside this lock, when the list no longer contains it.
    std::unique_ptr<CQxVariant> removed;
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (position < 0 || static_cast<std::size_t>(position) >= m_Items.size())
        return -6;
    removed = std::move(m_Items[static_cast<std::size_t>(position)]);
    m_Items.erase(m_Items.begin() + position);
    return 0;
}

void CQxListVariant::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    m_Items.clear();
}

bool CQxListVariant::Eq(const CQxListVariant& other) const
{
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    if (m_Items.size() != other.m_Items.size())
        return false;
    for (std::size_t i = 0; i < m_Items.size(); ++i) {
        // Named children may stand in a different order in the two lists, while "no_name" children
        // must share the same index.
        const CQxVariant& mine = *m_Items[i];
        const CQxVariant* theirs =
            mine.GetName() == L"no_name" ? other.At(static_cast<int>(i)) : other.Find(mine.GetName().GetString());
        if (!theirs || mine != *theirs)
            return false;
    }
    return true;
}

} // namespace KivLegacy
