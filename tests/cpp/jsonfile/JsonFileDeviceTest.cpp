// The manifest device without pixels: completions and defaults, loop indexes, frame
// look-ups, open modes, the manifest text it writes, and its failures.
#include "jsonfile/JsonFileDevice.h"

#include "support/ExpectMessage.h"
#include "support/FileText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

using Kiv::IoDevice;
using Kiv::JsonFileDevice;
using nlohmann::json;

using vxqtest::expectMessage;
using vxqtest::readText;
using vxqtest::writeText;

namespace {

constexpr Kiv::IoImageFileDevice::OpenOptions kOptions = 3;

// Leaves out widthBytes and the other optional fields so the device has to complete them. The row
// width then follows as 100 x components x 2 bytes.
json attributes(int components, int sequenceCount)
{
    return {{"widthPx", 100},
            {"heightPx", 50},
            {"componentCount", components},
            {"bitsPerComponentInMemory", 16},
            {"sequenceCount", sequenceCount}};
}

// A manifest on disk, opened for reading.
struct Manifest {
    // The member order matters: path is built from dir, and members are destroyed in reverse, so
    // the device goes first. Its destructor may still write the manifest, which needs the folder
    // to be there.
    vxqtest::TempDir dir;
    std::string path = dir.file("set.json");
    std::unique_ptr<JsonFileDevice> device;

    explicit Manifest(const json& contents, IoDevice::OpenMode mode = IoDevice::Read)
    {
        writeText(path, contents.dump());
        device = std::make_unique<JsonFileDevice>(path);
        // A fatal assertion cannot be used in a constructor, so a failed open is only recorded and
        // the test goes on.
        EXPECT_TRUE(device->open(mode, kOptions, nullptr));
    }
};

// Gives 2 x 3 = 6 frames. The Z loop has no parameters on purpose, so its time step has to come
// from the device's default.
json twoLoopExperiment(double periodMs)
{
    return {{{"type", "TimeLoop"}, {"count", 2}, {"parameters", {{"periodMs", periodMs}}}},
            {{"type", "ZStackLoop"}, {"count", 3}}};
}

} // namespace

TEST(JsonFileDevice, CompletesAttributesAndBuildsTheDefaultDocuments)
{
    // Read + Update: frame look-ups may add the frames the manifest does not list.
    Manifest set(json{{"attributes", attributes(3, 4)}}, IoDevice::Read | IoDevice::Update);
    JsonFileDevice& d = *set.device;

    const json a = d.attributes();
    // 100 pixels x 3 components x 16 bits are 4800 bits, or 600 bytes.
    EXPECT_EQ(a["widthBytes"], 600);
    EXPECT_EQ(a["compressionType"], "none");
    EXPECT_EQ(a["compressionLevel"], 0.0);
    // The JSON library compares numbers across types, so 0 would also equal 0.0; the type needs a
    // check of its own.
    EXPECT_TRUE(a["compressionLevel"].is_number_float());
    EXPECT_EQ(a["pixelDataType"], "unsigned");
    EXPECT_EQ(a["tileWidthPx"], 0);
    EXPECT_EQ(a["tileHeightPx"], 0);

    const json experiment = d.experiment();
    // Without a stored experiment the whole sequence becomes one time loop whose count is the
    // sequence count.
    ASSERT_EQ(experiment.size(), 1u);
    EXPECT_EQ(experiment[0]["type"], "TimeLoop");
    EXPECT_EQ(experiment[0]["count"], 4);
    EXPECT_EQ(experiment[0]["nestingLevel"], 0);
    // The defaults follow from the count of 4 at 1000 ms a step: 4000 ms in all, and three
    // differences, one fewer than there are frames.
    EXPECT_EQ(
        experiment[0]["parameters"],
        json::parse(R"({"startMs":0,"periodMs":1000.0,"durationMs":4000.0,"periodDiff":[1000.0,1000.0,1000.0]})"));

    const json metadata = d.metadata();
    // Three components are taken together as a single rgb channel, unlike the counts of 2, 7 and
    // 1024 in the next test, which give a channel for each component.
    ASSERT_EQ(metadata["channels"].size(), 1u);
    const json& channel = metadata["channels"][0];
    EXPECT_EQ(channel["channel"]["name"], "rgb");
    EXPECT_EQ(channel["channel"]["colorRGB"], "#ffffff");
    EXPECT_EQ(channel["loops"], json({{"TimeLoop", 0}}));
    EXPECT_EQ(channel["volume"]["voxelCount"], json({100, 50, 1}));
    EXPECT_EQ(channel["volume"]["componentCount"], 3);
    EXPECT_EQ(channel["volume"]["bitsPerComponentInMemory"], 16);
    EXPECT_EQ(metadata["contents"], json({{"frameCount", 4}, {"channelCount", 1}}));

    EXPECT_EQ(d.sequenceCount(), 4u);
    EXPECT_EQ(d.allLoopIndexes(), (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2}, {3}}));
    const json frame = d.frameMetadata(2, "/ignored");
    // Frame 2 lies two default steps of 1000 ms after the start.
    EXPECT_EQ(frame["channels"][0]["time"], json({{"relativeTimeMs", 2000.0}}));
    EXPECT_EQ(frame["channels"][0]["position"], json({{"stagePositionUm", {0.0, 0.0, 0.0}}}));
    // A document the manifest does not have comes back as null rather than as an error.
    EXPECT_TRUE(d.textInfo().is_null());
    EXPECT_TRUE(d.rawMetadata().is_null());
    EXPECT_TRUE(d.customMetadata("any").is_null());
    EXPECT_TRUE(d.customMetadata("any", 1).is_null());
}

