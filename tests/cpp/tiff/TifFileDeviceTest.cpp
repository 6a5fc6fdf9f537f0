// The TIFF file device over plain TIFF files: opening, the standard tags and what the plain
// reader derives from them, and the flat interface on TIFF files.
#include "TiffBuilder.h"
#include "TiffTestSupport.h"

#include "api/KivFile.h"
#include "io/IoFileDevice.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace tiffbuild;
using namespace tifftest;
using Kiv::IoDevice;
using Kiv::TifFileDevice;
using nlohmann::json;

namespace {

// Binary mode keeps the bytes from being changed by line-end translation. An existing file is
// replaced, and the stream is closed on return, so the file can be opened right away.
void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A one-strip grey page whose byte i is i * 3 + seed, modulo 256. At 4 x 2 with seed 0 the pixels
// are 0, 3, 6 ... 21, which OpenModesAndClosedDevice expects literally. Equal arguments give equal
// bytes.
Bytes gray8(std::uint32_t width, std::uint32_t height, unsigned seed = 0)
{
    TiffBuilder b;
    Bytes pixels(width * height);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 3 + seed);
    b.add().image(width, height, 8).strips({pixels}, height);
    return b.build();
}

} // namespace

TEST(TifFileDevice, AcceptedNames)
{
    // Only the last extension decides, in any letter case: a folder called dir.vxq or an earlier
    // .json in the name does not matter.
    for (const char* name : {"a.tif", "b.TIFF", "c.Stk", "d.tiff", "dir.vxq/e.tif", "f.json.TIF"})
        EXPECT_TRUE(TifFileDevice::isAcceptableFilename(std::string(name))) << name;
    // The bare word "tif" has no dot and so no extension, and in "a.tif.json" the last extension
    // is the wrong one.
    for (const char* name : {"a.vxq", "tif", "a.tif.json", "a.tifx", "a.", ""})
        EXPECT_FALSE(TifFileDevice::isAcceptableFilename(std::string(name))) << name;
    EXPECT_TRUE(TifFileDevice::isAcceptableFilename(std::wstring(L"\u00e9t\u00e9.TiF")));
}

