// Lite-variant reader: navigation, typed access, envelope inflation and tree editing.
#include "legacy/CQxLiteVariantR.h"

#include "io/ZlibInflate.h"
#include "legacy/CQxAlloc.h"
#include "legacy/CQxLiteVariantW.h"

#include <cstring>

namespace KivLegacy {

using namespace LiteVariantFormat;

namespace {

constexpr std::size_t BufferAlignment = 16;
constexpr char EnvelopeMagic[4] = {'L', 'V', '0', 'Z'};
// At least one stream byte must follow the head, so the subtraction that gives the stream length
// in Decompress cannot wrap or come to zero.
constexpr std::size_t MinEnvelopeBytes = EnvelopeHeadBytes + 1;

// An item needs more than four bytes before the end of the buffer to count as present.
bool startsInTail(std::size_t pos, std::size_t size) { return pos >= size || size - pos <= 4; }

// Signedness is ignored within one width but widths never mix: a wanted CodeInt32 accepts a stored
// CodeUInt32 and refuses a stored CodeInt64. A negative wanted code matches nothing, because it is
// tested before the cast could turn it into a large unsigned number.
bool compatibleCodes(int wanted, unsigned stored)
{
    if ((wanted == CodeInt32 || wanted == CodeUInt32) && (stored == CodeInt32 || stored == CodeUInt32))
        return true;
    if ((wanted == CodeInt64 || wanted == CodeUInt64) && (stored == CodeInt64 || stored == CodeUInt64))
        return true;
    return wanted >= 0 && static_cast<unsigned>(wanted) == stored;
}

// Fills exactly length bytes of the destination whatever the item holds. With 4 bytes available
// and a length of 8, four bytes are copied and the last four are zeroed, so the caller never sees
// uninitialised bytes.
void copyBounded(void* destination, const unsigned char* source, std::uint64_t available, std::uint64_t length)
{
    const std::uint64_t taken = available < length ? available : length;
    std::memcpy(destination, source, static_cast<std::size_t>(taken));
    if (taken < length)
        std::memset(static_cast<unsigned char*>(destination) + taken, 0, static_cast<std::size_t>(length - taken));
}

// The size must not be zero, or size - 1 would wrap; callers test this first. A size of 4 with the
// text "hello" stores "hel" and the terminator.
void copyIntoBuffer(wchar_t* buffer, unsigned size, const std::wstring& text)
{
    const std::size_t taken = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), taken * sizeof(wchar_t));
    buffer[taken] = 0;
}

std::wstring wideOrEmpty(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// The item counts two-byte units while the stored name counts bytes, so 3 units match a 6-byte
// string. Lengths are compared first, which keeps memcmp inside the item's name. The match is byte
// for byte, so case matters.
bool namesEqual(const unsigned char* data, const Item& item, const std::string& stored)
{
    return item.nameUnits * 2u == stored.size() &&
           std::memcmp(data + item.namePos(), stored.data(), stored.size()) == 0;
}

// Splits "\a\b\c" into its components; false when one cannot be a stored name.
bool splitPath(const wchar_t* path, std::vector<std::string>& components)
{
    components.clear();
    // Skips the leading backslash, which callers have already checked for. Each turn then takes
    // the text up to the next backslash, and the last turn takes the rest. On success there is
    // always at least one component, so callers may use back().
    std::wstring rest(path + 1);
    for (;;) {
        const std::size_t cut = rest.find(L'\\');
        std::string stored;
        if (!encodeName(rest.substr(0, cut).c_str(), stored))
            return false;
        components.push_back(std::move(stored));
        if (cut == std::wstring::npos)
            return true;
        rest.erase(0, cut + 1);
    }
}

// Walks the children of a level in writing order, stopping at the index.
class ChildWalk {
public:
    // The walk keeps a raw pointer and fixed limits, so the buffer must not be replaced while it
    // runs.
    ChildWalk(unsigned char* data, const Item& level)
        : m_data(data), m_limit(level.indexPos()), m_pos(level.childrenPos())
    {
    }
    // False at the end; damaged is set when the walk stopped on a bad item.
    bool next(Item& child, bool& damaged)
    {
        damaged = false;
        if (m_pos >= m_limit)
            return false;
        // An old-form level is converted in place before it is parsed, so callers of next receive
        // levels in the new form only.
        if (m_data[m_pos] == CodeLevelOld)
            convertOldLevels(m_data, m_limit, m_pos);
        // The old code still standing here means the conversion did not succeed. That counts as
        // damage and not as a normal end, so an edit is abandoned instead of losing the remaining
        // children.
        if (!parseItem(m_data, m_limit, m_pos, child) || child.code == CodeLevelOld) {
            damaged = true;
            return false;
        }
        // Children lie back to back: the end of one, which for a level is past its whole subtree,
        // is the start of the next.
        m_pos = child.end;
        return true;
    }

private:
    unsigned char* m_data;
    std::size_t m_limit;
    std::size_t m_pos;
};

// Gives false both when the name is missing and when it belongs to something other than a level.
// In both cases mergeLevels keeps our own item as it is.
bool lookupLevel(unsigned char* data, const Item& level, const unsigned char* name, unsigned units, Item& child)
{
    if (!findChild(data, level, name, units, child))
        return false;
    if (child.code == CodeLevelOld) {
        convertOldLevels(data, level.indexPos(), child.pos);
        // The item was filled from the old form, so it has to be parsed again after the
        // conversion.
        if (!parseItem(data, level.indexPos(), child.pos, child))
            return false;
    }
    return child.code == CodeLevel;
}

} // namespace

