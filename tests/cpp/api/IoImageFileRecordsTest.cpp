// The facade's typed records: their JSON form, the fallbacks of reading them back, and
// the JSON library's errors for values of the wrong kind.
#include "api/IoImageFile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

using nlohmann::json;
using F = Kiv::IoImageFile;

// Each convert function is overloaded in both directions, from value to text and from text to
// value. Matching is case-sensitive: "LossLess" and "Float" are unknown texts and fall back
// instead of raising an error.
TEST(IoImageFileRecords, EnumerationTextsAreExactAndUnknownTextsReadAsTheFirstValue)
{
    EXPECT_EQ(F::convertCompressionType(F::CompressionType::Lossless), "lossless");
    EXPECT_EQ(F::convertCompressionType(F::CompressionType::Lossy), "lossy");
    EXPECT_EQ(F::convertCompressionType("lossy"), F::CompressionType::Lossy);
    EXPECT_EQ(F::convertCompressionType("LossLess"), F::CompressionType::None);
    EXPECT_EQ(F::convertPixelDataFormat(F::PixelDataFormat::Float), "float");
    EXPECT_EQ(F::convertPixelDataFormat("Float"), F::PixelDataFormat::Unsigned);
    EXPECT_EQ(F::convertExperimentLoopType("NETimeLoop"), F::ExperimentLoopType::NETimeLoop);
    EXPECT_EQ(F::convertExperimentLoopType("SpectLoop"), F::ExperimentLoopType::Unknown);
    EXPECT_EQ(F::convertExperimentLoopType(F::ExperimentLoopType::ZStackLoop), "ZStackLoop");
    EXPECT_EQ(F::convertAxisInterpretation("time"), F::AxisInterpretation::Time);
    EXPECT_EQ(F::convertAxisInterpretation("Time"), F::AxisInterpretation::Distance);
    // Pins the numeric values too, so that inserting or reordering enumerators shows up even when
    // the texts still match.
    EXPECT_EQ(static_cast<int>(F::ExperimentLoopType::ZStackLoop), 4);
    EXPECT_EQ(static_cast<int>(F::CompressionType::Lossy), 2);
}

// The number holds red in its lowest byte, while the text starts with red. 0x8000FF therefore has
// red FF, green 00 and blue 80 and is written as "#ff0080".
TEST(IoImageFileRecords, ColourTextsAndNumbers)
{
    EXPECT_EQ(F::convertColorRGB(0x8000FFu), "#ff0080");
    EXPECT_EQ(F::convertColorRGB(0xAB8000FFu), "#ff0080"); // the high byte is not written
    EXPECT_EQ(F::convertColorRGB(0xFF0000u), "#0000ff");

    struct Case {
        json value;
        std::uint32_t expected;
    };
    // Text may start with "#", with "0x" or with neither, and its hex digits may be of either
    // case. Text that cannot be read, including the short "#FF00" and the upper-case prefix "0X",
    // sets the colour to 0. Numbers are taken as they are, without swapping bytes, and a
    // floating-point number works too: 8421631.0 is 0x8080FF.
    const std::vector<Case> cases = {
        {"#FF0080", 0x8000FFu}, {"0xFF0080", 0x8000FFu}, {"FF0080", 0x8000FFu}, {"#ff0080", 0x8000FFu},
        {0x8000FF, 0x8000FFu},  {"#zz0000", 0u},         {"#FF00", 0u},         {"", 0u},
        {"0XFF0080", 0u},       {8421631.0, 0x8080FFu},
    };
    for (const auto& c : cases) {
        // A new record for each case, so a colour left from the case before cannot hide a failed
        // read.
        F::ChannelInfo channel;
        json{{"colorRGB", c.value}}.get_to(channel);
        EXPECT_EQ(channel.colorRGB, c.expected) << c.value;
    }

    // A missing key or one of another kind leaves the colour as it was.
    for (const json& document : {json::object(), json{{"colorRGB", true}}, json{{"colorRGB", json::array()}}}) {
        F::ChannelInfo channel;
        // Differs from both the default and 0, so a reset to either would be noticed.
        channel.colorRGB = 0x123456u;
        document.get_to(channel);
        EXPECT_EQ(channel.colorRGB, 0x123456u) << document;
    }
    // The default has its high byte set as well, which the text form cannot show: it is written as
    // "#ffffff".
    EXPECT_EQ(F::ChannelInfo{}.colorRGB, 0xFFFFFFFFu);
}

