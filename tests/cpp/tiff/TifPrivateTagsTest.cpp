// TIFF files carrying the library's metadata in private tags: which directory holds the tags,
// directories per frame, the section look-ups and their precedence, frame times.
#include "MetadataSections.h"
#include "TiffBuilder.h"
#include "TiffTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tiffbuild;
using namespace tifftest;
using nlohmann::json;

namespace {

// Pixels of directory d: 4 x 2 bytes, each telling its directory.
Bytes directoryPixels(unsigned d)
{
    // Byte i of directory d is d * 16 + i, so directory 7 holds 112 to 119. The ranges stay
    // distinct up to d = 15; directory 16 would wrap to the bytes of directory 0. The largest file
    // here has 12 directories.
    Bytes p(8);
    for (unsigned i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(d * 16 + i);
    return p;
}

// Every directory gets the same size and no private tags; the tests add those through b[i]. The
// equal size matters, because it decides which directory the tags are read from.
TiffBuilder directories(unsigned count)
{
    TiffBuilder b;
    for (unsigned d = 0; d < count; ++d)
        b.add().image(4, 2, 8).strips({directoryPixels(d)}, 2);
    return b;
}

// One plane with one component. The description "DAPI" is what a later test expects as the channel
// name, and the calibration 0.25 tells this object from the competing one with 9.0.
const json pictureMetadata = {
    {"dCalibration_dbl", 0.25},
    {"bCalibrated_bol", true},
    {"sPicturePlanes_dic",
     {{"uiCount_u32", 1u},
      {"sPlaneNew_dic", {{"i0000000000_dic", {{"sDescription_str", "DAPI"}, {"uiCompCount_u32", 1u}}}}}}}};

} // namespace

TEST(TifPrivateTags, LastDirectoryHoldsTheTagsWhenAllSizesAgree)
{
    TiffBuilder b = directories(3);
    // A competing text section in directory 0: reading "last" below shows that directory 2 was
    // used and not the first directory with a blob.
    b[0].bytes(KivData, flatBlob({{"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("first"))}}));
    // The first argument of loopLevel selects the loop type (1 gives TimeLoop here, 4 gives
    // ZStackLoop further down), the second is the loop count. The count 3 matches the three
    // directories.
    b[2].bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 3))},
                                  {"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("last"))}}));
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->textInfo()["description"], "last");
    EXPECT_EQ(device->rawMetadata()["Experiment_dic"], loopLevel(1, 3));
    const json experiment = device->experiment();
    ASSERT_TRUE(experiment.is_array());
    EXPECT_EQ(experiment[0]["type"], "TimeLoop");
    EXPECT_EQ(experiment[0]["count"], 3);
    EXPECT_EQ(device->sequenceCount(), 3u);
    EXPECT_EQ(device->attributes()["sequenceCount"], 3);
    // There is a single loop, so a frame has one loop index, equal to its sequence index.
    EXPECT_EQ(device->loopIndexes(2), std::vector<std::uint32_t>{2});
    // 99 is a marker value: a successful look-up must overwrite it, and a failed one must leave it
    // as it was.
    std::uint32_t index = 99;
    EXPECT_TRUE(device->sequenceIndex({1}, &index));
    EXPECT_EQ(index, 1u);
    index = 99;
    // Three ways to fail: 3 is past the last index 2, {1, 0} has one index too many for a single
    // loop, and {} has none.
    EXPECT_FALSE(device->sequenceIndex({3}, &index));
    EXPECT_FALSE(device->sequenceIndex({1, 0}, &index));
    EXPECT_FALSE(device->sequenceIndex({}, &index));
    EXPECT_EQ(index, 99u);
    // Frames are read backwards and one of them twice, so a result that depended on the previously
    // read directory would show.
    for (std::uint32_t i : {2u, 0u, 1u, 1u})
        EXPECT_EQ(packedRows(*device, i), directoryPixels(i)) << i;

    // One directory of another size: the tags come from directory 0 and the file is one frame.
    TiffBuilder mixed = directories(3);
    mixed[0].bytes(KivData, flatBlob({{"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("first"))}}));
    // Assigning an empty Directory drops the tags and strip of the old one before the 5 x 2 image
    // is described; its strip then needs 10 bytes.
    mixed[1] = Directory();
    mixed[1].image(5, 2, 8).strips({Bytes(10, 1)}, 2);
    mixed[2].bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 3))},
                                      {"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("last"))}}));
    device = openMemory(mixed.build());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->textInfo()["description"], "first");
    // The experiment section is in directory 2 alone, so null shows that nothing is merged in from
    // there.
    EXPECT_TRUE(device->experiment().is_null());
    EXPECT_EQ(device->sequenceCount(), 1u);
    EXPECT_EQ(device->attributes()["widthPx"], 4);
    EXPECT_EQ(packedRows(*device, 0), directoryPixels(0));
}

TEST(TifPrivateTags, DirectoriesPerFrame)
{
    // compPlanes is the value written to the CompPlanes tag, and planes is the number of
    // directories expected per frame. With tagged false the tag is left out and compPlanes serves
    // just the failure messages.
    struct Case {
        bool tagged;
        double compPlanes;
        unsigned directories, frames, planes;
    };
    // In each row directories equals frames * planes: 12 directories at 3 per frame make 4 frames.
    // A tag value that comes out as 0 falls back to one directory per frame, as does a missing
    // tag.
    const Case cases[] = {
        {true, 3.0, 12, 4, 3},    {true, 0.5, 2, 2, 1}, // truncates to 0: one directory per frame
        {true, 65536.0, 2, 2, 1},                       // 0 in its low 16 bits
        {true, 1.0, 2, 2, 1},     {false, 0.0, 2, 2, 1},
    };
    for (const Case& c : cases) {
        TiffBuilder b = directories(c.directories);
        // All directories have the same size, so the private tags have to sit in the last one to
        // be found.
        Directory& last = b[c.directories - 1];
        // The loop count equals the expected frame count, so the experiment and the directories
        // agree on the length of the sequence.
        last.bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, c.frames))}}));
        if (c.tagged)
            last.doubles(CompPlanes, {c.compPlanes});
        auto device = openMemory(b.build());
        ASSERT_TRUE(device) << c.compPlanes;
        EXPECT_EQ(device->sequenceCount(), c.frames) << c.compPlanes;
        const json attributes = device->attributes();
        EXPECT_EQ(attributes["sequenceCount"], c.frames) << c.compPlanes;
        EXPECT_EQ(attributes["componentCount"], c.planes) << c.compPlanes;
        // Line size rounded up to a multiple of four: three planes give (12 + 3) / 4 * 4 = 12
        // bytes, one plane gives 4.
        EXPECT_EQ(attributes["widthBytes"], (4 * c.planes + 3) / 4 * 4) << c.compPlanes;
        for (std::uint32_t frame = 0; frame < c.frames; ++frame) {
            auto data = device->imageData(frame);
            // The directories of a frame are separate planes of one component each, although the
            // attributes count them together as componentCount.
            EXPECT_EQ(data->planes(), c.planes);
            EXPECT_EQ(data->componentsPerPixel(), 1);
            Bytes expected;
            // Packed rows interleave the planes: each pixel takes one byte from every directory of
            // the frame. Frame 1 with three planes uses directories 3, 4 and 5, so its first pixel
            // is 48, 64, 80.
            for (unsigned i = 0; i < 8; ++i)
                for (unsigned p = 0; p < c.planes; ++p)
                    expected.push_back(directoryPixels(frame * c.planes + p)[i]);
            EXPECT_EQ(packedRows(*device, frame), expected) << c.compPlanes << " frame " << frame;
        }
    }

    // Plane 1 of frame 2 of a file with three directories per frame is directory 7.
    TiffBuilder b = directories(12);
    b[11]
        .doubles(CompPlanes, {3.0})
        .bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 4))}}));
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    auto frame = openFrame(*device, 2, true);
    // The plane has to be chosen before the read. What comes back is that plane alone, 4 bytes per
    // line, without the interleaving of the packed rows.
    frame->setCurrentPlane(1);
    Bytes plane(8);
    frame->readCurrentPlane(plane.data(), 4);
    EXPECT_EQ(plane, directoryPixels(7));
}

