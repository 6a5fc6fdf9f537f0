// A byte-level builder of classic little-endian TIFF files in memory, for layouts that no
// writer produces (odd sample widths, private tags, damaged directories), and the two blob
// layouts of the private metadata tags.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tiffbuild {

using Bytes = std::vector<std::uint8_t>;

enum Type : std::uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEFINED = 7, DOUBLE = 12 };

enum Tag : std::uint16_t {
    NewSubfileType = 254,
    ImageWidth = 256,
    ImageLength = 257,
    BitsPerSample = 258,
    Compression = 259,
    Photometric = 262,
    StripOffsets = 273,
    SamplesPerPixel = 277,
    RowsPerStrip = 278,
    StripByteCounts = 279,
    MaxSampleValue = 281,
    PlanarConfig = 284,
    ColorMap = 320,
    TileWidth = 322,
    TileLength = 323,
    TileOffsets = 324,
    TileByteCounts = 325,
    InkSet = 332,
    ExtraSamples = 338,
    SampleFormat = 339,
    CompPlanes = 65328,
    KivData = 65330,
    KivDataSeq = 65331,
    KivVariant = 65332,
    KivVariantSeq = 65333,
};

inline void putU16(Bytes& b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void putU32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void setU32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Entry {
    std::uint16_t type = LONG;
    std::uint32_t count = 0;
    Bytes value; // little-endian, count elements of the type
};

// One image file directory: its tags and its strip or tile data.
class Directory {
public:
    Directory& shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values)
    {
        Entry e{SHORT, static_cast<std::uint32_t>(values.size()), {}};
        for (auto v : values)
            putU16(e.value, v);
        m_tags[tag] = std::move(e);
        return *this;
    }
    Directory& longs(std::uint16_t tag, const std::vector<std::uint32_t>& values)
    {
        Entry e{LONG, static_cast<std::uint32_t>(values.size()), {}};
        for (auto v : values)
            putU32(e.value, v);
        m_tags[tag] = std::move(e);
        return *this;
    }
    Directory& doubles(std::uint16_t tag, const std::vector<double>& values)
    {
        Entry e{DOUBLE, static_cast<std::uint32_t>(values.size()), {}};
        for (double v : values) {
            std::uint64_t bits;
            std::memcpy(&bits, &v, 8);
            putU32(e.value, static_cast<std::uint32_t>(bits));
            putU32(e.value, static_cast<std::uint32_t>(bits >> 32));
        }
        m_tags[tag] = std::move(e);
        return *this;
    }
    Directory& bytes(std::uint16_t tag, const Bytes& values, std::uint16_t type = BYTE)
    {
        m_tags[tag] = Entry{type, static_cast<std::uint32_t>(values.size()), values};
        return *this;
    }
    // An entry exactly as given, count included (for counts that lie about the value).
    Directory& raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const Bytes& value)
    {
        m_tags[tag] = Entry{type, count, value};
        return *this;
    }
    Directory& remove(std::uint16_t tag)
    {
        m_tags.erase(tag);
        return *this;
    }
    bool has(std::uint16_t tag) const { return m_tags.count(tag) != 0; }

    // The usual tags of an uncompressed image; photometric 1 unless given.
    Directory& image(std::uint32_t width, std::uint32_t height, std::uint16_t bits, std::uint16_t samples = 1,
                     std::uint16_t photometric = 1)
    {
        longs(ImageWidth, {width});
        longs(ImageLength, {height});
        shorts(BitsPerSample, std::vector<std::uint16_t>(samples, bits));
        shorts(Compression, {1});
        shorts(Photometric, {photometric});
        shorts(SamplesPerPixel, {samples});
        shorts(PlanarConfig, {1});
        return *this;
    }

    // Strip data in order (for planar configuration 2: all strips of plane 0 first).
    Directory& strips(std::vector<Bytes> data, std::uint32_t rowsPerStrip)
    {
        longs(RowsPerStrip, {rowsPerStrip});
        m_tiled = false;
        m_data = std::move(data);
        return *this;
    }
    Directory& tiles(std::vector<Bytes> data, std::uint32_t tileWidth, std::uint32_t tileLength)
    {
        longs(TileWidth, {tileWidth});
        longs(TileLength, {tileLength});
        m_tiled = true;
        m_data = std::move(data);
        return *this;
    }

    const std::map<std::uint16_t, Entry>& tags() const { return m_tags; }
    const std::vector<Bytes>& data() const { return m_data; }
    bool tiled() const { return m_tiled; }

