// Nearest-sample line scaling for reduced-size reads: one source pixel per output pixel.
#pragma once

#include <cstdint>

namespace Kiv::QuickScale {

struct Line {
    std::uint8_t* destination = nullptr;
    long long destinationStride = 0;
    long long outputLine = 0; // j: the destination line written
    long long count = 0;      // w: output pixels
    const std::uint8_t* source = nullptr;
    long long sourceStride = 0;
    long long sourceLine = 0;           // r: the source line sampled
    long long bits = 0;                 // used bits per component
    long long components = 0;           // n
    const long long* columns = nullptr; // sampled source column of every output pixel
    std::uint16_t mask = 0;             // ANDed into 16-bit elements when not 0
};

// Output pixel i of line j takes the n elements of source column columns[i] of line r.
void quickScaleLine(const Line& line);

} // namespace Kiv::QuickScale
