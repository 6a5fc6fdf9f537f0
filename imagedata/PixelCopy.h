// Element copies shared by the image data conversions: spreading a plane into one
// component of packed pixels, gathering it back, float conversion and 16-bit masking.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kiv::PixelCopy {

// 1, 2 or 4 bytes for up to 8, 16 or 32 bits; 0 above.
std::size_t elementSize(long long bits);

// Writes element x of every source line to element x * n + k of the destination line.
void spreadPlaneToComponent(const std::uint8_t* source, long long sourceStride, std::uint8_t* destination,
                            long long destinationStride, long long width, long long height, long long n, long long k,
                            long long bits);

// The inverse: element x * n + k of every source line becomes element x of the destination line.
void gatherComponentToPlane(const std::uint8_t* source, long long sourceStride, std::uint8_t* destination,
                            long long destinationStride, long long width, long long height, long long n, long long k,
                            long long bits);

// As spreadPlaneToComponent, converting every unsigned element to float on the way.
void spreadPlaneToFloatComponent(const std::uint8_t* source, long long sourceStride, float* destination,
                                 long long destinationStride, long long width, long long height, long long n,
                                 long long k, long long bits);

// Copies `count` 16-bit values, each ANDed with `mask`; unaligned addresses are fine.
void copyMasked16(const void* source, void* destination, std::size_t count, std::uint16_t mask);

// Copies `pixels` pixels of three elements of `elementBytes` (1, 2, 4 or 8) bytes each, the
// first and third element of every pixel swapped: blue, green, red becomes red, green, blue.
// With a non-zero `mask` (2-byte elements only) every element is also ANDed with it.
void copySwappedTriples(const void* source, void* destination, std::size_t pixels, std::size_t elementBytes,
                        std::uint16_t mask = 0);

} // namespace Kiv::PixelCopy
