// Lite-variant writer.
#include "legacy/CQxLiteVariantW.h"

#include "legacy/CQxAlloc.h"
#include "legacy/CQxByteArray.h"
#include "legacy/CQxLiteVariantR.h"
#include "legacy/LiteVariantFormat.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace KivLegacy {

using namespace LiteVariantFormat;

namespace {

// Builds a lite-variant buffer as one growing block of bytes. The Set overloads here reduce values
// to bytes and pass through Write to writeItem, which appends a type byte, a name length, the name
// and the value. Opening a level pushes an entry on m_Levels; later items record their start in
// the innermost entry until LevelEnd writes the sorted offset table. Appending code first secures
// room, then records the child, then copies, so a refused call adds no item. Finalize closes open
// levels and gives the target reader the block or a compressed copy.
constexpr std::size_t BufferAlignment = 16;
constexpr int CompressionLevel = 6;
constexpr char EnvelopeMagic[4] = {'L', 'V', '0', 'Z'};

template <class T>
int setFixed(CQxLiteVariantW& writer, int code, T value, const wchar_t* name)
{
    return writer.Write(code, name, &value, sizeof(value));
}

// Checks whole 16-bit units: "ab" must arrive as 6 bytes, with non-zero units at 0 and 2 and the
// zero unit at 4. Empty input fails the length test before units is read, so null with length 0 is
// simply refused.
bool isSoleTerminatedString(const unsigned char* units, std::uint64_t length)
{
    if (length < 2 || length % 2 != 0)
        return false;
    for (std::uint64_t i = 0; i + 2 < length; i += 2)
        if (units[i] == 0 && units[i + 1] == 0)
            return false;
    return units[length - 2] == 0 && units[length - 1] == 0;
}

} // namespace

CQxLiteVariantW::CQxLiteVariantW() = default;

CQxLiteVariantW::~CQxLiteVariantW() { release(); }

void CQxLiteVariantW::release()
{
    CQxAlloc::Free(m_pBuffer);
    m_pBuffer = nullptr;
    m_nCapacity = 0;
    m_nLength = 0;
    m_Levels.clear();
}

bool CQxLiteVariantW::ensureRoom(std::uint64_t more)
{
    if (more <= m_nCapacity - m_nLength)
        return true;
    if (more > std::numeric_limits<std::size_t>::max() - m_nLength)
        return false;
    const std::uint64_t needed = m_nLength + more;
    // Doubles from the current size: a full 4096-byte buffer asked for 6000 more needs 10096 and
    // grows to 16384. The buffer may move, so pointers into it must be taken after this call.
    std::uint64_t capacity = m_nCapacity ? m_nCapacity : FirstBufferBytes;
    while (capacity < needed) {
        if (capacity > std::numeric_limits<std::size_t>::max() / 2)
            return false;
        capacity *= 2;
    }
    void* grown = CQxAlloc::ReAlloc(m_pBuffer, static_cast<std::size_t>(capacity), 0, BufferAlignment);
    if (!grown)
        return false;
    m_pBuffer = static_cast<unsigned char*>(grown);
    m_nCapacity = capacity;
    return true;
}

// Must run before the item's bytes are appended, while m_nLength is still the item's start.
// Offsets are relative to the level, so they stay valid when the buffer moves or the finished
// level is copied elsewhere.
void CQxLiteVariantW::noteChild()
{
    if (m_Levels.empty())
        return;
    // Grows geometrically (from OffsetListStep entries): a level with many children must not
    // copy its list once per step.
    m_Levels.back().children.push_back(m_nLength - m_Levels.back().offset);
}

// Does not check capacity; callers must have called ensureRoom for these bytes.
void CQxLiteVariantW::appendBytes(const void* bytes, std::size_t length)
{
    if (length > 0)
        std::memcpy(m_pBuffer + m_nLength, bytes, length);
    m_nLength += length;
}

