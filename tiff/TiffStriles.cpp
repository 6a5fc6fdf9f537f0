// Decoding strips and tiles without libtiff's codecs where the result is the same bytes:
// libtiff's reads stay the fallback, so anything this does not recognise reads as before.
#include "tiff/TiffStriles.h"

#include "io/IoFileDevice.h"
#include "io/Limits.h"
#include "io/ZlibInflate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Kiv {

namespace {

std::uint16_t defaultedShort(TIFF* tiff, ttag_t tag)
{
    std::uint16_t value = 0;
    TIFFGetFieldDefaulted(tiff, tag, &value);
    return value;
}

// The byte swapping libtiff does after decoding a byte-swapped file (0: none).
void swab(std::uint8_t* data, std::uint64_t size, int bits)
{
    switch (bits) {
    case 16: TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(data), static_cast<tmsize_t>(size / 2)); break;
    case 24: TIFFSwabArrayOfTriples(data, static_cast<tmsize_t>(size / 3)); break;
    case 32: TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(data), static_cast<tmsize_t>(size / 4)); break;
    case 64: TIFFSwabArrayOfLong8(reinterpret_cast<std::uint64_t*>(data), static_cast<tmsize_t>(size / 8)); break;
    default: break;
    }
}

// A whole strip's stream must end in it with its checksum, except one that holds more rows
// than the strip (files in the wild pad the last strip): libtiff takes the strip's rows of
// those, and so does this.
bool inflateRunningOn(std::uint8_t* target, std::size_t size, const std::uint8_t* source, std::size_t sourceSize)
{
    ByteVector longer(size + 1);
    std::size_t produced = 0;
    if (!inflateZlibPrefix(longer.data(), longer.size(), source, sourceSize, &produced) || produced != longer.size())
        return false;
    std::copy(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(size), target);
    return true;
}

// libtiff checks a whole strip's stream to its end but stops a part once it is full.
bool inflateStored(std::uint8_t* target, std::uint64_t size, const std::uint8_t* source, std::size_t sourceSize,
                   bool whole)
{
    std::size_t produced = 0;
    const auto sizeBytes = static_cast<std::size_t>(size);
    if (!whole)
        return inflateZlibPrefix(target, sizeBytes, source, sourceSize, &produced) && produced == size;
    if (inflateZlibStream(target, sizeBytes, source, sourceSize, &produced) && produced == size)
        return true;
    return inflateRunningOn(target, sizeBytes, source, sourceSize);
}

} // namespace

TiffStriles::TiffStriles(TIFF* tiff) : m_tiff(tiff) {}

std::uint64_t TiffStriles::fileSize() const
{
    if (!m_fileSizeKnown) {
        m_fileSize = TIFFGetSizeProc(m_tiff)(TIFFClientdata(m_tiff));
        m_fileSizeKnown = true;
    }
    return m_fileSize;
}

namespace {

const IoFileDevice* fileDeviceOf(TIFF* tiff)
{
    return dynamic_cast<const IoFileDevice*>(static_cast<const IoDevice*>(TIFFClientdata(tiff)));
}

} // namespace

bool TiffStriles::directDecoding(Decoding& decoding) const
{
    const Codec kind = codec();
    if (kind == Codec::Libtiff || !fileDeviceOf(m_tiff))
        return false;
    decoding.deflate = kind == Codec::Deflate;
    decoding.swabBits = swabBits();
    return true;
}

bool TiffStriles::readStoredAt(std::uint64_t offset, std::uint8_t* target, std::uint64_t size) const
{
    const IoFileDevice* file = fileDeviceOf(m_tiff);
    const std::uint64_t available = fileSize();
    if (!file || offset > available || size > available - offset)
        return false;
    try {
        return file->readAt(static_cast<long long>(offset), target, static_cast<std::size_t>(size)) == size;
    } catch (const std::exception&) {
        return false;
    }
}