TEST(TifPrivateTags, PictureMetadataComesFromKeyZeroOnly)
{
    // Differs from pictureMetadata in content, so a look-up that picks the wrong item cannot pass
    // unnoticed.
    const json other = {{"dCalibration_dbl", 9.0}};
    // raw goes into the KivDataSeq tag and xml into KivVariantSeq; an empty list leaves its tag
    // out of the file.
    struct Case {
        std::string name;
        FrameItems raw, xml;
        json expected; // null: no picture metadata
    };
    // Key 0 is looked for in the raw items first and then in the XML items. Another key is not a
    // substitute, even if it is the smallest or comes first, and of two items with key 0 the
    // earlier one counts.
    const std::vector<Case> cases = {
        {"smallest key 1", {{1, liteSection("SQxPictureMetadata", other)}}, {}, json()},
        {"key 0 after key 1",
         {{1, liteSection("SQxPictureMetadata", other)}, {0, liteSection("SQxPictureMetadata", pictureMetadata)}},
         {},
         pictureMetadata},
        {"XML only", {}, {{0, xmlSection("SQxPictureMetadata", pictureMetadata)}}, pictureMetadata},
        {"raw before XML",
         {{0, liteSection("SQxPictureMetadata", pictureMetadata)}},
         {{0, xmlSection("SQxPictureMetadata", other)}},
         pictureMetadata},
        {"raw without key 0, XML with it",
         {{1, liteSection("SQxPictureMetadata", other)}},
         {{0, xmlSection("SQxPictureMetadata", pictureMetadata)}},
         pictureMetadata},
        {"duplicate key: the first stays",
         {{0, liteSection("SQxPictureMetadata", pictureMetadata)}, {0, liteSection("SQxPictureMetadata", other)}},
         {},
         pictureMetadata},
    };
    for (const Case& c : cases) {
        TiffBuilder b = directories(1);
        // A text section keeps the file a private-tag file even without per-frame sections.
        b[0].bytes(KivData, flatBlob({{"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("t"))}}));
        if (!c.raw.empty())
            b[0].bytes(KivDataSeq, perFrameBlob({{"MetadataTiffV1_0", c.raw}}));
        if (!c.xml.empty())
            b[0].bytes(KivVariantSeq, perFrameBlob({{"MetadataTiffV1_0", c.xml}}));
        auto device = openMemory(b.build());
        ASSERT_TRUE(device) << c.name;
        const json raw = device->rawMetadata();
        // A default-constructed json is null, so the first case demands that the entry is absent
        // altogether, not just empty.
        if (c.expected.is_null()) {
            EXPECT_FALSE(raw.contains("Metadata_dic")) << c.name;
        } else {
            // value() turns a missing entry into null, which makes the comparison fail cleanly;
            // operator[] on a const json requires the key to exist.
            EXPECT_EQ(raw.value("Metadata_dic", json()), c.expected) << c.name;
        }
    }
}

TEST(TifPrivateTags, RawSectionsBeforeXmlAndFirstDuplicateWins)
{
    // The loop type and the description tell where each section came from: in the first four cases
    // TimeLoop and "raw" stand for the raw blob, ZStackLoop and "xml" for the XML blob.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, Bytes>> raw, xml;
        std::string loop, description;
    };
    // Precedence is settled for each section on its own. In "mixed" the text comes from the raw
    // blob while the experiment, which that blob lacks, comes from XML. In "duplicates" the first
    // entry of each name is expected, ZStackLoop and "one".
    const std::vector<Case> cases = {
        {"raw only",
         {{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 2))},
          {"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("raw"))}},
         {},
         "TimeLoop",
         "raw"},
        {"XML only",
         {},
         {{"ExperimentTiffV1_0", xmlSection("SQxExperiment", loopLevel(4, 2))},
          {"TextInfoTiffV1_0", xmlSection("SQxImageTextInfo", textInfo("xml"))}},
         "ZStackLoop",
         "xml"},
        {"both",
         {{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 2))},
          {"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("raw"))}},
         {{"ExperimentTiffV1_0", xmlSection("SQxExperiment", loopLevel(4, 2))},
          {"TextInfoTiffV1_0", xmlSection("SQxImageTextInfo", textInfo("xml"))}},
         "TimeLoop",
         "raw"},
        {"mixed",
         {{"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("raw"))}},
         {{"ExperimentTiffV1_0", xmlSection("SQxExperiment", loopLevel(4, 2))}},
         "ZStackLoop",
         "raw"},
        {"duplicates",
         {{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(4, 2))},
          {"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("one"))},
          {"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 2))},
          {"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("two"))}},
         {},
         "ZStackLoop",
         "one"},
    };
    for (const Case& c : cases) {
        // Two directories fit the loop count 2 used in every case, and b[1] is the last one, where
        // the tags are looked for.
        TiffBuilder b = directories(2);
        if (!c.raw.empty())
            b[1].bytes(KivData, flatBlob(c.raw));
        if (!c.xml.empty())
            b[1].bytes(KivVariant, flatBlob(c.xml));
        auto device = openMemory(b.build());
        ASSERT_TRUE(device) << c.name;
        EXPECT_EQ(device->experiment()[0]["type"], c.loop) << c.name;
        EXPECT_EQ(device->textInfo()["description"], c.description) << c.name;
        EXPECT_EQ(device->sequenceCount(), 2u) << c.name;
    }
}

TEST(TifPrivateTags, FrameTimesAndFrameMetadata)
{
    TiffBuilder b = directories(3);
    // Two times for three frames, on purpose: frames 0 and 1 get 0.0 and 250.0, and frame 2 shows
    // what happens past the end of the list.
    b[2].bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 3))},
                                  {"AcqTimesCache", doublesBytes({0.0, 250.0})}}));
    b[2].bytes(KivDataSeq,
               perFrameBlob({{"MetadataTiffV1_0", {{0, liteSection("SQxPictureMetadata", pictureMetadata)}}}}));
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->metadata()["channels"][0]["channel"]["name"], "DAPI");
    EXPECT_EQ(device->frameMetadata(0, "/channels/0/time/relativeTimeMs"), 0.0);
    EXPECT_EQ(device->frameMetadata(1, "/channels/0/time/relativeTimeMs"), 250.0);
    // No time for frame 2: the global time section, which has no relative time.
    EXPECT_TRUE(device->frameMetadata(2, "/channels/0/time/relativeTimeMs").is_null());
    // An empty path returns the whole document for the frame: its own time next to the channel
    // description that is the same for all frames.
    const json whole = device->frameMetadata(1, "");
    EXPECT_EQ(whole["channels"][0]["time"]["relativeTimeMs"], 250.0);
    EXPECT_EQ(whole["channels"][0]["channel"]["name"], "DAPI");
}

TEST(TifPrivateTags, CustomSectionsAndRawBytes)
{
    const json settings = {{"dGain_dbl", 2.5}};
    TiffBuilder b = directories(2);
    // "Note" holds two plain bytes instead of an encoded section, to try the look-up of raw data
    // by name below.
    b[1].bytes(KivData, flatBlob({{"ExperimentTiffV1_0", liteSection("SQxExperiment", loopLevel(1, 2))},
                                  {"Note", Bytes{'h', 'i'}}}));
    b[1].bytes(KivVariant, flatBlob({{"Settings", xmlSection("Settings", settings)}}));
    // The per-frame variant of "Settings" has an item for key 1 and none for key 0.
    b[1].bytes(KivVariantSeq, perFrameBlob({{"Settings", {{1, xmlSection("Settings", {{"uiFrame_u32", 1u}})}}}}));
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    // Without a frame index the file-wide section is returned, with index 1 the item of that
    // frame, both wrapped in "Settings_dic". Frame 0 has no item and gives null; it does not fall
    // back to the file-wide section.
    EXPECT_EQ(device->customMetadata("Settings"), (json{{"Settings_dic", settings}}));
    EXPECT_EQ(device->customMetadata("Settings", 1), (json{{"Settings_dic", {{"uiFrame_u32", 1u}}}}));
    EXPECT_TRUE(device->customMetadata("Settings", 0).is_null());
    EXPECT_TRUE(device->customMetadata("Missing").is_null());
    // Raw bytes by name are not offered by the device.
    EXPECT_TRUE(device->customData("Note").empty());
    EXPECT_TRUE(device->customData("Note", 0).empty());
}

TEST(TifPrivateTags, FramesCannotBeWritten)
{
    TiffBuilder b = directories(1);
    // The text section makes this a private-tag file, so the calls below reach the format whose
    // name appears in the messages.
    b[0].bytes(KivData, flatBlob({{"TextInfoTiffV1_0", liteSection("SQxImageTextInfo", textInfo("t"))}}));
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    auto frame = device->imageData(0);
    // Opening for writing succeeds; the refusal comes from each write call, whether for a whole
    // image, a strip or a tile.
    ASSERT_TRUE(frame->open(Kiv::IoImageDataDevice::Write));
    // All ones, unlike the stored 0 to 7, so pixels that did get written would show in the last
    // check.
    Bytes pixels(8, 1);
    EXPECT_EQ(messageOf<std::logic_error>([&] { frame->setPackedImage(pixels.data(), 4); }),
              "KivFormat::writePlane not implemented");
    EXPECT_EQ(messageOf<std::logic_error>([&] { frame->writeCurrentStrip(pixels.data(), 4); }),
              "KivFormat::writeStrip not implemented");
    EXPECT_EQ(messageOf<std::logic_error>([&] { frame->writeCurrentTile(pixels.data(), 4); }),
              "KivFormat::writeTile not implemented");
    frame->close();
    EXPECT_EQ(packedRows(*device, 0), directoryPixels(0)); // nothing was changed
}

TEST(TifPrivateTags, WithoutBlobsTheFileIsPlain)
{
    TiffBuilder b = directories(3);
    // The CompPlanes tag without a metadata blob has no effect: the three directories become
    // neither three frames nor three components, and the file reads as the single image of
    // directory 0.
    b[2].doubles(CompPlanes, {3.0});
    auto device = openMemory(b.build());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->sequenceCount(), 1u);
    EXPECT_EQ(device->attributes()["componentCount"], 1);
    EXPECT_TRUE(device->experiment().is_null());
    EXPECT_EQ(packedRows(*device, 0), directoryPixels(0));
}
