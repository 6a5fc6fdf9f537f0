// TIFF frames as the image data device delivers them: every sample width, colour layouts,
// palettes, inversion, tiles with partial edge tiles, RGBA-read colour spaces, and the strict flag.
#include "TiffBuilder.h"
#include "TiffTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace tiffbuild;
using namespace tifftest;
using Interpretation = Kiv::IoImageDataDevice::Interpretation;

namespace {

// Rows of `perRow` samples split into strips of `rowsPerStrip` rows.
std::vector<Bytes> stripsOf(const std::vector<std::uint32_t>& samples, std::size_t perRow, unsigned bits,
                            std::size_t rowsPerStrip)
{
    // A sample count that isn't a multiple of `perRow` loses its remainder in the division below,
    // so callers pass whole rows. 15 samples at 5 per row give 3 rows, and with 2 rows per strip
    // that makes strips of 2 rows and 1 row.
    std::vector<Bytes> strips;
    const std::size_t rows = samples.size() / perRow;
    for (std::size_t first = 0; first < rows; first += rowsPerStrip) {
        const std::size_t count = std::min(rowsPerStrip, rows - first);
        std::vector<std::uint32_t> part(samples.begin() + first * perRow, samples.begin() + (first + count) * perRow);
        // Widths of whole bytes (8, 16, 24, 32) need no padding between rows and go out as
        // little-endian units. Other widths, 12 bits included, are packed row by row, which is why
        // `packRows` needs the row length.
        strips.push_back(bits % 8 == 0 ? littleEndian(part, bits / 8) : packRows(part, perRow, bits));
    }
    return strips;
}

// What a frame should report about its delivered pixels, not about the stored ones: a 12-bit file
// has stored 16 and used 12. Cases fill it by position, so the order of the fields matters.
struct Layout {
    long long stored, used, components, planes;
    Interpretation interpretation;
};

void expectLayout(const Kiv::TifFileDevice& device, const Layout& want, const std::string& name)
{
    // The frame is queried without being opened for reading, so the layout has to be available
    // before any pixel is read.
    auto frame = device.imageData(0);
    EXPECT_EQ(frame->bitsPerComponentStored(), want.stored) << name;
    EXPECT_EQ(frame->bitsPerComponentUsed(), want.used) << name;
    EXPECT_EQ(frame->componentsPerPixel(), want.components) << name;
    EXPECT_EQ(frame->planes(), want.planes) << name;
    EXPECT_EQ(frame->interpretation(), want.interpretation) << name;
    EXPECT_EQ(frame->lineAlignment(), 1) << name;
}

} // namespace

// One monochrome image per sample width: 5 x 3 pixels in strips of 2 rows, so sub-byte rows
// carry padding bits and the last strip is short.
TEST(TifPixels, UnpacksEverySampleWidth)
{
    // `deliver` gives the bytes expected for one stored sample, and must return stored / 8 of
    // them.
    struct Case {
        unsigned bits;
        long long stored, used;
        std::function<Bytes(std::uint32_t)> deliver;
    };
    const auto u16 = [](std::uint32_t v) { return littleEndian({v}, 2); };
    // Widths of 2 to 6 bits move to the top of the byte and the freed low bits are filled with
    // ones. The maximum becomes 255 (3 * 64 + 63), but zero becomes 63, 15 or 3. One bit is the
    // exception and gives plain 0 or 255. From 10 bits up values aren't scaled, only widened,
    // except for 24 bits.
    const Case cases[] = {
        {1, 8, 8, [](std::uint32_t v) { return Bytes{std::uint8_t(v ? 255 : 0)}; }},
        {2, 8, 8, [](std::uint32_t v) { return Bytes{std::uint8_t(v * 64 + 63)}; }},
        {4, 8, 8, [](std::uint32_t v) { return Bytes{std::uint8_t(v * 16 + 15)}; }},
        {6, 8, 8, [](std::uint32_t v) { return Bytes{std::uint8_t(v * 4 + 3)}; }},
        {8, 8, 8, [](std::uint32_t v) { return Bytes{std::uint8_t(v)}; }},
        {10, 16, 10, u16},
        {12, 16, 12, u16},
        {14, 16, 14, u16},
        {16, 16, 16, u16},
        // The three stored bytes land in the upper bytes of the 32-bit unit.
        {24, 32, 24,
         [](std::uint32_t v) {
             // 0xABCDEF becomes the bytes 00 EF CD AB, which read as a little-endian unit are
             // 0xABCDEF00.
             return Bytes{0, std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)};
         }},
        {32, 32, 32, [](std::uint32_t v) { return littleEndian({v}, 4); }},
    };
    for (const Case& c : cases) {
        // Shifting a 32-bit value by 32 is undefined in C++, so the full width has its own branch.
        const std::uint32_t max = c.bits == 32 ? 0xFFFFFFFFu : (1u << c.bits) - 1;
        std::vector<std::uint32_t> samples(15);
        // A multiplicative hash spreads repeatable values over the range; the unsigned overflow
        // wraps and is well defined. The shift leaves 27 bits, so in the 32-bit case only the
        // maximum set below reaches the top five.
        for (std::uint32_t i = 0; i < samples.size(); ++i)
            samples[i] = (i * 2654435761u >> 5) & max;
        samples[0] = 0;
        samples[1] = max;     // a 1-bit sample gives 255, a 12-bit 4095 stays 4095
        samples[2] = 5 & max; // a 4-bit 5 gives 95
        TiffBuilder b;
        // The rows per strip are given twice, once to cut the data and once for the directory, and
        // the two must agree.
        b.add().image(5, 3, static_cast<std::uint16_t>(c.bits)).strips(stripsOf(samples, 5, c.bits, 2), 2);
        auto device = openMemory(b.build());
        // A file that doesn't open ends the whole test here, while a failed EXPECT lets the
        // remaining widths run.
        ASSERT_TRUE(device) << c.bits;
        expectLayout(*device, {c.stored, c.used, 1, 1, Interpretation::Default}, std::to_string(c.bits) + " bits");
        // Rows follow each other without padding, so one flat list of converted samples is the
        // whole expected image.
        Bytes expected;
        for (auto v : samples) {
            const Bytes one = c.deliver(v);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        EXPECT_EQ(packedRows(*device, 0), expected) << c.bits << " bits";
    }
}

