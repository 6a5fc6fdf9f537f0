// Plain TIFF files written through the device, read back through the device and, as an
// independent reader, through libtiff itself.
#include "TiffTestSupport.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace tifftest;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::TifFileDevice;
using nlohmann::json;

namespace {

// bits is the storage width of a component and significant the number of bits used in it. The case
// tables leave packed empty, and sourcePixels fills it from the other fields.
struct Written {
    std::uint32_t width, height, components, bits, significant;
    Bytes packed; // packed lines without padding
};

Bytes sourcePixels(const Written& w)
{
    const std::size_t bytes = w.width * w.height * w.components * (w.bits / 8);
    Bytes out(bytes);
    // Keeps 16-bit samples within the significant bits. With 12 bits the mask is 4095, and sample
    // 2 becomes (5462 + 17) & 4095 = 1383. The shift requires significant to be below 32.
    const std::uint32_t mask = (1u << w.significant) - 1;
    if (w.bits == 16) {
        for (std::size_t i = 0; i < bytes / 2; ++i) {
            const std::uint16_t v = static_cast<std::uint16_t>((i * 2731 + 17) & mask);
            std::memcpy(&out[2 * i], &v, 2);
        }
    } else {
        // The cast wraps modulo 256: byte 36 is 255 and byte 37, computed as 262, is 6.
        // Neighbouring bytes always differ, so shifted or swapped components are noticed.
        for (std::size_t i = 0; i < bytes; ++i)
            out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return out;
}

// Writes one frame; the attributes document may ask for tiles or compression.
void writeTiff(const std::string& path, const Written& w, json attributes, const json* metadata = nullptr)
{
    // ASSERT_TRUE leaves just this function, so after a failure the calling test goes on and its
    // own checks fail too.
    TifFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Write, 0, nullptr));
    // update() overwrites equal keys, so the values from w win over those of the caller. The
    // document is passed by value and the caller's copy stays unchanged.
    attributes.update({{"widthPx", w.width},
                       {"heightPx", w.height},
                       {"bitsPerComponentInMemory", w.bits},
                       {"bitsPerComponentSignificant", w.significant},
                       {"componentCount", w.components},
                       {"pixelDataType", "unsigned"}});
    device.setAttributes(attributes);
    if (metadata)
        device.setMetadata(*metadata);
    // The frame is opened after attributes and metadata are set, because its line size and the
    // kind of image written depend on them.
    auto frame = device.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
    const long long stride = frame->packedLineSize(4);
    const long long line = static_cast<long long>(w.width * w.components * (w.bits / 8));
    Bytes padded(static_cast<std::size_t>(stride * w.height), 0xCC);
    for (std::uint32_t y = 0; y < w.height; ++y)
        std::memcpy(&padded[y * stride], &w.packed[y * line], static_cast<std::size_t>(line));
    frame->setPackedImage(padded.data(), stride);
    // Frame first, then device: the callers open the same path again as soon as this function
    // returns, so the file has to be complete.
    frame->close();
    device.close();
}

// Zero means that libtiff reported no value. The tile sizes stay 0 for a file in strips, which is
// what the tests compare with.
struct LibtiffView {
    std::uint32_t width = 0, height = 0, tileWidth = 0, tileLength = 0;
    std::uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, maxSample = 0, planar = 0;
    Bytes pixels; // rows as stored, without padding
};

LibtiffView readWithLibtiff(const std::string& path)
{
    LibtiffView v;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    // EXPECT with an explicit return, because the ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_NE(tiff, nullptr);
    if (!tiff)
        return v;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &v.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &v.height);
    // The Defaulted calls fill in the TIFF default when a tag is absent, so a file may omit it.
    // The plain calls leave the field at 0, which makes a missing tag visible.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &v.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &v.samples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &v.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &v.compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &v.planar);
    // Read without default on purpose: the default is derived from the sample width and would hide
    // a missing tag.
    TIFFGetField(tiff, TIFFTAG_MAXSAMPLEVALUE, &v.maxSample);
    const std::size_t line = static_cast<std::size_t>(TIFFScanlineSize64(tiff));
    v.pixels.resize(line * v.height);
    if (TIFFIsTiled(tiff)) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &v.tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &v.tileLength);
        // Bytes per pixel over all samples: an RGB line of 37 pixels has 111 bytes, which gives 3.
        // This holds for interleaved samples of whole bytes.
        const std::size_t pixel = line / v.width;
        Bytes tile(static_cast<std::size_t>(TIFFTileSize64(tiff)));
        for (std::uint32_t ty = 0; ty < v.height; ty += v.tileLength)
            for (std::uint32_t tx = 0; tx < v.width; tx += v.tileWidth) {
                // Takes the pixel position of the tile corner and returns the number of decoded
                // bytes, or -1 on failure.
                EXPECT_GT(TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, tx, ty, 0, 0), tile.data(),
                                              static_cast<tmsize_t>(tile.size())),
                          0);
                // Tiles at the right and bottom edge are stored in full size, so the source step
                // is the whole tile width while the copy is cut to the image. At 37 x 20 with 16 x
                // 16 tiles the last one contributes 5 columns and 4 rows.
                for (std::uint32_t y = ty; y < std::min(v.height, ty + v.tileLength); ++y)
                    std::memcpy(&v.pixels[y * line + tx * pixel], &tile[(y - ty) * v.tileWidth * pixel],
                                std::min(v.tileWidth, v.width - tx) * pixel);
            }
    } else {
        // Rows are read in ascending order, as libtiff needs for compressed strips, where it
        // cannot jump to an arbitrary line.
        for (std::uint32_t y = 0; y < v.height; ++y)
            EXPECT_EQ(TIFFReadScanline(tiff, &v.pixels[y * line], y, 0), 1) << y;
    }
    TIFFClose(tiff);
    return v;
}

