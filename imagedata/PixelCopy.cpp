// Element copy kernels, one template per element type so each loop stays a plain
// load and store.
#include "imagedata/PixelCopy.h"

#include <cstring>
#include <stdexcept>

namespace Kiv::PixelCopy {

namespace {

// Copies pixel elements between separate planes and interleaved pixels, widens unsigned elements
// to float, masks 16-bit values and swaps the outer elements of triples. The functions at the end
// choose an element type from a bit depth or byte size and pass the work to the templates above
// them, which do the stepping. Elements go through memcpy-based load and store, so neither buffer
// has to be aligned for its element type. Strides are in bytes, and no state is kept between
// calls.
template <class T>
T load(const std::uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <class T>
void store(std::uint8_t* p, T value)
{
    std::memcpy(p, &value, sizeof(T));
}

// Writes component k alone and leaves the other components as they were, so a caller fills whole
// pixels with one call per k from 0 to n - 1. With 16-bit elements, n = 3 and k = 1, step is 6 and
// writing starts at byte 2, so pixel 2 lands at byte 14.
template <class T>
void spread(const std::uint8_t* source, long long sourceStride, std::uint8_t* destination, long long destinationStride,
            long long width, long long height, long long n, long long k)
{
    const long long step = n * static_cast<long long>(sizeof(T));
    for (long long y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * sourceStride;
        std::uint8_t* out = destination + y * destinationStride + k * static_cast<long long>(sizeof(T));
        // With one component both lines are contiguous, so a line is one memcpy; going line by
        // line still respects strides that include padding. The two buffers must not overlap.
        if (n == 1) {
            std::memcpy(out, in, static_cast<std::size_t>(width) * sizeof(T));
            continue;
        }
        for (long long x = 0; x < width; ++x, in += sizeof(T), out += step)
            store<T>(out, load<T>(in));
    }
}

// Mirrors spread: here the k offset and the n-element step apply to the source, while the
// destination advances one element at a time.
template <class T>
void gather(const std::uint8_t* source, long long sourceStride, std::uint8_t* destination, long long destinationStride,
            long long width, long long height, long long n, long long k)
{
    const long long step = n * static_cast<long long>(sizeof(T));
    for (long long y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * sourceStride + k * static_cast<long long>(sizeof(T));
        std::uint8_t* out = destination + y * destinationStride;
        if (n == 1) {
            std::memcpy(out, in, static_cast<std::size_t>(width) * sizeof(T));
            continue;
        }
        for (long long x = 0; x < width; ++x, in += step, out += sizeof(T))
            store<T>(out, load<T>(in));
    }
}

// Converts by value without scaling, so 255 becomes 255.0f. A float holds 24 significant bits, so
// larger 32-bit values may round: 16777217 becomes 16777216.
template <class T>
void spreadToFloat(const std::uint8_t* source, long long sourceStride, float* destination, long long destinationStride,
                   long long width, long long height, long long n, long long k)
{
    // The destination stride counts bytes, not floats, so line addresses are computed on a byte
    // pointer.
    auto* base = reinterpret_cast<std::uint8_t*>(destination);
    for (long long y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * sourceStride;
        std::uint8_t* out = base + y * destinationStride + k * static_cast<long long>(sizeof(float));
        for (long long x = 0; x < width; ++x, in += sizeof(T), out += n * static_cast<long long>(sizeof(float)))
            store<float>(out, static_cast<float>(load<T>(in)));
    }
}

template <class T>
void swapTriples(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, T mask)
{
    constexpr std::size_t step = 3 * sizeof(T);
    for (std::size_t i = 0; i < pixels; ++i, in += step, out += step) {
        // All three elements are read before any is written, so the swap also works when source
        // and destination are the same buffer.
        const T first = load<T>(in);
        const T second = load<T>(in + sizeof(T));
        const T third = load<T>(in + 2 * sizeof(T));
        store<T>(out, static_cast<T>(third & mask));
        store<T>(out + sizeof(T), static_cast<T>(second & mask));
        store<T>(out + 2 * sizeof(T), static_cast<T>(first & mask));
    }
}

} // namespace

// The result is the storage size, so 12 bits take 2 bytes and 24 bits take 4. Callers turn the 0
// returned above 32 bits into an exception.
std::size_t elementSize(long long bits)
{
    if (bits <= 8)
        return 1;
    if (bits <= 16)
        return 2;
    if (bits <= 32)
        return 4;
    return 0;
}

void spreadPlaneToComponent(const std::uint8_t* source, long long sourceStride, std::uint8_t* destination,
                            long long destinationStride, long long width, long long height, long long n, long long k,
                            long long bits)
{
    // An unsupported depth throws before anything is written. Elements move as unsigned integers
    // of the same size, so their bit patterns arrive unchanged.
    switch (elementSize(bits)) {
    case 1: return spread<std::uint8_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    case 2: return spread<std::uint16_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    case 4: return spread<std::uint32_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    default: throw std::logic_error("copyPlaneToComponent: unsupported bitdepth for conversion");
    }
}

void gatherComponentToPlane(const std::uint8_t* source, long long sourceStride, std::uint8_t* destination,
                            long long destinationStride, long long width, long long height, long long n, long long k,
                            long long bits)
{
    switch (elementSize(bits)) {
    case 1: return gather<std::uint8_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    case 2: return gather<std::uint16_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    case 4: return gather<std::uint32_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    default: throw std::logic_error("copyComponentToPlane: unsupported bitdepth for conversion");
    }
}

void spreadPlaneToFloatComponent(const std::uint8_t* source, long long sourceStride, float* destination,
                                 long long destinationStride, long long width, long long height, long long n,
                                 long long k, long long bits)
{
    // The stored bits are read as an unsigned integer whatever they represent, so data that is
    // already float must not come through here.
    switch (elementSize(bits)) {
    case 1:
        return spreadToFloat<std::uint8_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    case 2:
        return spreadToFloat<std::uint16_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    case 4:
        return spreadToFloat<std::uint32_t>(source, sourceStride, destination, destinationStride, width, height, n, k);
    default: throw std::logic_error("copyPlaneToComponent: unsupported bitdepth for conversion");
    }
}

// Four values per 64-bit word: the mask is the same for every value, so one AND of the
// word masks all four whatever the alignment.
void copyMasked16(const void* source, void* destination, std::size_t count, std::uint16_t mask)
{
    const auto* in = static_cast<const std::uint8_t*>(source);
    auto* out = static_cast<std::uint8_t*>(destination);
    // The multiplication repeats the mask in all four 16-bit lanes: 0x0FFF becomes
    // 0x0FFF0FFF0FFF0FFF. Because the lanes are equal, byte order does not matter.
    const std::uint64_t wide = 0x0001000100010001ull * mask;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        store<std::uint64_t>(out + 2 * i, load<std::uint64_t>(in + 2 * i) & wide);
    // Handles the up to three values left after the whole words. For a count of 10, the word loop
    // covers 0 to 7 and this one 8 and 9.
    for (; i < count; ++i)
        store<std::uint16_t>(out + 2 * i, static_cast<std::uint16_t>(load<std::uint16_t>(in + 2 * i) & mask));
}

void copySwappedTriples(const void* source, void* destination, std::size_t pixels, std::size_t elementBytes,
                        std::uint16_t mask)
{
    const auto* in = static_cast<const std::uint8_t*>(source);
    auto* out = static_cast<std::uint8_t*>(destination);
    // Takes a size in bytes rather than a bit depth, and accepts 8-byte elements, which
    // elementSize does not offer.
    switch (elementBytes) {
    case 1: return swapTriples<std::uint8_t>(in, out, pixels, 0xFF);
    // A zero mask means no masking, so it is replaced by all ones; used directly it would clear
    // every element. The other sizes ignore the argument and pass all-ones masks.
    case 2: return swapTriples<std::uint16_t>(in, out, pixels, mask ? mask : std::uint16_t{0xFFFF});
    case 4: return swapTriples<std::uint32_t>(in, out, pixels, ~std::uint32_t{0});
    case 8: return swapTriples<std::uint64_t>(in, out, pixels, ~std::uint64_t{0});
    default: throw std::logic_error("copySwappedTriples: unsupported element size");
    }
}

} // namespace Kiv::PixelCopy
