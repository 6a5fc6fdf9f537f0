// Line scaling loops: dedicated loops for 1, 2 and 3 components at each element size,
// separate masked and unmasked 16-bit loops, and a general loop for other counts.
#include "imagedata/QuickScale.h"

#include "imagedata/PixelCopy.h"

#include <cstring>

namespace Kiv::QuickScale {

namespace {

// Builds one output line by nearest-neighbour lookup: output pixel i is a whole copy of source
// pixel columns[i], without blending. quickScaleLine rejects empty or unsupported requests, finds
// both line starts, then dispatches on element width, mask and component count to a loop. The
// column table belongs to the caller and is used without range checks, so each entry must lie
// within the source line.
template <class T>
inline T load(const std::uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <class T>
inline void store(std::uint8_t* p, T value)
{
    std::memcpy(p, &value, sizeof(T));
}

// N is a compile-time constant, which lets the inner loop be unrolled.
template <class T, int N>
void scaleFixed(std::uint8_t* out, const std::uint8_t* in, long long count, const long long* columns)
{
    constexpr long long pixel = N * static_cast<long long>(sizeof(T));
    for (long long i = 0; i < count; ++i, out += pixel) {
        // Each column is resolved from the line start, so entries may repeat, skip or run
        // backwards. With 3 one-byte components, columns 0, 0, 2 read from bytes 0, 0 and 6.
        const std::uint8_t* p = in + columns[i] * pixel;
        for (int c = 0; c < N; ++c)
            store<T>(out + c * sizeof(T), load<T>(p + c * sizeof(T)));
    }
}

template <int N>
void scaleMasked16(std::uint8_t* out, const std::uint8_t* in, long long count, const long long* columns,
                   std::uint16_t mask)
{
    constexpr long long pixel = N * 2;
    for (long long i = 0; i < count; ++i, out += pixel) {
        const std::uint8_t* p = in + columns[i] * pixel;
        for (int c = 0; c < N; ++c)
            store<std::uint16_t>(out + c * 2, static_cast<std::uint16_t>(load<std::uint16_t>(p + c * 2) & mask));
    }
}

// Here pixel is a size in bytes, not a component count.
void scaleGeneral(std::uint8_t* out, const std::uint8_t* in, long long count, const long long* columns, long long pixel,
                  std::size_t elementBytes, std::uint16_t mask)
{
    for (long long i = 0; i < count; ++i, out += pixel) {
        const std::uint8_t* p = in + columns[i] * pixel;
        // A mask of 0 means no masking, not clearing every bit. Halving the byte size gives the
        // value count: a pixel of 4 components has 8 bytes, so 4 values are masked.
        if (elementBytes == 2 && mask != 0)
            PixelCopy::copyMasked16(p, out, static_cast<std::size_t>(pixel / 2), mask);
        else
            std::memcpy(out, p, static_cast<std::size_t>(pixel));
    }
}

template <class T>
void scaleUnmasked(std::uint8_t* out, const std::uint8_t* in, long long count, const long long* columns, long long n)
{
    switch (n) {
    case 1: return scaleFixed<T, 1>(out, in, count, columns);
    case 2: return scaleFixed<T, 2>(out, in, count, columns);
    case 3: return scaleFixed<T, 3>(out, in, count, columns);
    // The trailing 0 is the mask, which selects the plain copy in scaleGeneral.
    default: return scaleGeneral(out, in, count, columns, n * static_cast<long long>(sizeof(T)), sizeof(T), 0);
    }
}

void scaleMasked(std::uint8_t* out, const std::uint8_t* in, long long count, const long long* columns, long long n,
                 std::uint16_t mask)
{
    switch (n) {
    case 1: return scaleMasked16<1>(out, in, count, columns, mask);
    case 2: return scaleMasked16<2>(out, in, count, columns, mask);
    case 3: return scaleMasked16<3>(out, in, count, columns, mask);
    default: return scaleGeneral(out, in, count, columns, n * 2, 2, mask);
    }
}

} // namespace

void quickScaleLine(const Line& line)
{
    const std::size_t e = PixelCopy::elementSize(line.bits);
    // Returns silently and leaves the destination untouched, unlike the plane copies, which throw
    // for depths above 32 bits.
    if (e == 0 || line.count <= 0 || line.components <= 0)
        return;
    std::uint8_t* out = line.destination + line.outputLine * line.destinationStride;
    const std::uint8_t* in = line.source + line.sourceLine * line.sourceStride;
    switch (e) {
    case 1: return scaleUnmasked<std::uint8_t>(out, in, line.count, line.columns, line.components);
    case 2:
        // The mask applies to two-byte elements only; for the other widths it is ignored.
        if (line.mask != 0)
            return scaleMasked(out, in, line.count, line.columns, line.components, line.mask);
        return scaleUnmasked<std::uint16_t>(out, in, line.count, line.columns, line.components);
    // Only a width of 4 arrives here, since 0 has already returned above.
    default: return scaleUnmasked<std::uint32_t>(out, in, line.count, line.columns, line.components);
    }
}

} // namespace Kiv::QuickScale