private:
    std::map<std::uint16_t, Entry> m_tags;
    std::vector<Bytes> m_data;
    bool m_tiled = false;
};

// Where the builder put things, for tests that damage a file at a known place.
struct Layout {
    std::vector<std::uint32_t> directoryOffsets;
    std::vector<std::vector<std::uint32_t>> dataOffsets; // per directory, per strip or tile
};

inline std::size_t typeSize(std::uint16_t type)
{
    switch (type) {
    case SHORT: return 2;
    case LONG: return 4;
    case RATIONAL:
    case DOUBLE: return 8;
    default: return 1;
    }
}

class TiffBuilder {
public:
    Directory& add()
    {
        m_directories.emplace_back();
        return m_directories.back();
    }
    Directory& operator[](std::size_t i) { return m_directories[i]; }
    std::size_t size() const { return m_directories.size(); }

    // Puts every strip and tile after the last directory, so that cutting the file short
    // damages pixel data while the directories stay whole.
    TiffBuilder& dataAtEnd(bool atEnd = true)
    {
        m_dataAtEnd = atEnd;
        return *this;
    }

    // Strip or tile offsets and byte counts are filled in unless the directory sets them itself.
    Bytes build(Layout* layout = nullptr) const
    {
        if (!m_dataAtEnd)
            return buildWith(false, layout);
        // Offset values do not change the layout: measure once, then place the data behind it.
        const Bytes head = buildWith(true, nullptr, 0);
        Layout where;
        Bytes out = buildWith(true, &where, static_cast<std::uint32_t>(head.size()));
        for (const Directory& d : m_directories)
            for (const Bytes& piece : d.data())
                out.insert(out.end(), piece.begin(), piece.end());
        if (layout)
            *layout = where;
        return out;
    }

private:
    // With `trailing` set, no data is written; offsets count from `dataStart` instead.
    Bytes buildWith(bool trailing, Layout* layout, std::uint32_t dataStart = 0) const
    {
        std::uint32_t nextData = dataStart;
        Bytes out = {'I', 'I', 42, 0, 0, 0, 0, 0};
        std::size_t previousNext = 4;
        Layout where;
        for (const Directory& d : m_directories) {
            std::map<std::uint16_t, Entry> tags = d.tags();
            std::vector<std::uint32_t> offsets, counts;
            for (const Bytes& piece : d.data()) {
                counts.push_back(static_cast<std::uint32_t>(piece.size()));
                if (trailing) {
                    offsets.push_back(nextData);
                    nextData += static_cast<std::uint32_t>(piece.size());
                    continue;
                }
                pad(out);
                offsets.push_back(static_cast<std::uint32_t>(out.size()));
                out.insert(out.end(), piece.begin(), piece.end());
            }
            where.dataOffsets.push_back(offsets);
            const std::uint16_t offsetTag = d.tiled() ? TileOffsets : StripOffsets;
            const std::uint16_t countTag = d.tiled() ? TileByteCounts : StripByteCounts;
            if (!d.data().empty()) {
                if (!tags.count(offsetTag))
                    tags[offsetTag] = longsEntry(offsets);
                if (!tags.count(countTag))
                    tags[countTag] = longsEntry(counts);
            }
            // Values of more than four bytes go before the directory.
            std::map<std::uint16_t, std::uint32_t> valueOffsets;
            for (const auto& [tag, entry] : tags) {
                if (entry.value.size() > 4) {
                    pad(out);
                    valueOffsets[tag] = static_cast<std::uint32_t>(out.size());
                    out.insert(out.end(), entry.value.begin(), entry.value.end());
                }
            }
            pad(out);
            const auto here = static_cast<std::uint32_t>(out.size());
            where.directoryOffsets.push_back(here);
            setU32(out, previousNext, here);
            putU16(out, static_cast<std::uint16_t>(tags.size()));
            for (const auto& [tag, entry] : tags) {
                putU16(out, tag);
                putU16(out, entry.type);
                putU32(out, entry.count);
                if (entry.value.size() > 4) {
                    putU32(out, valueOffsets[tag]);
                } else {
                    Bytes inline4 = entry.value;
                    inline4.resize(4, 0);
                    out.insert(out.end(), inline4.begin(), inline4.end());
                }
            }
            previousNext = out.size();
            putU32(out, 0);
        }
        if (layout)
            *layout = where;
        return out;
    }