TEST(TifPixels, SpecialValuesOfTheUnpackingTable)
{
    TiffBuilder four;
    // One byte holds both pixels, the first in the high nibble: 5 gives 5 * 16 + 15 = 95 and 15
    // gives 255.
    four.add().image(2, 1, 4).strips({{0x5F}}, 1);
    EXPECT_EQ(packedRows(*openMemory(four.build()), 0), (Bytes{95, 255}));

    TiffBuilder twelve;
    // Two 12-bit samples fill exactly three bytes, so this row has no padding bits.
    twelve.add().image(2, 1, 12).strips({packRows({4095, 1}, 2, 12)}, 1);
    EXPECT_EQ(packedRows(*openMemory(twelve.build()), 0), u16Bytes({4095, 1}));
}

TEST(TifPixels, UnsupportedSampleWidthIsStrictOrReadsAsZeros)
{
    TiffBuilder b;
    // Five bits is not among the widths of the table above. A row takes 25 bits, so it is padded
    // to 4 bytes.
    b.add().image(5, 3, 5).strips(stripsOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 5, 5, 1), 1);
    auto device = openMemory(b.build());
    // Opening succeeds despite the odd width; the error belongs to reading the pixels.
    ASSERT_TRUE(device);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { packedRows(*device, 0, true); }), "unexpected bits per sample");
    // Never the caller's earlier memory: rows that cannot be converted read as zeros.
    EXPECT_EQ(packedRows(*device, 0, false, 0xA5), Bytes(15, 0));
}

