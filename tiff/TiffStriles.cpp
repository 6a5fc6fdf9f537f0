// Decoding strips and tiles without libtiff's codecs where the result is the same bytes:
// libtiff's reads stay the fallback, so anything this does not recognise reads as before.
#include "tiff/TiffStriles.h"

#include "io/Limits.h"
#include "io/ZlibInflate.h"

#include <algorithm>
#include <cstdio>

namespace Kiv {

namespace {

std::uint16_t defaultedShort(TIFF* tiff, ttag_t tag)
{
    std::uint16_t value = 0;
    TIFFGetFieldDefaulted(tiff, tag, &value);
    return value;
}

std::uint64_t fileSize(TIFF* tiff) { return TIFFGetSizeProc(tiff)(TIFFClientdata(tiff)); }

} // namespace

TiffStriles::TiffStriles(TIFF* tiff) : m_tiff(tiff) {}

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

void TiffStriles::postDecode(std::uint8_t* data, std::uint64_t size) const
{
    int bits = 0;
    if (!TIFFIsByteSwapped(m_tiff) || !swabsAs(&bits))
        return;
    switch (bits) {
    case 16: TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(data), static_cast<tmsize_t>(size / 2)); break;
    case 24: TIFFSwabArrayOfTriples(data, static_cast<tmsize_t>(size / 3)); break;
    case 32: TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(data), static_cast<tmsize_t>(size / 4)); break;
    case 64: TIFFSwabArrayOfLong8(reinterpret_cast<std::uint64_t*>(data), static_cast<tmsize_t>(size / 8)); break;
    default: break;
    }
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

bool TiffStriles::readRawAt(std::uint64_t offset, std::uint8_t* target, std::uint64_t size) const
{
    const thandle_t client = TIFFClientdata(m_tiff);
    if (TIFFGetSeekProc(m_tiff)(client, offset, SEEK_SET) != offset)
        return false;
    return TIFFGetReadProc(m_tiff)(client, target, static_cast<tmsize_t>(size)) == static_cast<tmsize_t>(size);
}

bool TiffStriles::inflateStrile(std::uint32_t strile, bool tiled, std::uint8_t* target, std::uint64_t size, bool whole)
{
    const std::uint64_t stored = TIFFGetStrileByteCount(m_tiff, strile);
    if (stored == 0 || stored > Limits::MaxLibtiffAllocation)
        return false;
    m_raw.resize(static_cast<std::size_t>(stored));
    const tmsize_t read = tiled ? TIFFReadRawTile(m_tiff, strile, m_raw.data(), static_cast<tmsize_t>(stored))
                                : TIFFReadRawStrip(m_tiff, strile, m_raw.data(), static_cast<tmsize_t>(stored));
    if (read != static_cast<tmsize_t>(stored))
        return false;
    std::size_t produced = 0;
    const auto sizeBytes = static_cast<std::size_t>(size);
    if (!whole)
        return inflateZlibPrefix(target, sizeBytes, m_raw.data(), m_raw.size(), &produced) && produced == size;
    if (inflateZlibStream(target, sizeBytes, m_raw.data(), m_raw.size(), &produced) && produced == size)
        return true;
    return inflateRunningOn(target, sizeBytes);
}

// A whole strip's stream must end in it with its checksum, except one that holds more rows
// than the strip (files in the wild pad the last strip): libtiff takes the strip's rows of
// those, and so does this.
bool TiffStriles::inflateRunningOn(std::uint8_t* target, std::size_t size)
{
    ByteVector longer(size + 1);
    std::size_t produced = 0;
    if (!inflateZlibPrefix(longer.data(), longer.size(), m_raw.data(), m_raw.size(), &produced) ||
        produced != longer.size())
        return false;
    std::copy(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(size), target);
    return true;
}

bool TiffStriles::decodeItself(std::uint32_t strile, bool tiled, std::uint8_t* target, std::uint64_t size, bool whole)
{
    const std::uint64_t offset = TIFFGetStrileOffset(m_tiff, strile);
    const std::uint64_t stored = TIFFGetStrileByteCount(m_tiff, strile);
    const std::uint64_t available = fileSize(m_tiff);
    if (size == 0 || offset > available || stored > available - offset)
        return false;
    bool decoded = false;
    switch (codec()) {
    case Codec::None: decoded = stored >= size && readRawAt(offset, target, size); break;
    case Codec::Deflate: decoded = inflateStrile(strile, tiled, target, size, whole); break;
    case Codec::Libtiff: return false;
    }
    if (decoded)
        postDecode(target, size);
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
    return TIFFReadEncodedTile(m_tiff, tile, buffer, size);
}

std::uint32_t TiffStriles::readUncompressedRun(std::uint32_t first, std::uint32_t count, std::uint8_t* destination)
{
    if (TIFFIsTiled(m_tiff) || codec() != Codec::None || first >= TIFFNumberOfStrips(m_tiff))
        return 0;
    const std::uint32_t end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(first) + count, TIFFNumberOfStrips(m_tiff)));
    const std::uint64_t start = TIFFGetStrileOffset(m_tiff, first);
    const std::uint64_t available = fileSize(m_tiff);
    // A run continues while each strip holds exactly its rows and starts where the last ended.
    std::uint64_t runBytes = 0;
    std::uint32_t strip = first;
    for (; strip < end; ++strip) {
        const std::uint64_t size = stripDecodedSize(strip);
        if (size == 0 || TIFFGetStrileByteCount(m_tiff, strip) != size ||
            TIFFGetStrileOffset(m_tiff, strip) != start + runBytes || start + runBytes + size > available)
            break;
        runBytes += size;
    }
    if (strip == first || !readRawAt(start, destination, runBytes))
        return 0;
    postDecode(destination, runBytes);
    return strip - first;
}

} // namespace Kiv
