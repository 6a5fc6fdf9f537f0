// Strips and tiles decoded by the library itself against libtiff's own decoding of the same
// file: strip and tile layouts, both byte orders, predictors (left to libtiff), streams that
// run on past their strip, and damaged streams. Whole frames through the device are checked
// against the pixels written.
#include "TiffTestSupport.h"
#include "support/TempDir.h"

#include "tiff/TiffStriles.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using tiffbuild::Bytes;

// With the 37 by 29 test image these give 29 strips, 5 strips (the last with a single row), 1
// strip, or 6 tiles of 16 by 16, three across and two down.
enum class Layout { OneRowStrips, SevenRowStrips, OneStrip, Tiles };

// The table in strileCases() fills this by position, so a field added or moved here shifts the
// meaning of its rows. The name appears in failure messages and selects nothing.
struct StrileCase {
    const char* name;
    Layout layout;
    int bits;
    int samples;
    bool separatePlanes;
    bool isFloat;
    std::uint16_t compression;
    std::uint16_t predictor; // 0: tag not written
    const char* byteOrder;   // libtiff's mode letter: "l" little-endian, "b" big-endian
};

// Neither size is a multiple of 7, 8 or 16, so the last strip is short and the right and bottom
// tiles are padded: 37 = 2 * 16 + 5 and 29 = 16 + 13.
constexpr std::uint32_t Width = 37;
constexpr std::uint32_t Height = 29;

// Smooth values with some noise, so deflate has work and every byte position differs.
Bytes samplesOf(const StrileCase& c)
{
    const std::size_t count = std::size_t{Width} * Height * static_cast<std::size_t>(c.samples);
    const int bytes = c.bits / 8;
    Bytes out(count * static_cast<std::size_t>(bytes));
    for (std::size_t i = 0; i < count; ++i) {
        const double wave = 0.5 + 0.45 * std::sin(static_cast<double>(i) * 0.05);
        if (c.isFloat) {
            // The wave stays between 0.05 and 0.95, so the values run from about 50 to 956 plus 0
            // to 6. Float cases must be 32 bits wide, because the copy below steps by four bytes.
            const float value = static_cast<float>(wave * 1000.0 + static_cast<double>(i % 7));
            std::memcpy(&out[i * 4], &value, 4);
        } else {
            // 32-bit samples are scaled to 24 bits, since shifting 1u by 32 is undefined. The wave
            // peaks at 0.95, so an 8-bit sample is at most 242 before the XOR, which changes just
            // the two low bits and cannot overflow. The copy below takes the first bytes of the
            // value, which are the low ones on a little-endian host.
            const auto value = static_cast<std::uint32_t>(wave * ((1u << (c.bits == 32 ? 24 : c.bits)) - 1)) ^ (i % 3);
            std::memcpy(&out[i * static_cast<std::size_t>(bytes)], &value, static_cast<std::size_t>(bytes));
        }
    }
    return out;
}

