// Ordered list of owned child variants. Every list in the process shares one recursive mutex.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace KivLegacy {

class CQxVariant;

class CQxListVariant {
public:
    CQxListVariant();
    CQxListVariant(const CQxListVariant& other);
    CQxListVariant(CQxListVariant&& other) noexcept;
    CQxListVariant& operator=(const CQxListVariant& other);
    ~CQxListVariant();

    int GetCount() const;
    // Null when the index is out of range.
    CQxVariant* At(int index) const;
    // First child with exactly that name, or null.
    CQxVariant* Find(const wchar_t* name) const;
    // Position of the first child with that name, or -1.
    int IndexOf(const wchar_t* name) const;
    // Stores a copy (data, name and type-change flag) and returns it.
    CQxVariant& Append(const CQxVariant& item);
    CQxVariant& Append(CQxVariant&& item);
    // 0, or -6 when the position lies beyond the end.
    int Insert(const CQxVariant& item, int position);
    // 0, or -6 when the position is out of range.
    int Delete(int position);
    void Clear();
    // Same count, and each child matches: "no_name" children by position, others by name.
    bool Eq(const CQxListVariant& other) const;

    static std::recursive_mutex& Mutex();

private:
    std::vector<std::unique_ptr<CQxVariant>> m_Items;
};

} // namespace KivLegacy
