// Helpers for the lite-variant tests: a text dump of a whole tree, little-endian byte access
// and conversion of a written tree to the old absolute-offset form.
#pragma once

#include "legacy/CQxLiteVariantR.h"
#include "legacy/CQxLiteVariantW.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace LiteVariantTest {

using Bytes = std::vector<unsigned char>;

// The lowest byte comes first whatever the host's byte order. Nothing checks the range, so at + 4
// must not exceed b.size().
inline std::uint32_t u32At(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

inline std::uint64_t u64At(const Bytes& b, std::size_t at)
{
    return std::uint64_t(u32At(b, at)) | std::uint64_t(u32At(b, at + 4)) << 32;
}

// Overwrites four bytes that must already exist; the buffer is not grown.
inline void putU32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void putU64(Bytes& b, std::size_t at, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline Bytes bytesOf(const KivLegacy::CQxLiteVariantR& reader)
{
    return Bytes(reader.GetData(), reader.GetData() + reader.GetSize());
}

inline void load(KivLegacy::CQxLiteVariantR& reader, const Bytes& bytes)
{
    reader.Clear();
    reader.SetData(bytes.data(), bytes.size(), KivLegacy::ModeOpReplace, KivLegacy::ModeAllocExact);
    reader.Reset();
}

inline Bytes finalized(KivLegacy::CQxLiteVariantW& writer, int mode = 0)
{
    KivLegacy::CQxLiteVariantR reader;
    writer.Finalize(reader, mode);
    return bytesOf(reader);
}

// Rewrites the level at pos (and the levels below it) with offsets from the buffer start.
inline void makeOldForm(Bytes& b, std::size_t pos)
{
    // A level starts with a type byte and a name length in two-byte units, then the name. With pos
    // 0 and length 3, the fields start at 2 + 6 = 8.
    const std::size_t fields = pos + 2 + 2 * std::size_t(b[pos + 1]);
    const std::uint32_t count = u32At(b, fields);
    const std::uint64_t index = u64At(b, fields + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The index table holds one eight-byte slot per child, and both index and slot values
        // count from pos until they are rewritten.
        const std::size_t slot = pos + index + 8 * i;
        const std::size_t child = pos + u64At(b, slot);
        // Child offsets are relative to the child's own start, so the recursion needs nothing from
        // the parent's slot, which is rewritten afterwards.
        if (b[child] == 11)
            makeOldForm(b, child);
        putU64(b, slot, child);
    }
    // With pos 100 and index 40 this stores 140. Converting the same level again would add pos
    // twice unless pos is 0.
    putU64(b, fields + 4, pos + index);
    b[pos] = 10;
}

inline std::string hex(const unsigned char* p, std::size_t n)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// Writes each value as name:type=value; and recurses into type 11. The budget caps the entries of
// one level, so a reader that never reaches its end cannot loop forever. It is passed by value, so
// entries read in a child level do not reduce the parent's remainder.
inline void dumpLevel(KivLegacy::CQxLiteVariantR& r, std::string& out, int budget = 100000)
{
    while (budget-- > 0 && r.IsNextValue()) {
        const int type = r.GetCurrentType();
        out += r.GetCurrentName().GetUtf8() + ":" + std::to_string(type) + "=";
        switch (type) {
        // In these cases the literal's type selects the GetCurrentValue overload, so 0, 0u, 0LL
        // and 0ULL are not interchangeable.
        case 1: out += r.GetCurrentValue(false) ? "true" : "false"; break;
        case 2: out += std::to_string(r.GetCurrentValue(0)); break;
        case 3: out += std::to_string(r.GetCurrentValue(0u)); break;
        case 4: out += std::to_string(r.GetCurrentValue(0LL)); break;
        case 5: out += std::to_string(r.GetCurrentValue(0ULL)); break;
        case 6: {
            char text[40];
            // Seventeen significant digits tell any two different doubles apart, and the longest
            // such text fits in 40 characters.
            std::snprintf(text, sizeof text, "%.17g", r.GetCurrentValue(0.0));
            out += text;
            break;
        }
        case 7:
            out += std::to_string(reinterpret_cast<std::uintptr_t>(r.GetCurrentValue(static_cast<void*>(nullptr))));
            break;
        case 8: {
            KivLegacy::CQxStringW s;
            r.GetCurrentValueCQxStringW(s, L"?");
            out += "'" + s.GetUtf8() + "'";
            break;
        }
        case 9: {
            unsigned long long n = 0;
            const unsigned char* p = r.GetCurrentValue(&n);
            // A null pointer prints as null, while a non-null pointer with length zero prints
            // nothing, so the two stay distinct in the dump.
            out += p ? hex(p, n) : "null";
            break;
        }
        case 11: {
            unsigned count = 0;
            // LevelEnd runs only after a successful begin, which keeps the reader's level
            // balanced. A failed begin leaves an empty value.
            if (r.CurrentLevelBegin(&count) == 0) {
                out += "{" + std::to_string(count) + ":";
                dumpLevel(r, out, budget);
                out += "}";
                r.LevelEnd();
            }
            break;
        }
        default: break;
        }
        out += ";";
        if (r.NextValue() != 0)
            break;
    }
}

inline std::string dump(KivLegacy::CQxLiteVariantR& r)
{
    // Rewinding first makes the text independent of where the reader stood; the reader's position
    // is changed by the dump.
    r.Reset();
    r.FirstValue();
    std::string out;
    dumpLevel(r, out);
    return out;
}

} // namespace LiteVariantTest