// Writes the image with libtiff; `samples` holds pixel-interleaved values in host order.
void writeImage(const std::string& path, const StrileCase& c, const Bytes& samples)
{
    // The letter fixes the byte order of the file, not of the caller's data. libtiff swaps while
    // writing, so the same host-order samples serve both "wl" and "wb".
    const std::string mode = std::string("w") + c.byteOrder;
    TIFF* tiff = TIFFOpen(path.c_str(), mode.c_str());
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, Width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, Height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, c.isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, c.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, c.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, c.compression);
    // The predictor tag belongs to the codec, so libtiff knows it only once the compression has
    // been set. Moving this above the compression tag would make the call fail.
    if (c.predictor)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, c.predictor);
    const std::uint32_t rows = c.layout == Layout::OneRowStrips ? 1 : c.layout == Layout::SevenRowStrips ? 7 : Height;
    if (c.layout == Layout::Tiles) {
        // TIFF requires tile sides to be multiples of 16, so this is the smallest tile there is.
        // The loops that cut the tiles below repeat the 16 and must change with it.
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
    }
    const int bytes = c.bits / 8;
    // Three separate planes are written as three passes of one sample per pixel, and interleaved
    // data as one pass with the samples together. A row of 16-bit separate planes takes 37 * 2 =
    // 74 bytes, one of interleaved 8-bit RGB 37 * 3 = 111.
    const int planes = c.separatePlanes ? c.samples : 1;
    const int perPixel = c.separatePlanes ? 1 : c.samples;
    const std::size_t line = std::size_t{Width} * static_cast<std::size_t>(perPixel * bytes);
    for (int plane = 0; plane < planes; ++plane) {
        // One plane of rows in host order.
        Bytes rowsOfPlane(line * Height);
        // For separate planes the source index is p * 3 + plane and the target index p: pixel 2 of
        // plane 1 moves from sample 7 to sample 2. Interleaved data keeps its index. The copy also
        // shields `samples`, which callers compare with later, because libtiff may swap bytes in
        // place in the buffer it is given to write.
        for (std::size_t p = 0; p < std::size_t{Width} * Height; ++p)
            for (int s = 0; s < perPixel; ++s)
                std::memcpy(&rowsOfPlane[(p * static_cast<std::size_t>(perPixel) + static_cast<std::size_t>(s)) *
                                         static_cast<std::size_t>(bytes)],
                            &samples[(p * static_cast<std::size_t>(c.samples) +
                                      static_cast<std::size_t>(c.separatePlanes ? plane : s)) *
                                     static_cast<std::size_t>(bytes)],
                            static_cast<std::size_t>(bytes));
        if (c.layout == Layout::Tiles) {
            Bytes tile(static_cast<std::size_t>(TIFFTileSize64(tiff)));
            const std::size_t pixelBytes = static_cast<std::size_t>(perPixel * bytes);
            for (std::uint32_t y = 0; y < Height; y += 16)
                for (std::uint32_t x = 0; x < Width; x += 16) {
                    // Edge tiles are filled in part: at x = 32 just 5 of the 16 columns exist, and
                    // at y = 16 just 13 rows. Without the clearing, the padding would hold pixels
                    // of the tile before.
                    std::fill(tile.begin(), tile.end(), std::uint8_t{0});
                    for (std::uint32_t k = 0; k < 16 && y + k < Height; ++k)
                        std::memcpy(&tile[k * 16 * pixelBytes], &rowsOfPlane[(y + k) * line + x * pixelBytes],
                                    std::min<std::size_t>(16, Width - x) * pixelBytes);
                    TIFFWriteTile(tiff, tile.data(), x, y, 0, static_cast<std::uint16_t>(plane));
                }
        } else {
            // Rows go in ascending order within a plane, as a compressed strip can only be encoded
            // from its first row onwards.
            for (std::uint32_t y = 0; y < Height; ++y)
                TIFFWriteScanline(tiff, &rowsOfPlane[y * line], y, static_cast<std::uint16_t>(plane));
        }
    }
    // Closing flushes the last strip and writes the directory, so the file can't be read before
    // this.
    TIFFClose(tiff);
}

