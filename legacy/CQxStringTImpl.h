// Member definitions of the legacy string core; included only by CQxStringW.cpp and
// CQxStringA.cpp, which instantiate it for their character width.
#pragma once

#include "legacy/CQxAlloc.h"
#include "io/Limits.h"
#include "legacy/CQxStringT.h"
#include "io/StringConversions.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <vector>

namespace KivLegacy {

namespace StringDetail {

// Implements a reference-counted, copy-on-write string over zero-terminated buffers. Copies share
// a buffer, and a change first makes sure the string has one of its own, so the other owners keep
// their text. Strings that hold nothing sit on one process-wide empty buffer per character width,
// which is neither counted nor written. Public operations take the string's mutex and the private
// helpers leave that to them; reference counts change only under the separate count lock, taken
// after the string's mutex. Formatting builds its result aside and appends it in one step.
constexpr std::size_t FirstCapacityPower = 16;
constexpr std::size_t CharAlignment = 16;
// A format that still does not fit in this many characters is refused rather than retried.
constexpr std::size_t MaxFormattedChars = Kiv::Limits::MaxFormattedChars;

// Compare needs an unsigned order: the char byte 0xE9 counts as 233 and sorts after the ASCII
// letters, even where plain char is signed.
inline std::uint32_t codeOf(wchar_t ch) { return static_cast<std::uint32_t>(ch); }
inline std::uint32_t codeOf(char ch) { return static_cast<unsigned char>(ch); }

inline int lowered(wchar_t ch)
{
    // std::tolower accepts only EOF and values that fit an unsigned char, so codes above 255 come
    // back unchanged and their case still counts.
    const auto code = static_cast<std::uint32_t>(ch);
    return code <= 255 ? std::tolower(static_cast<int>(code)) : static_cast<int>(ch);
}
inline int lowered(char ch) { return std::tolower(static_cast<unsigned char>(ch)); }

inline void replaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to)
{
    // The search resumes behind the inserted text. When "%s" at position 0 becomes "%ls", it goes
    // on from 3, so a replacement is never scanned itself.
    for (std::size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

inline std::wstring rewriteWideFormat(const wchar_t* format)
{
    std::wstring text(format);
    // The order matters: "%s" is widened before "%S" turns into "%s". The other way round, a
    // narrow "%S" argument would end up as "%ls" and be read as wide text.
    replaceAll(text, L"%s", L"%ls");
    replaceAll(text, L"%S", L"%s");
    replaceAll(text, L"%c", L"%lc");
    return text;
}

inline int formatInto(wchar_t* out, std::size_t size, const wchar_t* format, va_list args)
{
    // A text that does not fit gives a negative result that does not tell the room needed, so the
    // caller can only try again with more.
    return std::vswprintf(out, size, format, args);
}
inline int formatInto(char* out, std::size_t size, const char* format, va_list args)
{
    // Unlike the wide form, this returns the length needed when the text does not fit, which
    // AppendFormatV recognises as a result not below size.
    return std::vsnprintf(out, size, format, args);
}

} // namespace StringDetail

// ---- process-wide state per width ----

template <class D, class C>
typename CQxStringT<D, C>::Buffer* CQxStringT<D, C>::emptyBuffer()
{
    // Lives for the whole process and is never written to.
    static Buffer* const shared = newBuffer(StringDetail::FirstCapacityPower - 1);
    // It is not counted either: attach and releaseBuffer recognise its address and pass over it,
    // so its count stays at 1.
    return shared;
}

template <class D, class C>
std::recursive_mutex& CQxStringT<D, C>::countLock()
{
    // Each instantiation has its own lock, so wide and narrow strings do not wait for each other.
    static std::recursive_mutex lock;
    return lock;
}

// ---- buffer primitives ----

template <class D, class C>
typename CQxStringT<D, C>::Buffer* CQxStringT<D, C>::newBuffer(std::size_t capacity)
{
    // Keeps (capacity + 1) * sizeof(C) from wrapping round to a small allocation.
    if (capacity >= std::numeric_limits<std::size_t>::max() / sizeof(C))
        throw std::bad_alloc();
    // Zeroed memory is asked for because makeUnique, reserveUnique and Empty write no terminator
    // into a new buffer.
    void* chars = CQxAlloc::Alloc(CQxAlloc::FlagZeroFill, (capacity + 1) * sizeof(C), StringDetail::CharAlignment);
    if (!chars)
        throw std::bad_alloc();
    return new Buffer{0, capacity, 1, static_cast<C*>(chars)};
}

template <class D, class C>
void CQxStringT<D, C>::freeBuffer(Buffer* buffer)
{
    // Characters and header come from different allocators, and each goes back to its own. The
    // count is not looked at, so the caller must know that no other string uses the buffer.
    CQxAlloc::Free(buffer->pData);
    delete buffer;
}

template <class D, class C>
std::size_t CQxStringT<D, C>::capacityFor(std::size_t length, std::size_t firstPower)
{
    std::size_t power = firstPower < StringDetail::FirstCapacityPower ? StringDetail::FirstCapacityPower : firstPower;
    // A power strictly above length leaves room for the terminator: length 15 stays at 16 and
    // gives capacity 15, length 16 moves on to 32 and gives 31.
    while (power <= length) {
        // Doubling beyond this point would wrap to zero, and the loop would never end.
        if (power > std::numeric_limits<std::size_t>::max() / 2)
            throw std::bad_alloc();
        power *= 2;
    }
    return power - 1;
}

template <class D, class C>
std::size_t CQxStringT<D, C>::textLength(const C* text)
{
    // Null counts as empty text, so the assignments and AddString can pass a null pointer straight
    // on.
    if (!text)
        return 0;
    std::size_t n = 0;
    while (text[n] != C(0))
        ++n;
    return n;
}

template <class D, class C>
typename CQxStringT<D, C>::StdString CQxStringT<D, C>::convertOther(const OtherChar* text)
{
    if (!text)
        return StdString();
    if constexpr (std::is_same_v<C, wchar_t>)
        return Kiv::StringConversions::utf8_to_wstring(std::string(text));
    else
        return Kiv::StringConversions::wstring_to_utf8(std::wstring(text));
}

// Adds this string as an owner but does not release the buffer it held before; a caller that
// replaces one has to do that itself.
template <class D, class C>
void CQxStringT<D, C>::attach(Buffer* buffer)
{
    if (buffer != emptyBuffer()) {
        std::lock_guard<std::recursive_mutex> counts(countLock());
        ++buffer->nRefs;
    }
    m_pBuff = buffer;
    m_pszData = buffer->pData;
}

template <class D, class C>
void CQxStringT<D, C>::releaseBuffer(Buffer* buffer)
{
    if (buffer == emptyBuffer())
        return;
    bool last = false;
    {
        std::lock_guard<std::recursive_mutex> counts(countLock());
        last = --buffer->nRefs == 0;
    }
    // Freeing happens outside the count lock. Whoever brought the count to zero was the last
    // owner, so no other string can still reach the buffer.
    if (last)
        freeBuffer(buffer);
}

template <class D, class C>
void CQxStringT<D, C>::release()
{
    releaseBuffer(m_pBuff);
}

// Gives this string a buffer of its own before a write, with the same text and capacity. The
// common empty buffer is always exchanged, whatever its count says.
template <class D, class C>
void CQxStringT<D, C>::makeUnique()
{
    if (m_pBuff == emptyBuffer()) {
        Buffer* fresh = newBuffer(m_pBuff->nCapacity);
        m_pBuff = fresh;
        m_pszData = fresh->pData;
        return;
    }
    // Held from the test to the decrement. With at least two owners under this lock, the decrement
    // leaves at least one, so the old buffer never has to be freed here.
    std::lock_guard<std::recursive_mutex> counts(countLock());
    if (m_pBuff->nRefs < 2)
        return;
    Buffer* fresh = newBuffer(m_pBuff->nCapacity);
    // The copy comes before the decrement, since a remaining sole owner may then write to the old
    // buffer in place.
    std::memcpy(fresh->pData, m_pBuff->pData, m_pBuff->nLength * sizeof(C));
    fresh->nLength = m_pBuff->nLength;
    --m_pBuff->nRefs;
    m_pBuff = fresh;
    m_pszData = fresh->pData;
}

// Makes room for length characters and keeps the text. Growth moves the buffer, so callers must
// read m_pszData again afterwards.
template <class D, class C>
void CQxStringT<D, C>::reserveUnique(std::size_t length)
{
    makeUnique();
    if (length <= m_pBuff->nCapacity)
        return;
    // Starts from the present power, so the buffer grows by doubling: from capacity 15, a length
    // of 40 goes through 16, 32 and 64 and gives 63.
    Buffer* grown = newBuffer(capacityFor(length, m_pBuff->nCapacity + 1));
    std::memcpy(grown->pData, m_pBuff->pData, m_pBuff->nLength * sizeof(C));
    grown->nLength = m_pBuff->nLength;
    // makeUnique has left this string as the only owner, so the buffer can go without touching the
    // count.
    freeBuffer(m_pBuff);
    m_pBuff = grown;
    m_pszData = grown->pData;
}

template <class D, class C>
bool CQxStringT<D, C>::pointsIntoBuffer(const C* text) const
{
    const auto at = reinterpret_cast<std::uintptr_t>(text);
    const auto from = reinterpret_cast<std::uintptr_t>(m_pszData);
    // The upper bound is inclusive because the terminator's slot at index nCapacity belongs to the
    // buffer too.
    return at >= from && at <= from + m_pBuff->nCapacity * sizeof(C);
}

template <class D, class C>
void CQxStringT<D, C>::assignRaw(const C* text, std::size_t length)
{
    // Text from the string's own buffer, as in s = s.GetString() + 2, could be freed or overlapped
    // while it is copied. The private copy lies outside the buffer, so the second call takes the
    // ordinary path.
    if (length > 0 && pointsIntoBuffer(text)) {
        const StdString copy(text, length);
        assignRaw(copy.data(), copy.size());
        return;
    }
    const bool shared = m_pBuff == emptyBuffer() || m_pBuff->nRefs > 1;
    if (shared || length > m_pBuff->nCapacity) {
        // Clearing a shared string needs no allocation: it returns to the common empty buffer. A
        // sole owner keeps its buffer and only shortens the text further down.
        if (length == 0 && shared) {
            release();
            attach(emptyBuffer());
            return;
        }
        // Allocated before the old buffer is released, so a failed allocation leaves the string as
        // it was.
        Buffer* fresh = newBuffer(capacityFor(length, StringDetail::FirstCapacityPower));
        release();
        m_pBuff = fresh;
        m_pszData = fresh->pData;
    }
    if (length > 0)
        std::memcpy(m_pszData, text, length * sizeof(C));
    m_pszData[length] = C(0);
    m_pBuff->nLength = length;
}

template <class D, class C>
void CQxStringT<D, C>::appendRaw(const C* text, std::size_t length)
{
    if (length == 0)
        return;
    // reserveUnique may free the buffer that text points into, so such text is copied first. This
    // is what lets s += s.GetString() work.
    if (pointsIntoBuffer(text)) {
        const StdString copy(text, length);
        appendRaw(copy.data(), copy.size());
        return;
    }
    const std::size_t old = m_pBuff->nLength;
    // Leaves one position for the terminator, so old + length + 1 cannot wrap.
    if (length > std::numeric_limits<std::size_t>::max() - old - 1)
        throw std::bad_alloc();
    reserveUnique(old + length);
    std::memcpy(m_pszData + old, text, length * sizeof(C));
    m_pszData[old + length] = C(0);
    m_pBuff->nLength = old + length;
}

// ---- construction ----

template <class D, class C>
CQxStringT<D, C>::CQxStringT()
{
    attach(emptyBuffer());
}

// A request of 15 or less, negative ones included, costs no allocation, as the common empty buffer
// already reports 15. A request of 20 gives 31.
template <class D, class C>
CQxStringT<D, C>::CQxStringT(int capacity)
{
    if (capacity <= static_cast<int>(StringDetail::FirstCapacityPower) - 1) {
        attach(emptyBuffer());
        return;
    }
    Buffer* fresh = newBuffer(capacityFor(static_cast<std::size_t>(capacity), StringDetail::FirstCapacityPower));
    m_pBuff = fresh;
    m_pszData = fresh->pData;
}

template <class D, class C>
CQxStringT<D, C>::CQxStringT(const CQxStringT& other)
{
    // Holding the source's mutex keeps it from releasing its buffer between the read of m_pBuff
    // and the raised count.
    std::lock_guard<std::recursive_mutex> theirs(other.m_Mutex);
    attach(other.m_pBuff);
}

template <class D, class C>
CQxStringT<D, C>::CQxStringT(const C* text, int capacity) : CQxStringT(capacity)
{
    // Text that fits is written into the reserved buffer: capacity 20 with ten characters keeps
    // 31. Longer text gets a new buffer sized by its own length.
    assignRaw(text, textLength(text));
}

template <class D, class C>
CQxStringT<D, C>::CQxStringT(const OtherChar* text) : CQxStringT()
{
    const StdString converted = convertOther(text);
    assignRaw(converted.data(), converted.size());
}

template <class D, class C>
CQxStringT<D, C>::CQxStringT(const StdString& text) : CQxStringT()
{
    // The length comes from size(), so zeros inside the text are counted, although Compare stops
    // at the first one.
    assignRaw(text.data(), text.size());
}

template <class D, class C>
CQxStringT<D, C>::~CQxStringT()
{
    release();
}

// ---- assignment ----

template <class D, class C>
CQxStringT<D, C>& CQxStringT<D, C>::operator=(const CQxStringT& other)
{
    std::scoped_lock both(m_Mutex, other.m_Mutex); // a.f(b) beside b.f(a) cannot deadlock
    if (m_pszData == other.m_pszData)
        return *this;
    Buffer* old = m_pBuff;
    attach(other.m_pBuff);
    releaseBuffer(old);
    return *this;
}

template <class D, class C>
D& CQxStringT<D, C>::operator=(const C* text)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    assignRaw(text, textLength(text));
    return static_cast<D&>(*this);
}

template <class D, class C>
D& CQxStringT<D, C>::operator=(const OtherChar* text)
{
    // Converted before locking, so the mutex is not held meanwhile and a conversion that throws
    // leaves the text alone.
    const StdString converted = convertOther(text);
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    assignRaw(converted.data(), converted.size());
    return static_cast<D&>(*this);
}

template <class D, class C>
D& CQxStringT<D, C>::operator=(const StdString& text)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    assignRaw(text.data(), text.size());
    return static_cast<D&>(*this);
}