TEST(JsonFileDevice, DefaultChannelsAreNamedAndColouredByComponent)
{
    struct Case {
        int components;
        std::vector<std::pair<std::string, std::string>> channels; // name, colour of some channels
    };
    // The colours repeat after six channels: ch6 is blue again like ch0, ch1000 has the remainder
    // 4 and is magenta, and ch1023 has the remainder 3 and is yellow like ch3.
    const std::vector<Case> cases = {
        {2, {{"ch0", "#0000ff"}, {"ch1", "#00ff00"}}},
        {7, {{"ch0", "#0000ff"}, {"ch2", "#ff0000"}, {"ch3", "#ffff00"}, {"ch5", "#00ffff"}, {"ch6", "#0000ff"}}},
        // As many as a manifest may have channels: built by copying one record.
        {1024, {{"ch0", "#0000ff"}, {"ch1000", "#ff00ff"}, {"ch1023", "#ffff00"}}},
    };
    for (const auto& c : cases) {
        Manifest set(json{{"attributes", attributes(c.components, 1)}});
        const json channels = set.device->metadata()["channels"];
        ASSERT_EQ(channels.size(), static_cast<std::size_t>(c.components));
        for (const auto& [name, colour] : c.channels) {
            // The position is read from the digits after "ch", so "ch1000" is looked up at 1000.
            // This also proves that the channels stand in numeric order.
            const std::size_t i = std::stoul(name.substr(2));
            EXPECT_EQ(channels[i]["channel"]["name"], name);
            EXPECT_EQ(channels[i]["channel"]["colorRGB"], colour) << name;
            // The stored index is 0 for each of the channels checked, whatever its position in the
            // array.
            EXPECT_EQ(channels[i]["channel"]["index"], 0);
            EXPECT_EQ(channels[i]["volume"]["componentCount"], 1);
        }
    }
}

// A few bytes stating tens of thousands of components made every frame document cost seconds
// and gigabytes: more channels than the cap, stated or made up, are refused, while the frames'
// pixels, which need no metadata, stay readable.
TEST(JsonFileDevice, ChannelsBeyondTheCapAreRefusedFramesStillOpen)
{
    constexpr int kFrames = 20;
    json frames = json::array();
    for (int i = 0; i < kFrames; ++i)
        frames.push_back({{"files", {"f" + std::to_string(i) + ".tif"}}});
    const std::string message = "JsonFileDevice: more than 1024 channels";
    // 1025 is the first count above the cap. 65536 is the largest component count that still gets
    // this message, since a later test has 65537 refused as out of range.
    for (const int components : {1025, 65536}) {
        Manifest set(json{{"attributes", attributes(components, kFrames)}, {"frames", frames}});
        expectMessage<std::runtime_error>([&] { set.device->metadata(); }, message);
        expectMessage<std::runtime_error>([&] { set.device->frameMetadata(3, ""); }, message);
        // The files named here do not exist on disk; a look-up only has to hand out the frame
        // object, without building the metadata that was just refused.
        for (std::uint32_t i = 0; i < kFrames; ++i)
            EXPECT_NE(set.device->imageData(i), nullptr);
    }
    Manifest stated(
        json{{"attributes", attributes(1, 1)}, {"metadata", {{"channels", json::array({json::object()})}}}});
    EXPECT_EQ(stated.device->metadata()["channels"].size(), 1u);
    json many = json::array();
    // The attributes state a single component, so the refusal comes from the number of channels
    // listed and not from the component count.
    for (int i = 0; i < 1025; ++i)
        many.push_back(json::object());
    Manifest tooMany(json{{"attributes", attributes(1, 1)}, {"metadata", {{"channels", many}}}});
    expectMessage<std::runtime_error>([&] { tooMany.device->metadata(); }, message);
}

