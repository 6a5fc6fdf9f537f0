// Row conversions for decoded TIFF strips and tiles. Every row is checked against the
// decoded row length before it is read: a directory may describe more than it holds.
#include "tiff/RowConversion.h"

#include <cstring>
#include <stdexcept>

namespace Kiv::TiffRows {

namespace {

// Turns decoded strip or tile rows into frame rows: unpackLine widens packed samples, paletteRows
// replaces indices with colours, and rgbContiguousRows reorders pixels, sending depths that do not
// fill whole units through unpackLine first. Before a row is written, the bytes it needs are
// compared with the source and destination line lengths. A misfit goes to OnError, which throws
// when strict and otherwise returns, so that the function can answer false. Only line lengths are
// passed in, so the caller must supply buffers that hold all the rows it asks for.
int unitBytes(int bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }

// Each depth listed has a branch in unpackLine or unpackSubByte. A depth added here alone would
// reach the empty default there, and the row would be reported as done without being written.
bool isUnpackable(int bits)
{
    switch (bits) {
    case 1:
    case 2:
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
    case 24:
    case 32: return true;
    default: return false;
    }
}

// The big-endian bit field of `bits` (at most 16) bits starting at bit `bit` of a row;
// bytes past the row read as zero.
std::uint32_t bitsAt(const std::uint8_t* row, long long rowBytes, long long bit, int bits)
{
    const long long byte = bit >> 3;
    const int offset = static_cast<int>(bit & 7);
    std::uint32_t word = 0;
    // Three bytes are enough for the worst case, a 16-bit field starting at bit 7 of a byte, which
    // ends at bit 23. Sample 1 of a 10-bit row starts at bit 10, so byte is 1, offset is 2 and the
    // word is shifted right by 12 before masking.
    for (int k = 0; k < 3; ++k)
        word = (word << 8) | (byte + k < rowBytes ? row[byte + k] : 0u);
    return (word >> (24 - offset - bits)) & ((1u << bits) - 1u);
}

void store16(std::uint8_t* at, std::uint32_t value)
{
    const auto v = static_cast<std::uint16_t>(value);
    // The copy works at unaligned addresses and stores the value in the machine's byte order,
    // unlike the packed input, which has its most significant bits first.
    std::memcpy(at, &v, 2);
}

void unpack12(std::uint8_t* d, const std::uint8_t* s, long long n)
{
    long long i = 0;
    // Two samples share three bytes: AB CD EF in hex gives ABC and DEF.
    for (; i + 1 < n; i += 2, s += 3) {
        store16(d + 2 * i, (std::uint32_t(s[0]) << 4) | (s[1] >> 4));
        store16(d + 2 * i + 2, (std::uint32_t(s[1] & 0x0F) << 8) | s[2]);
    }
    // An odd last sample occupies only two bytes, so the third byte of the group must not be read.
    // Three samples take 36 bits, which is 5 bytes and not 6.
    if (i < n)
        store16(d + 2 * i, (std::uint32_t(s[0]) << 4) | (s[1] >> 4));
}

void unpackSubByte(std::uint8_t* d, const std::uint8_t* s, long long rowBytes, int bits, long long n, bool scale)
{
    switch (bits) {
    case 1:
        // One-bit samples become 0 or 255 whatever scale says.
        for (long long i = 0; i < n; ++i)
            d[i] = (s[i >> 3] >> (7 - (i & 7))) & 1 ? 255 : 0;
        break;
    case 2:
        for (long long i = 0; i < n; ++i) {
            const unsigned v = (s[i >> 2] >> (6 - 2 * (i & 3))) & 3u;
            // Scaling moves the value to the top of the byte and fills the low bits with ones, so
            // 1 becomes 127 and 3 becomes 255. The 4- and 6-bit cases follow the same pattern.
            d[i] = static_cast<std::uint8_t>(scale ? v * 64 + 63 : v);
        }
        break;
    case 4:
        for (long long i = 0; i < n; ++i) {
            const unsigned v = (s[i >> 1] >> ((i & 1) ? 0 : 4)) & 15u;
            d[i] = static_cast<std::uint8_t>(scale ? v * 16 + 15 : v);
        }
        break;
    case 6:
        for (long long i = 0; i < n; ++i) {
            // Six-bit samples can straddle bytes: sample 1 covers bits 6 to 11. That is why this
            // case needs the row length, which bitsAt uses to stop at the end of the row.
            const unsigned v = bitsAt(s, rowBytes, i * 6, 6);
            d[i] = static_cast<std::uint8_t>(scale ? v * 4 + 3 : v);
        }
        break;
    default: break;
    }
}

} // namespace

void OnError::operator()(const char* message) const
{
    // When not strict this returns normally, so the code after a call must leave the function
    // itself.
    if (strict)
        throw std::runtime_error(message);
}

// Rounds up to whole bytes: 3 samples of 10 bits are 30 bits and take 4 bytes.
long long packedRowBytes(long long n, int bits) { return (n * bits + 7) / 8; }

bool unpackLine(std::uint8_t* destination, long long destinationLineBytes, const std::uint8_t* source,
                long long sourceLineBytes, long long row, int bits, long long n, bool scale, const OnError& onError)
{
    if (!isUnpackable(bits)) {
        onError("unexpected bits per sample");
        return false;
    }
    // Only the length of one row is tested. The row index is the caller's responsibility and must
    // lie inside both buffers.
    if (n < 0 || packedRowBytes(n, bits) > sourceLineBytes || n * unitBytes(bits) > destinationLineBytes) {
        onError("row exceeds the decoded data");
        return false;
    }
    std::uint8_t* d = destination + row * destinationLineBytes;
    const std::uint8_t* s = source + row * sourceLineBytes;
    switch (bits) {
    case 8:
    case 16:
    case 32: std::memcpy(d, s, static_cast<std::size_t>(n * (bits / 8))); break;
    case 12: unpack12(d, s, n); break;
    case 10:
    case 14:
        for (long long i = 0; i < n; ++i)
            store16(d + 2 * i, bitsAt(s, sourceLineBytes, i * bits, bits));
        break;
    case 24:
        for (long long i = 0; i < n; ++i) {
            const std::uint8_t* in = s + 3 * i;
            std::uint8_t* out = d + 4 * i;
            // Here scale selects the byte placement rather than a stretch: input 01 02 03 becomes
            // 01 02 03 FF with it, and 00 01 02 03 without it.
            if (scale) {
                out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
            } else {
                out[0] = 0, out[1] = in[0], out[2] = in[1], out[3] = in[2];
            }
        }
        break;
    default: unpackSubByte(d, s, sourceLineBytes, bits, n, scale); break;
    }
    return true;
}

bool Palette::holds(int forBits) const
{
    if (forBits < 1 || forBits > 16)
        return false;
    // Matching the exact size ensures that an index below 2^forBits stays inside the table. For 8
    // bits that is 1 * 3 * 256 = 768 bytes, for 16 bits 2 * 3 * 65536 = 393216.
    const std::size_t size = static_cast<std::size_t>((forBits + 7) / 8) * 3u * (std::size_t(1) << forBits);
    return bits == forBits && table.size() == size;
}

// The depth is not checked here. It must be 1 to 16, and each array must hold 2^forBits values.
void Palette::load(int forBits, const std::uint16_t* red, const std::uint16_t* green, const std::uint16_t* blue)
{
    const std::size_t entries = std::size_t(1) << forBits;
    const int unit = (forBits + 7) / 8;
    table.resize(static_cast<std::size_t>(unit) * 3u * entries);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::uint16_t bgr[3] = {blue[e], green[e], red[e]};
        for (int c = 0; c < 3; ++c) {
            // Byte tables keep the high byte of each 16-bit colour value, so hex FFFF becomes 255.
            if (unit == 1)
                table[3 * e + c] = static_cast<std::uint8_t>(bgr[c] >> 8);
            else
                std::memcpy(table.data() + 2 * (3 * e + c), &bgr[c], 2);
        }
    }
    bits = forBits;
}