// A strile a short offsets or byte counts tag leaves out has neither; libtiff would read an
// uncompressed one from the file's first bytes.
bool TiffStriles::holdsNothing(std::uint32_t strile) const
{
    return TIFFGetStrileByteCount(m_tiff, strile) == 0 || TIFFGetStrileOffset(m_tiff, strile) == 0;
}

bool TiffStriles::inflateStrile(std::uint8_t* target, std::uint64_t size, const std::uint8_t* stored,
                                std::size_t storedSize, bool whole)
{
    return inflateStored(target, size, stored, storedSize, whole);
}

void TiffStriles::swabDecoded(std::uint8_t* data, std::uint64_t size, int bits) { swab(data, size, bits); }

// Only what libtiff would hand over untouched apart from byte swapping: no predictor, and
// the file's bit order the one libtiff keeps.
TiffStriles::Codec TiffStriles::codec() const
{
    if (defaultedShort(m_tiff, TIFFTAG_FILLORDER) != FILLORDER_MSB2LSB || !TIFFIsMSB2LSB(m_tiff))
        return Codec::Libtiff;
    int bits = 0;
    if (TIFFIsByteSwapped(m_tiff) && !swabsAs(&bits))
        return Codec::Libtiff;
    switch (defaultedShort(m_tiff, TIFFTAG_COMPRESSION)) {
    case COMPRESSION_NONE: return Codec::None;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return defaultedShort(m_tiff, TIFFTAG_PREDICTOR) == PREDICTOR_NONE ? Codec::Deflate : Codec::Libtiff;
    default: return Codec::Libtiff;
    }
}

// The sample widths libtiff swaps after decoding a byte-swapped file; other widths are
// left as stored (false only for a width this class leaves to libtiff).
bool TiffStriles::swabsAs(int* bits) const
{
    const int width = defaultedShort(m_tiff, TIFFTAG_BITSPERSAMPLE);
    *bits = 0;
    if (width == 16 || width == 24 || width == 32 || width == 64) {
        *bits = width;
        return true;
    }
    return width < 64;
}

int TiffStriles::swabBits() const
{
    int bits = 0;
    return TIFFIsByteSwapped(m_tiff) && swabsAs(&bits) ? bits : 0;
}