TEST(JsonFileDevice, LoopIndexesFollowTheExperimentWithTheLastLoopFastest)
{
    Manifest set(json{{"attributes", attributes(1, 6)}, {"experiment", twoLoopExperiment(500.0)}},
                 IoDevice::Read | IoDevice::Update);
    // The set is writable because asking for frame 5 below adds the frames the manifest does not
    // list.
    JsonFileDevice& d = *set.device;
    EXPECT_EQ(d.allLoopIndexes(),
              (std::vector<std::vector<std::uint32_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    // With three Z positions to each time point, frame 4 is 1 x 3 + 1, hence {1, 1}.
    EXPECT_EQ(d.loopIndexes(4), (std::vector<std::uint32_t>{1, 1}));
    std::uint32_t index = 99;
    EXPECT_TRUE(d.sequenceIndex({1, 2}, &index));
    EXPECT_EQ(index, 5u);
    // The output pointer may be null when the caller only wants to know whether the combination
    // exists.
    EXPECT_TRUE(d.sequenceIndex({0, 1}, nullptr));
    // The time loop has two steps, so index 2 is past its end; the next call gives one index for
    // two loops.
    EXPECT_FALSE(d.sequenceIndex({2, 0}, &index));
    EXPECT_FALSE(d.sequenceIndex({1}, &index));
    // A failed search leaves the caller's value alone, so the 5 from the earlier success is still
    // there.
    EXPECT_EQ(index, 5u);

    // 1 x 500 ms of the time loop + 2 x 10 ms of the Z loop.
    EXPECT_EQ(d.frameMetadata(5, "")["channels"][0]["time"]["relativeTimeMs"], 520.0);
    // Each loop type is mapped to its nesting level, the outermost being 0.
    EXPECT_EQ(d.metadata()["channels"][0]["loops"], json({{"TimeLoop", 0}, {"ZStackLoop", 1}}));
}

TEST(JsonFileDevice, LoopCountsThatDoNotMultiplyToTheSequenceCountAreErrors)
{
    // The loops give 2 x 3 = 6 frames where the attributes say 5. Opening still succeeds; the
    // mismatch shows only when a call needs the loop indexes or the metadata.
    Manifest set(json{{"attributes", attributes(1, 5)}, {"experiment", twoLoopExperiment(500.0)}});
    JsonFileDevice& d = *set.device;
    const std::string message = "JsonFileDevice: LoopIndex count differs from SequenceCount";
    expectMessage<std::runtime_error>([&] { d.sequenceCount(); }, message);
    expectMessage<std::runtime_error>([&] { d.allLoopIndexes(); }, message);
    expectMessage<std::runtime_error>([&] { d.loopIndexes(0); }, message);
    expectMessage<std::runtime_error>([&] { d.sequenceIndex({0, 0}, nullptr); }, message);
    // The metadata path words the same mismatch differently, so callers can see either message.
    expectMessage<std::runtime_error>([&] { d.metadata(); },
                                      "JsonFileDevice: seqCount differs from count derived from experiment loops");

    // Counts whose product overflows 64 bits never match.
    Manifest huge(json{{"attributes", attributes(1, 5)},
                       {"experiment",
                        {{{"type", "TimeLoop"}, {"count", -1}},
                         {{"type", "TimeLoop"}, {"count", -1}},
                         {{"type", "TimeLoop"}, {"count", -1}}}}});
    expectMessage<std::runtime_error>([&] { huge.device->sequenceCount(); }, message);
}

TEST(JsonFileDevice, StoredLoopsGetNestingLevelsAndXYPointsGivePositions)
{
    const json experiment = json::parse(R"([
        {"type":"XYPosLoop","count":2,"parameters":{"points":[{"stagePositionUm":[1.5,2.5,3.5,9.0]},
                                                             {"stagePositionUm":[7.0]}]}},
        {"type":"ZStackLoop","count":1,"nestingLevel":5},
        {"type":"NETimeLoop","count":2}])");
    // The counts 2 x 1 x 2 multiply to the stated 4 frames, which the loop indexes require.
    Manifest set(json{{"attributes", attributes(1, 4)}, {"experiment", experiment}}, IoDevice::Read | IoDevice::Update);
    JsonFileDevice& d = *set.device;
    const json loops = d.experiment();
    EXPECT_EQ(loops[0]["nestingLevel"], 0);
    // A stored level is kept and takes no number from the running count, so the third loop gets 1
    // and not 2 or 6.
    EXPECT_EQ(loops[1]["nestingLevel"], 5);
    EXPECT_EQ(loops[2]["nestingLevel"], 1);
    EXPECT_FALSE(loops[1].contains("parameters")); // completing adds no parameters

    // Frame 3 is [1, 0, 1]: 1 x 100 ms + 1 x 1000 ms, at the second point.
    const json frame = d.frameMetadata(3, "");
    EXPECT_EQ(frame["channels"][0]["time"]["relativeTimeMs"], 1100.0);
    // Positions have exactly three coordinates: the single stored 7.0 is filled up with zeros, and
    // the fourth value of the first point is dropped below.
    EXPECT_EQ(frame["channels"][0]["position"]["stagePositionUm"], json({7.0, 0.0, 0.0}));
    EXPECT_EQ(d.frameMetadata(0, "")["channels"][0]["position"]["stagePositionUm"], json({1.5, 2.5, 3.5}));
}

TEST(JsonFileDevice, AFramesOwnMetadataGivesTimesAndPositionsWhenTheChannelsMatch)
{
    const json own = {
        {"channels", {{{"time", {{"relativeTimeMs", 42.0}}}}, {{"position", {{"stagePositionUm", {1, 2, 3}}}}}}}};
    json frames = json::array({{{"metadata", own}}, {{"metadata", {{"channels", {json::object()}}}}}});
    // Two components give two default channels. Frame 0 lists two channels of its own and matches,
    // while frame 1 lists one and does not. Both frames are in the manifest, so read access is
    // enough.
    Manifest set(json{{"attributes", attributes(2, 2)}, {"frames", frames}});
    JsonFileDevice& d = *set.device;
    const json first = d.frameMetadata(0, "");
    EXPECT_EQ(first["channels"][0]["time"]["relativeTimeMs"], 42.0);
    // Once a frame's own channels are used, a missing position stays missing and no default is
    // filled in.
    EXPECT_FALSE(first["channels"][0].contains("position"));
    EXPECT_EQ(first["channels"][1]["position"]["stagePositionUm"], json({1, 2, 3}));
    // One channel against two: the global metadata as it is.
    EXPECT_EQ(d.frameMetadata(1, ""), d.metadata());
}

TEST(JsonFileDevice, FrameLookUpsGrowTheFramesOnlyWhenWritable)
{
    const json contents = {{"attributes", attributes(1, 6)}, {"frames", {json::object()}}};
    {
        Manifest set(contents);
        // Index 3 lies within the sequence count of 6, but only one frame is listed. A device
        // opened for reading cannot add the others, so the look-up fails instead.
        expectMessage<std::runtime_error>([&] { set.device->frameMetadata(3, ""); },
                                          "JsonFileDevice: seqIndex out of range");
        expectMessage<std::runtime_error>([&] { set.device->frameRef(1); }, "JsonFileDevice: seqIndex out of range");
        set.device->close();
        // Neither the failed look-ups nor closing may change a manifest that was opened only for
        // reading.
        EXPECT_EQ(json::parse(readText(set.path)), contents);
    }
    {
        Manifest set(contents, IoDevice::Read | IoDevice::Update);
        const json frame = set.device->frameMetadata(3, "");
        EXPECT_EQ(frame["channels"][0]["time"]["relativeTimeMs"], 3000.0);
        // The frame exists by now, as the look-up above added it, but it has no files, so its
        // reference is null.
        EXPECT_TRUE(set.device->frameRef(3).is_null());
        set.device->close();
        const json written = json::parse(readText(set.path));
        // The list grows just far enough to hold index 3, four entries and not six. The computed
        // times are not stored, so the added frames are empty objects.
        EXPECT_EQ(written["frames"], json::array({json::object(), json::object(), json::object(), json::object()}));
    }
}

TEST(JsonFileDevice, WriteModeStartsEmptyAndNamesTheFrameFiles)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("out.json");
    // The old text must vanish: Write starts from an empty document, and the author is missing
    // from the expected file below.
    writeText(path, R"({"textInfo":{"author":"gone"}})");
    JsonFileDevice d(path);
    ASSERT_TRUE(d.open(IoDevice::Write, kOptions, nullptr));
    // Write alone gives no right to read, not even back what was set.
    expectMessage<std::logic_error>([&] { d.attributes(); }, "JsonFileDevice: not open for reading");
    d.setAttributes(attributes(1, 5));
    // The look-up does more than return a frame: on a writable device it also makes up the file
    // name and records it in the manifest. The frame itself is still closed.
    auto frame = d.imageData(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->openMode(), 0u);
    EXPECT_EQ(d.allFrameFilenames(), std::vector<std::string>{"seq001_c1.tif"});
    d.close();
    const json expected = {{"attributes", attributes(1, 5)}, {"frames", {{{"files", {"seq001_c1.tif"}}}}}};
    // The file holds the attributes as they were set, without completed fields such as widthBytes,
    // and only the one frame that was looked up out of five.
    EXPECT_EQ(readText(path), expected.dump(2));
}