int CQxLiteVariantW::writeItem(int type, const std::string& storedName, const void* data, std::uint64_t length)
{
    const std::uint64_t lengthField = type == CodeByteArray ? 8 : 0;
    const std::uint64_t head = 2 + storedName.size() + lengthField;
    // Testing length against the maximum first keeps head + length from wrapping to a small number
    // that ensureRoom would accept. With a 4-byte name, a 3-byte array needs 2 + 4 + 8 + 3 = 17
    // bytes.
    if (length > std::numeric_limits<std::uint64_t>::max() - head || !ensureRoom(head + length))
        return -9;
    noteChild();
    const unsigned char header[2] = {static_cast<unsigned char>(type),
                                     static_cast<unsigned char>(storedName.size() / 2)};
    appendBytes(header, 2);
    appendBytes(storedName.data(), storedName.size());
    if (type == CodeByteArray) {
        unsigned char field[8];
        storeU64(field, length);
        appendBytes(field, 8);
    }
    appendBytes(data, static_cast<std::size_t>(length));
    return 0;
}

int CQxLiteVariantW::Write(int type, const wchar_t* name, const void* data, unsigned long long length)
{
    if (type < CodeBool || type > CodeByteArray || (!data && length > 0))
        return -9;
    const std::size_t fixed = fixedValueBytes(static_cast<unsigned>(type));
    if (fixed != 0 && length != fixed)
        return -9;
    if (type == CodeString && !isSoleTerminatedString(static_cast<const unsigned char*>(data), length))
        return -9;
    std::string storedName;
    if (!encodeName(name, storedName))
        return -9;
    return writeItem(type, storedName, data, length);
}

int CQxLiteVariantW::Set(bool value, const wchar_t* name)
{
    const unsigned char byte = value ? 1 : 0;
    return Write(CodeBool, name, &byte, 1);
}

int CQxLiteVariantW::Set(int value, const wchar_t* name) { return setFixed(*this, CodeInt32, value, name); }
int CQxLiteVariantW::Set(unsigned int value, const wchar_t* name) { return setFixed(*this, CodeUInt32, value, name); }
int CQxLiteVariantW::Set(long long value, const wchar_t* name) { return setFixed(*this, CodeInt64, value, name); }

int CQxLiteVariantW::Set(unsigned long long value, const wchar_t* name)
{
    return setFixed(*this, CodeUInt64, value, name);
}

int CQxLiteVariantW::Set(double value, const wchar_t* name) { return setFixed(*this, CodeDouble, value, name); }

int CQxLiteVariantW::Set(void* value, const wchar_t* name)
{
    // Stores the address itself, widened to 64 bits so the item has the same size on 32-bit
    // builds.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
    return setFixed(*this, CodeVoidPtr, bits, name);
}

int CQxLiteVariantW::Set(const wchar_t* value, const wchar_t* name)
{
    if (!value)
        return -9;
    std::string bytes;
    if (!appendUtf16(value, bytes))
        return -9;
    // Two zero bytes make the one UTF-16 terminator that Write insists on.
    bytes.append(2, '\0');
    return Write(CodeString, name, bytes.data(), bytes.size());
}

int CQxLiteVariantW::Set(const CQxByteArray& value, const wchar_t* name)
{
    return Write(CodeByteArray, name, value.GetData(), value.GetData() ? value.GetSize() : 0);
}

int CQxLiteVariantW::Set(const void* data, const unsigned long long& length, const wchar_t* name)
{
    return Write(CodeByteArray, name, data, length);
}

int CQxLiteVariantW::beginLevelStored(const std::string& storedName, bool anywhere)
{
    // With no level open, a new level is accepted only in an empty buffer, unless anywhere is set.
    if (!anywhere && m_Levels.empty() && m_nLength != 0)
        return -9;
    const std::uint64_t head = 2 + storedName.size() + LevelFieldBytes;
    if (!ensureRoom(head))
        return -9;
    // Registers the new level with its parent, so it must come before the push, which makes the
    // new level the innermost one.
    noteChild();
    OpenLevel level{m_nLength, {}};
    level.children.reserve(OffsetListStep);
    m_Levels.push_back(std::move(level));
    const unsigned char header[2] = {CodeLevel, static_cast<unsigned char>(storedName.size() / 2)};
    appendBytes(header, 2);
    appendBytes(storedName.data(), storedName.size());
    const unsigned char placeholder[LevelFieldBytes] = {};
    appendBytes(placeholder, LevelFieldBytes);
    return 0;
}

int CQxLiteVariantW::LevelBegin(const wchar_t* name)
{
    std::string storedName;
    if (!encodeName(name, storedName))
        return -9;
    return beginLevelStored(storedName, false);
}