// Fields missing from the document keep what the record held before the read, which need not be
// the default. The three parts check the full written form, a read into a new record and a read
// into a record already filled.
TEST(IoImageFileRecords, AttributesWriteEveryKeyAndReadWithTheCurrentValuesAsFallback)
{
    F::Attributes attributes;
    attributes.widthPx = 100;
    attributes.heightPx = 50;
    attributes.componentCount = 3;
    attributes.bitsPerComponentInMemory = 16;
    attributes.bitsPerComponentSignificant = 12;
    attributes.compressionType = F::CompressionType::Lossy;
    attributes.compressionLevel = 0.5;
    attributes.pixelDataType = F::PixelDataFormat::Float;
    attributes.sequenceCount = 4;
    attributes.tileWidthPx = 64;
    attributes.tileHeightPx = 32;
    attributes.widthBytes = 600;
    const json document = attributes;
    EXPECT_EQ(document, json::parse(R"({"bitsPerComponentInMemory":16,"bitsPerComponentSignificant":12,
        "componentCount":3,"compressionLevel":0.5,"compressionType":"lossy","heightPx":50,
        "pixelDataType":"float","sequenceCount":4,"tileHeightPx":32,"tileWidthPx":64,"widthBytes":600,
        "widthPx":100})"));
    // Numbers compare by value in the JSON library, whatever their kind, so the floating-point
    // kind needs a check of its own.
    EXPECT_TRUE(document["compressionLevel"].is_number_float());

    // One key is removed and one text is made unknown, which are different cases: the missing
    // width stays at the new record's 0, while the unknown text reads as None.
    json partial = document;
    partial.erase("tileWidthPx");
    partial["compressionType"] = "LossLess";
    F::Attributes fresh;
    partial.get_to(fresh);
    EXPECT_EQ(fresh.tileWidthPx, 0);
    EXPECT_EQ(fresh.compressionType, F::CompressionType::None);
    EXPECT_EQ(fresh.widthPx, 100);
    EXPECT_EQ(fresh.pixelDataType, F::PixelDataFormat::Float);

    // Both presets differ from what a new record holds, so they survive only if the read falls
    // back to the current values.
    F::Attributes tiled;
    tiled.tileWidthPx = 512;
    tiled.compressionType = F::CompressionType::Lossless;
    json{{"widthPx", 7}}.get_to(tiled);
    EXPECT_EQ(tiled.tileWidthPx, 512);
    EXPECT_EQ(tiled.compressionType, F::CompressionType::Lossless); // missing text: current value kept
    EXPECT_EQ(tiled.widthPx, 7);
}

// A loop of unknown type is still read with its count, and writing it gives the text "unknown"
// instead of the original "SpectLoop". Missing parameters become an empty object, not null.
TEST(IoImageFileRecords, ExperimentLoopsAndTheExperimentVector)
{
    F::ExperimentLoop loop;
    json{{"type", "SpectLoop"}, {"count", 3}}.get_to(loop);
    EXPECT_EQ(loop.type, F::ExperimentLoopType::Unknown);
    EXPECT_EQ(loop.count, 3);
    EXPECT_EQ(loop.parameters, json::object());
    EXPECT_EQ(json(loop), json::parse(R"({"type":"unknown","count":3,"nestingLevel":0,"parameters":{}})"));

    const json experiment = json::parse(R"([
        {"type":"TimeLoop","count":2,"nestingLevel":0,"parameters":{"periodMs":500.0}},
        {"type":"ZStackLoop","count":3}])");
    // Starts with one stale element. A size of 2 after the read, not 3, shows that the vector is
    // replaced and not appended to.
    std::vector<F::ExperimentLoop> loops{F::ExperimentLoop{}};
    experiment.get_to(loops);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0].type, F::ExperimentLoopType::TimeLoop);
    EXPECT_EQ(loops[0].parameters, json({{"periodMs", 500.0}}));
    EXPECT_EQ(loops[1].type, F::ExperimentLoopType::ZStackLoop);
    EXPECT_EQ(loops[1].nestingLevel, 0);
    // The second loop came without nestingLevel and parameters, yet both are written, so a round
    // trip completes the document.
    const json written = loops;
    EXPECT_EQ(written[1], json::parse(R"({"type":"ZStackLoop","count":3,"nestingLevel":0,"parameters":{}})"));

    // Null stands for no experiment and empties the vector, while an object is a type error. An
    // empty vector is written as an array and not as null.
    json().get_to(loops);
    EXPECT_TRUE(loops.empty());
    EXPECT_TRUE(json(loops).is_array());
    EXPECT_THROW(json::object().get_to(loops), json::type_error);
}