TEST(JsonFileDevice, FrameFileNamesArePaddedByTheSetsCounts)
{
    struct Case {
        int components;
        int sequenceCount;
        std::uint32_t frame;
        std::vector<std::string> names;
    };
    // The sequence number is the frame index plus one, padded to the digits of the sequence count
    // but to at least three: 5 and 20 give three digits, 9999 four and 99999 five. Component
    // numbers start at 1 and are not padded in these cases.
    const std::vector<Case> cases = {
        {1, 5, 0, {"seq001_c1.tif"}},
        {3, 20, 12, {"seq013_c1.tif", "seq013_c2.tif", "seq013_c3.tif"}},
        {1, 9999, 41, {"seq0042_c1.tif"}},
        {12, 99999, 1, {}}, // filled below: seq00002_c1.tif .. seq00002_c12.tif
    };
    for (auto c : cases) {
        // This is decided once before the loop; testing for empty names inside it would stop after
        // the first name was added.
        const bool fill = c.names.empty();
        for (int j = 1; fill && j <= c.components; ++j)
            c.names.push_back("seq00002_c" + std::to_string(j) + ".tif");
        vxqtest::TempDir dir;
        JsonFileDevice w(dir.file("n.json"));
        // Update is added because frameRef reads, which a device opened with Write alone refuses.
        ASSERT_TRUE(w.open(IoDevice::Write | IoDevice::Update, kOptions, nullptr));
        w.setAttributes(attributes(c.components, c.sequenceCount));
        // Called for its side effect only: the look-up assigns the file names that frameRef
        // returns next.
        w.imageData(c.frame);
        EXPECT_EQ(w.frameRef(c.frame), json(c.names)) << c.sequenceCount << " " << c.components;
    }
}