template <class D, class C>
D& CQxStringT<D, C>::operator=(C ch)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    // A zero character gives empty text, not a string of length one.
    assignRaw(&ch, ch == C(0) ? 0 : 1);
    return static_cast<D&>(*this);
}

// ---- access ----

template <class D, class C>
int CQxStringT<D, C>::GetLength() const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    return static_cast<int>(m_pBuff->nLength);
}

template <class D, class C>
bool CQxStringT<D, C>::IsEmpty() const
{
    return GetLength() == 0;
}

template <class D, class C>
int CQxStringT<D, C>::GetCapacity() const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    return static_cast<int>(m_pBuff->nCapacity);
}

template <class D, class C>
const C* CQxStringT<D, C>::GetString() const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    // The pointer outlives the lock. It holds only until the string is changed or destroyed, since
    // either may free the buffer.
    return m_pszData;
}

template <class D, class C>
typename CQxStringT<D, C>::StdString CQxStringT<D, C>::ToStdString() const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    return StdString(m_pszData, m_pBuff->nLength);
}

template <class D, class C>
C CQxStringT<D, C>::GetAt(int index) const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    // An index outside the text, negative ones included, reads as zero, the same value as the
    // terminator.
    if (index < 0 || static_cast<std::size_t>(index) >= m_pBuff->nLength)
        return C(0);
    return m_pszData[index];
}