// Keys that are absent leave their fields alone, and fields holding several values each have their
// own rule: flags are merged, short arrays fill the leading places, and a matrix of the wrong
// length is ignored.
TEST(IoImageFileRecords, MicroscopeAndVolumeKeepWhatTheDocumentLeavesOut)
{
    F::MicroscopeInfo microscope;
    EXPECT_EQ(microscope.pinholeDiameterUm, 1.0);
    // This flag is not in the document, so finding all three afterwards shows that reading adds to
    // the set. The set is sorted, which also fixes the order in which the flags are written.
    microscope.modalityFlags = {"fluorescence"};
    json{{"objectiveMagnification", 60.0}, {"modalityFlags", {"camera", "brightfield"}}}.get_to(microscope);
    EXPECT_EQ(microscope.objectiveMagnification, 60.0);
    EXPECT_EQ(microscope.zoomMagnification, 1.0);
    EXPECT_EQ(microscope.modalityFlags, (std::set<std::string>{"brightfield", "camera", "fluorescence"}));
    const json writtenMicroscope = microscope;
    EXPECT_EQ(writtenMicroscope["modalityFlags"], json({"brightfield", "camera", "fluorescence"}));
    EXPECT_EQ(writtenMicroscope.size(), 8u);

    F::VolumeInfo volume;
    // The document below has no voxelCount, so these values must come through unchanged.
    volume.voxelCount = {5, 6, 7};
    json::parse(R"({"axesCalibrated":[true],"axesCalibration":[0.5,0.25,2.0],"axesInterpretation":["distance","time"],
        "cameraTransformationMatrix":[0,1,1,0,0,0],"pixelToStageTransformationMatrix":[2,0,0,0,2,0],
        "componentDataType":"float","bitsPerComponentInMemory":16})")
        .get_to(volume);
    // One element was given for three axes: it sets the first, and the other two are false.
    EXPECT_EQ(volume.axesCalibrated, (std::array<bool, 3>{true, false, false}));
    EXPECT_EQ(volume.axesCalibration, (std::array<double, 3>{0.5, 0.25, 2.0}));
    EXPECT_EQ(volume.axesInterpretation[1], F::AxisInterpretation::Time);
    EXPECT_EQ(volume.axesInterpretation[2], F::AxisInterpretation::Distance);
    EXPECT_EQ(volume.voxelCount, (std::array<std::int64_t, 3>{5, 6, 7}));
    EXPECT_EQ(volume.cameraTransformationMatrix, (std::array<double, 4>{1, 0, 0, 1})); // 6 elements: ignored
    EXPECT_EQ(volume.pixelToStageTransformationMatrix, (std::array<double, 6>{2, 0, 0, 0, 2, 0}));
    EXPECT_EQ(volume.componentDataFormat, F::PixelDataFormat::Unsigned); // only its own key counts
    EXPECT_EQ(volume.bitsPerComponentInMemory, 16);

    // The same field now gets exactly four elements and is taken, so the earlier array was passed
    // over for its length.
    json{{"cameraTransformationMatrix", {0.0, 1.0, 1.0, 0.0}}}.get_to(volume);
    EXPECT_EQ(volume.cameraTransformationMatrix, (std::array<double, 4>{0, 1, 1, 0}));
    const json writtenVolume = volume;
    EXPECT_EQ(writtenVolume["axesInterpretation"], json({"distance", "time", "distance"}));
    EXPECT_EQ(writtenVolume["axesCalibrated"], json({true, false, false}));
    EXPECT_EQ(writtenVolume["componentDataFormat"], "unsigned");
    EXPECT_EQ(writtenVolume["pixelToStageTransformationMatrix"].size(), 6u);
}