namespace {

unsigned paletteIndex(const std::uint8_t* s, long long x, int bits)
{
    switch (bits) {
    case 2: return (s[x >> 2] >> (6 - 2 * (x & 3))) & 3u;
    case 4: return (s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15u;
    case 8: return s[x];
    default: {
        std::uint16_t v;
        std::memcpy(&v, s + 2 * x, 2);
        return v;
    }
    }
}

} // namespace

bool paletteRows(std::uint8_t* destination, long long destinationLineBytes, const std::uint8_t* source,
                 long long sourceLineBytes, long long pixels, long long rows, int bits, const Palette& palette,
                 int component, const OnError& onError)
{
    if (bits != 2 && bits != 4 && bits != 8 && bits != 16) {
        onError("unexpected bits per sample (palette)");
        return false;
    }
    // A palette that was not loaded for this depth gives false without going through onError, so
    // even a strict caller gets no exception and must look at the result.
    if (!palette.holds(bits))
        return false;
    const int unit = bits == 16 ? 2 : 1;
    const int outComponents = component < 0 ? 3 : 1;
    if (packedRowBytes(pixels, bits) > sourceLineBytes || pixels * unit * outComponents > destinationLineBytes) {
        onError("row exceeds the decoded data");
        return false;
    }
    const std::uint8_t* table = palette.table.data();
    for (long long y = 0; y < rows; ++y) {
        const std::uint8_t* s = source + y * sourceLineBytes;
        std::uint8_t* d = destination + y * destinationLineBytes;
        for (long long x = 0; x < pixels; ++x) {
            // Counts table units, not bytes. Index 5 gives 15, so with 16-bit entries the colour
            // starts at byte 30 and its component 1 at byte 32.
            const std::size_t entry = 3u * paletteIndex(s, x, bits);
            if (component < 0)
                std::memcpy(d + 3 * unit * x, table + unit * entry, static_cast<std::size_t>(3 * unit));
            else
                std::memcpy(d + unit * x, table + unit * (entry + component), static_cast<std::size_t>(unit));
        }
    }
    return true;
}

bool rgbContiguousRows(std::uint8_t* destination, long long destinationLineBytes, const std::uint8_t* source,
                       long long sourceLineBytes, long long pixels, long long rows, int bits, int samplesPerPixel,
                       const OnError& onError)
{
    if (bits > 32) {
        onError("unexpected bits per sample (RGB contig)");
        return false;
    }
    // The reordering reads samples 0 to 2 of each pixel, so with fewer it would run into the next
    // pixel.
    if (samplesPerPixel < 3) {
        onError("unexpected samples per pixel (RGB contig)");
        return false;
    }
    const long long unit = unitBytes(bits);
    const long long samples = pixels * samplesPerPixel;
    if (pixels * 3 * unit > destinationLineBytes) {
        onError("row exceeds the decoded data");
        return false;
    }
    const bool whole = bits == 8 || bits == 16 || bits == 32;
    ByteVector unpacked;
    // Packed rows go through this scratch row, reused for each y, and unpackLine checks their
    // source length. Whole-unit rows are read in place, so their length is checked here.
    if (!whole)
        unpacked.resize(static_cast<std::size_t>(samples * unit));
    else if (samples * unit > sourceLineBytes) {
        onError("row exceeds the decoded data");
        return false;
    }
    for (long long y = 0; y < rows; ++y) {
        const std::uint8_t* s = source + y * sourceLineBytes;
        if (!whole) {
            // Row 0 is passed because s already points at row y. The checks inside do not depend
            // on y, so a failure shows on the first row, before any output is written.
            if (!unpackLine(unpacked.data(), samples * unit, s, sourceLineBytes, 0, bits, samples, bits < 9, onError))
                return false;
            s = unpacked.data();
        }
        std::uint8_t* d = destination + y * destinationLineBytes;
        // Stepping by the full source pixel skips the samples after the third.
        const long long pixelBytes = samplesPerPixel * unit;
        if (unit == 1) {
            for (long long x = 0; x < pixels; ++x, s += pixelBytes, d += 3) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        } else {
            for (long long x = 0; x < pixels; ++x, s += pixelBytes, d += 3 * unit)
                for (int c = 0; c < 3; ++c)
                    std::memcpy(d + c * unit, s + (2 - c) * unit, static_cast<std::size_t>(unit));
        }
    }
    return true;
}

} // namespace Kiv::TiffRows