template <class D, class C>
int CQxStringT<D, C>::SetAt(int index, C ch)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= m_pBuff->nLength)
        return -6;
    // Other strings on this buffer must not see the new character.
    makeUnique();
    m_pszData[index] = ch;
    if (ch == C(0))
        m_pBuff->nLength = static_cast<std::size_t>(index);
    return 0;
}

template <class D, class C>
D CQxStringT<D, C>::Left(int count) const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    // The whole text is shared rather than copied. The copy constructor locks this mutex again,
    // which works because it is recursive. A negative count falls through to an empty result,
    // whereas Mid takes it as the rest of the text.
    if (count >= 0 && static_cast<std::size_t>(count) >= m_pBuff->nLength)
        return D(static_cast<const D&>(*this));
    D result;
    if (count > 0)
        static_cast<CQxStringT&>(result).assignRaw(m_pszData, static_cast<std::size_t>(count));
    return result;
}

template <class D, class C>
D CQxStringT<D, C>::Mid(int first, int count) const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    D result;
    const std::size_t length = m_pBuff->nLength;
    const std::size_t start = first < 0 ? 0 : static_cast<std::size_t>(first);
    if (start >= length || count == 0)
        return result;
    std::size_t taken = length - start;
    // For "abcdef", Mid(2, 3) gives "cde", Mid(4, 9) is cut to "ef", and Mid(-1, 2) starts at 0
    // and gives "ab".
    if (count > 0 && static_cast<std::size_t>(count) < taken)
        taken = static_cast<std::size_t>(count);
    static_cast<CQxStringT&>(result).assignRaw(m_pszData + start, taken);
    return result;
}