// ---- construction and buffer ----

CQxLiteVariantR::CQxLiteVariantR() = default;

// Entered levels are stored as offsets and not as pointers, so they can be copied as they stand,
// whatever the address of the copied buffer.
CQxLiteVariantR::CQxLiteVariantR(const CQxLiteVariantR& other) : CQxByteArray(other), m_Levels(other.m_Levels)
{
    m_nCurrentOffset = other.m_nCurrentOffset;
}

CQxLiteVariantR& CQxLiteVariantR::operator=(const CQxLiteVariantR& other)
{
    if (this == &other)
        return *this;
    CQxByteArray::operator=(other);
    m_Levels = other.m_Levels;
    m_nCurrentOffset = other.m_nCurrentOffset;
    return *this;
}

CQxLiteVariantR::~CQxLiteVariantR() = default;

// An allocated count below size is raised to size, so the recorded capacity is never smaller than
// the contents. Entered levels are dropped because their offsets belong to the previous buffer.
void CQxLiteVariantR::SetPointer(void* block, unsigned long long size, unsigned long long allocated)
{
    adoptBlock(static_cast<unsigned char*>(block), size, allocated < size ? size : allocated);
    m_Levels.clear();
}

void CQxLiteVariantR::adoptTree(unsigned char* block, std::size_t size, std::size_t allocated)
{
    SetPointer(block, size, allocated);
}

void CQxLiteVariantR::Clear()
{
    FreeData();
    m_Levels.clear();
    m_Levels.shrink_to_fit();
}

// Keeps the data and only returns to the first top-level item, unlike Clear, which gives up the
// buffer and the storage of the level stack.
void CQxLiteVariantR::Reset()
{
    m_Levels.clear();
    m_nCurrentOffset = 0;
}

// A return of 0 does not prove that anything was inflated: a buffer that is too short, has other
// leading bytes or states a size of zero is left unchanged with 0. A failed inflation empties the
// reader and gives -9, so no partly inflated data remains.
int CQxLiteVariantR::Decompress()
{
    if (!m_pData || m_nSize < MinEnvelopeBytes || std::memcmp(m_pData, EnvelopeMagic, 4) != 0)
        return 0;
    const std::uint64_t stated = loadU64(m_pData + 4);
    if (stated == 0)
        return 0;
    const std::uint64_t streamBytes = m_nSize - EnvelopeHeadBytes;
    // The stated size is only a claim: it must be reachable from this stream at all.
    void* block = nullptr;
    // Dividing avoids the overflow that multiplying the stream length could cause. The division
    // rounds down, so a stream of 1,000 bytes admits claims up to 1,033,031 bytes. A refused claim
    // leaves block null and shares the failure path of a failed allocation.
    if (stated <= MaxInflatedBytes && stated / MaxDeflateRatio <= streamBytes)
        block = CQxAlloc::Alloc(0, static_cast<std::size_t>(stated), BufferAlignment);
    std::size_t inflated = 0;
    if (!block ||
        !Kiv::inflateZlibStream(static_cast<std::uint8_t*>(block), static_cast<std::size_t>(stated),
                                m_pData + EnvelopeHeadBytes, static_cast<std::size_t>(streamBytes), &inflated)) {
        CQxAlloc::Free(block);
        Clear();
        return -9;
    }
    // The old buffer was the input of the inflation, so the new block is adopted only after that
    // has finished. The size becomes the bytes really produced, while the stated size stays as the
    // capacity.
    SetPointer(block, inflated, stated);
    return 0;
}