// The rule applies one level down: a nested record whose key is present is replaced as a whole,
// and one whose key is absent is kept. The name "old" is therefore lost although the document says
// nothing about a name, while the microscope stays.
TEST(IoImageFileRecords, ChannelMetadataReplacesWhatIsPresentAndReadsLoopsFromObjectsOrArrays)
{
    F::ChannelMetadata channel;
    channel.channel.name = "old";
    channel.channel.colorRGB = 0x00FF00u;
    channel.microscope.objectiveName = "kept";
    channel.loops = {{"TimeLoop", 0}};

    // The nested pairs make loops an object here. It replaces the earlier map, so the TimeLoop
    // entry is gone afterwards.
    json{{"channel", {{"index", 2}}}, {"loops", {{"ZStackLoop", 1}, {"XYPosLoop", 0}}}}.get_to(channel);
    EXPECT_EQ(channel.channel.name, "");              // a fresh record, not the old one
    EXPECT_EQ(channel.channel.colorRGB, 0xFFFFFFFFu); // its default colour
    EXPECT_EQ(channel.channel.index, 2);
    EXPECT_EQ(channel.microscope.objectiveName, "kept");
    EXPECT_EQ(channel.loops, (std::map<std::string, std::int32_t>{{"XYPosLoop", 0}, {"ZStackLoop", 1}}));

    // Two plain numbers make an array, whose positions become the keys: 4 is stored under "0" and
    // 5 under "1".
    json{{"loops", {4, 5}}}.get_to(channel);
    EXPECT_EQ(channel.loops, (std::map<std::string, std::int32_t>{{"0", 4}, {"1", 5}}));

    // A document that is no object changes nothing and raises no error. Comparing the JSON forms
    // covers every written field at once.
    const F::ChannelMetadata before = channel;
    json("not an object").get_to(channel);
    EXPECT_EQ(json(channel), json(before));
}

// The frame count is read from the contents object, and without that object it becomes 1, even
// though the record held 9. This differs from Attributes, where a missing key keeps the current
// value.
TEST(IoImageFileRecords, MetadataCountsLiveUnderContents)
{
    F::Metadata metadata;
    metadata.frameCount = 9;
    json::parse(R"({"channels":[{"channel":{"name":"a"}},{"channel":{"name":"b"}}]})").get_to(metadata);
    EXPECT_EQ(metadata.frameCount, 1);
    ASSERT_EQ(metadata.channels.size(), 2u);
    EXPECT_EQ(metadata.channels[1].channel.name, "b");

    const json written = metadata;
    // The channel count is written from the size of the channel list, here 2, although the
    // document that was read had no such number. Coming from a size, it is an unsigned number.
    EXPECT_EQ(written["contents"], json({{"frameCount", 1}, {"channelCount", 2}}));
    EXPECT_TRUE(written["contents"]["channelCount"].is_number_unsigned());
    EXPECT_EQ(written["channels"][0]["channel"]["colorRGB"], "#ffffff");

    F::Metadata counted;
    // Channels of a kind other than an array are passed over without an error, and the frame count
    // beside them is still read.
    json::parse(R"({"contents":{"frameCount":12},"channels":"none"})").get_to(counted);
    EXPECT_EQ(counted.frameCount, 12);
    EXPECT_TRUE(counted.channels.empty());
}

// An empty timer source counts as none: it tests false after reading, and its key is left out when
// the record is written back.
TEST(IoImageFileRecords, FrameMetadataTimesAndPositions)
{
    F::FrameMetadata frame;
    json::parse(R"({"channels":[
        {"time":{"relativeTimeMs":20.5,"timerSourceHardware":""},"position":{"stagePositionUm":[1.0,2.0]}},
        {"time":{"absoluteJulianDayNumber":2460000.5,"timerSourceHardware":"NIDAQ"}}]})")
        .get_to(frame);
    ASSERT_EQ(frame.channels.size(), 2u);
    EXPECT_EQ(frame.channels[0].time.relativeTimeMs, 20.5);
    EXPECT_FALSE(frame.channels[0].time.timerSourceHardware);
    // Two coordinates were given, so the third stays 0.
    EXPECT_EQ(frame.channels[0].position.stagePositionUm, (std::array<double, 3>{1.0, 2.0, 0.0}));
    EXPECT_TRUE(frame.channels[1].time.timerSourceHardware);
    EXPECT_EQ(frame.channels[1].time.absoluteJulianDayNumber, 2460000.5);

    const json written = frame;
    EXPECT_FALSE(written["channels"][0]["time"].contains("timerSourceHardware"));
    EXPECT_EQ(written["channels"][1]["time"]["timerSourceHardware"], "NIDAQ");
    // The second channel had no position in the document, yet one is written with zeros.
    EXPECT_EQ(written["channels"][1]["position"]["stagePositionUm"], json({0.0, 0.0, 0.0}));

    F::FrameMetadata untouched;
    // An array in place of the object is ignored here, whereas the same document given to
    // Attributes is a type error.
    json::array().get_to(untouched);
    EXPECT_TRUE(untouched.channels.empty());
}