// What the plain reader derives from the standard tags, as raw attributes.
TEST(TifFileDevice, PlainAttributesTable)
{
    // A page layout and the attributes expected from it. `stored` is the sample width in memory
    // and `used` the significant bits in it.
    struct Case {
        std::string name;
        std::function<void(Directory&)> build;
        // The row size is width * components * stored / 8 rounded up to a multiple of 4. Five RGB
        // pixels of 16 bits take 30 bytes and give 32; nine 1-bit pixels are stored as 9 bytes and
        // give 12.
        std::uint32_t widthBytes, components, stored, used, tileWidth, tileHeight;
    };
    // The byte counts follow the packed rows of the file, not those in memory: two 10-bit pixels
    // fill 20 bits, so 3 bytes a row and 6 for both rows. Four-sample pages come out with 3
    // components. For strips the tile is the frame width by the rows per strip, limited to the
    // frame height.
    const std::vector<Case> cases = {
        {"3 px 8-bit", [](Directory& d) { d.image(3, 2, 8).strips({Bytes(6)}, 2); }, 4, 1, 8, 8, 3, 2},
        {"RGB 16 in strips of 1",
         [](Directory& d) { d.image(5, 4, 16, 3, 2).strips(std::vector<Bytes>(4, Bytes(30)), 1); }, 32, 3, 16, 16, 5,
         1},
        {"RGB planar",
         [](Directory& d) {
             // Planar configuration 2 stores each component apart, so the page needs three strips
             // of 3 * 2 = 6 bytes instead of one of 18.
             d.image(3, 2, 8, 3, 2).shorts(PlanarConfig, {2}).strips(std::vector<Bytes>(3, Bytes(6)), 2);
         },
         12, 3, 8, 8, 3, 2},
        {"RGBA 8", [](Directory& d) { d.image(3, 2, 8, 4, 2).shorts(ExtraSamples, {2}).strips({Bytes(24)}, 2); }, 12, 3,
         8, 8, 3, 2},
        {"16-bit max 4095",
         [](Directory& d) { d.image(2, 2, 16).shorts(MaxSampleValue, {4095}).strips({Bytes(8)}, 2); }, 4, 1, 16, 12, 2,
         2},
        {"16-bit max 1023",
         [](Directory& d) { d.image(2, 2, 16).shorts(MaxSampleValue, {1023}).strips({Bytes(8)}, 2); }, 4, 1, 16, 10, 2,
         2},
        {"10-bit max 1023",
         [](Directory& d) { d.image(2, 2, 10).shorts(MaxSampleValue, {1023}).strips({Bytes(6)}, 2); }, 4, 1, 16, 10, 2,
         2},
        // The maximum is masked to the sample width before its bit length is taken.
        {"12-bit max 8191",
         [](Directory& d) { d.image(2, 2, 12).shorts(MaxSampleValue, {8191}).strips({Bytes(6)}, 2); }, 4, 1, 16, 12, 2,
         2},
        {"8-bit max 15", [](Directory& d) { d.image(2, 2, 8).shorts(MaxSampleValue, {15}).strips({Bytes(4)}, 2); }, 4,
         1, 8, 8, 2, 2},
        {"1-bit", [](Directory& d) { d.image(9, 2, 1).strips({Bytes(4)}, 2); }, 12, 1, 8, 8, 9, 2},
        {"24-bit", [](Directory& d) { d.image(3, 1, 24).strips({Bytes(9)}, 1); }, 12, 1, 32, 24, 3, 1},
        {"rows per strip 2^32-1", [](Directory& d) { d.image(7, 5, 8).strips({Bytes(35)}, 4294967295u); }, 8, 1, 8, 8,
         7, 5},
        {"tiled", [](Directory& d) { d.image(20, 10, 8).tiles(std::vector<Bytes>(2, Bytes(256)), 16, 16); }, 20, 1, 8,
         8, 16, 16},
        {"CMYK", [](Directory& d) { d.image(3, 2, 8, 4, 5).shorts(InkSet, {1}).strips({Bytes(24)}, 2); }, 12, 3, 8, 8,
         3, 2},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        c.build(b.add());
        auto device = openMemory(b.build());
        ASSERT_TRUE(device) << c.name;
        const json raw = device->rawMetadata();
        ASSERT_TRUE(raw.contains("Attributes_dic")) << c.name;
        const json& a = raw["Attributes_dic"];
        // Comparing the whole object also fixes the set of keys: one too many or one missing fails
        // just as a wrong value does.
        const json expected = {{"uiWidth_u32", a.value("uiWidth_u32", 0u)},
                               {"uiHeight_u32", a.value("uiHeight_u32", 0u)},
                               {"uiWidthBytes_u32", c.widthBytes},
                               {"uiComp_u32", c.components},
                               {"uiBpcInMemory_u32", c.stored},
                               {"uiBpcSignificant_u32", c.used},
                               {"uiSequenceCount_u32", 1u},
                               {"eCompression_i32", 0},
                               {"dCompressionParam_dbl", 1.0},
                               {"uiTileWidth_u32", c.tileWidth},
                               {"uiTileHeight_u32", c.tileHeight}};
        EXPECT_EQ(a, expected) << c.name;
        // The comparison above treats signed and unsigned numbers of equal value as equal, so the
        // signed type needs its own check. is_number_integer() is true for unsigned values too,
        // hence the second condition.
        EXPECT_TRUE(a["eCompression_i32"].is_number_integer() && !a["eCompression_i32"].is_number_unsigned()) << c.name;
        // These sections must be absent altogether for a plain TIFF file, not present and empty.
        EXPECT_FALSE(raw.contains("Experiment_dic") || raw.contains("Metadata_dic") || raw.contains("TextInfo_dic"))
            << c.name;
        // The public document is built from the same file, with other key names and the
        // compression given as a word.
        const json attributes = device->attributes();
        EXPECT_EQ(attributes["sequenceCount"], 1) << c.name;
        EXPECT_EQ(attributes["compressionType"], "lossless") << c.name;
        EXPECT_EQ(attributes["componentCount"], c.components) << c.name;
    }
}