namespace {

// The three lists run in parallel: entry i of each makes up the colour of index i, as 16-bit
// values.
struct Palette {
    std::vector<std::uint16_t> red, green, blue;
};

Palette paletteOf(unsigned bits)
{
    const std::size_t n = std::size_t(1) << bits;
    Palette p;
    // The casts keep the low 16 bits, so the larger palettes wrap around instead of running out of
    // range. Index 0 gives red 0xFFFF, green 0x1234 and blue 0x0900; the differing channels and
    // bytes expose a swapped channel or a wrongly chosen byte.
    for (std::size_t i = 0; i < n; ++i) {
        p.red.push_back(static_cast<std::uint16_t>(65535 - i * 251));
        p.green.push_back(static_cast<std::uint16_t>((i * 40503u) ^ 0x1234));
        p.blue.push_back(static_cast<std::uint16_t>(i * 7 + 0x0900));
    }
    return p;
}

Directory& withColorMap(Directory& d, const Palette& p)
{
    // TIFF stores the colour map as all reds, then all greens, then all blues, not as triples. A
    // 4-bit palette therefore gives 3 * 16 = 48 values.
    std::vector<std::uint16_t> map = p.red;
    map.insert(map.end(), p.green.begin(), p.green.end());
    map.insert(map.end(), p.blue.begin(), p.blue.end());
    return d.shorts(ColorMap, map);
}

// Blue, green, red of each index: high bytes up to 8 bits, whole values for 16.
Bytes paletteExpected(const Palette& p, const std::vector<std::uint32_t>& indices, unsigned bits)
{
    // For index 0 of `paletteOf` this gives 9, 18, 255 up to 8 bits, and 00 09 34 12 FF FF in
    // hexadecimal for 16 bits.
    Bytes out;
    for (auto i : indices) {
        if (bits <= 8) {
            out.insert(out.end(),
                       {std::uint8_t(p.blue[i] >> 8), std::uint8_t(p.green[i] >> 8), std::uint8_t(p.red[i] >> 8)});
        } else {
            const Bytes three = littleEndian({p.blue[i], p.green[i], p.red[i]}, 2);
            out.insert(out.end(), three.begin(), three.end());
        }
    }
    return out;
}

// One row of the conversion table: a file to build, the tightly packed bytes it must deliver, and
// the layout its frame must report.
struct ConversionCase {
    std::string name;
    TiffBuilder file;
    Bytes expected;
    Layout layout;
};

std::vector<ConversionCase> conversionCases()
{
    std::vector<ConversionCase> cases;
    // Returns the new file's directory for the caller to fill in. The reference points into the
    // last element of `cases`, and the next call may reallocate that vector, so each file has to
    // be finished before another is added.
    auto add = [&](std::string name, Bytes expected, Layout layout) -> Directory& {
        cases.push_back({std::move(name), TiffBuilder(), std::move(expected), layout});
        return cases.back().file.add();
    };
    constexpr auto Rgb = Interpretation::Rgb;
    constexpr auto Mono = Interpretation::Default;

    // Six pixels (3 x 2) of R, G, B (and A) samples.
    std::vector<std::uint32_t> r8, g8, b8, r16, g16, b16;
    // Each channel has its own range of values (at 8 bits 10 to 15, 100 to 105 and 200 to 205), so
    // a swapped channel or pixel changes the expected bytes.
    for (std::uint32_t p = 0; p < 6; ++p) {
        r8.push_back(10 + p), g8.push_back(100 + p), b8.push_back(200 + p);
        r16.push_back(1000 + p * 300), g16.push_back(20000 + p), b16.push_back(65535 - p);
    }
    // Takes pointers because an initializer list of vectors would copy them. Each plane must hold
    // at least six samples.
    auto interleave = [](std::initializer_list<const std::vector<std::uint32_t>*> planes) {
        std::vector<std::uint32_t> out;
        for (std::size_t p = 0; p < 6; ++p)
            for (auto plane : planes)
                out.push_back((*plane)[p]);
        return out;
    };
    // 77 lies outside the 8-bit colour ranges, so an alpha byte that slips into the output is
    // noticed.
    const std::vector<std::uint32_t> alpha(6, 77);
    const auto rgb8 = interleave({&r8, &g8, &b8}), bgr8 = interleave({&b8, &g8, &r8});
    const auto rgba8 = interleave({&r8, &g8, &b8, &alpha});
    const auto rgb16 = interleave({&r16, &g16, &b16}), bgr16 = interleave({&b16, &g16, &r16});
    const auto rgba16 = interleave({&r16, &g16, &b16, &alpha});

    // The `image` arguments are width, height, bits, samples per pixel and photometric value,
    // where 2 means RGB.
    add("RGB 8", littleEndian(bgr8, 1), {8, 8, 3, 1, Rgb}).image(3, 2, 8, 3, 2).strips({littleEndian(rgb8, 1)}, 2);
    // An ExtraSamples value of 2 marks alpha that isn't multiplied into the colours. The fourth
    // sample is dropped and the colours come out unchanged, hence three components.
    add("RGBA 8", littleEndian(bgr8, 1), {8, 8, 3, 1, Rgb})
        .image(3, 2, 8, 4, 2)
        .shorts(ExtraSamples, {2})
        .strips({littleEndian(rgba8, 1)}, 2);
    add("RGB 16", littleEndian(bgr16, 2), {16, 16, 3, 1, Rgb})
        .image(3, 2, 16, 3, 2)
        .strips(stripsOf(rgb16, 9, 16, 1), 1);
    add("RGBA 16", littleEndian(bgr16, 2), {16, 16, 3, 1, Rgb})
        .image(3, 2, 16, 4, 2)
        .shorts(ExtraSamples, {2})
        .strips({littleEndian(rgba16, 2)}, 2);
    {
        // The four bytes within a sample all differ, so a mistake in byte order inside a sample
        // shows up as well as one in channel order.
        std::vector<std::uint32_t> rgb32, bgr32;
        for (std::uint32_t p = 0; p < 6; ++p) {
            rgb32.insert(rgb32.end(), {0x01020304u + p, 0x11121314u + p, 0xF1F2F3F4u - p});
            bgr32.insert(bgr32.end(), {0xF1F2F3F4u - p, 0x11121314u + p, 0x01020304u + p});
        }
        add("RGB 32", littleEndian(bgr32, 4), {32, 32, 3, 1, Rgb})
            .image(3, 2, 32, 3, 2)
            .strips({littleEndian(rgb32, 4)}, 2);
    }
    {
        // Other widths are unpacked first, then reordered.
        std::vector<std::uint32_t> rgb4, rgb12;
        // These hold delivered bytes, while `rgb4` and `rgb12` hold stored sample values. Pixel 1
        // has r 1, g 14, b 5 and is expected as 95, 239, 31.
        Bytes bgr4, bgr12;
        for (std::uint32_t p = 0; p < 6; ++p) {
            const std::uint32_t r = p, g = 15 - p, b = (p * 5) & 15;
            rgb4.insert(rgb4.end(), {r, g, b});
            bgr4.insert(bgr4.end(), {std::uint8_t(b * 16 + 15), std::uint8_t(g * 16 + 15), std::uint8_t(r * 16 + 15)});
            // All three stay within 0 to 4095, the range of 12 bits; they are expected unscaled in
            // 16-bit units.
            const std::uint32_t r12 = 4095 - p * 7, g12 = p * 300, b12 = 2048 + p;
            rgb12.insert(rgb12.end(), {r12, g12, b12});
            const Bytes three = littleEndian({b12, g12, r12}, 2);
            bgr12.insert(bgr12.end(), three.begin(), three.end());
        }
        // Nine 4-bit samples make 36 bits, so each row ends in 4 padding bits that must not turn
        // into a sample.
        add("RGB 4", bgr4, {8, 8, 3, 1, Rgb}).image(3, 2, 4, 3, 2).strips(stripsOf(rgb4, 9, 4, 1), 1);
        add("RGB 12", bgr12, {16, 12, 3, 1, Rgb}).image(3, 2, 12, 3, 2).strips(stripsOf(rgb12, 9, 12, 2), 2);
    }
    // Separate planes: plane 0 (red) lands in component 2.
    add("RGB planar 8", littleEndian(bgr8, 1), {8, 8, 1, 3, Rgb})
        .image(3, 2, 8, 3, 2)
        .shorts(PlanarConfig, {2})
        .strips({littleEndian(r8, 1), littleEndian(g8, 1), littleEndian(b8, 1)}, 2);
    {
        std::vector<Bytes> planes16; // strips of one row, all of plane 0 first
        for (const auto* plane : {&r16, &g16, &b16})
            for (const Bytes& strip : stripsOf(*plane, 3, 16, 1))
                planes16.push_back(strip);
        // Two rows in three planes make six strips: 0 and 1 are red, 2 and 3 green, 4 and 5 blue.
        // The delivered pixels equal those of the contiguous file; only the layout changes, to one
        // component in three planes.
        add("RGB planar 16", littleEndian(bgr16, 2), {16, 16, 1, 3, Rgb})
            .image(3, 2, 16, 3, 2)
            .shorts(PlanarConfig, {2})
            .strips(planes16, 1);
    }

    for (unsigned bits : {2u, 4u, 8u, 16u}) {
        const Palette p = paletteOf(bits);
        const std::uint32_t top = (1u << bits) - 1;
        // Covers both ends and the middle of the palette. For 2 bits the indices are 0, 1, 1, 3,
        // 2, 2. The modulo would matter only for a 1-bit palette, where index 2 doesn't exist.
        const std::vector<std::uint32_t> indices = {0, 1, top / 2, top, top - 1, 2 % (top + 1)};
        // One stored index turns into three colour components, so the layout describes the
        // looked-up colours and not the index.
        auto& d = add("palette " + std::to_string(bits), paletteExpected(p, indices, bits),
                      {bits <= 8 ? 8 : 16, bits <= 8 ? 8 : 16, 3, 1, Rgb})
                      .image(3, 2, static_cast<std::uint16_t>(bits), 1, 3)
                      .strips(stripsOf(indices, 3, bits, 1), 1);
        // `d` is still valid here because `add` hasn't been called again since it was returned.
        withColorMap(d, p);
    }

    // Minimum is white: every stored byte inverted, then read as monochrome.
    add("min-is-white 8", Bytes{255, 245, 127, 0, 1, 200}, {8, 8, 1, 1, Mono})
        .image(3, 2, 8, 1, 0)
        .strips({{0, 10, 128, 255, 254, 55}}, 2);
    // Inverting both bytes of a 16-bit sample equals 65535 - v, so 4660 becomes 60875 whichever
    // byte comes first.
    add("min-is-white 16", u16Bytes({65535, 0, 65535 - 4660, 4660, 1, 65534}), {16, 16, 1, 1, Mono})
        .image(3, 2, 16, 1, 0)
        .strips({u16Bytes({0, 65535, 4660, 65535 - 4660, 65534, 1})}, 2);
    // Three pixels use 3 bits of each row's byte; the other 5 are padding and must not appear. A
    // stored 1 gives 0 and a stored 0 gives 255.
    add("min-is-white 1", Bytes{0, 255, 0, 255, 255, 0}, {8, 8, 1, 1, Mono})
        .image(3, 2, 1, 1, 0)
        .strips({packRows({1, 0, 1, 0, 0, 1}, 3, 1)}, 2);

    // Monochrome with two samples: stored order, contiguous or from separate planes.
    add("mono 2 samples", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {8, 8, 2, 1, Mono})
        .image(3, 2, 8, 2, 1)
        .strips({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, 2);
    // Odd numbers sit in the first plane and even ones in the second, so correct interleaving
    // counts from 1 to 12, the same bytes as the contiguous case with a different layout.
    add("mono 2 planes", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {8, 8, 1, 2, Mono})
        .image(3, 2, 8, 2, 1)
        .shorts(PlanarConfig, {2})
        .strips({{1, 3, 5, 7, 9, 11}, {2, 4, 6, 8, 10, 12}}, 2);

    // Floating point samples are copied.
    {
        // The comparison is made on bytes, so -0.0f and 0.0f count as different and any rounding
        // or conversion of the values would fail.
        const float values[6] = {0.5f, -1.25f, 3e8f, 0.0f, 1.0f, -0.0f};
        Bytes stored(sizeof values);
        std::memcpy(stored.data(), values, sizeof values);
        add("float 32", stored, {32, 32, 1, 1, Mono}).image(3, 2, 32).shorts(SampleFormat, {3}).strips({stored}, 2);
    }
    return cases;
}

} // namespace

TEST(TifPixels, ConversionTable)
{
    for (const ConversionCase& c : conversionCases()) {
        auto device = openMemory(c.file.build());
        ASSERT_TRUE(device) << c.name;
        expectLayout(*device, c.layout, c.name);
        // Strictness only decides what happens to rows that can't be converted. These files
        // convert fully, so both settings must deliver identical bytes.
        EXPECT_EQ(packedRows(*device, 0, true), c.expected) << c.name;
        EXPECT_EQ(packedRows(*device, 0, false), c.expected) << c.name;
    }
}

TEST(TifPixels, FloatSamplesReportFloatFormat)
{
    TiffBuilder b;
    // A SampleFormat of 3 means IEEE floating point; the four bytes are 0x3F800000 in
    // little-endian order, which is 1.0f.
    b.add().image(1, 1, 32).shorts(SampleFormat, {3}).strips({{0, 0, 128, 63}}, 1);
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->imageData(0)->dataFormat(), Kiv::IoImageDataDevice::DataFormat::Float);
    EXPECT_EQ(device->attributes()["pixelDataType"], "float");
}