int CQxLiteVariantR::OffsetIndicesToRelative()
{
    if (!m_pData || m_nSize == 0)
        return -9;
    return convertOldLevels(m_pData, static_cast<std::size_t>(m_nSize), 0) ? 0 : -9;
}

int CQxLiteVariantR::ConvertLV31toLV32()
{
    // The result can be ignored: a failed inflation leaves no data, which the next call reports as
    // -9.
    if (m_pData && m_nSize > 0 && m_pData[0] == EnvelopeFirstByte)
        Decompress();
    return OffsetIndicesToRelative();
}

// ---- locating the current item ----

bool CQxLiteVariantR::enteredLevel(Item& level) const
{
    if (m_Levels.empty())
        return false;
    // Only the offset of an entered level is kept, so its header is parsed anew on each call and
    // checked to be a level still.
    const std::uint64_t at = m_Levels.back();
    return at < m_nSize && parseItem(m_pData, static_cast<std::size_t>(m_nSize), static_cast<std::size_t>(at), level) &&
           level.code == CodeLevel;
}

// Finds where the current item must end at the latest: the end of the buffer at the top, or the
// start of the index inside a level. Without the second bound, a walk would run from the last
// child into the index and read it as items.
bool CQxLiteVariantR::currentLimit(std::size_t& limit) const
{
    const std::uint64_t pos = GetCurrentOffset();
    // In a buffer of 20 bytes, position 16 leaves four bytes and counts as the end, while position
    // 15 leaves five and may hold an item.
    if (!m_pData || startsInTail(static_cast<std::size_t>(pos), static_cast<std::size_t>(m_nSize)))
        return false;
    limit = static_cast<std::size_t>(m_nSize);
    if (m_Levels.empty())
        return true;
    Item level;
    if (!enteredLevel(level) || pos >= level.indexPos())
        return false;
    limit = level.indexPos();
    return true;
}

bool CQxLiteVariantR::prepareAt(std::size_t pos)
{
    // Inflating adopts the new buffer (position 0, no level entered); a failure empties it.
    if (m_pData[pos] == EnvelopeFirstByte)
        Decompress();
    return m_pData != nullptr;
}

// Nearly all navigation and getters pass through here, so any of them may replace or rewrite the
// buffer. The order matters: inflate first, then convert an old level, then parse. Items and
// pointers obtained before an inflation must not be used after it.
bool CQxLiteVariantR::currentItem(Item& item)
{
    std::size_t limit = 0;
    if (!currentLimit(limit))
        return false;
    const auto pos = static_cast<std::size_t>(GetCurrentOffset());
    if (m_pData[pos] == EnvelopeFirstByte) {
        // Inflation changes the buffer, the position and the level stack, so the limit is worked
        // out again here and the position is read again below.
        if (!prepareAt(pos) || !currentLimit(limit))
            return false;
    }
    const auto at = static_cast<std::size_t>(GetCurrentOffset());
    if (m_pData[at] == CodeLevelOld)
        convertOldLevels(m_pData, limit, at);
    return parseItem(m_pData, limit, at, item) && item.code != CodeLevelOld;
}

// An envelope is not inflated here and an old level is not converted, so the result can differ
// from that of currentItem on the same position.
bool CQxLiteVariantR::peekCurrentItem(Item& item) const
{
    std::size_t limit = 0;
    return currentLimit(limit) && parseItem(m_pData, limit, static_cast<std::size_t>(GetCurrentOffset()), item);
}

bool CQxLiteVariantR::stringOf(const Item& item, std::wstring& text) const
{
    // The byte count includes the closing unit: 10 bytes are 5 units, of which 4 are text. The
    // item must be a string holding at least that closing unit, or the subtraction would wrap.
    return decodeUtf16(m_pData + item.dataPos, static_cast<std::size_t>(item.dataBytes / 2) - 1, text);
}

// ---- walking ----

int CQxLiteVariantR::FirstValue()
{
    if (m_Levels.empty()) {
        m_nCurrentOffset = 0;
        return m_pData ? 0 : -9;
    }
    Item level;
    if (!enteredLevel(level))
        return -9;
    m_nCurrentOffset = level.childrenPos();
    return 0;
}

// Steps over the current item with everything below it, so a level is skipped unless
// CurrentLevelBegin enters it. Stepping past the last item still gives 0; the following call gives
// -9.
int CQxLiteVariantR::NextValue()
{
    Item item;
    if (!currentItem(item))
        return -9;
    m_nCurrentOffset = item.end;
    return 0;
}

// Tests the item at the current position, not the one after it, and does not advance. A loop
// therefore checks this first, reads, and then calls NextValue.
bool CQxLiteVariantR::IsNextValue()
{
    Item item;
    return currentItem(item);
}