// The bytes libtiff decodes for a strip: its rows (the last strip of a plane may be short).
std::uint64_t TiffStriles::stripDecodedSize(std::uint32_t strip) const
{
    std::uint32_t rowsPerStrip = 0;
    std::uint32_t length = 0;
    TIFFGetField(m_tiff, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(m_tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::min(rowsPerStrip, length);
    if (rowsPerStrip == 0)
        return 0;
    const std::uint64_t stripsPerPlane = (static_cast<std::uint64_t>(length) + rowsPerStrip - 1) / rowsPerStrip;
    const std::uint64_t firstRow = (strip % stripsPerPlane) * rowsPerStrip;
    const std::uint64_t rows = std::min<std::uint64_t>(rowsPerStrip, length - firstRow);
    return TIFFVStripSize64(m_tiff, static_cast<std::uint32_t>(rows));
}

// Whether a strile has stored bytes in the file at all: without them libtiff fails it and
// writes nothing, so its buffer need not be cleared (clearing the huge striles a few hundred
// bytes can declare took minutes).
bool TiffStriles::storedBytesPresent(std::uint32_t strile) const
{
    const std::uint64_t offset = TIFFGetStrileOffset(m_tiff, strile);
    const std::uint64_t stored = TIFFGetStrileByteCount(m_tiff, strile);
    const std::uint64_t available = fileSize();
    return stored != 0 && offset <= available && stored <= available - offset;
}

// libtiff can report a damaged strile as decoded whole and still leave some of its bytes
// unwritten (a deflate stream that breaks off): those must read as zeros, not as what the
// buffer held, which may be the caller's memory.
void TiffStriles::clearForLibtiff(void* buffer, std::uint64_t size)
{
    if (buffer)
        std::memset(buffer, 0, static_cast<std::size_t>(size));
}

bool TiffStriles::readRawAt(std::uint64_t offset, std::uint8_t* target, std::uint64_t size) const
{
    const thandle_t client = TIFFClientdata(m_tiff);
    if (TIFFGetSeekProc(m_tiff)(client, offset, SEEK_SET) != offset)
        return false;
    return TIFFGetReadProc(m_tiff)(client, target, static_cast<tmsize_t>(size)) == static_cast<tmsize_t>(size);
}

// The strile's stored bytes lie in the file, and hold all of an uncompressed strile's `size`.
bool TiffStriles::storedBytesInFile(std::uint32_t strile, std::uint64_t size) const
{
    const std::uint64_t offset = TIFFGetStrileOffset(m_tiff, strile);
    const std::uint64_t stored = TIFFGetStrileByteCount(m_tiff, strile);
    const std::uint64_t available = fileSize();
    return size != 0 && stored != 0 && offset <= available && stored <= available - offset &&
           (codec() != Codec::None || stored >= size);
}

bool TiffStriles::inflateStrile(std::uint32_t strile, bool tiled, std::uint8_t* target, std::uint64_t size, bool whole)
{
    const std::uint64_t stored = TIFFGetStrileByteCount(m_tiff, strile);
    if (stored > Limits::MaxLibtiffAllocation)
        return false;
    m_raw.resize(static_cast<std::size_t>(stored));
    const tmsize_t read = tiled ? TIFFReadRawTile(m_tiff, strile, m_raw.data(), static_cast<tmsize_t>(stored))
                                : TIFFReadRawStrip(m_tiff, strile, m_raw.data(), static_cast<tmsize_t>(stored));
    return read == static_cast<tmsize_t>(stored) && inflateStored(target, size, m_raw.data(), m_raw.size(), whole);
}

bool TiffStriles::decodeItself(std::uint32_t strile, bool tiled, std::uint8_t* target, std::uint64_t size, bool whole)
{
    if (!storedBytesInFile(strile, size))
        return false;
    bool decoded = false;
    switch (codec()) {
    case Codec::None: decoded = readRawAt(TIFFGetStrileOffset(m_tiff, strile), target, size); break;
    case Codec::Deflate: decoded = inflateStrile(strile, tiled, target, size, whole); break;
    case Codec::Libtiff: return false;
    }
    if (decoded)
        swab(target, size, swabBits());
    return decoded;
}

tmsize_t TiffStriles::readEncodedStrip(std::uint32_t strip, void* buffer, tmsize_t size)
{
    const std::uint64_t whole = stripDecodedSize(strip);
    const std::uint64_t decodedSize =
        size >= 0 ? std::min<std::uint64_t>(whole, static_cast<std::uint64_t>(size)) : whole;
    if (strip < TIFFNumberOfStrips(m_tiff) && !TIFFIsTiled(m_tiff) &&
        decodeItself(strip, false, static_cast<std::uint8_t*>(buffer), decodedSize, decodedSize == whole))
        return static_cast<tmsize_t>(decodedSize);
    if (holdsNothing(strip))
        return -1;
    if (storedBytesPresent(strip))
        clearForLibtiff(buffer, decodedSize);
    return TIFFReadEncodedStrip(m_tiff, strip, buffer, size);
}

tmsize_t TiffStriles::readEncodedTile(std::uint32_t tile, void* buffer, tmsize_t size)
{
    const std::uint64_t whole = TIFFTileSize64(m_tiff);
    const std::uint64_t decodedSize =
        size >= 0 ? std::min<std::uint64_t>(whole, static_cast<std::uint64_t>(size)) : whole;
    if (tile < TIFFNumberOfTiles(m_tiff) && TIFFIsTiled(m_tiff) &&
        decodeItself(tile, true, static_cast<std::uint8_t*>(buffer), decodedSize, decodedSize == whole))
        return static_cast<tmsize_t>(decodedSize);
    if (holdsNothing(tile))
        return -1;
    if (storedBytesPresent(tile))
        clearForLibtiff(buffer, decodedSize);
    return TIFFReadEncodedTile(m_tiff, tile, buffer, size);
}

std::uint32_t TiffStriles::readUncompressedRun(std::uint32_t first, std::uint32_t count, std::uint8_t* destination,
                                               std::uint64_t capacity)
{
    if (TIFFIsTiled(m_tiff) || codec() != Codec::None || first >= TIFFNumberOfStrips(m_tiff))
        return 0;
    const std::uint32_t end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(first) + count, TIFFNumberOfStrips(m_tiff)));
    const std::uint64_t start = TIFFGetStrileOffset(m_tiff, first);
    const std::uint64_t available = fileSize();
    // A run continues while each strip holds exactly its rows and starts where the last ended.
    // The directory's own length and rows per strip may promise more rows than the frame the
    // caller sized `destination` for.
    std::uint64_t runBytes = 0;
    std::uint32_t strip = first;
    for (; strip < end; ++strip) {
        const std::uint64_t size = stripDecodedSize(strip);
        if (size == 0 || size > capacity - runBytes || TIFFGetStrileByteCount(m_tiff, strip) != size ||
            TIFFGetStrileOffset(m_tiff, strip) != start + runBytes || start + runBytes + size > available)
            break;
        runBytes += size;
    }
    if (strip == first || !readRawAt(start, destination, runBytes))
        return 0;
    swab(destination, runBytes, swabBits());
    return strip - first;
}