// Unlike Attributes, a text record does not fall back to its current values: author is absent from
// the document and ends up empty.
TEST(IoImageFileRecords, TextInfoMissingKeysClearTheirFields)
{
    F::TextInfo text;
    text.author = "someone";
    text.description = "old";
    json{{"description", "new"}, {"appVersion", "1.2"}}.get_to(text);
    EXPECT_EQ(text.author, "");
    EXPECT_EQ(text.description, "new");
    EXPECT_EQ(text.appVersion, "1.2");
    const json written = text;
    // All fields are written, empty ones included, so the number of keys does not depend on the
    // content.
    EXPECT_EQ(written.size(), 15u);
    EXPECT_EQ(written["info2"], "");
    EXPECT_EQ(written["description"], "new");
}

// Each case pairs a reader with one unsuitable document. The readers are stored as functions
// because the record types differ, and each creates its own record for get_to to fill.
TEST(IoImageFileRecords, WrongValueKindsAreTheJsonLibrarysTypeErrors)
{
    using Read = std::function<void(const json&)>;
    const std::vector<std::pair<Read, json>> cases = {
        {[](const json& j) {
             F::Attributes r;
             j.get_to(r);
         },
         json::array()},
        {[](const json& j) {
             F::Attributes r;
             j.get_to(r);
         },
         json{{"widthPx", "wide"}}},
        {[](const json& j) {
             // A number where text is expected is an error, unlike an unknown text, which reads as
             // the first value.
             F::Attributes r;
             j.get_to(r);
         },
         json{{"compressionType", 1}}},
        {[](const json& j) {
             F::ExperimentLoop r;
             j.get_to(r);
         },
         json{{"count", "three"}}},
        {[](const json& j) {
             F::ChannelInfo r;
             j.get_to(r);
         },
         json{{"name", 5}}},
        {[](const json& j) {
             F::MicroscopeInfo r;
             j.get_to(r);
         },
         json{{"modalityFlags", {1, 2}}}},
        {[](const json& j) {
             // A single flag must still be given inside an array; bare text is not accepted.
             F::MicroscopeInfo r;
             j.get_to(r);
         },
         json{{"modalityFlags", "camera"}}},
        {[](const json& j) {
             F::VolumeInfo r;
             j.get_to(r);
         },
         json{{"voxelCount", {"x"}}}},
        {[](const json& j) {
             // The array has the four elements that the matrix needs, so it is not ignored for its
             // length and the text in third place is reached.
             F::VolumeInfo r;
             j.get_to(r);
         },
         json{{"cameraTransformationMatrix", {1, 0, "0", 1}}}},
        {[](const json& j) {
             F::Metadata r;
             j.get_to(r);
         },
         json(3)},
        {[](const json& j) {
             // The innermost pair forms an object, and the braces around it make channels an array
             // holding that object. The error thus comes from the time value inside a channel.
             F::FrameMetadata r;
             j.get_to(r);
         },
         json{{"channels", {{{"time", 5}}}}}},
        {[](const json& j) {
             F::FrameMetadata r;
             j.get_to(r);
         },
         json{{"channels", {{{"time", {{"relativeTimeMs", "soon"}}}}}}}},
        {[](const json& j) {
             F::TextInfo r;
             j.get_to(r);
         },
         json{{"author", 1}}},
    };
    // Printing the document tells which case failed, since the readers themselves have no name.
    for (const auto& [read, document] : cases)
        EXPECT_THROW(read(document), json::type_error) << document;
}
