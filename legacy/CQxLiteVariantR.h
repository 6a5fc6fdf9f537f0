// Reader of lite-variant buffers from files: walks items by sequence, name and path in place,
// checking every offset and length; damage ends a walk with -9 and getters give their default.
#pragma once

#include "legacy/CQxByteArray.h"
#include "legacy/CQxStringW.h"
#include "legacy/LiteVariantFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KivLegacy {

class CQxLiteVariantW;
class CQxVariant;

// Compressed ("LV0Z") and old absolute-offset buffers are converted on first use. Navigation
// and getters are not const: they may inflate or convert the buffer; copy a const reader to walk it.
class CQxLiteVariantR : public virtual CQxByteArray {
public:
    // A compressed buffer may state at most this many bytes, and no more than the best ratio
    // deflate can reach over its stream; larger claims are refused without allocating.
    static constexpr std::uint64_t MaxInflatedBytes = std::uint64_t(1) << 30;
    static constexpr std::uint64_t MaxDeflateRatio = 1032;
    // Nesting followed by Merge, which recurses.
    static constexpr unsigned MaxMergeDepth = 256;

    CQxLiteVariantR();
    CQxLiteVariantR(const CQxLiteVariantR& other);
    CQxLiteVariantR& operator=(const CQxLiteVariantR& other);
    ~CQxLiteVariantR() override;

    // Buffer. SetPointer adopts a block from CQxAlloc without copying.
    void SetPointer(void* block, unsigned long long size, unsigned long long allocated);
    void Clear();
    void Reset();
    int Decompress();
    int ConvertLV31toLV32();

    // Walking by sequence.
    int FirstValue();
    int NextValue();
    bool IsNextValue();
    int GetCurrentType();
    CQxStringW GetCurrentName();
    // Copies at most size - 1 characters and a terminator.
    int GetCurrentName(wchar_t* buffer, unsigned size);
    int CurrentLevelBegin(unsigned* count = nullptr);
    int LevelBegin(const wchar_t* name, unsigned* count = nullptr);
    int LevelEnd();
    // -1 at the top level.
    int GetCurrentLevelIndex() const { return static_cast<int>(m_Levels.size()) - 1; }

    // Typed values of the current item; the default when it is missing or of another type.
    bool GetCurrentValue(bool defaultValue);
    int GetCurrentValue(int defaultValue);
    unsigned GetCurrentValue(unsigned defaultValue);
    long long GetCurrentValue(long long defaultValue);
    unsigned long long GetCurrentValue(unsigned long long defaultValue);
    double GetCurrentValue(double defaultValue);
    void* GetCurrentValue(void* defaultValue);
    // Points into the buffer, which gives no alignment: read the units with memcpy.
    const char16_t* GetCurrentValue(const char16_t* defaultValue);
    int GetCurrentValueCQxStringW(CQxStringW& out, const wchar_t* defaultValue);
    int GetCurrentValueIntoBuffer(wchar_t* buffer, unsigned size, const wchar_t* defaultValue);
    int GetCurrentValue(CQxByteArray& out);
    int GetCurrentValue(void* destination, unsigned long long length);
    const unsigned char* GetCurrentValue(unsigned long long* length);
    // Copies the value without a type test; never reads beyond the item.
    int ReadCurrentValue(void* destination, unsigned long long length);

    // The current item with everything below it as a variant tree; a level led by a
    // "__m_runType" string takes that record's shape. 0, or -9 when there is no current item.
    int GetCurrentValue(CQxVariant& out);

    // Access by name or by backslash path.
    int Find(const wchar_t* name, unsigned long long& offset);
    int Read(int type, const wchar_t* name, void* destination, unsigned long long length);
    bool Get(const wchar_t* name, bool defaultValue);
    int Get(const wchar_t* name, int defaultValue);
    unsigned Get(const wchar_t* name, unsigned defaultValue);
    long long Get(const wchar_t* name, long long defaultValue);
    unsigned long long Get(const wchar_t* name, unsigned long long defaultValue);
    double Get(const wchar_t* name, double defaultValue);
    void* Get(const wchar_t* name, void* defaultValue);
    const char16_t* Get(const wchar_t* name, const char16_t* defaultValue);
    int GetCQxStringW(CQxStringW& out, const wchar_t* name, const wchar_t* defaultValue);
    int GetStringIntoBuffer(wchar_t* buffer, unsigned size, const wchar_t* name, const wchar_t* defaultValue);
    int Get(const wchar_t* name, CQxByteArray& out);
    int Get(const wchar_t* name, void* destination, unsigned long long length);
    const unsigned char* Get(const wchar_t* name, unsigned long long* length);
    int Get(const wchar_t* name, CQxVariant& out);
    bool IsValueSet(const wchar_t* name);
    int Extract(const wchar_t* name, CQxLiteVariantR& target);
    int ExtractCurrent(CQxLiteVariantR& target);

    // Text forms for inspection: the items in the element syntax of the variant XML form.
    int LiteVariantToXML(CQxStringW& out) const;
    // Replaces the buffer by the items of such text. 0, or -9 for text that cannot be read.
    int LiteVariantFromXML(const wchar_t* text);
    void Trace() const;

    // Editing: each rebuilds the buffer through a writer.
    int Merge(CQxLiteVariantR& other);
    int Replace(const wchar_t* path, CQxLiteVariantR& source);
    int Remove(const wchar_t* path);

protected:
    using Item = LiteVariantFormat::Item;

    int OffsetIndicesToRelative();

private:
    friend class CQxLiteVariantW;

    // The current item, parsed inside the current level; decompresses and converts old
    // levels on the way. False when there is none or it is damaged.
    bool currentItem(Item& item);
    // The same without changing anything (an old-form level is parsed as it stands).
    bool peekCurrentItem(Item& item) const;
    bool currentLimit(std::size_t& limit) const;
    bool enteredLevel(Item& level) const;
    bool prepareAt(std::size_t pos);
    int findStored(const std::string& name, unsigned long long& offset);
    bool stringOf(const Item& item, std::wstring& text) const;
    void adoptTree(unsigned char* block, std::size_t size, std::size_t allocated);
    int rebuildWithout(const wchar_t* path, CQxLiteVariantR* replacement);

    struct RebuildJob;
    static bool mergeLevels(CQxLiteVariantW& writer, unsigned char* mine, const Item& ours, unsigned char* other,
                            const Item& theirs, unsigned depth);
    static bool rebuildItem(CQxLiteVariantW& writer, unsigned char* data, const Item& item, std::size_t depth,
                            RebuildJob& job);

    std::vector<std::uint64_t> m_Levels; // first byte of each entered level
};

} // namespace KivLegacy
