// Decoded TIFF rows to the library's frame layout: unpacking of 1- to 32-bit samples,
// colour reordering to blue, green, red, palettes and min-is-white inversion.
#pragma once

#include "io/ByteVector.h"

#include <cstdint>

namespace Kiv::TiffRows {

// How a decoding failure is treated: a runtime error with the message when strict, else the
// affected rows are not written here (the format reader zeroes them).
struct OnError {
    bool strict = false;
    void operator()(const char* message) const;
};

// Unpacks sample row `row` of n samples of `bits` bits (most significant bits first) into
// 1-, 2- or 4-byte units. `scale` stretches 2-, 4- and 6-bit values to the full byte.
// Returns false when the row was left unwritten.
bool unpackLine(std::uint8_t* destination, long long destinationLineBytes, const std::uint8_t* source,
                long long sourceLineBytes, long long row, int bits, long long n, bool scale, const OnError& onError);

// Bytes a row of n samples of `bits` bits takes in a decoded buffer.
long long packedRowBytes(long long n, int bits);

// A colour map as blue, green, red entries: bytes for up to 8 bits, 16-bit values above.
struct Palette {
    int bits = 0;
    ByteVector table;

    bool holds(int forBits) const;
    // From libtiff's red, green and blue arrays of 2^bits 16-bit values.
    void load(int forBits, const std::uint16_t* red, const std::uint16_t* green, const std::uint16_t* blue);
};

// Palette rows: each index becomes its blue, green, red entry (contiguous), or only
// component `component` of it (separate planes).
bool paletteRows(std::uint8_t* destination, long long destinationLineBytes, const std::uint8_t* source,
                 long long sourceLineBytes, long long pixels, long long rows, int bits, const Palette& palette,
                 int component, const OnError& onError);

// Contiguous RGB rows of `samplesPerPixel` samples per pixel: blue, green, red per pixel,
// further samples (alpha) dropped.
bool rgbContiguousRows(std::uint8_t* destination, long long destinationLineBytes, const std::uint8_t* source,
                       long long sourceLineBytes, long long pixels, long long rows, int bits, int samplesPerPixel,
                       const OnError& onError);

} // namespace Kiv::TiffRows
