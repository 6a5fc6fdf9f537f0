// Bounds-checked access to lite-variant items. Every length and offset read from a buffer is
// compared with the buffer (or the enclosing level) before anything behind it is touched.
#include "legacy/LiteVariantFormat.h"

#include <vector>

namespace KivLegacy::LiteVariantFormat {

// Reads lite-variant items in place from a little-endian byte buffer and converts their text
// between UTF-16 and wide strings. parseItem checks one item against a limit and fills an Item
// with the positions other functions use; findChild searches a level's index table, which must be
// sorted in the order of compareNames. convertOldLevels rewrites the offsets of old levels,
// counted from the start of the buffer, to count from each level's own start. The load and store
// helpers check nothing, so their callers must have proved the range first.
std::uint32_t loadU32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t loadU64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(loadU32(p)) | (static_cast<std::uint64_t>(loadU32(p + 4)) << 32);
}

void storeU32(unsigned char* p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void storeU64(unsigned char* p, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::size_t fixedValueBytes(unsigned code)
{
    switch (code) {
    case CodeBool: return 1;
    case CodeInt32:
    case CodeUInt32: return 4;
    case CodeInt64:
    case CodeUInt64:
    case CodeDouble:
    case CodeVoidPtr: return 8;
    default: return 0;
    }
}

namespace {

bool parseString(const unsigned char* data, std::size_t limit, Item& item)
{
    // Stepping by whole units keeps a zero high byte and the next low byte from passing as a
    // terminator. For "A", 41 00 00 00, dataBytes is 4, terminator included.
    for (std::size_t p = item.valuePos; limit - p >= 2; p += 2) {
        if (data[p] == 0 && data[p + 1] == 0) {
            item.dataPos = item.valuePos;
            item.dataBytes = p + 2 - item.valuePos;
            item.end = p + 2;
            return true;
        }
    }
    return false;
}

bool parseByteArray(const unsigned char* data, std::size_t limit, Item& item)
{
    if (limit - item.valuePos < 8)
        return false;
    const std::uint64_t length = loadU64(data + item.valuePos);
    const std::size_t room = limit - item.valuePos - 8;
    // The comparison is made in 64 bits before the length is narrowed, so a huge length cannot
    // wrap into range.
    if (length > room)
        return false;
    item.dataPos = item.valuePos + 8;
    item.dataBytes = length;
    item.end = item.dataPos + static_cast<std::size_t>(length);
    return true;
}

bool parseLevel(const unsigned char* data, std::size_t limit, Item& item, std::uint64_t absBase)
{
    if (limit - item.valuePos < LevelFieldBytes)
        return false;
    const std::uint32_t count = loadU32(data + item.valuePos);
    std::uint64_t index = loadU64(data + item.valuePos + 4);
    if (item.code == CodeLevelOld) {
        // Old form: the index offset counts from the start of the whole buffer.
        const std::uint64_t start = absBase + item.pos;
        // An offset before the level itself would wrap in the subtraction. With absBase 0, a level
        // at 100 and a stored 180, the index becomes 80.
        if (index < start)
            return false;
        index -= start;
    }
    const std::uint64_t headBytes = item.childrenPos() - item.pos;
    const std::uint64_t room = limit - item.pos;
    if (index < headBytes || index > room)
        return false;
    // With 100 bytes of room and the index at 80, (100 - 80) / 8 allows two entries, and the item
    // then ends at pos + 96.
    if (count > (room - index) / 8)
        return false;
    item.count = count;
    item.indexOffset = index;
    item.dataPos = item.childrenPos();
    item.end = item.pos + static_cast<std::size_t>(index) + static_cast<std::size_t>(count) * 8;
    return true;
}

} // namespace

bool parseItem(const unsigned char* data, std::size_t limit, std::size_t pos, Item& item, std::uint64_t absBase)
{
    if (!data || pos > limit || limit - pos < 2)
        return false;
    item = Item{};
    item.pos = pos;
    item.code = data[pos];
    item.nameUnits = data[pos + 1];
    if (!isValidCode(item.code))
        return false;
    // Passing this leaves valuePos at or before limit, which the subtractions in the parse helpers
    // rely on. At pos 10 with three name units, valuePos is 18.
    if ((limit - pos - 2) / 2 < item.nameUnits)
        return false;
    item.valuePos = pos + 2 + 2 * static_cast<std::size_t>(item.nameUnits);
    switch (item.code) {
    case CodeString: return parseString(data, limit, item);
    case CodeByteArray: return parseByteArray(data, limit, item);
    case CodeLevel:
    case CodeLevelOld: return parseLevel(data, limit, item, absBase);
    default:
        item.dataBytes = fixedValueBytes(item.code);
        if (limit - item.valuePos < item.dataBytes)
            return false;
        item.dataPos = item.valuePos;
        item.end = item.valuePos + static_cast<std::size_t>(item.dataBytes);
        return true;
    }
}

int compareNames(const unsigned char* a, unsigned unitsA, const unsigned char* b, unsigned unitsB)
{
    const unsigned shorter = unitsA < unitsB ? unitsA : unitsB;
    // Units compare as plain numbers, so case matters, and a name that is a prefix of another
    // sorts before it.
    for (unsigned i = 0; i < shorter; ++i) {
        const std::uint16_t x = loadU16(a + 2 * i);
        const std::uint16_t y = loadU16(b + 2 * i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (unitsA == unitsB)
        return 0;
    return unitsA < unitsB ? -1 : 1;
}

namespace {

void appendUnit(std::string& out, std::uint32_t unit)
{
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

bool isSurrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

} // namespace

bool appendUtf16(const wchar_t* text, std::string& littleEndian)
{
    for (const wchar_t* p = text; p && *p; ++p) {
        const auto code = static_cast<std::uint32_t>(*p);
        // On failure the units already appended stay in the output; encodeName clears them.
        if (code > 0x10FFFF || isSurrogate(code))
            return false;
        if (code < 0x10000) {
            appendUnit(littleEndian, code);
        } else {
            // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00;
            // decodeUtf16 reverses this.
            appendUnit(littleEndian, 0xD800 | ((code - 0x10000) >> 10));
            appendUnit(littleEndian, 0xDC00 | ((code - 0x10000) & 0x3FF));
        }
    }
    return true;
}

bool decodeUtf16(const unsigned char* littleEndian, std::size_t units, std::wstring& text)
{
    text.clear();
    text.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t unit = loadU16(littleEndian + 2 * i);
        if (!isSurrogate(unit)) {
            text += static_cast<wchar_t>(unit);
            continue;
        }
        // A low surrogate with no high one before it, or a high one at the end, is refused rather
        // than replaced.
        if (unit >= 0xDC00 || i + 1 >= units)
            return false;
        const std::uint32_t low = loadU16(littleEndian + 2 * (i + 1));
        if (low < 0xDC00 || low > 0xDFFF)
            return false;
        text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
    }
    return true;
}

bool encodeName(const wchar_t* name, std::string& stored)
{
    stored.clear();
    // An empty name is stored as no bytes at all, not even a terminator, while "A" becomes 41 00
    // 00 00.
    if (!name || name[0] == 0)
        return true;
    if (!appendUtf16(name, stored) || stored.size() / 2 > MaxNameUnits) {
        stored.clear();
        return false;
    }
    stored.append(2, '\0');
    return true;
}

bool findChild(const unsigned char* data, const Item& level, const unsigned char* name, unsigned units, Item& child)
{
    // level must come from a successful parseItem, which proved that the index table lies inside
    // the buffer.
    const std::size_t indexPos = level.indexPos();
    const std::uint64_t firstChild = level.childrenPos() - level.pos;
    std::size_t low = 0;
    std::size_t high = level.count;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const std::uint64_t offset = loadU64(data + indexPos + 8 * mid);
        // Each offset must land between the level's header and its index table. A damaged entry
        // ends the search with false, the same answer as a missing name.
        if (offset < firstChild || offset >= level.indexOffset)
            return false;
        const std::size_t at = level.pos + static_cast<std::size_t>(offset);
        // Only the header and name are needed to steer the search.
        if (indexPos - at < 2)
            return false;
        const unsigned childUnits = data[at + 1];
        if ((indexPos - at - 2) / 2 < childUnits)
            return false;
        const int order = compareNames(data + at + 2, childUnits, name, units);
        // The start of the index table is the limit here, so a child cannot reach into it.
        if (order == 0)
            return parseItem(data, indexPos, at, child);
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return false;
}

bool convertOldLevels(unsigned char* data, std::size_t size, std::size_t pos, std::uint64_t absBase)
{
    if (!data || pos >= size || data[pos] != CodeLevelOld)
        return true;
    // Index tables of a sound tree never overlap, so they hold at most size / 8 entries in all;
    // a damaged tree that claims more is not followed further.
    std::uint64_t entryBudget = size / 8;
    bool intact = true;
    // A work list replaces recursion, so deep nesting does not use up the call stack.
    std::vector<std::size_t> pending{pos};
    while (!pending.empty()) {
        const std::size_t at = pending.back();
        pending.pop_back();
        // Two entries may name the same child, which is then pending twice; its second turn finds
        // it converted already.
        if (data[at] != CodeLevelOld)
            continue;
        Item level;
        if (!parseItem(data, size, at, level, absBase) || level.count > entryBudget) {
            intact = false;
            continue;
        }
        entryBudget -= level.count;
        const std::size_t indexPos = level.indexPos();
        const std::uint64_t firstChild = absBase + level.childrenPos();
        const std::uint64_t indexStart = absBase + indexPos;
        // The entries are checked before the first write, so a damaged level stays wholly in the
        // old form while the remaining pending levels are still processed.
        bool entriesSound = true;
        for (std::uint32_t i = 0; i < level.count && entriesSound; ++i) {
            const std::uint64_t entry = loadU64(data + indexPos + 8 * std::size_t(i));
            entriesSound = entry >= firstChild && entry < indexStart;
        }
        if (!entriesSound) {
            intact = false;
            continue;
        }
        data[at] = CodeLevel;
        storeU64(data + level.valuePos + 4, level.indexOffset);
        for (std::uint32_t i = 0; i < level.count; ++i) {
            unsigned char* slot = data + indexPos + 8 * std::size_t(i);
            const auto child = static_cast<std::size_t>(loadU64(slot) - absBase);
            // With absBase 0, a level at 100 and an entry of 120, the slot becomes 20. child lies
            // below indexPos, so reading its code stays in bounds.
            storeU64(slot, child - at);
            if (data[child] == CodeLevelOld)
                pending.push_back(child);
        }
    }
    return intact;
}

} // namespace KivLegacy::LiteVariantFormat