TEST(JsonFileDevice, FrameFilesMustBeNamedAndCountedRight)
{
    json frames = json::array();
    frames.push_back({{"files", {"a.tif"}}});
    frames.push_back({{"files", {"a_c1.tif", "a_c2.tif"}}});
    frames.push_back({{"files", json::array()}});
    frames.push_back(json::object());
    Manifest set(json{{"attributes", attributes(3, 4)}, {"frames", frames}});
    JsonFileDevice& d = *set.device;
    // With three components a frame may be one file holding all of them; the naming test above
    // shows the other form, one file for each. Two files or none fit neither form and are refused.
    EXPECT_NE(d.imageData(0), nullptr);
    expectMessage<std::runtime_error>([&] { d.imageData(1); },
                                      "JsonFileDevice: unexpected number of files for frame #1");
    expectMessage<std::runtime_error>([&] { d.imageData(2); },
                                      "JsonFileDevice: unexpected number of files for frame #2");
    expectMessage<std::runtime_error>([&] { d.imageData(3); }, "JsonFileDevice: files missing for frame #3");

    // The manifest exists on disk, but a device that has not been opened refuses the look-up as a
    // usage error, a logic_error and not a runtime_error.
    JsonFileDevice closed(set.path);
    expectMessage<std::logic_error>([&] { closed.imageData(0); }, "JsonFileDevice: not open");
}