TEST(TifPixels, PaletteWithUnsupportedIndexWidth)
{
    // One bit is a supported width for monochrome samples but not for palette indices, so the
    // palette path has its own error text.
    const Palette p = paletteOf(1);
    TiffBuilder b;
    withColorMap(b.add().image(3, 2, 1, 1, 3).strips({packRows({0, 1, 1, 1, 0, 0}, 3, 1)}, 2), p);
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { packedRows(*device, 0, true); }),
              "unexpected bits per sample (palette)");
    // Six pixels of three colour bytes make 18. The zeros must cover the looked-up colours, not
    // just one byte per index.
    EXPECT_EQ(packedRows(*device, 0, false, 0x5A), Bytes(18, 0));
}

namespace {

// A width x height image cut into tiles; the parts of edge tiles outside the image hold 0xEE.
std::vector<Bytes> tilesOf(const Bytes& image, std::size_t width, std::size_t height, std::size_t pixelBytes,
                           std::size_t tileWidth, std::size_t tileLength)
{
    // Tiles are listed left to right, then top to bottom, which is the order TIFF numbers them in.
    std::vector<Bytes> tiles;
    for (std::size_t ty = 0; ty < height; ty += tileLength)
        for (std::size_t tx = 0; tx < width; tx += tileWidth) {
            // An edge tile keeps its full size, as TIFF requires, and the loops below copy only
            // the part inside the image. If the filler turns up in the output, the reader has used
            // columns or rows beyond the edge.
            Bytes tile(tileWidth * tileLength * pixelBytes, 0xEE);
            for (std::size_t y = ty; y < std::min(height, ty + tileLength); ++y)
                for (std::size_t x = tx; x < std::min(width, tx + tileWidth); ++x)
                    std::memcpy(&tile[((y - ty) * tileWidth + (x - tx)) * pixelBytes],
                                &image[(y * width + x) * pixelBytes], pixelBytes);
            tiles.push_back(tile);
        }
    return tiles;
}

Bytes pattern(std::size_t bytes, unsigned seed)
{
    // i * 13 alone would repeat every 256 bytes. The i / 251 term makes byte i + 256 differ from
    // byte i, so data taken from the wrong tile or row doesn't match by accident.
    Bytes out(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 251);
    return out;
}

} // namespace