std::vector<StrileCase> strileCases()
{
    constexpr std::uint16_t None = COMPRESSION_NONE;
    // Two compression tag values for the same zlib stream format; the table has cases for both.
    constexpr std::uint16_t Adobe = COMPRESSION_ADOBE_DEFLATE;
    constexpr std::uint16_t Deflate = COMPRESSION_DEFLATE;
    return {
        {"u16 one-row strips, uncompressed", Layout::OneRowStrips, 16, 1, false, false, None, 0, "l"},
        {"u16 seven-row strips, uncompressed, big-endian", Layout::SevenRowStrips, 16, 1, false, false, None, 0, "b"},
        {"u8 one strip, uncompressed", Layout::OneStrip, 8, 1, false, false, None, 0, "l"},
        {"u16 tiles, uncompressed", Layout::Tiles, 16, 1, false, false, None, 0, "l"},
        {"u16 seven-row strips, deflate", Layout::SevenRowStrips, 16, 1, false, false, Adobe, 0, "l"},
        {"u16 one-row strips, old deflate code", Layout::OneRowStrips, 16, 1, false, false, Deflate, 0, "l"},
        {"u16 one strip, deflate, big-endian", Layout::OneStrip, 16, 1, false, false, Adobe, 0, "b"},
        {"u32 seven-row strips, deflate, big-endian", Layout::SevenRowStrips, 32, 1, false, false, Adobe, 0, "b"},
        {"float seven-row strips, deflate", Layout::SevenRowStrips, 32, 1, false, true, Adobe, 0, "l"},
        {"u16 tiles, deflate", Layout::Tiles, 16, 1, false, false, Adobe, 0, "l"},
        {"u16 tiles, deflate, big-endian", Layout::Tiles, 16, 1, false, false, Adobe, 0, "b"},
        {"RGB u8 tiles, deflate", Layout::Tiles, 8, 3, false, false, Adobe, 0, "l"},
        {"RGB u8 strips, deflate", Layout::SevenRowStrips, 8, 3, false, false, Adobe, 0, "l"},
        {"RGB u16 separate planes, deflate", Layout::SevenRowStrips, 16, 3, true, false, Adobe, 0, "l"},
        {"u16 strips, deflate, predictor 1 stated", Layout::SevenRowStrips, 16, 1, false, false, Adobe, 1, "l"},
        {"u16 strips, deflate, horizontal predictor", Layout::SevenRowStrips, 16, 1, false, false, Adobe, 2, "l"},
        {"u16 tiles, deflate, horizontal predictor", Layout::Tiles, 16, 1, false, false, Adobe, 2, "b"},
        {"float strips, deflate, floating-point predictor", Layout::SevenRowStrips, 32, 1, false, true, Adobe, 3, "l"},
        {"u16 strips, LZW", Layout::SevenRowStrips, 16, 1, false, false, COMPRESSION_LZW, 0, "l"},
    };
}

// The result is the number of bytes decoded, or negative on failure. The bytes are the whole
// buffer, including any part the decoder left untouched.
struct Decoded {
    tmsize_t result = 0;
    Bytes bytes;
    bool operator==(const Decoded&) const = default;
};

// ASSERT_NE needs a function returning void, so this one records the failure and still returns
// null. Callers have to check the handle before using it.
TIFF* openForReading(const std::string& path)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr) << path;
    return tiff;
}

// With separate planes libtiff counts the strips of each plane, so the RGB case with seven-row
// strips has 5 * 3 = 15.
std::uint32_t strileCount(TIFF* tiff) { return TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff); }

// The buffer starts as 0xA5, so bytes the decoder didn't write can be told from decoded zeros.
// `room` must hold a whole strip or tile, since a size of -1 asks for all of it whatever the
// buffer's length.
Decoded byLibtiff(TIFF* tiff, std::uint32_t strile, tmsize_t size, std::size_t room)
{
    Decoded d{0, Bytes(room, 0xA5)};
    d.result = TIFFIsTiled(tiff) ? TIFFReadEncodedTile(tiff, strile, d.bytes.data(), size)
                                 : TIFFReadEncodedStrip(tiff, strile, d.bytes.data(), size);
    return d;
}

// Mirrors byLibtiff(), down to the fill value. The buffers can only be equal if both decoders
// wrote the same bytes and left the same ones alone, so the two fills must stay alike.
Decoded byLibrary(Kiv::TiffStriles& striles, TIFF* tiff, std::uint32_t strile, tmsize_t size, std::size_t room)
{
    Decoded d{0, Bytes(room, 0xA5)};
    d.result = TIFFIsTiled(tiff) ? striles.readEncodedTile(strile, d.bytes.data(), size)
                                 : striles.readEncodedStrip(strile, d.bytes.data(), size);
    return d;
}