TEST(JsonFileDevice, OpenModes)
{
    vxqtest::TempDir dir;
    JsonFileDevice d(dir.file("m.json"));
    // An invalid mode is a mistake in the calling code and throws, while a file that cannot be
    // opened only makes open return false. In both cases the device stays closed with mode 0.
    for (const IoDevice::OpenMode mode : {0x4, 0x104, 0x103, 0x0, 0x3}) {
        expectMessage<std::logic_error>([&] { d.open(mode, kOptions, nullptr); },
                                        "JsonFileDevice: Unrecognized open mode");
        EXPECT_EQ(d.openMode(), 0);
    }
    EXPECT_FALSE(d.open(IoDevice::Read, kOptions, nullptr)); // missing file
    EXPECT_FALSE(d.open(IoDevice::Read | IoDevice::Update, kOptions, nullptr));
    EXPECT_EQ(d.openMode(), 0);
    // The failed attempts must not leave an empty manifest behind, not even the one that asked for
    // Update.
    EXPECT_FALSE(std::filesystem::exists(dir.file("m.json")));

    // Update makes a missing manifest; it appears whole when the device closes.
    ASSERT_TRUE(d.open(IoDevice::Update, kOptions, nullptr));
    EXPECT_EQ(d.openMode(), IoDevice::Update);
    d.close();
    EXPECT_EQ(d.openMode(), 0);
    EXPECT_EQ(json::parse(readText(dir.file("m.json"))), json::object());

    // A folder that cannot take the manifest: every mode that writes fails at open.
    JsonFileDevice nowhere(dir.file("missing/m.json"));
    for (const IoDevice::OpenMode mode : {0x2, 0x100, 0x102})
        EXPECT_FALSE(nowhere.open(mode, kOptions, nullptr)) << mode;

    // No file name: Write opens at once and nothing is ever written.
    JsonFileDevice unnamed;
    ASSERT_TRUE(unnamed.open(IoDevice::Write, kOptions, nullptr));
    unnamed.setAttributes(attributes(1, 1));
    unnamed.flush();
    unnamed.close();
    EXPECT_EQ(unnamed.filename(), "");
    // Reading needs a file, so without a name it fails like a missing one.
    EXPECT_FALSE(unnamed.open(IoDevice::Read, kOptions, nullptr));

    // The constructor itself throws, so no device ever comes to exist from memory contents.
    expectMessage<std::logic_error>([] { JsonFileDevice memory(4, "{}  "); },
                                    "JsonFileDevice::Impl::Impl construction from memory not supported");
    // Only the last extension counts, and its case does not matter. A bare "json" has no dot and
    // is not accepted.
    EXPECT_TRUE(JsonFileDevice::isAcceptableFilename("x.tif.JSON"));
    EXPECT_TRUE(JsonFileDevice::isAcceptableFilename(std::wstring(L"y.json")));
    EXPECT_FALSE(JsonFileDevice::isAcceptableFilename("json"));
}