TEST(TifFileDevice, TileKeysOfTheAttributesDocument)
{
    TiffBuilder whole; // one strip of the whole height: the frame is its own tile
    whole.add().image(7, 5, 8).strips({Bytes(35)}, 4294967295u);
    const json a = openMemory(whole.build())->attributes();
    // Tile keys appear only when the tile differs from the frame. The huge rows-per-strip value is
    // cut to the 5 rows of the frame, so nothing is left to report.
    EXPECT_FALSE(a.contains("tileWidthPx") || a.contains("tileHeightPx"));
    EXPECT_EQ(a["widthPx"], 7);
    EXPECT_EQ(a["heightPx"], 5);
    EXPECT_EQ(a["widthBytes"], 8);

    TiffBuilder strips;
    // Two strips of two rows and one of a single row: 14 + 14 + 7 bytes make 5 rows of 7. The
    // reported tile height is the nominal 2, not that of the short last strip.
    strips.add().image(7, 5, 8).strips({Bytes(14), Bytes(14), Bytes(7)}, 2);
    const json s = openMemory(strips.build())->attributes();
    EXPECT_EQ(s["tileWidthPx"], 7);
    EXPECT_EQ(s["tileHeightPx"], 2);
}

TEST(TifFileDevice, MultiPageFileWithoutPrivateTagsIsOneFrame)
{
    // Pages of one size but different depths: everything comes from the first page.
    TiffBuilder b;
    // The three pages have different contents, so data taken from a later page would show in the
    // pixel check below.
    b.add().image(4, 2, 8).strips({Bytes{1, 2, 3, 4, 5, 6, 7, 8}}, 2);
    b.add().image(4, 2, 16).strips({Bytes(16, 9)}, 2);
    b.add().image(4, 2, 8).strips({Bytes(8, 7)}, 2);
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->sequenceCount(), 1u);
    EXPECT_TRUE(device->loopIndexes(0).empty());
    // One frame without coordinates is a list holding one empty entry, not an empty list.
    EXPECT_EQ(device->allLoopIndexes(), std::vector<std::vector<std::uint32_t>>{{}});
    EXPECT_EQ(device->attributes()["sequenceCount"], 1);
    EXPECT_EQ(device->attributes()["bitsPerComponentInMemory"], 8);
    EXPECT_EQ(packedRows(*device, 0), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // A value other than any valid index, to show that the failed lookup leaves the output alone.
    // The lookup fails because it passes one coordinate where the file has no loops.
    std::uint32_t index = 7;
    EXPECT_FALSE(device->sequenceIndex({0}, &index));
    EXPECT_EQ(index, 7u);

    // Documents that a plain file does not have come back as null, while metadata() still returns
    // an object.
    EXPECT_TRUE(device->experiment().is_null());
    EXPECT_TRUE(device->textInfo().is_null());
    EXPECT_TRUE(device->frameMetadata(0, "").is_null());
    EXPECT_TRUE(device->customMetadata("x").is_null());
    EXPECT_TRUE(device->customMetadata("x", 0).is_null());
    EXPECT_TRUE(device->customData("x").empty());
    EXPECT_TRUE(device->metadata().is_object());
    // A device opened over memory has no path to report.
    EXPECT_EQ(device->filename(), "");
    EXPECT_EQ(device->openMode(), IoDevice::Read);
}