template <class D, class C>
int CQxStringT<D, C>::Find(C ch, int from) const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    if (from < 0)
        return -1;
    for (std::size_t i = static_cast<std::size_t>(from); i < m_pBuff->nLength; ++i)
        if (m_pszData[i] == ch)
            return static_cast<int>(i);
    return -1;
}

template <class D, class C>
int CQxStringT<D, C>::Find(const C* text, int from) const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    const std::size_t wanted = textLength(text);
    // Null or empty search text counts as not found, unlike in std::basic_string, which would
    // match it at from.
    if (from < 0 || wanted == 0)
        return -1;
    const std::size_t at = StdString(m_pszData, m_pBuff->nLength).find(text, static_cast<std::size_t>(from), wanted);
    return at == StdString::npos ? -1 : static_cast<int>(at);
}

template <class D, class C>
int CQxStringT<D, C>::Compare(const C* text) const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    const C* a = m_pszData;
    // Null compares as empty text, using the common buffer's terminator.
    const C* b = text ? text : emptyBuffer()->pData;
    for (;; ++a, ++b) {
        const std::uint32_t x = StringDetail::codeOf(*a);
        const std::uint32_t y = StringDetail::codeOf(*b);
        if (x != y)
            return x < y ? -1 : 1;
        // Both characters are equal here, so a single zero test ends both texts.
        if (x == 0)
            return 0;
    }
}

