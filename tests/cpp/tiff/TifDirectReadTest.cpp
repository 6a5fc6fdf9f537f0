// Whole frames and rectangles read by the facade straight into caller memory against the
// strip-by-strip conversions of the same TIFF file: strips with a short last strip, tiles cut
// by the frame's edges, RGB with and without alpha in either sample order, both byte orders,
// deflate, layouts left to libtiff (predictors, LZW, separate planes), files cut short and
// damaged streams, and frames large enough to be read on several threads.
#include "TiffBuilder.h"
#include "support/TempDir.h"

#include "api/IoImageFile.h"
#include "imagedata/DirectImageRead.h"
#include "io/ByteVector.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Kiv::ByteVector;
using Kiv::ImageRead;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFile;

// One file layout to write and read back. Exactly one of `rows` and `tile` is non-zero in the
// table: `rows` picks strips, and zero there makes writeImage() write square tiles of `tile`
// pixels.
struct DirectCase {
    const char* name;
    std::uint32_t width, height;
    // `samples` counts what the file stores, alpha included, so it can exceed the channel count
    // that the frame reports. `bits` is a whole number of bytes, at most 32.
    int bits, samples;
    std::uint16_t photometric;
    bool separate;
    std::uint16_t compression;
    std::uint16_t predictor; // 0: tag not written
    std::uint32_t rows;      // rows per strip; 0: tiles of `tile` pixels
    std::uint32_t tile;
    const char* byteOrder; // "l" or "b"
    bool direct;           // read straight by the library, not through the conversions
};

// Pixel-interleaved samples in host order, each byte position different.
ByteVector samplesOf(const DirectCase& c)
{
    const std::size_t count = std::size_t{c.width} * c.height * static_cast<std::size_t>(c.samples);
    const std::size_t bytes = static_cast<std::size_t>(c.bits / 8);
    ByteVector out(count * bytes);
    for (std::size_t i = 0; i < count; ++i) {
        // The shift brings higher bits of the product into the low byte, since the product's own
        // low byte would repeat every 256 samples. Sample 1 gives 2654435761 >> 7 = 20737779,
        // whose low byte is 243.
        const std::uint32_t value =
            static_cast<std::uint32_t>(i * 2654435761u >> 7) ^ static_cast<std::uint32_t>(i / 5);
        // Takes the first `bytes` bytes of a four-byte value, so a sample may be at most 32 bits
        // wide. On a little-endian host these are the low bytes.
        std::memcpy(&out[i * bytes], &value, bytes);
    }
    return out;
}