TEST(JsonFileDevice, AccessClassesGuardEveryOperation)
{
    // The manifest is opened for reading only, so every setter listed here has to be stopped by
    // the access check.
    Manifest set(json{{"attributes", attributes(1, 1)}});
    JsonFileDevice& reader = *set.device;
    const std::vector<std::function<void()>> writes = {
        [&] { reader.setAttributes(json::object()); },       [&] { reader.setMetadata(json::object()); },
        [&] { reader.setExperiment(json::array()); },        [&] { reader.setTextInfo(json::object()); },
        [&] { reader.setFrameMetadata(0, json::object()); }, [&] { reader.setFrameRef(0, json::array()); },
    };
    for (const auto& call : writes)
        expectMessage<std::logic_error>(call, "JsonFileDevice: not open for writing");

    JsonFileDevice closed(set.path);
    // Each reading call is tried on a device that was built but not opened; it has to throw before
    // it touches the file, although that file is there and readable.
    const std::vector<std::function<void()>> reads = {
        [&] { closed.sequenceCount(); },     [&] { closed.sequenceIndex({0}, nullptr); },
        [&] { closed.loopIndexes(0); },      [&] { closed.allLoopIndexes(); },
        [&] { closed.rawMetadata(); },       [&] { closed.attributes(); },
        [&] { closed.metadata(); },          [&] { closed.frameMetadata(0, ""); },
        [&] { closed.experiment(); },        [&] { closed.textInfo(); },
        [&] { closed.customMetadata("x"); }, [&] { closed.customMetadata("x", 0); },
        [&] { closed.contents(); },          [&] { closed.frameRef(0); },
    };
    for (const auto& call : reads)
        expectMessage<std::logic_error>(call, "JsonFileDevice: not open for reading");
    // Nothing is loaded (or cached) by asking a closed device for its names.
    EXPECT_TRUE(closed.allFrameFilenames().empty());
    // Opening after all the refused calls proves that they left no empty document behind in the
    // device: the width of 100 x 1 x 2 = 200 bytes comes from the file.
    ASSERT_TRUE(closed.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(closed.attributes()["widthBytes"], 200);
}

TEST(JsonFileDevice, SettersStoreDocumentsAndTheFileIsWrittenOnClose)
{
    Manifest set(json{{"attributes", attributes(1, 2)}, {"rawMetadata", {{"x", 1}}}},
                 IoDevice::Read | IoDevice::Update);
    JsonFileDevice& d = *set.device;
    // This call has a purpose beyond its check: it builds the loop index list while the count is
    // still 2. Moved below setAttributes, it would make the later expectation fail.
    EXPECT_EQ(d.sequenceCount(), 2u);
    EXPECT_EQ(d.rawMetadata(), json({{"x", 1}}));
    d.setTextInfo({{"author", "me"}, {"description", "ümlaut"}});
    // The manifest has no frames yet, so setting frame 1 has to create frame 0 as well.
    d.setFrameMetadata(1, {{"channels", json::array()}});
    d.setFrameRef(1, {"b.tif"});
    d.setAttributes(attributes(1, 3));
    EXPECT_EQ(d.attributes()["sequenceCount"], 3);
    EXPECT_EQ(d.sequenceCount(), 2u); // the loop index list, once built, stays
    EXPECT_EQ(d.textInfo()["author"], "me");
    EXPECT_EQ(d.frameRef(1), json({"b.tif"}));
    // Frame 0 has no files and adds nothing to the list.
    EXPECT_EQ(d.allFrameFilenames(), std::vector<std::string>{"b.tif"});
    // Taken before closing, because a closed device refuses to be read.
    const json contents = d.contents();
    d.close();

    const std::string text = readText(set.path);
    // The text must match to the byte: two spaces of indentation and no escaping of characters
    // outside ASCII.
    EXPECT_EQ(text, contents.dump(2, ' ', false));
    EXPECT_NE(text.find("ümlaut"), std::string::npos); // UTF-8 as it is, no escapes
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(json::parse(text)["frames"][1]["metadata"], json({{"channels", json::array()}}));

    // The destructor writes what close would have.
    {
        // The inner scope ends without a call to close, so only the destructor can write the
        // change.
        JsonFileDevice again(set.path);
        ASSERT_TRUE(again.open(IoDevice::Read | IoDevice::Update, kOptions, nullptr));
        again.setTextInfo({{"author", "later"}});
    }
    EXPECT_EQ(json::parse(readText(set.path))["textInfo"]["author"], "later");
}

TEST(JsonFileDevice, WritingReplacesTheManifestWholeAndOpeningAgainKeepsPendingChanges)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("w.json");
    writeText(path, "{}");
    // The permissions are narrowed first so the end of the test can tell whether the replacement
    // kept them or fell back to defaults.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    JsonFileDevice d(path);
    ASSERT_TRUE(d.open(IoDevice::Read | IoDevice::Update, kOptions, nullptr));
    // The change is held in memory at this point; nothing has asked for it to be written yet.
    d.setAttributes(attributes(1, 1));
    // Opening again writes the pending change before the new open.
    ASSERT_TRUE(d.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(json::parse(readText(path)), json({{"attributes", attributes(1, 1)}}));
    d.close();

    // Only the manifest is left in the folder, with its permissions.
    std::vector<std::string> names;
    // A temporary file left over from the replacement would appear here as a second name.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"w.json"});
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(JsonFileDevice, BadManifestsGiveTheJsonLibrarysErrorsOrTheDevicesMessages)
{
    // The kind selects the check: "parse" and "type" stand for the JSON library's own exception
    // classes, and any other text is the exact message of a runtime_error.
    struct Case {
        std::string text;
        std::function<void(JsonFileDevice&)> call;
        std::string kind; // "parse", "type" or a runtime error message
    };
    const auto attrs = [](JsonFileDevice& d) { d.attributes(); };
    // Several cases state widthBytes so that completing the attributes does not fail on the
    // missing widthPx and the call gets as far as the field under test. In the width case the
    // three factors together exceed 64 bits, which must be noticed and not wrap round.
    const std::vector<Case> cases = {
        {"{\"attributes\": {", attrs, "parse"},
        {"", attrs, "parse"},
        {"not json", attrs, "parse"},
        {R"({"attributes": {"widthPx": "wide", "componentCount": 1, "bitsPerComponentInMemory": 8}})", attrs, "type"},
        {R"({"attributes": {"componentCount": 1, "bitsPerComponentInMemory": 8}})", attrs, "type"},
        {R"({"attributes": [1, 2]})", attrs, "JsonFileDevice: object attributes missing"},
        {R"([{"attributes": {}}])", attrs, "JsonFileDevice: object attributes missing"},
        {R"({})", attrs, "JsonFileDevice: object attributes missing"},
        {R"({"attributes": {"widthBytes": 1, "sequenceCount": "x"}})", [](JsonFileDevice& d) { d.sequenceCount(); },
         "type"},
        {R"({"attributes": {"widthBytes": 1, "sequenceCount": 1}, "experiment": [{"type": 3, "count": 1}]})",
         [](JsonFileDevice& d) { d.metadata(); }, "type"},
        {R"({"attributes": {"widthBytes": 1, "sequenceCount": 1}, "frames": [{"files": [7]}]})",
         [](JsonFileDevice& d) { d.allFrameFilenames(); }, "type"},
        {R"({"attributes": {"widthPx": 2147483647, "componentCount": 2147483647, "bitsPerComponentInMemory": 2147483647}})",
         attrs, "JsonFileDevice: widthBytes out of range"},
        {R"({"attributes": {"widthPx": 1, "componentCount": 65537, "bitsPerComponentInMemory": 8}})",
         [](JsonFileDevice& d) { d.metadata(); }, "JsonFileDevice: componentCount out of range"},
    };
    for (const auto& c : cases) {
        // This only provides a folder and a path. Its own device is open for reading and writes
        // nothing back, so the text placed over the file next stays as it is for the fresh device.
        Manifest set(json{}, IoDevice::Read);
        writeText(set.path, c.text);
        JsonFileDevice d(set.path);
        // Opening succeeds even for text that is not JSON, since the manifest is parsed on first
        // use; the errors belong to the calls below.
        ASSERT_TRUE(d.open(IoDevice::Read, kOptions, nullptr));
        if (c.kind == "parse")
            EXPECT_THROW(c.call(d), json::parse_error) << c.text;
        else if (c.kind == "type")
            EXPECT_THROW(c.call(d), json::type_error) << c.text;
        else
            expectMessage<std::runtime_error>([&] { c.call(d); }, c.kind);
    }

    // A manifest nested deeper than any real one is refused before it can exhaust the stack;
    // brackets inside strings do not count.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Manifest nested(json{});
    writeText(nested.path, R"({"attributes": {"widthBytes": 1}, "x": )" + deep + "}");
    JsonFileDevice deepDevice(nested.path);
    ASSERT_TRUE(deepDevice.open(IoDevice::Read, kOptions, nullptr));
    expectMessage<std::runtime_error>([&] { deepDevice.contents(); },
                                      "JsonFileDevice: manifest nested more than 256 levels deep");
    // Counted as nesting, the 1000 brackets would be far over the limit of 256. The string ends in
    // an escaped quote, which must not be taken for its end and comes back as a plain quote.
    writeText(nested.path, R"({"attributes": {"widthBytes": 1}, "x": ")" + std::string(1000, '[') + "\\\"\"}");
    JsonFileDevice quoted(nested.path);
    ASSERT_TRUE(quoted.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(quoted.contents()["x"], std::string(1000, '[') + "\"");

    // Whatever follows the first value is ignored.
    Manifest trailing(json{});
    writeText(trailing.path,
              R"({"attributes": {"widthPx": 4, "componentCount": 1, "bitsPerComponentInMemory": 8}} trailing)");
    JsonFileDevice d(trailing.path);
    ASSERT_TRUE(d.open(IoDevice::Read, kOptions, nullptr));
    // 4 pixels x 1 component x 8 bits make 4 bytes, so the object was read in full in spite of the
    // text after it.
    EXPECT_EQ(d.attributes()["widthBytes"], 4);
}
