// Shared core of the legacy narrow and wide strings: reference-counted character buffers
// with copy on write, a mutex per string object and one count lock per character width.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

namespace KivLegacy {

template <class C>
struct SQxStrBuff {
    std::size_t nLength;   // characters, terminator excluded
    std::size_t nCapacity; // characters, terminator excluded; a power of two less one
    std::uint32_t nRefs;
    C* pData;
};
using SQxStrBuffW = SQxStrBuff<wchar_t>;
using SQxStrBuffA = SQxStrBuff<char>;

// Derived is CQxStringW or CQxStringA; operations that produce a new string return it.
template <class Derived, class C>
class CQxStringT {
public:
    using CharType = C;
    using OtherChar = std::conditional_t<std::is_same_v<C, wchar_t>, char, wchar_t>;
    using StdString = std::basic_string<C>;

    CQxStringT();
    explicit CQxStringT(int capacity);
    CQxStringT(const CQxStringT& other);
    CQxStringT(const C* text, int capacity = 0);
    CQxStringT(const OtherChar* text); // UTF-8 <-> wide conversion
    CQxStringT(const StdString& text);
    ~CQxStringT();

    CQxStringT& operator=(const CQxStringT& other);
    Derived& operator=(const C* text);
    Derived& operator=(const OtherChar* text);
    Derived& operator=(const StdString& text);
    Derived& operator=(C ch);

    int GetLength() const;
    bool IsEmpty() const;
    int GetCapacity() const;
    const C* GetString() const;
    operator const C*() const { return GetString(); }
    StdString ToStdString() const;

    C GetAt(int index) const;
    C operator[](int index) const { return GetAt(index); }
    // 0, or -6 when index is not below the length; storing 0 truncates.
    int SetAt(int index, C ch);

    Derived Left(int count) const;
    Derived Mid(int first, int count = -1) const;
    int Find(C ch, int from = 0) const;
    int Find(const C* text, int from = 0) const;

    int Compare(const C* text) const;
    int Compare(const CQxStringT& other) const;
    int CompareNoCase(const C* text) const;
    int CompareNoCase(const CQxStringT& other) const;
    bool Equals(const C* text) const { return Compare(text) == 0; }
    bool Equals(const CQxStringT& other) const { return Compare(other) == 0; }
    bool operator==(const CQxStringT& other) const { return Compare(other) == 0; }
    bool operator!=(const CQxStringT& other) const { return Compare(other) != 0; }
    bool operator<(const CQxStringT& other) const { return Compare(other) < 0; }
    bool operator<=(const CQxStringT& other) const { return Compare(other) <= 0; }
    bool operator>(const CQxStringT& other) const { return Compare(other) > 0; }
    bool operator>=(const CQxStringT& other) const { return Compare(other) >= 0; }
    bool operator==(const C* text) const { return Compare(text) == 0; }
    bool operator!=(const C* text) const { return Compare(text) != 0; }

    void Empty();
    // At most count characters, stopping at a zero; a negative count takes the whole text.
    void AddChars(const C* text, int count);
    void AddString(const CQxStringT& other);
    void AddString(const C* text);
    void AddString(const OtherChar* text);
    void AddChar(C ch);
    Derived& operator+=(const CQxStringT& other);
    Derived& operator+=(const C* text);
    Derived& operator+=(const OtherChar* text);
    Derived& operator+=(C ch);
    Derived operator+(const CQxStringT& other) const;
    Derived operator+(const C* text) const;
    Derived operator+(C ch) const;

    // 0, or -4 when the text cannot be formatted. Wide formats: "%s" takes a wide string,
    // "%S" a narrow one, "%c" a wide character.
    int Format(const C* format, ...);
    int AppendFormat(const C* format, ...);
    int FormatV(const C* format, va_list args);
    int AppendFormatV(const C* format, va_list args);

    // Number of replacements; replaced text is not scanned again.
    int Replace(const C* find, const C* replacement);
    // 0, or -6 (nothing changed) when count <= 0 or the range leaves the string.
    int ReplaceAt(int index, int count, const C* text);

    bool SharesBufferWith(const CQxStringT& other) const;

protected:
    using Buffer = SQxStrBuff<C>;

    static Buffer* emptyBuffer();
    static std::recursive_mutex& countLock();

private:
    static Buffer* newBuffer(std::size_t capacity);
    static void freeBuffer(Buffer* buffer);
    static void releaseBuffer(Buffer* buffer);
    static std::size_t capacityFor(std::size_t length, std::size_t firstPower);
    static std::size_t textLength(const C* text);
    static StdString convertOther(const OtherChar* text);

    void attach(Buffer* buffer);
    void release();
    void makeUnique();
    void reserveUnique(std::size_t length);
    void assignRaw(const C* text, std::size_t length);
    void appendRaw(const C* text, std::size_t length);
    bool pointsIntoBuffer(const C* text) const;

    Buffer* m_pBuff;
    C* m_pszData;
    mutable std::recursive_mutex m_Mutex;
};

} // namespace KivLegacy