// Returns void because the ASSERT macros need it. A failed one leaves only this function, and the
// calling test carries on.
void writeImage(const std::string& path, const DirectCase& c)
{
    // The mode becomes "wl" or "wb", which fixes the byte order of the file whatever the host is.
    // The samples are handed over in host order and libtiff swaps them if the two differ.
    TIFF* tiff = TIFFOpen(path.c_str(), (std::string("w") + c.byteOrder).c_str());
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, c.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, c.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, c.compression);
    // Samples beyond the colour ones must be declared as extra samples. RGBA has 4 - 3 = 1 of
    // them, and a two-sample grey image has 2 - 1 = 1.
    const int colour = c.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (c.samples > colour) {
        const std::vector<std::uint16_t> extra(static_cast<std::size_t>(c.samples - colour), EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
    // This tag belongs to the codec, so libtiff knows it only once the compression has been set
    // above.
    if (c.predictor)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, c.predictor);
    if (c.rows) {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, c.rows);
    } else {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, c.tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, c.tile);
    }
    const ByteVector samples = samplesOf(c);
    const std::size_t unit = static_cast<std::size_t>(c.bits / 8);
    // Separate planes take one pass for each sample with one value per pixel; interleaved data
    // takes a single pass with all samples of the pixel together.
    const int planes = c.separate ? c.samples : 1;
    const std::size_t perPixel = static_cast<std::size_t>(c.separate ? 1 : c.samples);
    const std::size_t line = c.width * perPixel * unit;
    for (int plane = 0; plane < planes; ++plane) {
        ByteVector rows(line * c.height);
        // Collects the rows of this pass from the interleaved samples. For separate RGB, plane 1,
        // pixel 2 comes from sample 2 * 3 + 1 = 7 and goes to position 2; for interleaved data the
        // two positions are equal.
        for (std::size_t p = 0; p < std::size_t{c.width} * c.height; ++p)
            for (std::size_t s = 0; s < perPixel; ++s)
                std::memcpy(&rows[(p * perPixel + s) * unit],
                            &samples[(p * static_cast<std::size_t>(c.samples) + (c.separate ? plane : s)) * unit],
                            unit);
        const auto sample = static_cast<std::uint16_t>(plane);
        if (c.rows) {
            // Rows go in from top to bottom, as a compressed strip can only be appended to. With
            // 29 rows and 7 per strip, libtiff ends up with four full strips and one of a single
            // row.
            for (std::uint32_t y = 0; y < c.height; ++y)
                ASSERT_EQ(TIFFWriteScanline(tiff, &rows[y * line], y, sample), 1);
            continue;
        }
        ByteVector tile(static_cast<std::size_t>(TIFFTileSize64(tiff)));
        const std::size_t pixelBytes = perPixel * unit;
        // Steps by whole tiles, so the last column and row of tiles reach past the frame. At 37 x
        // 29 with 16-pixel tiles, x takes 0, 16 and 32, and the last tile has 5 columns of image
        // and 11 of padding.
        for (std::uint32_t y = 0; y < c.height; y += c.tile)
            for (std::uint32_t x = 0; x < c.width; x += c.tile) {
                // Refilled for each tile so that the padding holds a known non-zero value and
                // nothing of the previous tile. A reader that copies padding into the frame then
                // gives a visible mismatch.
                std::fill(tile.begin(), tile.end(), std::uint8_t{0x5C});
                for (std::uint32_t k = 0; k < c.tile && y + k < c.height; ++k)
                    std::memcpy(&tile[k * c.tile * pixelBytes], &rows[(y + k) * line + x * pixelBytes],
                                std::min<std::size_t>(c.tile, c.width - x) * pixelBytes);
                ASSERT_GE(TIFFWriteTile(tiff, tile.data(), x, y, 0, sample), 0);
            }
    }
    // Closing writes out the directory, so the file can be read only after this call.
    TIFFClose(tiff);
}

std::unique_ptr<IoImageFile> openForRead(const std::string& path)
{
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // and the unopened object is still returned.
    auto file = std::make_unique<IoImageFile>(path);
    EXPECT_TRUE(file->open(Kiv::IoDevice::Read, 0, nullptr)) << path;
    return file;
}

// The frame through the image data conversions, the rectangle cut from it, red and blue
// swapped on request: what the facade gives without a direct path.
ByteVector throughConversions(const IoImageFile& file, const ImageRead& read, long long stride)
{
    auto frame = file.imageData(0);
    EXPECT_TRUE(frame->open(IoImageDataDevice::Read | IoImageDataDevice::MappingSuppressed));
    // Pixel size comes from the frame and not from DirectCase, because the RGBA cases store four
    // samples but drop the alpha.
    const long long pixel = frame->channels() * frame->bytesPerComponent();
    const long long wholeStride = frame->width() * pixel;
    // Filled with a different value than the caller's buffer (0xCD). A pixel byte that neither
    // path writes is then 0xAB here and 0xCD there, and the comparison fails instead of passing by
    // chance.
    ByteVector whole(static_cast<std::size_t>(wholeStride * frame->height()), 0xAB);
    frame->packedImage(whole.data(), wholeStride);
    const Kiv::Rectangle r = read.kind == ImageRead::Kind::Rectangle
                                 ? read.rectangle
                                 : Kiv::Rectangle{0, 0, frame->width(), frame->height()};
    ByteVector out(static_cast<std::size_t>(stride * r.height), 0xCD);
    const long long element = frame->bytesPerComponent();
    // Cuts the rectangle row by row out of the packed frame. Only r.width * pixel bytes of a row
    // are copied, so the rest of a longer stride keeps its 0xCD.
    for (long long y = 0; y < r.height; ++y) {
        std::uint8_t* to = out.data() + y * stride;
        std::memcpy(to, whole.data() + (r.y + y) * wholeStride + r.x * pixel,
                    static_cast<std::size_t>(r.width * pixel));
        // Swaps the first and third component byte by byte, which keeps the byte order inside each
        // one. With 16-bit components, bytes 0 and 1 of a pixel change places with bytes 4 and 5.
        // Other frames ignore the request.
        if (read.rgbOrder && frame->channels() == 3 &&
            frame->interpretation() == IoImageDataDevice::Interpretation::Rgb)
            for (long long x = 0; x < r.width; ++x)
                for (long long b = 0; b < element; ++b)
                    std::swap(to[x * pixel + b], to[x * pixel + 2 * element + b]);
    }
    return out;
}

