// Reading and writing the standard tags of a TIFF directory.
#include "tiff/TifFields.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace Kiv {

namespace {

// Moves the standard tags between libtiff's current directory and Fields, and derives the frame
// layout from them. When reading, tags with a libtiff default may be absent, while a missing
// width, length or, in a tiled directory, tile length raises a runtime error. read ends by setting
// color and rgba from the photometric value, and the layout methods depend on both, so they are
// meaningful only once those are set.
template <class T>
void requireDefaulted(TIFF* tiff, ttag_t tag, T& value, const char* message)
{
    if (!TIFFGetFieldDefaulted(tiff, tag, &value))
        throw std::runtime_error(message);
}

// Tile sides are multiples of 16 in TIFF, so 100 becomes 112 and 112 stays. The 64-bit sum keeps a
// value near the 32-bit limit from wrapping to a small one.
std::uint64_t roundedUpTo16(std::uint32_t value) { return (std::uint64_t{value} + 15) / 16 * 16; }

} // namespace

void TifFileDevice::Fields::read(TIFF* tiff)
{
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width))
        throw std::runtime_error("missing IMAGEWIDTH tag");
    if (!TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length))
        throw std::runtime_error("missing IMAGELENGTH tag");
    requireDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, bitsPerSample, "missing BITSPERSAMPLE tag");
    requireDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, samplesPerPixel, "missing SAMPLESPERPIXEL tag");
    requireDefaulted(tiff, TIFFTAG_PLANARCONFIG, planarConfig, "missing PLANARCONFIG tag");
    requireDefaulted(tiff, TIFFTAG_PHOTOMETRIC, photometric, "missing PHOTOMETRIC tag");
    requireDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, sampleFormat, "missing SAMPLEFORMAT tag");
    requireDefaulted(tiff, TIFFTAG_COMPRESSION, compression, "missing COMPRESSION tag");
    if (sampleFormat == SAMPLEFORMAT_IEEEFP)
        bitsPerSample = 32;
    // Cleared first because isTiled and isStriped test for nonzero values, and a second read must
    // not inherit the previous directory's layout.
    tileWidth = 0;
    tileLength = 0;
    rowsPerStrip = 0;
    if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth)) {
        if (!TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength))
            throw std::runtime_error("missing TILELENGTH tag");
        // A tile larger than the whole image holds the image once; what callers size by the
        // tile is sized by the image then, not by what the file declares.
        tileWidth = std::min<std::uint64_t>(tileWidth, roundedUpTo16(width));
        tileLength = std::min<std::uint64_t>(tileLength, roundedUpTo16(length));
    } else {
        tileWidth = 0;
        requireDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip, "missing ROWSPERSTRIP tag");
        // This is libtiff's default and means that the whole image is one strip, so it is replaced
        // by the actual row count.
        if (rowsPerStrip == 4294967295u)
            rowsPerStrip = length;
    }
    // Zero stands for no recorded maximum, and bitsPerComponentUsed then reports the full depth.
    if (!TIFFGetField(tiff, TIFFTAG_MAXSAMPLEVALUE, &maxSampleValue))
        maxSampleValue = 0;
    // Relies on the numeric order of the photometric constants: the two grey types come below RGB,
    // and palette lies between RGB and mask, so palette images count as colour.
    color = photometric >= PHOTOMETRIC_RGB;
    rgba = photometric >= PHOTOMETRIC_MASK;
}

void TifFileDevice::Fields::write(TIFF* tiff)
{
    // The chain stops at the first tag libtiff rejects, and the tile or strip tags are then not
    // set.
    const bool accepted =
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, length) &&
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bitsPerSample) &&
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samplesPerPixel) &&
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planarConfig) &&
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric) &&
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, sampleFormat) && TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    if (accepted) {
        if (maxSampleValue != 0)
            TIFFSetField(tiff, TIFFTAG_MAXSAMPLEVALUE, maxSampleValue);
        if (isTiled()) {
            // libtiff may adjust the sizes in place, so the members hold what is written to the
            // tags afterwards.
            TIFFDefaultTileSize(tiff, &tileWidth, &tileLength);
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tileWidth);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, tileLength);
        } else {
            rowsPerStrip = TIFFDefaultStripSize(tiff, rowsPerStrip);
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        }
    }
    modified = false;
}

int TifFileDevice::Fields::bitsPerComponentStored() const
{
    if (rgba)
        return 8;
    if (bitsPerSample <= 8)
        return 8;
    if (bitsPerSample <= 16)
        return 16;
    if (bitsPerSample <= 32)
        return 32;
    // Depths above 32 bits have no storage unit, and 0 tells the caller so.
    return 0;
}

int TifFileDevice::Fields::bitsPerComponentUsed() const
{
    if (rgba)
        return 8;
    const int bits = std::max<int>(bitsPerSample, 8);
    if (bits >= 9 && bits <= 16 && maxSampleValue != 0) {
        // The mask keeps the result within the sample depth. With 16-bit samples and a maximum of
        // 4095, the width is 12 bits.
        const auto masked = static_cast<std::uint32_t>(maxSampleValue) & ((1u << bits) - 1u);
        return std::bit_width(masked);
    }
    return bits;
}

int TifFileDevice::Fields::componentsPerPixel() const
{
    if (rgba)
        return 3;
    if (planarConfig == PLANARCONFIG_SEPARATE)
        return 1;
    // Colour counts as three components even when the file stores one palette index or an extra
    // alpha sample per pixel.
    return color ? 3 : samplesPerPixel;
}

int TifFileDevice::Fields::planes() const
{
    if (rgba || planarConfig != PLANARCONFIG_SEPARATE)
        return 1;
    // Complements componentsPerPixel: separate RGB gives 3 planes of 1 component, contiguous RGB 1
    // plane of 3.
    return color ? 3 : samplesPerPixel;
}

} // namespace Kiv
