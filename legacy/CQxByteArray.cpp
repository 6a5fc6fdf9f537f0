// Byte array copy modes and cursor handling.
#include "legacy/CQxByteArray.h"

#include "legacy/CQxAlloc.h"

#include <cstring>
#include <limits>
#include <vector>

namespace KivLegacy {

namespace {
// Manages one CQxAlloc block together with a used size, a capacity and a cursor. Construction from
// data, copying and assignment all go through SetData, which asks growFor for room and then copies
// as much as fits. The used size stays within the capacity, and growFor depends on that when it
// subtracts. The cursor is checked against the capacity, not the used size.
constexpr std::size_t ByteArrayAlignment = 16;
constexpr unsigned long long MaxULL = std::numeric_limits<unsigned long long>::max();

// Compares addresses as integers because the pointers may belong to unrelated objects. The first
// test keeps the subtraction from wrapping.
bool isInside(const void* pointer, const unsigned char* base, unsigned long long length)
{
    const auto at = reinterpret_cast<std::uintptr_t>(pointer);
    const auto from = reinterpret_cast<std::uintptr_t>(base);
    return at >= from && at - from < length;
}
} // namespace

CQxByteArray::CQxByteArray() = default;

CQxByteArray::CQxByteArray(unsigned long long increment) { SetIncrement(increment); }

CQxByteArray::CQxByteArray(const void* source, unsigned long long length, unsigned long long increment)
{
    SetIncrement(increment);
    SetData(source, length, ModeOpReplace, ModeAllocExact);
}

CQxByteArray::CQxByteArray(const CQxByteArray& other) : m_nIncrement(other.m_nIncrement)
{
    // Only the used bytes are copied; spare capacity and the cursor stay behind.
    SetData(other.m_pData, other.m_nSize, ModeOpReplace, ModeAllocExact);
}

CQxByteArray::~CQxByteArray() { CQxAlloc::Free(m_pData); }

CQxByteArray& CQxByteArray::operator=(const CQxByteArray& other)
{
    if (this == &other)
        return *this;
    // Needed for an empty source: SetData then returns before it updates m_nSize, and the old
    // bytes would remain.
    FreeData();
    SetData(other.m_pData, other.m_nSize, ModeOpReplace, ModeAllocExact);
    return *this;
}

bool CQxByteArray::operator==(const CQxByteArray& other) const
{
    if (m_nSize != other.m_nSize)
        return false;
    return m_nSize == 0 || std::memcmp(m_pData, other.m_pData, m_nSize) == 0;
}

bool CQxByteArray::operator!=(const CQxByteArray& other) const { return !(*this == other); }

// Returns 0 without allocating under ModeAllocNone, so SetData has to work out for itself how much
// fits. It never shrinks the block.
int CQxByteArray::growFor(unsigned long long start, unsigned long long length, EQxByteArrayModeAlloc alloc)
{
    if (alloc == ModeAllocNone || m_nAllocated - start >= length)
        return 0;
    if (length > MaxULL - start)
        return -3;
    unsigned long long wanted = start + length;
    if (alloc == ModeAllocIncrement) {
        // With 1024 allocated, 1000 used, 100 to append and an increment of 1024, this is 76 /
        // 1024 + 1 = 1 step, giving 2048. A need that is an exact multiple still gets one further
        // step. SetIncrement keeps the divisor above zero.
        const unsigned long long steps = (length + start - m_nAllocated) / m_nIncrement + 1;
        if (steps > (MaxULL - m_nAllocated) / m_nIncrement)
            return -3;
        wanted = m_nAllocated + steps * m_nIncrement;
    }
    if (wanted > std::numeric_limits<std::size_t>::max())
        return -3;
    // ReAlloc leaves the old block intact on failure, so m_pData and m_nAllocated change only
    // after the null check.
    void* grown = CQxAlloc::ReAlloc(m_pData, static_cast<std::size_t>(wanted), 0, ByteArrayAlignment);
    if (!grown)
        return -3;
    m_pData = static_cast<unsigned char*>(grown);
    m_nAllocated = wanted;
    return 0;
}

int CQxByteArray::SetData(const void* source, unsigned long long length, EQxByteArrayModeOp op,
                          EQxByteArrayModeAlloc alloc)
{
    const unsigned long long start = op == ModeOpAppend ? m_nSize : 0;
    // A source inside our own buffer must survive the reallocation.
    std::vector<unsigned char> ownCopy;
    if (source && m_pData && length > 0 && isInside(source, m_pData, m_nAllocated)) {
        const auto* from = static_cast<const unsigned char*>(source);
        const unsigned long long available = m_pData + m_nAllocated - from;
        ownCopy.assign(from, from + (length < available ? length : available));
        // A range that starts inside the buffer is cut off at the end of the allocation.
        if (ownCopy.size() < length)
            length = ownCopy.size();
        source = ownCopy.data();
    }
    const int status = growFor(start, length, alloc);
    // A null source only reserves room; the used size does not change.
    if (!source)
        return status;
    // Copying goes ahead even when growth failed. With 10 bytes allocated, 8 used and 5 to append
    // under ModeAllocNone, 2 are copied, the size becomes 10 and the result is -8. For a non-null
    // source, -8 or -9 thus replaces the -3 from growFor.
    const unsigned long long room = m_nAllocated > start ? m_nAllocated - start : 0;
    const unsigned long long copied = room < length ? room : length;
    if (copied == 0)
        return length > 0 ? -9 : status;
    std::memmove(m_pData + start, source, static_cast<std::size_t>(copied));
    m_nSize = start + copied;
    return copied < length ? -8 : status;
}

void CQxByteArray::FreeData()
{
    CQxAlloc::Free(m_pData);
    m_pData = nullptr;
    m_nSize = 0;
    m_nAllocated = 0;
    m_nCurrentOffset = 0;
}

void CQxByteArray::SetIncrement(unsigned long long increment) { m_nIncrement = increment == 0 ? 1 : increment; }

int CQxByteArray::SetCurrentOffset(unsigned long long offset)
{
    // An offset equal to the capacity is accepted, so the cursor may stand one past the last byte.
    if (offset > m_nAllocated)
        return -4;
    m_nCurrentOffset = offset;
    return 0;
}

int CQxByteArray::SetCurrentOffsetPtr(const void* pointer)
{
    if (!pointer || !m_pData)
        return -4;
    const auto at = reinterpret_cast<std::uintptr_t>(pointer);
    const auto base = reinterpret_cast<std::uintptr_t>(m_pData);
    if (at < base)
        return -4;
    return SetCurrentOffset(at - base);
}

unsigned long long CQxByteArray::GetCurrentOffset() const
{
    return m_nCurrentOffset > m_nAllocated ? 0 : m_nCurrentOffset;
}

const unsigned char* CQxByteArray::GetCurrentOffsetPtr() const
{
    return m_pData ? m_pData + GetCurrentOffset() : nullptr;
}

const unsigned char* CQxByteArray::GetData() const { return m_pData; }

// A size of 0 or beyond the capacity is ignored, yet the pointer is still returned, so callers
// must reserve enough room before writing.
unsigned char* CQxByteArray::GetData(unsigned long long size)
{
    if (size > 0 && size <= m_nAllocated)
        m_nSize = size;
    return m_pData;
}

unsigned long long CQxByteArray::GetSize() const { return m_nSize; }

void CQxByteArray::SetSize(unsigned long long size)
{
    if (size <= m_nAllocated)
        m_nSize = size;
}

unsigned long long CQxByteArray::GetAllocated() const { return m_nAllocated; }

void CQxByteArray::adoptBlock(unsigned char* block, unsigned long long size, unsigned long long allocated)
{
    // Adopting the block already held only updates its sizes; freeing it here would leave m_pData
    // dangling.
    if (block != m_pData)
        CQxAlloc::Free(m_pData);
    m_pData = block;
    m_nAllocated = block ? allocated : 0;
    m_nSize = block ? (size <= m_nAllocated ? size : m_nAllocated) : 0;
    m_nCurrentOffset = 0;
}

// The caller becomes the owner and must release the block with CQxAlloc::Free, since the pointer
// is not the one malloc returned.
unsigned char* CQxByteArray::releaseBlock()
{
    unsigned char* block = m_pData;
    m_pData = nullptr;
    m_nSize = 0;
    m_nAllocated = 0;
    m_nCurrentOffset = 0;
    return block;
}

} // namespace KivLegacy