int CQxLiteVariantR::GetCurrentType()
{
    Item item;
    return currentItem(item) ? static_cast<int>(item.code) : 0;
}

CQxStringW CQxLiteVariantR::GetCurrentName()
{
    Item item;
    std::wstring name;
    if (!currentItem(item))
        return CQxStringW();
    std::size_t units = 0;
    // The name ends at its first zero unit or at its stated length, whichever comes first. Four
    // units holding a, b, 0, 0 give "ab".
    while (units < item.nameUnits && loadU16(m_pData + item.namePos() + 2 * units) != 0)
        ++units;
    if (!decodeUtf16(m_pData + item.namePos(), units, name))
        return CQxStringW();
    return CQxStringW(name);
}

int CQxLiteVariantR::GetCurrentName(wchar_t* buffer, unsigned size)
{
    Item item;
    // The buffer is left untouched when there is no current item. A name that cannot be decoded
    // arrives as an empty string with a return of 0.
    if (!buffer || size == 0 || !currentItem(item))
        return -9;
    copyIntoBuffer(buffer, size, GetCurrentName().ToStdString());
    return 0;
}

int CQxLiteVariantR::CurrentLevelBegin(unsigned* count)
{
    Item item;
    if (!currentItem(item) || item.code != CodeLevel)
        return -9;
    // The level's own offset is remembered, so that LevelEnd can return to it and enteredLevel can
    // find its bounds. It is taken from the item because currentItem may have moved the position
    // by inflating.
    m_Levels.push_back(item.pos);
    if (count)
        *count = item.count;
    m_nCurrentOffset = item.childrenPos();
    return 0;
}

// A backslash path first leaves all entered levels and then enters the parents on the way. After
// "\a\b" two levels are open, so two calls of LevelEnd are needed to reach the top.
int CQxLiteVariantR::LevelBegin(const wchar_t* name, unsigned* count)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return -9;
    m_nCurrentOffset = offset;
    return CurrentLevelBegin(count);
}

int CQxLiteVariantR::LevelEnd()
{
    if (m_Levels.empty())
        return -9;
    // The position returns to the level itself and not to the item behind it. Call NextValue
    // afterwards to go on, or the same level will be entered again.
    m_nCurrentOffset = m_Levels.back();
    m_Levels.pop_back();
    return 0;
}

// ---- typed values of the current item ----

bool CQxLiteVariantR::GetCurrentValue(bool defaultValue)
{
    Item item;
    if (!currentItem(item) || item.code != CodeBool)
        return defaultValue;
    return m_pData[item.dataPos] != 0;
}

int CQxLiteVariantR::GetCurrentValue(int defaultValue)
{
    Item item;
    // Either 32-bit code is accepted and the bits are kept, so a stored 0xFFFFFFFF reads as -1
    // here and as 4294967295 in the unsigned form.
    if (!currentItem(item) || (item.code != CodeInt32 && item.code != CodeUInt32))
        return defaultValue;
    return static_cast<int>(loadU32(m_pData + item.dataPos));
}

unsigned CQxLiteVariantR::GetCurrentValue(unsigned defaultValue)
{
    Item item;
    if (!currentItem(item) || (item.code != CodeInt32 && item.code != CodeUInt32))
        return defaultValue;
    return loadU32(m_pData + item.dataPos);
}

long long CQxLiteVariantR::GetCurrentValue(long long defaultValue)
{
    Item item;
    // The code must match exactly here, so a stored CodeUInt64 gives the default. The Get form
    // with a name goes through compatibleCodes and accepts both signs.
    if (!currentItem(item) || item.code != CodeInt64)
        return defaultValue;
    return static_cast<long long>(loadU64(m_pData + item.dataPos));
}

unsigned long long CQxLiteVariantR::GetCurrentValue(unsigned long long defaultValue)
{
    Item item;
    if (!currentItem(item) || item.code != CodeUInt64)
        return defaultValue;
    return loadU64(m_pData + item.dataPos);
}

double CQxLiteVariantR::GetCurrentValue(double defaultValue)
{
    Item item;
    if (!currentItem(item) || item.code != CodeDouble)
        return defaultValue;
    // The bits are loaded as an integer and copied into the double, since the value has no
    // guaranteed alignment in the buffer.
    const std::uint64_t bits = loadU64(m_pData + item.dataPos);
    double value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void* CQxLiteVariantR::GetCurrentValue(void* defaultValue)
{
    Item item;
    if (!currentItem(item) || item.code != CodeVoidPtr)
        return defaultValue;
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(loadU64(m_pData + item.dataPos)));
}