TEST(TifFileDevice, PagesAsFramesOnRequest)
{
    TiffBuilder b;
    b.add().image(4, 2, 8).strips({Bytes{1, 2, 3, 4, 5, 6, 7, 8}}, 2);
    b.add().image(4, 2, 8).strips({Bytes{9, 9, 9, 9}, Bytes{8, 8, 8, 8}}, 1); // other strips, same layout
    b.add().image(4, 2, 16).strips({Bytes(16, 9)}, 2);
    // Kept in a local declared before the device, so the memory outlives it.
    const Bytes bytes = b.build();
    Kiv::TifFileDevice device(bytes.size(), bytes.data());
    // The flag turns pages into frames; without it the same kind of file counts as a single frame,
    // as the previous test shows.
    ASSERT_TRUE(device.open(IoDevice::Read, Kiv::IoImageFileDevice::TiffPages, nullptr));
    EXPECT_EQ(device.sequenceCount(), 3u);
    // The pages form one loop, and a frame's only coordinate is its page number.
    EXPECT_EQ(device.loopIndexes(2), std::vector<std::uint32_t>{2});
    // Page 1 is read before page 0, so the device has to go back to an earlier page as well as
    // forward.
    EXPECT_EQ(packedRows(device, 1), (Bytes{9, 9, 9, 9, 8, 8, 8, 8}));
    EXPECT_EQ(packedRows(device, 0), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // A page of another layout is refused rather than read into a buffer sized for the first.
    auto frame = device.imageData(2);
    // Opening the odd page succeeds; the refusal comes only when its pixels are asked for.
    ASSERT_TRUE(frame->open(Kiv::IoImageDataDevice::Read));
    // Eight bytes are enough for a 4 x 2 page of 8 bits, while page 2 holds 16.
    Bytes out(8, 0);
    EXPECT_THROW(frame->packedImage(out.data(), 4), std::runtime_error);
    // The exception must leave the device usable for the pages that do match.
    EXPECT_EQ(packedRows(device, 0), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TifFileDevice, MissingStandardTags)
{
    // libtiff itself refuses some of these; what it lets through must fail with the named message.
    struct Case {
        std::string name;
        Tag removed;
        bool tiled;
        std::string message;
    };
    const Case cases[] = {
        {"width", ImageWidth, false, "missing IMAGEWIDTH tag"},
        {"length", ImageLength, false, "missing IMAGELENGTH tag"},
        {"tile length", TileLength, true, "missing TILELENGTH tag"},
        {"photometric", Photometric, false, "missing PHOTOMETRIC tag"},
    };
    for (const Case& c : cases) {
        TiffBuilder b;
        Directory& d = b.add().image(4, 2, 8);
        if (c.tiled)
            d.tiles({Bytes(256)}, 16, 16);
        else
            d.strips({Bytes(8)}, 2);
        // Taken out last, once image() and strips() or tiles() have put in everything they write.
        d.remove(c.removed);
        const Bytes bytes = b.build();
        TifFileDevice device(bytes.size(), bytes.data());
        // Stays false if open() throws, so the branch for the silent case below looks at a real
        // return value only.
        bool opened = false;
        const std::string message =
            messageOf<std::runtime_error>([&] { opened = device.open(IoDevice::Read, 0, nullptr); });
        // Two outcomes are accepted: an exception with exactly the named message, or no exception
        // and a false return, which is how a refusal by libtiff itself shows.
        if (message != "(none)") {
            EXPECT_EQ(message, c.message) << c.name;
        } else {
            EXPECT_FALSE(opened) << c.name;
        }
    }

    // libtiff opens a file without a photometric tag, so the device must name it.
    TiffBuilder b;
    b.add().image(4, 2, 8).remove(Photometric).strips({Bytes(8)}, 2);
    const Bytes bytes = b.build();
    TifFileDevice device(bytes.size(), bytes.data());
    // Here the false return is not accepted: open() has to throw.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { device.open(IoDevice::Read, 0, nullptr); }),
              "missing PHOTOMETRIC tag");
}

TEST(TifFileDevice, OpenModesAndClosedDevice)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("modes.tif");
    writeFile(path, gray8(4, 2));
    // The order matters: read-and-update goes first, because the second mode may empty the file.
    for (IoDevice::OpenMode mode : {IoDevice::Read | IoDevice::Update, IoDevice::Write | IoDevice::Update}) {
        // Runs at the start of the second pass, before write-and-update is tried, so the size it
        // measures is what the first refused open left behind.
        if (mode == (IoDevice::Write | IoDevice::Update)) {
            Kiv::IoFileDevice before(path);
            ASSERT_TRUE(before.open(IoDevice::Read));
            EXPECT_EQ(before.size(), static_cast<long long>(gray8(4, 2).size())); // read-and-update left it alone
        }
        TifFileDevice device(path);
        EXPECT_FALSE(device.open(mode, 0, nullptr)) << mode;
        // A refused open leaves the device closed, with mode 0, yet it still knows its path.
        EXPECT_EQ(device.openMode(), 0) << mode;
        EXPECT_EQ(device.filename(), path);
        EXPECT_EQ(messageOf<std::logic_error>([&] { device.attributes(); }), "device is not open");
    }
    writeFile(path, gray8(4, 2)); // write-and-update may have emptied it before being refused

    TifFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr));
    EXPECT_EQ(device.filename(), path);
    EXPECT_EQ(packedRows(device, 0), (Bytes{0, 3, 6, 9, 12, 15, 18, 21}));
    device.close();
    EXPECT_EQ(device.openMode(), 0);
    // Each query on a closed device must throw the same logic_error and not return stale or empty
    // data.
    for (auto call : std::vector<std::function<void()>>{
             [&] { device.attributes(); }, [&] { device.sequenceCount(); }, [&] { device.imageData(0); },
             [&] { device.experiment(); }, [&] { device.rawMetadata(); }, [&] { device.loopIndexes(0); },
             [&] { device.metadata(); }, [&] { device.textInfo(); }, [&] { device.frameMetadata(0, ""); }})
        EXPECT_EQ(messageOf<std::logic_error>(call), "device is not open");
    // The same object can be opened again after close().
    ASSERT_TRUE(device.open(IoDevice::Read, 0, nullptr)); // and again
    EXPECT_EQ(device.sequenceCount(), 1u);

    // A missing file, foreign bytes and an empty buffer all make open() return false without
    // throwing.
    TifFileDevice missing(dir.file("none.tif"));
    EXPECT_FALSE(missing.open(IoDevice::Read, 0, nullptr));
    const Bytes notTiff = {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'};
    TifFileDevice garbage(notTiff.size(), notTiff.data());
    EXPECT_FALSE(garbage.open(IoDevice::Read, 0, nullptr));
    // Gives the zero-length device a valid pointer, so the length alone is what makes it fail.
    const char none = 0;
    TifFileDevice empty(0, &none);
    EXPECT_FALSE(empty.open(IoDevice::Read, 0, nullptr));
}