TEST(TifPixels, TilesWithPartialEdgeTiles)
{
    // With 16 x 16 tiles the sizes give different edges: 20 x 10 is a single tile row that isn't
    // full, 37 x 18 has 3 x 2 tiles, 20 x 18 has 2 x 2, and 17 x 33 leaves one column and one row
    // for the last tiles.
    struct Case {
        std::uint16_t bits, samples, photometric;
        std::size_t width, height;
    };
    for (const Case c :
         {Case{8, 1, 1, 20, 10}, Case{16, 1, 1, 37, 18}, Case{8, 3, 2, 20, 18}, Case{16, 3, 2, 17, 33}}) {
        const std::size_t pixelBytes = c.bits / 8 * c.samples;
        const Bytes image = pattern(c.width * c.height * pixelBytes, c.bits + c.samples);
        TiffBuilder b;
        b.add()
            .image(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), c.bits, c.samples,
                   c.photometric)
            .tiles(tilesOf(image, c.width, c.height, pixelBytes, 16, 16), 16, 16);
        auto device = openMemory(b.build());
        ASSERT_TRUE(device) << c.width;
        Bytes expected = image;
        // Only whole samples change places; the byte order inside them stays. With 16 bits a pixel
        // has 6 bytes, and bytes 0 and 1 swap with 4 and 5.
        if (c.samples == 3) // delivered as blue, green, red
            for (std::size_t i = 0; i < expected.size(); i += pixelBytes)
                for (std::size_t k = 0; k < c.bits / 8u; ++k)
                    std::swap(expected[i + k], expected[i + 2 * (c.bits / 8u) + k]);
        EXPECT_EQ(packedRows(*device, 0), expected) << c.width << "x" << c.height << " " << c.bits;

        long long tw = 0, th = 0, rows = -1;
        auto frame = device->imageData(0);
        EXPECT_TRUE(frame->isTiled(&tw, &th));
        EXPECT_EQ(tw, 16);
        EXPECT_EQ(th, 16);
        EXPECT_FALSE(frame->isStriped(&rows));
        const auto attributes = device->attributes();
        EXPECT_EQ(attributes["tileWidthPx"], 16);
        EXPECT_EQ(attributes["tileHeightPx"], 16);
    }
}