const char16_t* CQxLiteVariantR::GetCurrentValue(const char16_t* defaultValue)
{
    Item item;
    if (!currentItem(item) || item.code != CodeString)
        return defaultValue;
    // The pointer is good only while this buffer stays in place; an edit, Clear or an inflation
    // ends its life.
    return reinterpret_cast<const char16_t*>(m_pData + item.dataPos);
}

int CQxLiteVariantR::GetCurrentValueCQxStringW(CQxStringW& out, const wchar_t* defaultValue)
{
    Item item;
    std::wstring text;
    if (currentItem(item) && item.code == CodeString && stringOf(item, text)) {
        out = text;
        return 0;
    }
    out = wideOrEmpty(defaultValue);
    return -9;
}

int CQxLiteVariantR::GetCurrentValueIntoBuffer(wchar_t* buffer, unsigned size, const wchar_t* defaultValue)
{
    if (!buffer || size == 0)
        return -9;
    Item item;
    std::wstring text;
    if (currentItem(item) && item.code == CodeString && stringOf(item, text)) {
        copyIntoBuffer(buffer, size, text);
        return 0;
    }
    // The buffer receives a terminated text even when the result is -9; a null default gives an
    // empty one.
    copyIntoBuffer(buffer, size, wideOrEmpty(defaultValue));
    return -9;
}

int CQxLiteVariantR::GetCurrentValue(CQxByteArray& out)
{
    Item item;
    if (!currentItem(item) || item.code != CodeByteArray)
        return -9;
    // An empty array is a success that empties the output, whereas a missing or mismatched item
    // leaves the output as it was.
    if (item.dataBytes == 0) {
        out.FreeData();
        return 0;
    }
    return out.SetData(m_pData + item.dataPos, item.dataBytes, ModeOpReplace, ModeAllocExact) == 0 ? 0 : -9;
}

int CQxLiteVariantR::GetCurrentValue(void* destination, unsigned long long length)
{
    Item item;
    if (!currentItem(item) || item.code != CodeByteArray || (!destination && length > 0))
        return -9;
    // The result does not tell how much was copied. An item of 3 bytes with a length of 8 writes 3
    // bytes and leaves the other 5 untouched, unlike ReadCurrentValue, which zeroes them.
    const std::uint64_t taken = item.dataBytes < length ? item.dataBytes : length;
    if (taken > 0)
        std::memcpy(destination, m_pData + item.dataPos, static_cast<std::size_t>(taken));
    return 0;
}

const unsigned char* CQxLiteVariantR::GetCurrentValue(unsigned long long* length)
{
    Item item;
    if (!currentItem(item) || item.code != CodeByteArray)
        return nullptr;
    if (length)
        *length = item.dataBytes;
    // An empty array gives a non-null pointer with a length of 0, so null always means that there
    // is no such value. The length is not written in that case.
    return m_pData + item.dataPos;
}

int CQxLiteVariantR::ReadCurrentValue(void* destination, unsigned long long length)
{
    Item item;
    if (!destination || !currentItem(item))
        return -9;
    // Everything from the value to the end of the item may be read, and this bounds both copies
    // below.
    const std::uint64_t valueBytes = item.end - item.valuePos;
    if (length == 1 || length == 4 || length == 8) {
        copyBounded(destination, m_pData + item.valuePos, valueBytes, length);
        return 0;
    }
    if (item.code == CodeString || item.code == CodeByteArray) {
        if (length < sizeof(void*))
            return -9;
        const unsigned char* data = m_pData + item.dataPos;
        // For strings and arrays of other requested lengths, the destination receives the address
        // of the data inside the buffer, not the data. Only the first sizeof(void*) bytes are
        // written.
        std::memcpy(destination, &data, sizeof(data));
        return 0;
    }
    copyBounded(destination, m_pData + item.valuePos, valueBytes, length);
    return 0;
}

// ---- access by name ----

int CQxLiteVariantR::findStored(const std::string& name, unsigned long long& offset)
{
    Item current;
    // The current item is tried before the index, so reading values in the order they were written
    // needs no lookup. With equal names, the current one wins.
    if (currentItem(current) && namesEqual(m_pData, current, name)) {
        offset = current.pos;
        return 0;
    }
    Item level;
    // At the top level there is no index, so only the current item can match there. The offset is
    // written on success alone.
    if (m_Levels.empty() || !enteredLevel(level) || level.count == 0)
        return -9;
    Item child;
    if (!findChild(m_pData, level, reinterpret_cast<const unsigned char*>(name.data()),
                   static_cast<unsigned>(name.size() / 2), child))
        return -9;
    offset = child.pos;
    return 0;
}