template <class D, class C>
int CQxStringT<D, C>::Compare(const CQxStringT& other) const
{
    std::scoped_lock both(m_Mutex, other.m_Mutex); // a.f(b) beside b.f(a) cannot deadlock
    return Compare(other.m_pszData);
}

template <class D, class C>
int CQxStringT<D, C>::CompareNoCase(const C* text) const
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    const C* a = m_pszData;
    const C* b = text ? text : emptyBuffer()->pData;
    for (;; ++a, ++b) {
        const int x = StringDetail::lowered(*a);
        const int y = StringDetail::lowered(*b);
        // The result is a distance, not just a sign as in Compare: "c" against "A" gives 99 - 97 =
        // 2.
        if (x != y)
            return x - y;
        if (x == 0)
            return 0;
    }
}

template <class D, class C>
int CQxStringT<D, C>::CompareNoCase(const CQxStringT& other) const
{
    std::scoped_lock both(m_Mutex, other.m_Mutex); // a.f(b) beside b.f(a) cannot deadlock
    return CompareNoCase(other.m_pszData);
}

// ---- changes ----

template <class D, class C>
void CQxStringT<D, C>::Empty()
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    // This also keeps the common empty buffer from being written below, as its length is 0.
    if (m_pBuff->nLength == 0)
        return;
    if (m_pBuff->nRefs > 1) {
        // The other owners keep the text. This string moves to a zero-filled buffer of the same
        // capacity, so the room it had is not lost.
        Buffer* fresh = newBuffer(m_pBuff->nCapacity);
        release();
        m_pBuff = fresh;
        m_pszData = fresh->pData;
        return;
    }
    m_pszData[0] = C(0);
    m_pBuff->nLength = 0;
}