TEST(TifPixels, SingleTilesAndStripsThroughTheDevice)
{
    // 20 x 10 in 16 x 16 tiles: the right tile has 4 valid columns and 10 rows.
    const Bytes image = pattern(200, 3);
    TiffBuilder tiled;
    tiled.add().image(20, 10, 8).tiles(tilesOf(image, 20, 10, 1, 16, 16), 16, 16);
    auto device = openMemory(tiled.build());
    ASSERT_TRUE(device);
    auto frame = openFrame(*device, 0, true);
    // The arguments are pixel coordinates, not tile numbers, and are rounded down to the tile's
    // corner: (17, 5) selects the tile at (16, 0).
    frame->setCurrentTile(17, 5);
    EXPECT_EQ(frame->currentTileX(), 16);
    EXPECT_EQ(frame->currentTileY(), 0);
    // The filler shows which bytes were written: the part of the tile outside the image must keep
    // the caller's 0x11.
    Bytes tile(16 * 16, 0x11);
    frame->readCurrentTile(tile.data(), 16);
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 16; ++x)
            EXPECT_EQ(tile[y * 16 + x], (x < 4 && y < 10) ? image[y * 20 + 16 + x] : 0x11) << x << "," << y;
    // Strip calls on a tiled frame are refused, even though the frame is open for reading.
    EXPECT_EQ(messageOf<std::logic_error>([&] { frame->setCurrentStrip(0); }), "Illegal call");
    EXPECT_EQ(messageOf<std::logic_error>([&] { frame->readCurrentStrip(tile.data(), 16); }), "Illegal call");

    // Pixels read through tiles, in the caller's order.
    Bytes pixels(3);
    // Pixel (19, 9) is byte 9 * 20 + 19 = 199 in the right tile and (0, 0) is in the left one, so
    // the list switches tiles twice and repeats a position. Results must be neither sorted nor
    // merged.
    frame->packedPixels({{19, 9}, {0, 0}, {19, 9}}, pixels.data(), pixels.size());
    EXPECT_EQ(pixels, (Bytes{image[199], image[0], image[199]}));

    TiffBuilder striped;
    // The bytes are widened because `stripsOf` takes 32-bit samples. Ten rows at 4 per strip give
    // strips of 4, 4 and 2 rows.
    striped.add().image(20, 10, 8).strips(stripsOf(std::vector<std::uint32_t>(image.begin(), image.end()), 20, 8, 4),
                                          4);
    device = openMemory(striped.build());
    ASSERT_TRUE(device);
    frame = openFrame(*device, 0, true);
    long long rows = 0;
    EXPECT_TRUE(frame->isStriped(&rows));
    EXPECT_EQ(rows, 4);
    // Callers that only want the yes or no answer may pass null for both sizes.
    EXPECT_FALSE(frame->isTiled(nullptr, nullptr));
    // Takes an image row, not a strip number, and rounds down to the strip's first row: 9 becomes
    // 8.
    frame->setCurrentStrip(9);
    EXPECT_EQ(frame->currentStrip(), 8);
    // Lines are 24 bytes apart but hold 20 pixels, so the 4 spare bytes of each line must stay
    // 0x22, as must the two lines past the end of the image.
    Bytes strip(4 * 24, 0x22);
    frame->readCurrentStrip(strip.data(), 24); // the last strip holds rows 8 and 9 only
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 24; ++x)
            EXPECT_EQ(strip[y * 24 + x], (y < 2 && x < 20) ? image[(8 + y) * 20 + x] : 0x22) << x << "," << y;
    EXPECT_EQ(messageOf<std::logic_error>([&] { frame->setCurrentTile(0, 0); }), "Illegal call");
    EXPECT_EQ(messageOf<std::logic_error>([&] { frame->currentTileX(); }), "Illegal call");
    EXPECT_EQ(messageOf<std::logic_error>([&] { frame->readCurrentTile(strip.data(), 24); }), "Illegal call");
}

