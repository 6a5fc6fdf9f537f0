// Byte layout of lite-variant items: type codes, bounds-checked item parsing, the index order
// of names and the in-place conversion of old absolute-offset levels. Shared by reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KivLegacy::LiteVariantFormat {

enum ItemCode : unsigned char {
    CodeBool = 1,
    CodeInt32 = 2,
    CodeUInt32 = 3,
    CodeInt64 = 4,
    CodeUInt64 = 5,
    CodeDouble = 6,
    CodeVoidPtr = 7,
    CodeString = 8,
    CodeByteArray = 9,
    CodeLevelOld = 10,
    CodeLevel = 11,
};

constexpr unsigned char EnvelopeFirstByte = 0x4C; // 'L' of "LV0Z"
constexpr std::size_t EnvelopeHeadBytes = 12;     // magic and 64-bit length
constexpr std::size_t LevelFieldBytes = 12;       // 32-bit count and 64-bit index offset
constexpr unsigned MaxNameUnits = 254;            // N is one byte and counts the terminator

inline bool isValidCode(unsigned code) { return code >= CodeBool && code <= CodeLevel; }

inline std::uint16_t loadU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t loadU32(const unsigned char* p);
std::uint64_t loadU64(const unsigned char* p);
void storeU32(unsigned char* p, std::uint32_t value);
void storeU64(unsigned char* p, std::uint64_t value);

// Value bytes of codes 1 to 7; 0 for the others.
std::size_t fixedValueBytes(unsigned code);

// One item as found in a buffer; every position lies inside the limit it was parsed with.
struct Item {
    std::size_t pos = 0;
    unsigned code = 0;
    unsigned nameUnits = 0; // N: name length in UTF-16 units, terminator included; 0 for no name
    std::size_t valuePos = 0;
    std::size_t end = 0;           // one past the item's last byte
    std::size_t dataPos = 0;       // fixed value, string units, or the bytes after a byte array's length
    std::uint64_t dataBytes = 0;   // fixed size, string bytes with terminator, or byte-array length
    std::uint32_t count = 0;       // levels: number of children
    std::uint64_t indexOffset = 0; // levels: index distance from pos

    std::size_t namePos() const { return pos + 2; }
    std::size_t childrenPos() const { return valuePos + LevelFieldBytes; }
    std::size_t indexPos() const { return pos + static_cast<std::size_t>(indexOffset); }
};

// Parses the item at pos; false unless the whole item lies before limit (at most the buffer
// size). An old-form level's offsets count from absBase bytes before data[0].
bool parseItem(const unsigned char* data, std::size_t limit, std::size_t pos, Item& item, std::uint64_t absBase = 0);

// Index order: unit by unit over the shorter stored name, then the shorter name first.
int compareNames(const unsigned char* a, unsigned unitsA, const unsigned char* b, unsigned unitsB);

// Stored form of a name: UTF-16LE units with terminator, empty for no name.
// False when the name cannot be encoded or is longer than MaxNameUnits.
bool encodeName(const wchar_t* name, std::string& stored);
// Strict UTF-16LE codecs, the same rules as the library's string conversions (no surrogate
// code points, nothing above U+10FFFF, no unpaired surrogate units) without a detour over UTF-8.
bool appendUtf16(const wchar_t* text, std::string& littleEndian);
bool decodeUtf16(const unsigned char* littleEndian, std::size_t units, std::wstring& text);

// Finds a child by stored name through the level's index (binary search).
bool findChild(const unsigned char* data, const Item& level, const unsigned char* name, unsigned units, Item& child);

// Converts the old-form level at pos, and the old-form levels reachable from it, to relative
// offsets in place. False when some level was damaged and left as it was.
bool convertOldLevels(unsigned char* data, std::size_t size, std::size_t pos, std::uint64_t absBase = 0);

} // namespace KivLegacy::LiteVariantFormat