// Asks the frame itself, past the facade, whether it takes the direct path. A frame without the
// DirectImageRead interface and any result other than Done both count as no.
bool readsDirectly(const IoImageFile& file, const ImageRead& read, std::uint8_t* destination, long long stride)
{
    auto frame = file.imageData(0);
    // Points into the object that `frame` owns, so it must not be kept beyond this function.
    auto* direct = dynamic_cast<Kiv::DirectImageRead*>(frame.get());
    return direct && direct->readDirect(read, destination, stride) == Kiv::DirectImageRead::Result::Done;
}

// Runs 48 reads per file: the whole frame and five rectangles, each in both sample orders, with
// two thread counts and two strides. From the layout it uses only the size and the `direct` flag,
// so the file may come from any writer.
void expectReadsAsConversions(const IoImageFile& file, const DirectCase& c, const std::string& what)
{
    auto frame = file.imageData(0);
    const long long pixel = frame->channels() * frame->bytesPerComponent();
    std::vector<ImageRead> reads;
    ImageRead whole;
    reads.push_back(whole);
    // At 37 x 29 the rectangles become 3 x 2 at (1, 1), 18 x 14 at (12, 7), the last five rows,
    // the last column and 2 x 3 at (35, 26). They stay inside the frame only if it is at least 4
    // wide and 5 high.
    const long long w = c.width, h = c.height;
    // Inside one strile, across strile edges, the last column and row, a single pixel.
    for (const Kiv::Rectangle r :
         {Kiv::Rectangle{1, 1, 3, 2}, Kiv::Rectangle{w / 3, h / 4, w / 2, h / 2}, Kiv::Rectangle{0, h - 5, w, 5},
          Kiv::Rectangle{w - 1, 0, 1, h}, Kiv::Rectangle{w - 2, h - 3, 2, 3}}) {
        ImageRead read;
        read.kind = ImageRead::Kind::Rectangle;
        read.rectangle = r;
        reads.push_back(read);
    }
    for (ImageRead read : reads)
        for (const bool rgbOrder : {false, true})
            for (const int threads : {1, -1}) {
                read.rgbOrder = rgbOrder;
                read.threadCount = threads;
                // The bytes of one output row without padding. The 18-pixel-wide rectangle of a
                // 16-bit grey frame gives 36, so it is read with strides of 36 and 42.
                const long long packed = read.outputWidth(w) * pixel;
                for (const long long stride : {packed, packed + 6}) {
                    SCOPED_TRACE(what + ", rectangle " + std::to_string(read.rectangle.x) + "," +
                                 std::to_string(read.rectangle.y) + " " + std::to_string(read.rectangle.width) + "x" +
                                 std::to_string(read.rectangle.height) + ", rgb " + std::to_string(rgbOrder) +
                                 ", threads " + std::to_string(threads) + ", stride " + std::to_string(stride));
                    const ByteVector expected = throughConversions(file, read, stride);
                    ByteVector got(expected.size(), 0xCD);
                    // A failure here returns from the helper and skips the remaining combinations
                    // for this file, as they would probably repeat it.
                    ASSERT_TRUE(file.readImage(0, read, got.data(), stride, got.size()));
                    const long long lines = read.outputHeight(h);
                    // Rows are compared one at a time over their packed length, which leaves the
                    // padding between rows out of the comparison.
                    for (long long y = 0; y < lines; ++y)
                        ASSERT_EQ(std::memcmp(got.data() + y * stride, expected.data() + y * stride,
                                              static_cast<std::size_t>(packed)),
                                  0)
                            << "line " << y;
                    ByteVector direct(expected.size(), 0xCD);
                    // Only the verdict is checked, since the pixels were compared above. Damaged
                    // and shortened files keep the flag of their layout, so the direct read must
                    // report Done for them too.
                    EXPECT_EQ(readsDirectly(file, read, direct.data(), stride), c.direct);
                }
            }
}