// Swaps the first and third component of each pixel and keeps the byte order inside a component.
// Applying it twice restores the input, so it serves both directions between memory and file
// order.
Bytes reversedComponents(const Bytes& packed, std::size_t componentBytes)
{
    Bytes out = packed;
    for (std::size_t i = 0; i + 3 * componentBytes <= out.size(); i += 3 * componentBytes)
        for (std::size_t k = 0; k < componentBytes; ++k)
            std::swap(out[i + k], out[i + 2 * componentBytes + k]);
    return out;
}

} // namespace

TEST(TifWrite, PlainFilesReadBack)
{
    // Expected file values: tileWidth 0 means strips, compression 1 is none and 5 is LZW,
    // photometric 1 is grey with black as zero and 2 is RGB. maxSample is 2^significant - 1, so 12
    // bits give 4095.
    struct Case {
        std::string name;
        Written w;
        json extra;
        std::uint32_t tileWidth;
        std::uint16_t compression, photometric, maxSample;
    };
    // Most sizes are chosen to be awkward: lines of 5 bytes need padding, and 40 x 36 or 37 x 20
    // are no multiples of 16, so the edge tiles are partly filled.
    std::vector<Case> cases = {
        {"mono 8", {5, 3, 1, 8, 8, {}}, json::object(), 0, 1, 1, 255},
        {"mono 16 of 12 bits", {7, 4, 1, 16, 12, {}}, json::object(), 0, 1, 1, 4095},
        {"mono 16 LZW", {9, 5, 1, 16, 16, {}}, {{"compressionType", "lossless"}}, 0, 5, 1, 65535},
        {"tiled mono 16", {40, 36, 1, 16, 16, {}}, {{"tileWidthPx", 16}, {"tileHeightPx", 16}}, 16, 1, 1, 65535},
        {"tiled RGB 8", {37, 20, 3, 8, 8, {}}, {{"tileWidthPx", 16}, {"tileHeightPx", 16}}, 16, 1, 2, 255},
        // A tile as large as the frame is no tile at all.
        {"tile of the frame size", {16, 16, 1, 8, 8, {}}, {{"tileWidthPx", 16}, {"tileHeightPx", 16}}, 0, 1, 1, 255},
    };
    for (Case& c : cases) {
        c.w.packed = sourcePixels(c.w);
        vxqtest::TempDir dir;
        const std::string path = dir.file("written.tif");
        writeTiff(path, c.w, c.extra);

        const LibtiffView v = readWithLibtiff(path);
        EXPECT_EQ(v.width, c.w.width) << c.name;
        EXPECT_EQ(v.height, c.w.height) << c.name;
        EXPECT_EQ(v.bits, c.w.bits) << c.name;
        EXPECT_EQ(v.samples, c.w.components) << c.name;
        EXPECT_EQ(v.planar, 1) << c.name;
        EXPECT_EQ(v.photometric, c.photometric) << c.name;
        EXPECT_EQ(v.compression, c.compression) << c.name;
        EXPECT_EQ(v.maxSample, c.maxSample) << c.name;
        EXPECT_EQ(v.tileWidth, c.tileWidth) << c.name;
        if (c.tileWidth) {
            EXPECT_EQ(v.tileLength, 16u) << c.name;
        }
        // Packed colour pixels are blue, green, red in memory, as the reader delivers them;
        // the file holds red, green, blue.
        const bool rgb = c.photometric == 2;
        EXPECT_EQ(v.pixels, rgb ? reversedComponents(c.w.packed, c.w.bits / 8) : c.w.packed) << c.name;

        // The second reading goes through the device, which hands colour back in memory order, so
        // the source is expected unreversed. The libtiff check above catches a mistake that writer
        // and reader share and that would cancel out here.
        TifFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr)) << c.name;
        EXPECT_EQ(device.attributes()["widthPx"], c.w.width) << c.name;
        EXPECT_EQ(device.attributes()["bitsPerComponentSignificant"], c.w.significant) << c.name;
        EXPECT_EQ(packedRows(device, 0), c.w.packed) << c.name;
    }
}

