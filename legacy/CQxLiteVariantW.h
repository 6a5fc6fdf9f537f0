// Writer of lite-variant buffers: appends typed items and nested levels (each closed level
// gets its child index sorted by name) and hands the finished buffer to a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KivLegacy {

class CQxByteArray;
class CQxLiteVariantR;
class CQxVariant;

class CQxLiteVariantW {
public:
    static constexpr std::size_t FirstBufferBytes = 4096;
    static constexpr std::size_t OffsetListStep = 32;

    CQxLiteVariantW();
    virtual ~CQxLiteVariantW();
    CQxLiteVariantW(const CQxLiteVariantW&) = delete;
    CQxLiteVariantW& operator=(const CQxLiteVariantW&) = delete;

    // 0, or -9 with nothing written (names longer than 254 UTF-16 units are refused).
    int Set(bool value, const wchar_t* name);
    int Set(int value, const wchar_t* name);
    int Set(unsigned int value, const wchar_t* name);
    int Set(long long value, const wchar_t* name);
    int Set(unsigned long long value, const wchar_t* name);
    int Set(double value, const wchar_t* name);
    int Set(void* value, const wchar_t* name);
    int Set(const wchar_t* value, const wchar_t* name);
    int Set(const CQxByteArray& value, const wchar_t* name);
    int Set(const void* data, const unsigned long long& length, const wchar_t* name);
    // A variant tree: a list becomes a level (led by a "__m_runType" string for a record), a scalar
    // its item, an undefined variant an empty level when named. A null name takes the variant's.
    int Set(const CQxVariant& value, const wchar_t* name);
    // Raw item: fixed codes take exactly their value size, a string its UTF-16LE units ending
    // in the only zero unit, a byte array any bytes (the length is written first).
    int Write(int type, const wchar_t* name, const void* data, unsigned long long length);

    int LevelBegin(const wchar_t* name);
    int LevelEnd();
    // Copies the reader's current item, with everything below it.
    int Append(const CQxLiteVariantR& reader);
    int Reserve(unsigned long long bytes);
    // Closes open levels and hands the buffer over (mode 1: compressed envelope).
    // Returns the target's data, or null when compression failed.
    const unsigned char* Finalize(CQxLiteVariantR& target, int mode);

    static int CompareItems(const void* a, const void* b);

    unsigned long long GetLength() const { return m_nLength; }
    const unsigned char* GetBuffer() const { return m_pBuffer; }
    int GetOpenLevels() const { return static_cast<int>(m_Levels.size()); }

private:
    friend class CQxLiteVariantR;

    struct OpenLevel {
        std::uint64_t offset;
        std::vector<std::uint64_t> children; // relative to the level item, in writing order
    };

    bool ensureRoom(std::uint64_t more);
    void noteChild();
    void appendBytes(const void* bytes, std::size_t length);
    int writeItem(int type, const std::string& storedName, const void* data, std::uint64_t length);
    int beginLevelStored(const std::string& storedName, bool anywhere);
    int appendItemBytes(const unsigned char* item, std::size_t length, bool oldForm, std::uint64_t absBase);
    void release();

    unsigned char* m_pBuffer = nullptr;
    std::uint64_t m_nCapacity = 0;
    std::uint64_t m_nLength = 0;
    std::vector<OpenLevel> m_Levels;
};

} // namespace KivLegacy