// DamagedStreamsReadAsTheConversionsDo picks entries by position, so a new case belongs at the end
// unless those indexes are changed as well. The frame sizes are chosen against the strile sizes:
// 37 = 2 * 16 + 5, 29 = 4 * 7 + 1 and 1030 = 4 * 256 + 6 all leave a cut or short last strile.
std::vector<DirectCase> directCases()
{
    constexpr std::uint16_t None = COMPRESSION_NONE;
    constexpr std::uint16_t Deflate = COMPRESSION_ADOBE_DEFLATE;
    constexpr std::uint16_t Mono = PHOTOMETRIC_MINISBLACK;
    constexpr std::uint16_t Rgb = PHOTOMETRIC_RGB;
    return {
        {"u16 7-row strips, short last strip", 37, 29, 16, 1, Mono, false, None, 0, 7, 0, "l", true},
        {"u16 one-row strips, big-endian", 37, 29, 16, 1, Mono, false, None, 0, 1, 0, "b", true},
        {"u8 one strip", 37, 29, 8, 1, Mono, false, None, 0, 29, 0, "l", true},
        {"u32 tiles cut by both edges", 37, 29, 32, 1, Mono, false, None, 0, 0, 16, "l", true},
        {"u8 two samples per pixel, strips", 37, 29, 8, 2, Mono, false, None, 0, 7, 0, "l", true},
        {"u16 7-row strips, deflate", 37, 29, 16, 1, Mono, false, Deflate, 0, 7, 0, "l", true},
        {"u16 tiles, deflate, big-endian", 37, 29, 16, 1, Mono, false, Deflate, 0, 0, 16, "b", true},
        {"u16 old deflate code, strips", 37, 29, 16, 1, Mono, false, COMPRESSION_DEFLATE, 0, 5, 0, "l", true},
        {"RGB u8 tiles", 37, 29, 8, 3, Rgb, false, None, 0, 0, 16, "l", true},
        {"RGB u8 strips, deflate", 37, 29, 8, 3, Rgb, false, Deflate, 0, 7, 0, "l", true},
        {"RGB u16 tiles, big-endian", 37, 29, 16, 3, Rgb, false, None, 0, 0, 16, "b", true},
        {"RGBA u8 tiles (alpha dropped)", 37, 29, 8, 4, Rgb, false, None, 0, 0, 16, "l", true},
        {"RGBA u16 strips, deflate", 37, 29, 16, 4, Rgb, false, Deflate, 0, 7, 0, "l", true},
        {"RGB u8 separate planes", 37, 29, 8, 3, Rgb, true, None, 0, 7, 0, "l", false},
        {"RGB u16 separate planes, tiles, deflate", 37, 29, 16, 3, Rgb, true, Deflate, 0, 0, 16, "l", false},
        {"u8 two samples per pixel, separate planes", 37, 29, 8, 2, Mono, true, None, 0, 5, 0, "l", false},
        {"u16 strips, horizontal predictor", 37, 29, 16, 1, Mono, false, Deflate, 2, 7, 0, "l", false},
        {"u16 strips, LZW", 37, 29, 16, 1, Mono, false, COMPRESSION_LZW, 0, 7, 0, "l", false},
        {"min-is-white u8 strips", 37, 29, 8, 1, PHOTOMETRIC_MINISWHITE, false, None, 0, 7, 0, "l", false},
        {"u32 1030 x 1030 strips, several threads", 1030, 1030, 32, 1, Mono, false, None, 0, 64, 0, "l", true},
        {"u16 1030 x 1030 tiles, deflate, several threads", 1030, 1030, 16, 1, Mono, false, Deflate, 0, 0, 256, "l",
         true},
        {"RGB u8 1030 x 1030 tiles, several threads", 1030, 1030, 8, 3, Rgb, false, None, 0, 0, 256, "l", true},
    };
}