// Every strip or tile, whole and cut to part of its size, decoded both ways. A failed
// decode leaves unspecified bytes in either buffer, so only the verdicts are compared then;
// so does libtiff's decode of a strip in `partlyWritten` (see below).
void expectSameAsLibtiff(const std::string& path, const std::string& name,
                         const std::vector<std::uint32_t>& partlyWritten = {})
{
    // Each decoder gets its own handle, because a TIFF handle remembers the current strip and
    // decoder state, and reads through one would otherwise affect the other.
    TIFF* reference = openForReading(path);
    TIFF* tested = openForReading(path);
    ASSERT_TRUE(reference && tested);
    Kiv::TiffStriles striles(tested);
    const std::size_t full =
        static_cast<std::size_t>(TIFFIsTiled(reference) ? TIFFTileSize64(reference) : TIFFStripSize64(reference));
    // Each strile is read with size -1, with the full size and with about a third of it. Rounding
    // down to a multiple of 8 keeps the cut on a sample boundary for samples of 1, 2 and 4 bytes:
    // a strip of 518 bytes is cut to 168.
    for (std::uint32_t s = 0; s < strileCount(reference); ++s)
        for (const tmsize_t size :
             {tmsize_t{-1}, static_cast<tmsize_t>(full), static_cast<tmsize_t>(full / 3 / 8 * 8)}) {
            const Decoded want = byLibtiff(reference, s, size, full);
            const Decoded got = byLibrary(striles, tested, s, size, full);
            EXPECT_EQ(got.result, want.result) << name << ", strile " << s << ", size " << size;
            const bool compared = std::find(partlyWritten.begin(), partlyWritten.end(), s) == partlyWritten.end();
            // The verdicts have been compared by now, so a strile that libtiff rejects, or one
            // listed in `partlyWritten`, still has its result checked.
            if (want.result >= 0 && compared) {
                EXPECT_EQ(got.bytes, want.bytes) << name << ", strile " << s << ", size " << size;
            }
        }
    TIFFClose(reference);
    TIFFClose(tested);
}