namespace {

// Closes a file handle when it goes out of scope. A void pointer cannot be deleted, so unique_ptr
// needs this type; it does not call it for a null handle, which a failed open returns.
struct FileCloser {
    void operator()(void* handle) const { Kiv_FileClose(handle); }
};
using Handle = std::unique_ptr<void, FileCloser>;

// Strings handed out by the flat interface go back through its own free function. A null string,
// the answer for an absent document, never reaches it.
struct StringFree {
    void operator()(char* text) const { Kiv_FileFreeString(text); }
};
using Text = std::unique_ptr<char, StringFree>;

} // namespace

TEST(TifFlatInterface, OpensTiffNamesInAnyCase)
{
    vxqtest::TempDir dir;
    const Bytes bytes = gray8(4, 2);
    for (const char* name : {"a.tif", "b.TIF", "c.tiff", "d.TiFf", "e.stk", "f.STK"}) {
        // The contents are the same valid TIFF each time, so only the name can make a difference.
        writeFile(dir.file(name), bytes);
        Handle handle(Kiv_FileOpenForReadUtf8(dir.file(name).c_str()));
        EXPECT_NE(handle.get(), nullptr) << name;
        EXPECT_EQ(Kiv_FileGetSeqCount(handle.get()), 1u) << name;
    }
    // A correct little-endian header whose directory offset, 0x7FFFFFFF, lies far beyond the eight
    // bytes of the file. The name is accepted, and the open fails on the contents.
    writeFile(dir.file("bad.tif"), Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(dir.file("bad.tif").c_str()), nullptr);
    // The reverse case: valid contents under a name whose last extension is not a TIFF one.
    writeFile(dir.file("g.tif.json"), bytes);
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(dir.file("g.tif.json").c_str()), nullptr);
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(dir.file("missing.tif").c_str()), nullptr);
    // A TIFF named like a container is not taken for one.
    writeFile(dir.file("h.vxq"), bytes);
    EXPECT_EQ(Kiv_FileOpenForReadUtf8(dir.file("h.vxq").c_str()), nullptr);
}