    static void pad(Bytes& out)
    {
        if (out.size() % 2)
            out.push_back(0);
    }
    static Entry longsEntry(const std::vector<std::uint32_t>& values)
    {
        Entry e{LONG, static_cast<std::uint32_t>(values.size()), {}};
        for (auto v : values)
            putU32(e.value, v);
        return e;
    }

    std::vector<Directory> m_directories;
    bool m_dataAtEnd = false;
};

// Packs samples most significant bit first into rows padded to whole bytes, as TIFF stores them.
inline Bytes packRows(const std::vector<std::uint32_t>& samples, std::size_t perRow, unsigned bits)
{
    Bytes out;
    for (std::size_t start = 0; start < samples.size(); start += perRow) {
        std::uint64_t acc = 0;
        unsigned held = 0;
        for (std::size_t i = start; i < start + perRow; ++i) {
            acc = (acc << bits) | (samples[i] & ((std::uint64_t(1) << bits) - 1));
            held += bits;
            while (held >= 8) {
                out.push_back(static_cast<std::uint8_t>(acc >> (held - 8)));
                held -= 8;
            }
        }
        if (held)
            out.push_back(static_cast<std::uint8_t>(acc << (8 - held)));
    }
    return out;
}

// Samples of 8, 16, 24 or 32 bits as little-endian bytes.
inline Bytes littleEndian(const std::vector<std::uint32_t>& samples, unsigned bytesEach)
{
    Bytes out;
    for (auto v : samples)
        for (unsigned i = 0; i < bytesEach; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// Blob of named sections: u32 count, then per entry u32 name length, UTF-16 name, u32 size,
// u32 offset from the blob start; section data follows the table.
inline Bytes flatBlob(const std::vector<std::pair<std::string, Bytes>>& sections)
{
    Bytes table;
    putU32(table, static_cast<std::uint32_t>(sections.size()));
    std::vector<std::size_t> offsetSlots;
    for (const auto& [name, data] : sections) {
        putU32(table, static_cast<std::uint32_t>(name.size()));
        for (char c : name)
            putU16(table, static_cast<std::uint8_t>(c));
        putU32(table, static_cast<std::uint32_t>(data.size()));
        offsetSlots.push_back(table.size());
        putU32(table, 0);
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
        setU32(table, offsetSlots[i], static_cast<std::uint32_t>(table.size()));
        table.insert(table.end(), sections[i].second.begin(), sections[i].second.end());
    }
    return table;
}

// Blob of named per-frame sections: per entry the name, u32 item count and items of
// (key, size, offset).
using FrameItems = std::vector<std::pair<std::uint32_t, Bytes>>;
inline Bytes perFrameBlob(const std::vector<std::pair<std::string, FrameItems>>& sections)
{
    Bytes table;
    putU32(table, static_cast<std::uint32_t>(sections.size()));
    std::vector<std::pair<std::size_t, const Bytes*>> offsetSlots;
    for (const auto& [name, items] : sections) {
        putU32(table, static_cast<std::uint32_t>(name.size()));
        for (char c : name)
            putU16(table, static_cast<std::uint8_t>(c));
        putU32(table, static_cast<std::uint32_t>(items.size()));
        for (const auto& [key, data] : items) {
            putU32(table, key);
            putU32(table, static_cast<std::uint32_t>(data.size()));
            offsetSlots.emplace_back(table.size(), &data);
            putU32(table, 0);
        }
    }
    for (const auto& [slot, data] : offsetSlots) {
        setU32(table, slot, static_cast<std::uint32_t>(table.size()));
        table.insert(table.end(), data->begin(), data->end());
    }
    return table;
}

} // namespace tiffbuild