bool TiffStriles::decodesItself() const { return codec() != Codec::Libtiff; }

bool TiffStriles::load(const std::vector<std::uint32_t>& striles, bool tiled, Batch& batch)
{
    const Codec kind = codec();
    batch = Batch();
    batch.deflate = kind == Codec::Deflate;
    batch.swabBits = swabBits();
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(m_tiff) : TIFFNumberOfStrips(m_tiff);
    std::uint64_t total = 0;
    for (const std::uint32_t strile : striles) {
        Batch::Item item;
        if (strile < count && kind != Codec::Libtiff) {
            item.decodedSize = tiled ? TIFFTileSize64(m_tiff) : stripDecodedSize(strile);
            item.usable = storedBytesInFile(strile, item.decodedSize);
        }
        if (item.usable) {
            // Uncompressed striles need only their decoded bytes.
            const std::uint64_t stored = TIFFGetStrileByteCount(m_tiff, strile);
            item.size = static_cast<std::size_t>(kind == Codec::None ? item.decodedSize : stored);
            item.offset = static_cast<std::size_t>(total);
            total += item.size;
            if (total > Limits::MaxLibtiffAllocation)
                return false;
        }
        batch.items.push_back(item);
    }
    batch.bytes.resize(static_cast<std::size_t>(total));
    // One read per run of striles that lie end to end in the file.
    for (std::size_t i = 0; i < striles.size();) {
        if (!batch.items[i].usable) {
            ++i;
            continue;
        }
        const std::uint64_t start = TIFFGetStrileOffset(m_tiff, striles[i]);
        std::size_t end = i + 1;
        std::uint64_t bytes = batch.items[i].size;
        while (end < striles.size() && batch.items[end].usable &&
               TIFFGetStrileOffset(m_tiff, striles[end]) == start + bytes &&
               batch.items[end].offset == batch.items[i].offset + bytes) {
            bytes += batch.items[end].size;
            ++end;
        }
        if (!readRawAt(start, batch.bytes.data() + batch.items[i].offset, bytes))
            for (std::size_t k = i; k < end; ++k)
                batch.items[k].usable = false;
        i = end;
    }
    return true;
}

bool TiffStriles::decode(const Batch& batch, std::size_t index, std::uint8_t* target)
{
    const Batch::Item& item = batch.items[index];
    if (!item.usable)
        return false;
    const std::uint8_t* stored = batch.bytes.data() + item.offset;
    if (batch.deflate) {
        if (!inflateStored(target, item.decodedSize, stored, item.size, true))
            return false;
    } else {
        std::copy(stored, stored + item.size, target);
    }
    swab(target, item.decodedSize, batch.swabBits);
    return true;
}

} // namespace Kiv