// A plain name is looked up from the current place and leaves the position alone; callers move to
// the returned offset themselves. A path starts again at the top: "\a\b\c" enters a and b, then
// looks for c. If it fails part way, the reader stays in the levels reached so far.
int CQxLiteVariantR::Find(const wchar_t* name, unsigned long long& offset)
{
    if (!name || name[0] != L'\\') {
        std::string stored;
        return encodeName(name, stored) ? findStored(stored, offset) : -9;
    }
    std::vector<std::string> components;
    if (!splitPath(name, components))
        return -9;
    m_Levels.clear();
    m_nCurrentOffset = 0;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        unsigned long long at = 0;
        if (findStored(components[i], at) != 0)
            return -9;
        m_nCurrentOffset = at;
        if (CurrentLevelBegin(nullptr) != 0)
            return -9;
    }
    return findStored(components.back(), offset);
}

// On a missing name or an unfitting type, nothing is written to the destination. Once the type
// fits, the position moves past the item, so the next call in written order finds its value as the
// current item.
int CQxLiteVariantR::Read(int type, const wchar_t* name, void* destination, unsigned long long length)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return -9;
    m_nCurrentOffset = offset;
    Item item;
    if (!currentItem(item) || !compatibleCodes(type, item.code))
        return -9;
    const int result = ReadCurrentValue(destination, length);
    NextValue();
    return result;
}

bool CQxLiteVariantR::Get(const wchar_t* name, bool defaultValue)
{
    // Read into a byte and then compared, because a stored byte other than 0 or 1 would not be a
    // valid bool.
    unsigned char value = 0;
    return Read(CodeBool, name, &value, 1) == 0 ? value != 0 : defaultValue;
}

int CQxLiteVariantR::Get(const wchar_t* name, int defaultValue)
{
    int value = 0;
    return Read(CodeInt32, name, &value, sizeof(value)) == 0 ? value : defaultValue;
}

unsigned CQxLiteVariantR::Get(const wchar_t* name, unsigned defaultValue)
{
    unsigned value = 0;
    return Read(CodeUInt32, name, &value, sizeof(value)) == 0 ? value : defaultValue;
}

long long CQxLiteVariantR::Get(const wchar_t* name, long long defaultValue)
{
    long long value = 0;
    return Read(CodeInt64, name, &value, sizeof(value)) == 0 ? value : defaultValue;
}

unsigned long long CQxLiteVariantR::Get(const wchar_t* name, unsigned long long defaultValue)
{
    unsigned long long value = 0;
    return Read(CodeUInt64, name, &value, sizeof(value)) == 0 ? value : defaultValue;
}

double CQxLiteVariantR::Get(const wchar_t* name, double defaultValue)
{
    double value = 0;
    return Read(CodeDouble, name, &value, sizeof(value)) == 0 ? value : defaultValue;
}

void* CQxLiteVariantR::Get(const wchar_t* name, void* defaultValue)
{
    std::uint64_t bits = 0;
    if (Read(CodeVoidPtr, name, &bits, sizeof(bits)) != 0)
        return defaultValue;
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(bits));
}

const char16_t* CQxLiteVariantR::Get(const wchar_t* name, const char16_t* defaultValue)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return defaultValue;
    m_nCurrentOffset = offset;
    // A null default marks a miss, so the position advances only when a string was really found.
    // The cast selects the char16_t overload.
    const char16_t* value = GetCurrentValue(static_cast<const char16_t*>(nullptr));
    if (!value)
        return defaultValue;
    NextValue();
    return value;
}

int CQxLiteVariantR::GetCQxStringW(CQxStringW& out, const wchar_t* name, const wchar_t* defaultValue)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0) {
        out = wideOrEmpty(defaultValue);
        return -9;
    }
    m_nCurrentOffset = offset;
    const int result = GetCurrentValueCQxStringW(out, defaultValue);
    if (result == 0)
        NextValue();
    return result;
}

int CQxLiteVariantR::GetStringIntoBuffer(wchar_t* buffer, unsigned size, const wchar_t* name,
                                         const wchar_t* defaultValue)
{
    // Tested before Find, so that a call with no usable buffer does not move the reader.
    if (!buffer || size == 0)
        return -9;
    unsigned long long offset = 0;
    if (Find(name, offset) != 0) {
        copyIntoBuffer(buffer, size, wideOrEmpty(defaultValue));
        return -9;
    }
    m_nCurrentOffset = offset;
    const int result = GetCurrentValueIntoBuffer(buffer, size, defaultValue);
    if (result == 0)
        NextValue();
    return result;
}