int CQxLiteVariantW::LevelEnd()
{
    if (m_Levels.empty())
        return -9;
    OpenLevel& level = m_Levels.back();
    const std::size_t count = level.children.size();
    // Room for 8 bytes per child is taken before item is computed, since growth may move the
    // buffer. On failure the level stays open.
    if (count > std::numeric_limits<std::uint32_t>::max() || !ensureRoom(8 * std::uint64_t(count)))
        return -9;
    unsigned char* item = m_pBuffer + level.offset;
    unsigned char* fields = item + 2 + 2 * std::size_t(item[1]);
    storeU32(fields, static_cast<std::uint32_t>(count));
    // This length stops where the offset table starts. For a level at 100 with two children and
    // m_nLength 160, it stores 60; the table fills 160 to 175 and the next item starts at 176.
    storeU64(fields + 4, m_nLength - level.offset);
    // Stable, so children with equal names keep their writing order.
    std::stable_sort(level.children.begin(), level.children.end(),
                     [item](std::uint64_t a, std::uint64_t b) { return CompareItems(item + a, item + b) < 0; });
    for (const std::uint64_t child : level.children) {
        storeU64(m_pBuffer + m_nLength, child);
        m_nLength += 8;
    }
    m_Levels.pop_back();
    if (m_Levels.empty())
        m_Levels.shrink_to_fit();
    return 0;
}

int CQxLiteVariantW::appendItemBytes(const unsigned char* item, std::size_t length, bool oldForm, std::uint64_t absBase)
{
    if (!item || length == 0 || !ensureRoom(length))
        return -9;
    noteChild();
    unsigned char* copy = m_pBuffer + m_nLength;
    appendBytes(item, length);
    // An old-form level holds offsets into its source buffer; they become relative here.
    if (oldForm && !convertOldLevels(copy, length, 0, absBase)) {
        // Undoes both the bytes and the child entry, which exists only when a level is open.
        m_nLength -= length;
        if (!m_Levels.empty())
            m_Levels.back().children.pop_back();
        return -9;
    }
    return 0;
}

int CQxLiteVariantW::Append(const CQxLiteVariantR& reader)
{
    LiteVariantFormat::Item item;
    if (!reader.peekCurrentItem(item))
        return -9;
    return appendItemBytes(reader.GetData() + item.pos, item.end - item.pos, item.code == CodeLevelOld, item.pos);
}

// The room asked for is on top of m_nLength, not a total size.
int CQxLiteVariantW::Reserve(unsigned long long bytes) { return ensureRoom(bytes) ? 0 : -9; }

const unsigned char* CQxLiteVariantW::Finalize(CQxLiteVariantR& target, int mode)
{
    while (!m_Levels.empty())
        if (LevelEnd() != 0)
            return nullptr;
    if (mode != 1) {
        target.adoptTree(m_pBuffer, static_cast<std::size_t>(m_nLength), static_cast<std::size_t>(m_nCapacity));
        // The target has the block now; clearing the pointer keeps release from freeing it.
        m_pBuffer = nullptr;
        release();
        return target.GetData();
    }
    const double estimate = static_cast<double>(m_nLength) * 1.2 + 24.0;
    const auto blockBytes = static_cast<std::uint32_t>(static_cast<std::uint64_t>(estimate) & 0xFFFFFFFFu);
    if (blockBytes <= EnvelopeHeadBytes)
        return nullptr;
    auto* block = static_cast<unsigned char*>(CQxAlloc::Alloc(0, blockBytes, BufferAlignment));
    if (!block)
        return nullptr;
    std::memcpy(block, EnvelopeMagic, 4);
    storeU64(block + 4, m_nLength);
    // The stream may take no more than the uncompressed length, so data that does not fit in that
    // makes compress2 fail. Null is returned then, with the levels closed and the buffer still
    // held by the writer.
    uLongf streamBytes = static_cast<uLongf>(std::min<std::uint64_t>(m_nLength, blockBytes - EnvelopeHeadBytes));
    if (compress2(block + EnvelopeHeadBytes, &streamBytes, m_pBuffer, static_cast<uLong>(m_nLength),
                  CompressionLevel) != Z_OK) {
        CQxAlloc::Free(block);
        return nullptr;
    }
    target.adoptTree(block, EnvelopeHeadBytes + streamBytes, blockBytes);
    release();
    return target.GetData();
}

int CQxLiteVariantW::CompareItems(const void* a, const void* b)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    return compareNames(x + 2, x[1], y + 2, y[1]);
}

} // namespace KivLegacy