TEST(TifPixels, ImageDataMessages)
{
    TiffBuilder b;
    b.add().image(4, 2, 8).strips({pattern(8, 1)}, 2);
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    Bytes buffer(64);

    // This frame is never opened, so each way of reading from it must throw. The full texts are
    // compared, so any change to the device's messages has to be repeated here.
    auto closed = device->imageData(0);
    EXPECT_EQ(messageOf<std::logic_error>([&] { closed->readCurrentPlane(buffer.data(), 4); }),
              "TifFileDevice::ImageData::readCurrentPlane: not radible");
    EXPECT_EQ(messageOf<std::logic_error>([&] { closed->readCurrentStrip(buffer.data(), 4); }),
              "TifFileDevice::ImageData::readCurrentStrip: not radible");
    EXPECT_EQ(messageOf<std::logic_error>([&] { closed->readCurrentTile(buffer.data(), 4); }),
              "TifFileDevice::ImageData::readCurrentTile: not radible");
    EXPECT_EQ(messageOf<std::logic_error>([&] { closed->packedImage(buffer.data(), 4); }),
              "IoImageDataDevice::readImage: not readible");

    // Opened for reading, so the write calls must fail, and the two rectangle calls fail in either
    // direction.
    auto reading = openFrame(*device, 0, true);
    EXPECT_EQ(messageOf<std::logic_error>([&] { reading->writeCurrentPlane(buffer.data(), 4); }),
              "TifFileDevice::ImageData::writeCurrentPlane: not writable");
    EXPECT_EQ(messageOf<std::logic_error>([&] { reading->writeCurrentStrip(buffer.data(), 4); }),
              "TifFileDevice::ImageData::writeCurrentStrip: not writable");
    EXPECT_EQ(messageOf<std::logic_error>([&] { reading->writeCurrentTile(buffer.data(), 4); }),
              "TifFileDevice::ImageData::writeCurrentTile: not writable");
    EXPECT_EQ(messageOf<std::logic_error>([&] {
                  reading->readCurrentPlaneRect(buffer.data(), 4, {0, 0, 1, 1});
              }),
              "TifFileDevice::ImageData::readCurrentPlane: not implemented");
    EXPECT_EQ(messageOf<std::logic_error>([&] {
                  reading->writeCurrentPlaneRect(buffer.data(), 4, {0, 0, 1, 1});
              }),
              "TifFileDevice::ImageData::writeCurrentPlane: not implemented");
    // No mapped memory is offered, so callers have to copy pixels through the read calls.
    EXPECT_EQ(reading->memoryMappedPlane(), nullptr);
    // The refused calls above must leave the frame usable: selecting and reading the plane still
    // works afterwards.
    reading->setCurrentPlane(0);
    EXPECT_EQ(reading->currentPlane(), 0);
    // The line distance of 4 equals the width, so the two rows fill the first 8 bytes without a
    // gap.
    reading->readCurrentPlane(buffer.data(), 4);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), pattern(8, 1));
}