TEST(TifFlatInterface, DocumentsAndPictures)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("twelve.tif");
    // 5 x 3 samples of 16 bits with 12 significant: the picture reports 12 bits.
    std::vector<std::uint32_t> samples(15);
    // 273 is 0x111, so sample 5 is 0x555 and the largest, 14 * 273 = 3822, still fits in 12 bits.
    for (std::uint32_t i = 0; i < 15; ++i)
        samples[i] = i * 273;
    TiffBuilder b;
    b.add().image(5, 3, 16).shorts(MaxSampleValue, {4095}).strips({u16Bytes(samples)}, 3);
    writeFile(path, b.build());

    Handle handle(Kiv_FileOpenForReadUtf8(path.c_str()));
    ASSERT_NE(handle.get(), nullptr);
    void* h = handle.get();
    Text attributes(Kiv_FileGetAttributes(h));
    ASSERT_NE(attributes.get(), nullptr);
    const json a = json::parse(attributes.get());
    EXPECT_EQ(a["widthPx"], 5);
    EXPECT_EQ(a["bitsPerComponentSignificant"], 12);
    EXPECT_EQ(a["bitsPerComponentInMemory"], 16);
    // The temporary wrapper lives to the end of the statement, so a string returned by mistake
    // would still be freed.
    EXPECT_EQ(Text(Kiv_FileGetExperiment(h)).get(), nullptr);
    EXPECT_EQ(Text(Kiv_FileGetTextinfo(h)).get(), nullptr);
    EXPECT_EQ(Text(Kiv_FileGetFrameMetadata(h, 0)).get(), nullptr);
    Text metadata(Kiv_FileGetMetadata(h));
    ASSERT_NE(metadata.get(), nullptr);
    EXPECT_TRUE(json::parse(metadata.get()).is_object());
    // Without loops there are no coordinates, so a null buffer of length 0 is enough for the call
    // after this one.
    EXPECT_EQ(Kiv_FileGetCoordSize(h), 0u);
    EXPECT_EQ(Kiv_FileGetCoordsFromSeqIndex(h, 0, nullptr, 0), 0u);

    KivPicture picture{};
    ASSERT_EQ(Kiv_FileGetImageData(h, 0, &picture), KIV_OK);
    EXPECT_EQ(picture.width, 5u);
    EXPECT_EQ(picture.height, 3u);
    EXPECT_EQ(picture.bitsPerComponent, 12u);
    EXPECT_EQ(picture.components, 1u);
    // Five samples of two bytes make 10, rounded up to a multiple of 4.
    EXPECT_EQ(picture.widthBytes, 12u);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) {
            std::uint16_t value = 0;
            // Steps by the padded row of 12 bytes, not 10, or the second row would start in the
            // padding of the first. Copying the two bytes avoids reading through a cast pointer.
            std::memcpy(&value, static_cast<char*>(picture.pixels) + y * 12 + x * 2, 2);
            EXPECT_EQ(value, samples[y * 5 + x]) << x << "," << y;
        }
    // A copy of the fields only: both structures point to the same pixels, so just one of them may
    // be destroyed.
    const KivPicture before = picture;
    // The file has a single frame, so index 1 is out of range. The failed call must leave the
    // picture as it was, its pixel pointer included, because the caller still owns that memory.
    EXPECT_EQ(Kiv_FileGetImageData(h, 1, &picture), KIV_ERR_FAIL);
    EXPECT_EQ(std::memcmp(&before, &picture, sizeof picture), 0);
    Kiv_DestroyPicture(&picture);

    // RGB pictures hold blue, green, red.
    const std::string rgb = dir.file("rgb.tiff");
    TiffBuilder colour;
    // Two pixels, (1, 2, 3) and (4, 5, 6) in red, green, blue order; in the picture each comes out
    // reversed.
    colour.add().image(2, 1, 8, 3, 2).strips({{1, 2, 3, 4, 5, 6}}, 1);
    writeFile(rgb, colour.build());
    Handle rgbHandle(Kiv_FileOpenForReadUtf8(rgb.c_str()));
    ASSERT_NE(rgbHandle.get(), nullptr);
    KivPicture rgbPicture{};
    ASSERT_EQ(Kiv_FileGetImageData(rgbHandle.get(), 0, &rgbPicture), KIV_OK);
    EXPECT_EQ(rgbPicture.components, 3u);
    EXPECT_EQ(rgbPicture.widthBytes, 8u);
    // Compares the 6 pixel bytes and leaves out the 2 bytes that pad the row to 8.
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(rgbPicture.pixels), static_cast<std::uint8_t*>(rgbPicture.pixels) + 6),
              (Bytes{3, 2, 1, 6, 5, 4}));
    Kiv_DestroyPicture(&rgbPicture);
}