Bytes fileBytes(const std::string& path)
{
    // Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that
    // can't be opened gives an empty vector.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The frame the device delivers: host-order samples, colour as blue, green, red.
Bytes expectedFrame(const StrileCase& c, const Bytes& samples)
{
    if (c.samples != 3)
        return samples;
    Bytes out(samples.size());
    const std::size_t unit = static_cast<std::size_t>(c.bits / 8);
    // Target sample s takes source sample 2 - s, so red and blue change places and green stays.
    // Whole samples are moved, which keeps the byte order inside 16-bit ones.
    for (std::size_t p = 0; p < std::size_t{Width} * Height; ++p)
        for (std::size_t s = 0; s < 3; ++s)
            std::memcpy(&out[(p * 3 + s) * unit], &samples[(p * 3 + 2 - s) * unit], unit);
    return out;
}

TEST(TifStriles, EveryLayoutDecodesAsLibtiffDoes)
{
    vxqtest::TempDir dir;
    // The cases share one file name. Both handles are closed inside expectSameAsLibtiff(), so the
    // next case can overwrite the file.
    for (const StrileCase& c : strileCases()) {
        const std::string path = dir.file("image.tif");
        const Bytes samples = samplesOf(c);
        writeImage(path, c, samples);
        expectSameAsLibtiff(path, c.name);
        // The whole frame through the device is the pixels written.
        const Bytes bytes = fileBytes(path);
        auto device = tifftest::openMemory(bytes);
        ASSERT_TRUE(device) << c.name;
        const Bytes frame = tifftest::packedRows(*device, 0);
        EXPECT_EQ(frame, expectedFrame(c, samples)) << c.name;
    }
}

// One 16-bit image in strips of `rowsPerStrip` rows whose deflate streams the test writes
// itself, so a stream may run on past its strip or be damaged.
std::string writeRawDeflateStrips(const vxqtest::TempDir& dir, const std::vector<Bytes>& streams,
                                  std::uint32_t rowsPerStrip)
{
    const std::string path = dir.file("raw.tif");
    // Plain "w" writes in the host's byte order. Raw strips go out unswapped, so this keeps the
    // decoded bytes equal to the test's data on any host.
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, Width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, Height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // Raw writes skip the encoder and store each stream as given, with its length as the strip's
    // byte count. The position in the vector is the strip number.
    for (std::uint32_t s = 0; s < streams.size(); ++s)
        TIFFWriteRawStrip(tiff, s, const_cast<std::uint8_t*>(streams[s].data()),
                          static_cast<tmsize_t>(streams[s].size()));
    TIFFClose(tiff);
    return path;
}

Bytes zlibOf(const Bytes& data)
{
    // compressBound() gives the worst case. compress2() takes that as the room available and
    // replaces it with the length used, to which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

TEST(TifStriles, StreamsThatRunOnOrAreDamagedDecodeAsLibtiffDoes)
{
    vxqtest::TempDir dir;
    constexpr std::uint32_t Rows = 8;
    const std::size_t stripBytes = std::size_t{Width} * 2 * Rows;
    // Rounds up: (29 + 7) / 8 = 4 strips, the last holding 29 - 24 = 5 rows.
    const std::uint32_t strips = (Height + Rows - 1) / Rows;
    Bytes data(stripBytes);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 100);
    const Bytes good = zlibOf(data); // a whole strip of rows, even for the short last strip
    struct DamageCase {
        const char* name;
        std::function<Bytes(const Bytes&)> damage;
    };
    const std::vector<DamageCase> cases = {
        {"stream runs on past the last strip's rows", [](const Bytes& s) { return s; }},
        {"stream cut in the middle", [](const Bytes& s) { return Bytes(s.begin(), s.begin() + s.size() / 2); }},
        {"stream cut before its checksum", [](const Bytes& s) { return Bytes(s.begin(), s.end() - 2); }},
        {"wrong checksum",
         [](const Bytes& s) {
             Bytes d = s;
             // The last byte belongs to the Adler-32 checksum that ends a zlib stream, so the
             // compressed data itself stays whole.
             d.back() ^= 0xFF;
             return d;
         }},
        {"flipped bits inside",
         [](const Bytes& s) {
             Bytes d = s;
             // Starting at byte 10 leaves the two-byte zlib header intact, so the damage is met
             // while inflating.
             for (std::size_t i = 10; i < d.size(); i += 37)
                 d[i] ^= 0x5A;
             return d;
         }},
        {"not a zlib header",
         [](const Bytes& s) {
             Bytes d = s;
             // The low four bits of the first byte name the method, and zlib accepts only 8 there.
             // 0x12 has 2, so the stream is refused at once.
             d[0] = 0x12;
             return d;
         }},
        {"two bytes only", [](const Bytes& s) { return Bytes(s.begin(), s.begin() + 2); }},
    };
    for (const DamageCase& c : cases) {
        // Strips 0 and 2 stay good. Reading strip 2 straight after the damaged strip 1 shows
        // whether a failure carries over into the next decode.
        std::vector<Bytes> streams(strips, good);
        streams[1] = c.damage(good);
        streams.back() = c.damage(good);
        const std::string path = writeRawDeflateStrips(dir, streams, Rows);
        // The last strip has 5 rows, its stream 8: libtiff accepts such a strip whole but its
        // decoder may leave part of the buffer unwritten, so its rows are checked against the
        // data instead: a stream that holds them gives them.
        expectSameAsLibtiff(path, c.name, {strips - 1});
        TIFF* tiff = openForReading(path);
        ASSERT_TRUE(tiff);
        Kiv::TiffStriles striles(tiff);
        // 37 * 2 * 5 = 370 bytes, while the stream inflates to 592. The buffer has no spare room,
        // so the decoder must stop at the strip's own rows.
        const std::size_t lastBytes = std::size_t{Width} * 2 * (Height - (strips - 1) * Rows);
        Bytes last(lastBytes, 0xA5);
        const tmsize_t got = striles.readEncodedStrip(strips - 1, last.data(), -1);
        const Bytes rows(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(lastBytes));
        // A refusal is accepted here because expectSameAsLibtiff() has already required the same
        // verdict as libtiff's. Success must deliver the full 370 bytes.
        if (got >= 0) {
            EXPECT_EQ(got, static_cast<tmsize_t>(lastBytes)) << c.name;
            EXPECT_EQ(last, rows) << c.name;
        }
        TIFFClose(tiff);
    }
}

TEST(TifStriles, UncompressedRunsStopAtGapsAndShortStrips)
{
    vxqtest::TempDir dir;
    const StrileCase c{"u16 one-row strips", Layout::OneRowStrips, 16, 1, false, false, COMPRESSION_NONE, 0, "l"};
    const std::string path = dir.file("runs.tif");
    const Bytes samples = samplesOf(c);
    writeImage(path, c, samples);
    TIFF* tiff = openForReading(path);
    ASSERT_TRUE(tiff);
    Kiv::TiffStriles striles(tiff);
    const std::size_t line = std::size_t{Width} * 2;
    Bytes frame(samples.size(), 0xA5);
    // With one row per strip, strip numbers equal row numbers, so the returned count of strips can
    // be compared with Height.
    EXPECT_EQ(striles.readUncompressedRun(0, Height, frame.data(), frame.size()), Height);
    EXPECT_EQ(frame, samples);
    // The strips promise more rows than the caller has room for: the run ends before the room does.
    Bytes room(line * 3 + line / 2, 0xA5);
    // The room is 3.5 rows, 259 bytes: three strips fit, and the last 37 bytes must keep their
    // fill.
    EXPECT_EQ(striles.readUncompressedRun(0, Height, room.data(), room.size()), 3u);
    EXPECT_EQ(Bytes(room.begin(), room.begin() + 3 * line), Bytes(samples.begin(), samples.begin() + 3 * line));
    EXPECT_EQ(Bytes(room.begin() + 3 * line, room.end()), Bytes(line / 2, 0xA5));
    // A run asked for part of the strips reads only those, and one past the end reads none.
    Bytes part(line * 5, 0xA5);
    EXPECT_EQ(striles.readUncompressedRun(3, 5, part.data(), part.size()), 5u);
    EXPECT_EQ(part, Bytes(samples.begin() + 3 * line, samples.begin() + 8 * line));
    EXPECT_EQ(striles.readUncompressedRun(Height, 1, part.data(), part.size()), 0u);
    TIFFClose(tiff);

    // Strips written out of order leave strip 4 after strip 5, and strip 10 holds fewer bytes
    // than its row: runs end before both, and the short strip is not read this way at all.
    const std::string moved = dir.file("moved.tif");
    TIFF* out = TIFFOpen(moved.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // Compression and samples per pixel are left unset, which in libtiff means uncompressed with
    // one sample.
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, Width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, Height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 1);
    std::vector<std::uint32_t> order;
    for (std::uint32_t s = 0; s < Height; ++s)
        order.push_back(s);
    // libtiff appends each new raw strip to the file, so the writing order 0 to 3, 5, 4, 6 onwards
    // puts strip 5 directly behind strip 3.
    std::swap(order[4], order[5]);
    for (const std::uint32_t s : order)
        TIFFWriteRawStrip(out, s, const_cast<std::uint8_t*>(&samples[s * line]),
                          static_cast<tmsize_t>(s == 10 ? line / 2 : line));
    TIFFClose(out);
    TIFF* in = openForReading(moved);
    ASSERT_TRUE(in);
    Kiv::TiffStriles movedStriles(in);
    Bytes start(samples.size(), 0xA5);
    // Strips 0 to 3 lie back to back; strip 4 doesn't start where strip 3 ends, so the run stops
    // at four.
    EXPECT_EQ(movedStriles.readUncompressedRun(0, Height, start.data(), start.size()), 4u);
    EXPECT_EQ(Bytes(start.begin(), start.begin() + 4 * line), Bytes(samples.begin(), samples.begin() + 4 * line));
    EXPECT_EQ(movedStriles.readUncompressedRun(6, Height - 6, start.data(), start.size()), 4u); // strips 6 to 9
    // A run that would begin with the short strip returns 0, leaving that strip to the ordinary
    // decode, which the comparison below covers.
    EXPECT_EQ(movedStriles.readUncompressedRun(10, Height - 10, start.data(), start.size()), 0u);
    TIFFClose(in);
    expectSameAsLibtiff(moved, "strips out of order, one short");
}

// Frames large enough to be decoded on several threads, with one strip or tile damaged:
// every other strile is the data written, the damaged one zeros, as libtiff's own failed
// decode leaves it; a strict read reports it.
TEST(TifStriles, LargeImagesDecodeOnSeveralThreadsAndDamagedStrilesReadAsZeros)
{
    vxqtest::TempDir dir;
    struct LargeCase {
        const char* name;
        bool tiled;
        int samples;
        int bits;
    };
    for (const LargeCase& c : {LargeCase{"u16 strips", false, 1, 16}, LargeCase{"RGB u8 tiles", true, 3, 8}}) {
        // 1024 / 64 gives 16 strips, or 16 * 16 = 256 tiles. The side is a multiple of the step,
        // so no tile needs padding and the tile buffer is fully overwritten each time.
        constexpr std::uint32_t Side = 1024;
        constexpr std::uint32_t Step = 64; // rows per strip, or the tile's side
        const std::size_t pixelBytes = static_cast<std::size_t>(c.samples * c.bits / 8);
        Bytes pixels(std::size_t{Side} * Side * pixelBytes);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>((i / 3) ^ (i >> 11));
        const std::string path = dir.file("large.tif");
        TIFF* out = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, Side);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, Side);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, c.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        const std::size_t line = std::size_t{Side} * pixelBytes;
        if (c.tiled) {
            TIFFSetField(out, TIFFTAG_TILEWIDTH, Step);
            TIFFSetField(out, TIFFTAG_TILELENGTH, Step);
            Bytes tile(Step * Step * pixelBytes);
            for (std::uint32_t y = 0; y < Side; y += Step)
                for (std::uint32_t x = 0; x < Side; x += Step) {
                    for (std::uint32_t k = 0; k < Step; ++k)
                        std::memcpy(&tile[k * Step * pixelBytes], &pixels[(y + k) * line + x * pixelBytes],
                                    Step * pixelBytes);
                    TIFFWriteTile(out, tile.data(), x, y, 0, 0);
                }
        } else {
            TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, Step);
            for (std::uint32_t y = 0; y < Side; ++y)
                TIFFWriteScanline(out, &pixels[y * line], y, 0);
        }
        TIFFClose(out);

        // Strile 5 (tile row 0, column 5, or rows 320 to 383) loses the middle of its stream.
        TIFF* probe = openForReading(path);
        ASSERT_TRUE(probe);
        const std::uint64_t offset = TIFFGetStrileOffset(probe, 5);
        const std::uint64_t stored = TIFFGetStrileByteCount(probe, 5);
        TIFFClose(probe);
        Bytes bytes = fileBytes(path);
        // Only a stretch inside the stream is changed, so the header, checksum and directory stay
        // as written. With 600 stored bytes it would be bytes 200 to 299 of the stream.
        for (std::uint64_t i = offset + stored / 3; i < offset + stored / 2; ++i)
            bytes[i] ^= 0x55;

        Bytes expected(pixels.size());
        for (std::size_t p = 0; p < std::size_t{Side} * Side; ++p)
            for (std::size_t k = 0; k < pixelBytes; ++k) // colour arrives as blue, green, red
                expected[p * pixelBytes + k] = pixels[p * pixelBytes + (c.samples == 3 ? 2 - k : k)];
        // The damaged area is 64 by 64 pixels at x = 320, y = 0 for tiles, and 64 full rows from y
        // = 320 for strips. It is cleared row by row, since a tile's rows are not adjacent in the
        // frame.
        const std::uint32_t x0 = c.tiled ? 5 * Step : 0;
        const std::uint32_t y0 = c.tiled ? 0 : 5 * Step;
        const std::uint32_t width = c.tiled ? Step : Side;
        for (std::uint32_t y = y0; y < y0 + Step; ++y)
            std::fill_n(&expected[y * line + x0 * pixelBytes], width * pixelBytes, std::uint8_t{0});

        auto device = tifftest::openMemory(bytes);
        ASSERT_TRUE(device) << c.name;
        for (const int threads : {1, 4}) {
            auto frame = device->imageData(0);
            frame->setPropertyInt(Kiv::IoImageDataDevice::Property::ThreadCount, threads);
            ASSERT_TRUE(frame->open(Kiv::IoImageDataDevice::Read));
            // Refilled for each thread count, so the zeros of the damaged strile must have been
            // written by this read.
            Bytes got(expected.size(), 0xA5);
            frame->packedImage(got.data(), static_cast<long long>(line));
            EXPECT_EQ(got, expected) << c.name << ", " << threads << " threads";
            frame->close();
            // The frame is closed, switched to strict and opened again. The same damage that read
            // as zeros must now throw, with one thread and with four, so an error met while
            // decoding has to reach the caller.
            frame->setPropertyInt(Kiv::IoImageDataDevice::Property::Strict, 1);
            ASSERT_TRUE(frame->open(Kiv::IoImageDataDevice::Read));
            EXPECT_THROW(frame->packedImage(got.data(), static_cast<long long>(line)), std::runtime_error) << c.name;
        }
    }
}

} // namespace