template <class D, class C>
void CQxStringT<D, C>::AddChars(const C* text, int count)
{
    if (!text || count == 0)
        return;
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    std::size_t n = 0;
    // The count is tested before the character is read, so text needs no terminator when count is
    // not negative.
    while ((count < 0 || n < static_cast<std::size_t>(count)) && text[n] != C(0))
        ++n;
    appendRaw(text, n);
}

template <class D, class C>
void CQxStringT<D, C>::AddString(const CQxStringT& other)
{
    std::unique_lock<std::recursive_mutex> mine(m_Mutex, std::defer_lock);
    std::unique_lock<std::recursive_mutex> theirs(other.m_Mutex, std::defer_lock);
    std::lock(mine, theirs); // a.f(b) beside b.f(a) cannot deadlock
    if (other.m_pBuff == m_pBuff) {
        const StdString copy(other.m_pszData, other.m_pBuff->nLength);
        theirs.unlock();
        appendRaw(copy.data(), copy.size());
        return;
    }
    appendRaw(other.m_pszData, other.m_pBuff->nLength);
}

template <class D, class C>
void CQxStringT<D, C>::AddString(const C* text)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    appendRaw(text, textLength(text));
}

template <class D, class C>
void CQxStringT<D, C>::AddString(const OtherChar* text)
{
    const StdString converted = convertOther(text);
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    appendRaw(converted.data(), converted.size());
}

template <class D, class C>
void CQxStringT<D, C>::AddChar(C ch)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    appendRaw(&ch, 1);
}

template <class D, class C>
D& CQxStringT<D, C>::operator+=(const CQxStringT& other)
{
    AddString(other);
    return static_cast<D&>(*this);
}

template <class D, class C>
D& CQxStringT<D, C>::operator+=(const C* text)
{
    AddString(text);
    return static_cast<D&>(*this);
}

template <class D, class C>
D& CQxStringT<D, C>::operator+=(const OtherChar* text)
{
    AddString(text);
    return static_cast<D&>(*this);
}

template <class D, class C>
D& CQxStringT<D, C>::operator+=(C ch)
{
    AddChar(ch);
    return static_cast<D&>(*this);
}

template <class D, class C>
D CQxStringT<D, C>::operator+(const CQxStringT& other) const
{
    D result(static_cast<const D&>(*this));
    // result starts on this string's buffer and gets its own once text is added, so the operands
    // stay unchanged.
    result.AddString(other);
    return result;
}

template <class D, class C>
D CQxStringT<D, C>::operator+(const C* text) const
{
    D result(static_cast<const D&>(*this));
    result.AddString(text);
    return result;
}

template <class D, class C>
D CQxStringT<D, C>::operator+(C ch) const
{
    D result(static_cast<const D&>(*this));
    result.AddChar(ch);
    return result;
}

// ---- formatting ----

template <class D, class C>
int CQxStringT<D, C>::Format(const C* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = FormatV(format, args);
    va_end(args);
    return result;
}

template <class D, class C>
int CQxStringT<D, C>::AppendFormat(const C* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = AppendFormatV(format, args);
    va_end(args);
    return result;
}

