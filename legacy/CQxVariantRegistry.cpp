// Process-wide registry of runtype samples: the scalar kinds on first sample lookup, the
// library's record runtypes once at load (or on first use of the registry, whichever is first).
#include "legacy/CQxVariant.h"

#include "legacy/CQxDiagnostics.h"
#include "legacy/CQxListVariant.h"
#include "legacy/CQxVariantDataCQxListVariant.h"

#include <map>
#include <mutex>
#include <string>

namespace KivLegacy {

namespace {

struct RegistryEntry {
    std::unique_ptr<CQxVariant> sample;
    int index = 0;
};

struct Registry {
    std::recursive_mutex mutex;
    std::map<std::string, RegistryEntry> entries; // byte order of the names
    int nextIndex = 0;
    bool knownTypesRegistered = false;
    bool recordsRegistered = false;
};

// The lists' mutex first, then the registry's, on every way in: registering copies samples
// (locking lists) and list operations look samples up (locking the registry), so one order for
// both keeps two threads from each holding one and waiting for the other.
class RegistryLock {
public:
    explicit RegistryLock(std::recursive_mutex& registry) : m_registry(registry) {}

private:
    std::lock_guard<std::recursive_mutex> m_lists{CQxListVariant::Mutex()};
    std::lock_guard<std::recursive_mutex> m_registry;
};

// Never destroyed: variants held by other static objects may look samples up at exit.
Registry& storage()
{
    static Registry* const shared = new Registry;
    return *shared;
}

// Every way into the registry passes here, so the record runtypes are in place before any
// use, even when the load-time object below was left out by a static link.
Registry& registry()
{
    Registry& r = storage();
    RegistryLock lock(r.mutex);
    if (!r.recordsRegistered) {
        r.recordsRegistered = true;
        CQxVariant::RegisterRuntypes();
    }
    return r;
}

[[maybe_unused]] const bool registeredAtLoad = (registry(), true);

std::wstring widened(const char* text)
{
    std::wstring out;
    for (const char* p = text; p && *p; ++p)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
}

bool sameDefinition(const CQxVariant& stored, const CQxVariant& sample)
{
    const int count = stored.GetCount();
    if (count != sample.GetCount())
        return false;
    if (count < 0)
        return stored.GetRunType() == sample.GetRunType();
    for (int i = 0; i < count; ++i) {
        if (CQxVariant::CompareStructure(*stored.IndexPtr(i), *sample.IndexPtr(i), false) != 0)
            return false;
    }
    return true;
}

} // namespace

int CQxVariant::RegisterRunType(const CQxVariant& sample)
{
    Registry& r = registry();
    RegistryLock lock(r.mutex);
    const std::string name = sample.GetName().GetUtf8();
    auto found = r.entries.find(name);
    if (found == r.entries.end()) {
        RegistryEntry entry;
        entry.index = r.nextIndex++;
        entry.sample = std::make_unique<CQxVariant>(sample);
        entry.sample->m_bTypeChange = false;
        // A list takes the name as its runtype; a scalar keeps its own.
        if (entry.sample->m_pData && entry.sample->m_pData->IsArray())
            entry.sample->m_pData->SetRunType(CQxVariantRunType(name.c_str()));
        r.entries.emplace(name, std::move(entry));
        return 0;
    }
    if (!sameDefinition(*found->second.sample, sample)) {
        CQxDiagnostics::Print(L"Error: same Runtype already registered with different definition!");
        return -9;
    }
    return 0;
}

void CQxVariant::RegisterKnownTypes()
{
    RegisterRunType(CQxVariant(qx_int32(0), L"qx_int32"));
    RegisterRunType(CQxVariant(qx_uint32(0), L"qx_uint32"));
    RegisterRunType(CQxVariant(qx_int64(0), L"qx_int64"));
    RegisterRunType(CQxVariant(qx_uint64(0), L"qx_uint64"));
    RegisterRunType(CQxVariant(0.0, L"double"));
    RegisterRunType(CQxVariant(false, L"bool"));
    RegisterRunType(CQxVariant(static_cast<void*>(nullptr), L"voidPtr"));
    RegisterRunType(CQxVariant(CQxStringW(), L"CQxStringW"));
    RegisterRunType(CQxVariant(CQxByteArray(), L"CQxByteArray"));
    RegisterRunType(CQxVariant(CQxListVariant(), L"CQxListVariant"));
}

const CQxVariant& CQxVariant::GetRunTypeSample(const CQxVariantRunType& runType)
{
    Registry& r = registry();
    RegistryLock lock(r.mutex);
    if (!r.knownTypesRegistered) {
        r.knownTypesRegistered = true;
        RegisterKnownTypes();
    }
    const auto found = r.entries.find(runType.GetString());
    if (found != r.entries.end())
        return *found->second.sample;
    CQxDiagnostics::Print(L"Error: CQxVariant::GetRunTypeSample(), can't find: '" + widened(runType.GetString()) +
                          L"' runtype!");
    static const CQxVariant* const undefined = new CQxVariant;
    return *undefined;
}

int CQxVariant::GetRunTypeIndex(const CQxVariantRunType& runType, bool report)
{
    Registry& r = registry();
    RegistryLock lock(r.mutex);
    const auto found = r.entries.find(runType.GetString());
    if (found != r.entries.end())
        return found->second.index;
    if (report)
        CQxDiagnostics::Print(L"Error: CQxVariant::GetRunTypeIndex(), can't find: '" + widened(runType.GetString()) +
                              L"' runtype!");
    return -1;
}

int CQxVariant::GetRunTypeCount()
{
    Registry& r = registry();
    RegistryLock lock(r.mutex);
    return static_cast<int>(r.entries.size());
}

std::vector<CQxVariantRunType> CQxVariant::GetRunTypeNames()
{
    Registry& r = registry();
    RegistryLock lock(r.mutex);
    std::vector<CQxVariantRunType> names;
    names.reserve(r.entries.size());
    for (const auto& entry : r.entries)
        names.emplace_back(entry.first.c_str());
    return names;
}

} // namespace KivLegacy