int CQxLiteVariantR::Get(const wchar_t* name, CQxByteArray& out)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return -9;
    m_nCurrentOffset = offset;
    const int result = GetCurrentValue(out);
    if (result == 0)
        NextValue();
    return result;
}

int CQxLiteVariantR::Get(const wchar_t* name, void* destination, unsigned long long length)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return -9;
    m_nCurrentOffset = offset;
    const int result = GetCurrentValue(destination, length);
    if (result == 0)
        NextValue();
    return result;
}

const unsigned char* CQxLiteVariantR::Get(const wchar_t* name, unsigned long long* length)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return nullptr;
    m_nCurrentOffset = offset;
    const unsigned char* data = GetCurrentValue(length);
    if (data)
        NextValue();
    return data;
}

// Asking can move the reader: a path leaves it in the parent level it looked in. A plain name does
// not change the level.
bool CQxLiteVariantR::IsValueSet(const wchar_t* name)
{
    unsigned long long offset = 0;
    return Find(name, offset) == 0;
}

int CQxLiteVariantR::ExtractCurrent(CQxLiteVariantR& target)
{
    Item item;
    if (!currentItem(item))
        return -9;
    // The copy covers the header, name and value, and for a level its whole subtree. It thus
    // becomes the single top-level item of the target.
    const std::size_t length = item.end - item.pos;
    void* block = CQxAlloc::Alloc(0, length, BufferAlignment);
    if (!block)
        return -9;
    // The copy is finished before the target gives up its buffer, which allows the target to be
    // this reader.
    std::memcpy(block, m_pData + item.pos, length);
    target.SetPointer(block, length, length);
    return 0;
}

int CQxLiteVariantR::Extract(const wchar_t* name, CQxLiteVariantR& target)
{
    unsigned long long offset = 0;
    if (Find(name, offset) != 0)
        return -9;
    m_nCurrentOffset = offset;
    if (ExtractCurrent(target) != 0)
        return -9;
    // When extracting into itself, the reader now holds just the extracted item, and stepping on
    // would move past it.
    if (&target != this)
        NextValue();
    return 0;
}

// ---- editing ----

bool CQxLiteVariantR::mergeLevels(CQxLiteVariantW& writer, unsigned char* mine, const Item& ours, unsigned char* other,
                                  const Item& theirs, unsigned depth)
{
    // Our values win and both sides are joined level by level: ours with a=1 and L{x}, theirs with
    // a=2, b=3 and L{y}, gives a=1, L{x, y}, b=3. The first pass writes our children in order, and
    // the second adds what only theirs has.
    if (depth > MaxMergeDepth)
        return false;
    const std::string name(reinterpret_cast<const char*>(mine + ours.namePos()), 2 * std::size_t(ours.nameUnits));
    if (writer.beginLevelStored(name, true) != 0)
        return false;
    ChildWalk walk(mine, ours);
    Item child;
    bool damaged = false;
    while (walk.next(child, damaged)) {
        Item match;
        if (child.code == CodeLevel && lookupLevel(other, theirs, mine + child.namePos(), child.nameUnits, match)) {
            if (!mergeLevels(writer, mine, child, other, match, depth + 1))
                return false;
        } else if (writer.appendItemBytes(mine + child.pos, child.end - child.pos, false, 0) != 0) {
            return false;
        }
    }
    // Tested before the second walk, whose first step resets the flag.
    if (damaged)
        return false;
    ChildWalk extra(other, theirs);
    while (extra.next(child, damaged)) {
        Item present;
        // A name present on our side is skipped whatever its type, since the first pass has
        // already written it. Their unnamed children are left out because they cannot be matched
        // by name.
        if (child.nameUnits == 0 || findChild(mine, ours, other + child.namePos(), child.nameUnits, present))
            continue;
        if (writer.appendItemBytes(other + child.pos, child.end - child.pos, false, 0) != 0)
            return false;
    }
    return !damaged && writer.LevelEnd() == 0;
}

// Shared by the whole recursion of one edit. It refers to the path and the replacement bytes
// without owning them, so both must outlive the rebuild.
struct CQxLiteVariantR::RebuildJob {
    const std::vector<std::string>& path;
    const unsigned char* replacement; // null: remove
    std::size_t replacementBytes;
    bool matched;
};

