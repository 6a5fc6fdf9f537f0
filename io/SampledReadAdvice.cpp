// Kernel advice for sampled reads of a mapped plane (madvise); advice is only a hint, so a
// refusal changes nothing but speed and is ignored.
#include "io/SampledReadAdvice.h"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace Kiv {

namespace {

std::uintptr_t pageSize()
{
    static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The page-aligned span that covers [address, address + length).
void pageSpan(const void* address, std::size_t length, void** start, std::size_t* span)
{
    const auto first = reinterpret_cast<std::uintptr_t>(address);
    const auto aligned = first - first % pageSize();
    *start = reinterpret_cast<void*>(aligned);
    *span = length + (first - aligned);
}

} // namespace

SampledReadAdvice::SampledReadAdvice(const void* base, std::size_t length)
{
    if (base == nullptr || length == 0)
        return;
    pageSpan(base, length, &m_start, &m_length);
    if (::madvise(m_start, m_length, MADV_RANDOM) != 0)
        m_start = nullptr;
}

SampledReadAdvice::~SampledReadAdvice()
{
    if (m_start != nullptr)
        ::madvise(m_start, m_length, MADV_NORMAL);
}

void SampledReadAdvice::prefetch(const void* address, std::size_t length) const
{
    if (m_start == nullptr || length == 0)
        return;
    void* start = nullptr;
    std::size_t span = 0;
    pageSpan(address, length, &start, &span);
    ::madvise(start, span, MADV_WILLNEED);
}

} // namespace Kiv