ByteVector fileBytes(const std::string& path)
{
    // The stream-buffer iterator takes every byte as it is, where a formatted one would skip
    // whitespace. A file that cannot be opened gives an empty result.
    std::ifstream in(path, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const ByteVector& bytes)
{
    // Truncating matters because the tests write over the same path, and a shorter file must not
    // keep the old tail. The stream is flushed and closed on return, before anyone opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST(TifDirectRead, EveryLayoutReadsAsTheConversionsDo)
{
    vxqtest::TempDir dir;
    for (const DirectCase& c : directCases()) {
        const std::string path = dir.file("image.tif");
        writeImage(path, c);
        // The temporary from openForRead() lives until the call ends, so the file is closed before
        // the next case writes to the same path.
        expectReadsAsConversions(*openForRead(path), c, c.name);
    }
}

// A strile whose stream does not decode, or whose bytes the file does not hold, is read the
// way the strip-by-strip path reads it (libtiff's verdict, zeros where it gives nothing); the
// others are read straight.
TEST(TifDirectRead, DamagedStreamsReadAsTheConversionsDo)
{
    vxqtest::TempDir dir;
    const std::vector<DirectCase> cases = directCases();
    // Two uncompressed and two deflate layouts, strips and tiles of each. Each has a second strile
    // longer than the 40 bytes touched below; entry 2, with its single strip, would not do.
    for (const DirectCase& c : {cases[0], cases[6], cases[8], cases[9]}) {
        const std::string path = dir.file("image.tif");
        writeImage(path, c);
        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        const std::uint64_t second = TIFFGetStrileOffset(tiff, 1);
        TIFFClose(tiff);
        ByteVector damaged = fileBytes(path);
        // Changes 13 bytes, at offsets 3, 6, ... 39 of the second strile. The two-byte zlib header
        // stays intact, so a deflate stream is damaged in its data; in an uncompressed strile only
        // pixel values change.
        for (std::size_t i = second + 3; i < second + 40; i += 3)
            damaged[i] ^= 0x5A;
        writeBytes(path, damaged);
        expectReadsAsConversions(*openForRead(path), c, std::string(c.name) + ", second strile damaged");
    }
}

TEST(TifDirectRead, FilesCutShortReadAsTheConversionsDo)
{
    vxqtest::TempDir dir;
    // 56832 bytes, more than any piece below needs: the furthest one ends at 250 + 768 = 1018.
    ByteVector pattern(37 * 3 * 2 * 16 * 16);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
    const auto piece = [&](std::size_t bytes, std::size_t from) {
        return tiffbuild::Bytes(pattern.begin() + static_cast<std::ptrdiff_t>(from),
                                pattern.begin() + static_cast<std::ptrdiff_t>(from + bytes));
    };
    // `layout` tells expectReadsAsConversions() what `file` builds, and nothing ties the two
    // together, so a change of size must be made in both.
    struct CutCase {
        DirectCase layout;
        tiffbuild::TiffBuilder file;
    };
    std::vector<CutCase> cases;
    {
        // Five strips of 7 rows and one of a single row, the pixels after the directory.
        CutCase c{
            {"u16 strips, cut", 37, 29, 16, 1, PHOTOMETRIC_MINISBLACK, false, COMPRESSION_NONE, 0, 7, 0, "l", true},
            {}};
        std::vector<tiffbuild::Bytes> strips;
        // Four strips of 37 * 2 * 7 = 518 bytes and a last one of 74 make up the 29 rows. Each
        // starts 100 bytes further into the pattern, so strips do not simply repeat one another.
        for (std::size_t s = 0; s < 5; ++s)
            strips.push_back(piece(37 * 2 * (s == 4 ? 1 : 7), s * 100));
        // With the pixels last, a cut takes away pixel data only. The directory survives, and the
        // file still opens.
        c.file.dataAtEnd().add().image(37, 29, 16).strips(strips, 7);
        cases.push_back(c);
    }
    {
        CutCase c{{"RGB u8 tiles, cut", 37, 29, 8, 3, PHOTOMETRIC_RGB, false, COMPRESSION_NONE, 0, 0, 16, "l", true},
                  {}};
        std::vector<tiffbuild::Bytes> tiles;
        // Three tiles across and two down cover 37 x 29, each stored whole with 16 * 16 * 3 = 768
        // bytes.
        for (std::size_t t = 0; t < 6; ++t)
            tiles.push_back(piece(16 * 16 * 3, t * 50));
        c.file.dataAtEnd().add().image(37, 29, 8, 3, PHOTOMETRIC_RGB).tiles(tiles, 16, 16);
        cases.push_back(c);
    }
    for (const CutCase& c : cases) {
        tiffbuild::Layout layout;
        const tiffbuild::Bytes whole = c.file.build(&layout);
        const std::vector<std::uint32_t>& starts = layout.dataOffsets[0];
        // The cuts leave 9 bytes of the second strile, 5 bytes of the last one, and everything but
        // the final byte. For 16-bit samples, 9 bytes are four samples and a half, so a cut also
        // falls inside a sample.
        for (const std::size_t cut : {std::size_t{starts[1]} + 9, std::size_t{starts.back()} + 5, whole.size() - 1}) {
            const std::string path = dir.file("cut.tif");
            writeBytes(path, ByteVector(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
            expectReadsAsConversions(*openForRead(path), c.layout,
                                     std::string(c.layout.name) + " at " + std::to_string(cut));
        }
    }
}