bool CQxLiteVariantR::rebuildItem(CQxLiteVariantW& writer, unsigned char* data, const Item& item, std::size_t depth,
                                  RebuildJob& job)
{
    // The depth stays below the path length, because recursion happens only when a name matched
    // and further components remain.
    const bool named = namesEqual(data, item, job.path[depth]);
    if (named && depth + 1 == job.path.size()) {
        job.matched = true;
        // For a removal nothing is written, and leaving the item out is what deletes it. Each item
        // that matches the full path is treated this way, not just the first.
        return !job.replacement || writer.appendItemBytes(job.replacement, job.replacementBytes, false, 0) == 0;
    }
    // Items off the path are copied whole with their subtrees. So is a named item that is no level
    // although the path goes on, which leaves matched unset.
    if (!named || item.code != CodeLevel)
        return writer.appendItemBytes(data + item.pos, item.end - item.pos, false, 0) == 0;
    const std::string name(reinterpret_cast<const char*>(data + item.namePos()), 2 * std::size_t(item.nameUnits));
    // A level on the path is written anew and not copied, because a change below it alters its
    // length and index.
    if (writer.beginLevelStored(name, true) != 0)
        return false;
    ChildWalk walk(data, item);
    Item child;
    bool damaged = false;
    while (walk.next(child, damaged))
        if (!rebuildItem(writer, data, child, depth + 1, job))
            return false;
    return !damaged && writer.LevelEnd() == 0;
}

int CQxLiteVariantR::Merge(CQxLiteVariantR& other)
{
    Item ours;
    if (!currentItem(ours) || ours.code != CodeLevel)
        return -9;
    const std::string name(reinterpret_cast<const char*>(m_pData + ours.namePos()), 2 * std::size_t(ours.nameUnits));
    const unsigned long long otherPosition = other.m_nCurrentOffset;
    unsigned long long offset = 0;
    Item theirs;
    bool found = other.findStored(name, offset) == 0;
    if (found) {
        other.m_nCurrentOffset = offset;
        found = other.currentItem(theirs) && theirs.code == CodeLevel;
    }
    // The other reader's position is put back whether or not the level was found; theirs holds
    // offsets and does not depend on it.
    other.m_nCurrentOffset = otherPosition;
    if (!found)
        return -9;
    // The merged level is built apart while both sources are still being read, so a failure leaves
    // our items in place. The writer holds this level alone, which then becomes the entire
    // content.
    CQxLiteVariantW writer;
    if (!mergeLevels(writer, m_pData, ours, other.m_pData, theirs, 0))
        return -9;
    return writer.Finalize(*this, 0) ? 0 : -9;
}

int CQxLiteVariantR::rebuildWithout(const wchar_t* path, CQxLiteVariantR* replacement)
{
    std::vector<std::string> components;
    if (!path || path[0] != L'\\' || !splitPath(path, components))
        return -9;
    Item source;
    std::string sourceBytes;
    if (replacement) {
        if (!replacement->currentItem(source))
            return -9;
        // The source is copied first because it may be this very reader, whose buffer can be
        // replaced by the inflation below.
        sourceBytes.assign(reinterpret_cast<const char*>(replacement->m_pData + source.pos), source.end - source.pos);
    }
    if (!m_pData || m_nSize == 0)
        return -9;
    // Inflated before the size is taken and the loop starts, since the loop parses items directly
    // and does not go through currentItem.
    if (m_pData[0] == EnvelopeFirstByte && Decompress() != 0)
        return -9;
    RebuildJob job{components, replacement ? reinterpret_cast<const unsigned char*>(sourceBytes.data()) : nullptr,
                   sourceBytes.size(), false};
    CQxLiteVariantW writer;
    const auto size = static_cast<std::size_t>(m_nSize);
    // Every top-level item is offered to the path, so "\b" can match the second one; Find tests
    // only the first.
    for (std::size_t pos = 0; !startsInTail(pos, size);) {
        if (m_pData[pos] == CodeLevelOld)
            convertOldLevels(m_pData, size, pos);
        Item item;
        if (!parseItem(m_pData, size, pos, item) || item.code == CodeLevelOld)
            return -9;
        if (!rebuildItem(writer, m_pData, item, 0, job))
            return -9;
        pos = item.end;
    }
    // An unmatched path gives -9 before the writer's result is used, so the items remain as they
    // were.
    if (!job.matched)
        return -9;
    writer.Finalize(*this, 0);
    return 0;
}

// The new item keeps its own name: replacing "\a\b" with an item named c leaves c in the place of
// b.
int CQxLiteVariantR::Replace(const wchar_t* path, CQxLiteVariantR& source) { return rebuildWithout(path, &source); }

int CQxLiteVariantR::Remove(const wchar_t* path) { return rebuildWithout(path, nullptr); }

} // namespace KivLegacy