namespace {

// CMYK samples of 0 or 255 convert to exact RGB values: R = (255 - K)(255 - C) / 255.
std::vector<std::uint32_t> cmykPixels()
{
    // Four samples per pixel in the order C, M, Y, K, three pixels per row. Cyan has C = 255 and K
    // = 0, so R = 255 * 0 / 255 = 0 while G and B stay 255.
    return {0,   0, 0,   0, 255, 0,   0,   0,   0,   255, 0, 0,  // white, cyan, magenta
            0,   0, 255, 0, 0,   0,   0,   255, 255, 255, 0, 0,  // yellow, black, blue
            255, 0, 255, 0, 0,   255, 255, 0,   0,   0,   0, 0}; // green, red, white
}

Bytes cmykAsBgr()
{
    // The same nine pixels as blue, green, red; cyan is 255, 255, 0. The three rows differ, so an
    // image delivered upside down would fail.
    return {255, 255, 255, 255, 255, 0,   255, 0,   255, //
            0,   255, 255, 0,   0,   0,   255, 0,   0,   //
            0,   255, 0,   0,   0,   255, 255, 255, 255};
}

} // namespace

// Colour spaces above RGB go through libtiff's RGBA reading; rows come out top to bottom.
TEST(TifPixels, RgbaReadColourSpaces)
{
    const auto cmyk = cmykPixels();
    TiffBuilder striped;
    // Photometric value 5 with InkSet 1 declares CMYK. Three rows at 2 per strip leave a short
    // last strip, so the row order has to hold across strips of unequal height.
    striped.add().image(3, 3, 8, 4, 5).shorts(InkSet, {1}).strips(stripsOf(cmyk, 12, 8, 2), 2);
    TiffBuilder tiled;
    {
        const Bytes image = littleEndian(cmyk, 1);
        // The whole image sits in the top left corner of one 16 x 16 tile, and the remaining 0xEE
        // pixels must not be delivered.
        tiled.add().image(3, 3, 8, 4, 5).shorts(InkSet, {1}).tiles(tilesOf(image, 3, 3, 4, 16, 16), 16, 16);
    }
    for (TiffBuilder* b : {&striped, &tiled}) {
        auto device = openMemory(b->build());
        ASSERT_TRUE(device);
        // Four samples are stored, but the frame must already report the three colour components
        // that reading delivers.
        expectLayout(*device, {8, 8, 3, 1, Interpretation::Rgb}, "CMYK");
        EXPECT_EQ(packedRows(*device, 0, true), cmykAsBgr()) << (b == &tiled ? "tiled" : "striped");
    }
}