template <class D, class C>
int CQxStringT<D, C>::FormatV(const C* format, va_list args)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    // The old text is gone before formatting starts, even if that then fails with -4. The capacity
    // stays and sets the size of the first attempt.
    Empty();
    return AppendFormatV(format, args);
}

template <class D, class C>
int CQxStringT<D, C>::AppendFormatV(const C* format, va_list args)
{
    if (!format)
        return -4;
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    StdString rewritten;
    if constexpr (std::is_same_v<C, wchar_t>)
        rewritten = StringDetail::rewriteWideFormat(format);
    else
        rewritten = format;

    std::size_t size = m_pBuff->nCapacity + 1;
    std::vector<C> out;
    for (;;) {
        out.resize(size);
        va_list attempt;
        // An attempt uses up its argument list, so each pass works on a fresh copy of args.
        va_copy(attempt, args);
        // Cleared so that an EILSEQ left by an earlier call is not taken for a conversion error of
        // this one.
        errno = 0;
        const int written = StringDetail::formatInto(out.data(), size, rewritten.c_str(), attempt);
        va_end(attempt);
        if (written >= 0 && static_cast<std::size_t>(written) < size) {
            // Only a complete result is appended, so a refused format leaves the present text
            // unchanged.
            appendRaw(out.data(), static_cast<std::size_t>(written));
            return 0;
        }
        // A conversion error never fits, however large the buffer.
        if ((written < 0 && errno == EILSEQ) || size >= StringDetail::MaxFormattedChars)
            return -4;
        // From a capacity of 15 the attempts use 16, 32, 64 characters and so on.
        size *= 2;
    }
}

template <class D, class C>
int CQxStringT<D, C>::Replace(const C* find, const C* replacement)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    const std::size_t findLength = textLength(find);
    if (findLength == 0)
        return 0;
    const StdString source(m_pszData, m_pBuff->nLength);
    const StdString with = replacement ? StdString(replacement) : StdString();
    StdString rebuilt;
    int replaced = 0;
    std::size_t from = 0;
    for (std::size_t at = source.find(find, 0, findLength); at != StdString::npos;
         at = source.find(find, from, findLength)) {
        rebuilt.append(source, from, at - from);
        rebuilt += with;
        // The search goes on behind the match in the source: replacing "aa" by "b" in "aaa"
        // matches at 0, continues at 2 and gives "ba" with a count of 1.
        from = at + findLength;
        ++replaced;
    }
    // Without a match nothing is written, so a shared buffer stays shared.
    if (replaced == 0)
        return 0;
    rebuilt.append(source, from, StdString::npos);
    assignRaw(rebuilt.data(), rebuilt.size());
    return replaced;
}

template <class D, class C>
int CQxStringT<D, C>::ReplaceAt(int index, int count, const C* text)
{
    std::lock_guard<std::recursive_mutex> mine(m_Mutex);
    const std::size_t length = m_pBuff->nLength;
    if (count <= 0 || index < 0 || static_cast<std::size_t>(index) + static_cast<std::size_t>(count) > length)
        return -6;
    // Copied first, as text may point into the buffer changed below. Null acts as empty text and
    // removes the range.
    const StdString with = text ? StdString(text) : StdString();
    const auto at = static_cast<std::size_t>(index);
    const auto span = static_cast<std::size_t>(count);
    // With equal lengths nothing behind the range moves, so it can be overwritten in place.
    if (with.size() == span) {
        makeUnique();
        std::memcpy(m_pszData + at, with.data(), span * sizeof(C));
        return 0;
    }
    StdString rebuilt(m_pszData, length);
    // Replacing two characters at index 1 of "abcdef" by "XYZ" gives "aXYZdef".
    rebuilt.replace(at, span, with);
    assignRaw(rebuilt.data(), rebuilt.size());
    return 0;
}

template <class D, class C>
bool CQxStringT<D, C>::SharesBufferWith(const CQxStringT& other) const
{
    std::scoped_lock both(m_Mutex, other.m_Mutex); // a.f(b) beside b.f(a) cannot deadlock
    return m_pBuff == other.m_pBuff;
}

} // namespace KivLegacy