TEST(TifWrite, MetadataDecidesBetweenRgbAndThreeMonochromeSamples)
{
    // Both documents describe three components in total, as one channel of three or as three
    // channels of one, so the pixel data is the same and the channel layout alone differs.
    const json oneRgbChannel = {{"channels", {{{"channel", {{"name", "RGB"}}}, {"volume", {{"componentCount", 3}}}}}}};
    const json threeChannels = {{"channels",
                                 {{{"channel", {{"name", "a"}}}, {"volume", {{"componentCount", 1}}}},
                                  {{"channel", {{"name", "b"}}}, {"volume", {{"componentCount", 1}}}},
                                  {{"channel", {{"name", "c"}}}, {"volume", {{"componentCount", 1}}}}}}};
    // Iterating over pointers lets the address tell below which document is in use.
    for (const json* metadata : {&oneRgbChannel, &threeChannels}) {
        Written w{6, 2, 3, 8, 8, {}};
        w.packed = sourcePixels(w);
        vxqtest::TempDir dir;
        const std::string path = dir.file("three.tif");
        writeTiff(path, w, json::object(), metadata);
        const bool rgb = metadata == &oneRgbChannel;
        const LibtiffView v = readWithLibtiff(path);
        // Three separate channels are written as photometric 1 with the samples in the given
        // order; the reversal applies to RGB alone. The device returns the same packed bytes in
        // both cases.
        EXPECT_EQ(v.photometric, rgb ? 2 : 1);
        EXPECT_EQ(v.pixels, rgb ? reversedComponents(w.packed, 1) : w.packed);
        TifFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr));
        EXPECT_EQ(packedRows(device, 0), w.packed);
    }
}

TEST(TifWrite, WritableDeviceRefusesReaderOperations)
{
    vxqtest::TempDir dir;
    TifFileDevice device(dir.file("w.tif"));
    ASSERT_TRUE(device.open(IoDevice::Write, 0, nullptr));
    EXPECT_EQ(device.openMode(), IoDevice::Write);
    // The setters fail with a logic_error although the device is open for writing; the message
    // names the method, and the exact text is compared.
    EXPECT_EQ(messageOf<std::logic_error>([&] { device.setExperiment(json::array()); }),
              "TifFileDevice::setExperiment not implemented");
    EXPECT_EQ(messageOf<std::logic_error>([&] { device.setTextInfo(json::object()); }),
              "TifFileDevice::setTextInfo not implemented");
    EXPECT_EQ(messageOf<std::logic_error>([&] { device.setFrameMetadata(0, json::object()); }),
              "TifFileDevice::setFrameMetadata not implemented");
}

// tifffile is the reference reader from outside libtiff; the check needs python3 with tifffile.
TEST(TifWrite, WrittenFilesAreReadableByTifffile)
{
    // A non-zero status means that the interpreter or the module is missing. The test is then
    // skipped, since that says nothing about the writer.
    if (std::system("python3 -c 'import tifffile' > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with tifffile is not available";
    struct Case {
        std::string name;
        Written w;
        json extra;
    };
    std::vector<Case> cases = {
        {"mono8.tif", {5, 3, 1, 8, 8, {}}, json::object()},
        {"mono16.tif", {7, 4, 1, 16, 12, {}}, json::object()},
        {"rgb8.tif", {6, 5, 3, 8, 8, {}}, json::object()},
        {"tiled16.tif", {40, 36, 1, 16, 16, {}}, {{"tileWidthPx", 16}, {"tileHeightPx", 16}}},
        {"tiledrgb.tif", {37, 20, 3, 8, 8, {}}, {{"tileWidthPx", 16}, {"tileHeightPx", 16}}},
    };
    // One directory for all cases, unlike the tests above, because a single Python process reads
    // all the files after the loop.
    vxqtest::TempDir dir;
    const std::string script = dir.file("dump.py");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python runs it. The script stores the pixels of each image in a .raw file and
    // prints name, shape and type.
    std::ofstream(script) << "import sys, tifffile\n"
                             "for name in sys.argv[1:]:\n"
                             "    a = tifffile.imread(name)\n"
                             "    open(name + '.raw', 'wb').write(a.tobytes())\n"
                             "    print(name.rsplit('/', 1)[-1], *a.shape, a.dtype)\n";
    std::string command = "python3 " + script;
    for (Case& c : cases) {
        c.w.packed = sourcePixels(c.w);
        writeTiff(dir.file(c.name), c.w, c.extra);
        command += " " + dir.file(c.name);
    }
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    // Reads until the script closes its output, joining pieces of at most 255 characters; pclose
    // below then yields its exit status.
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ASSERT_EQ(::pclose(pipe), 0) << output;

    std::string expectedOutput;
    for (const Case& c : cases) {
        // One line per file, in the order of the command line. The shape is height before width,
        // with a third dimension for colour: "rgb8.tif 5 6 3 uint8" against "mono16.tif 4 7
        // uint16".
        expectedOutput += c.name + " " + std::to_string(c.w.height) + " " + std::to_string(c.w.width) +
                          (c.w.components == 3 ? " 3" : "") + (c.w.bits == 8 ? " uint8\n" : " uint16\n");
        std::ifstream raw(dir.file(c.name) + ".raw", std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const Bytes read((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
        // tifffile gives red, green, blue; the packed source held blue, green, red.
        EXPECT_EQ(read, c.w.components == 3 ? reversedComponents(c.w.packed, 1) : c.w.packed) << c.name;
    }
    EXPECT_EQ(output, expectedOutput);
}
