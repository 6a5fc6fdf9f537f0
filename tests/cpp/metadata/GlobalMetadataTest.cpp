// Global, channel and frame metadata documents from hand-made raw documents.
#include "metadata/FrameMetadata.h"
#include "metadata/GlobalMetadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using nlohmann::json;
using namespace Kiv::JsonMetadata;

namespace {

// The base of the raw documents below. Width, height and component count become the voxelCount of
// [1024, 512, 1] when there is no Z loop, and the sequence count of 63 becomes frameCount.
const json Attributes = {{"uiWidth_u32", 1024},     {"uiHeight_u32", 512},        {"uiComp_u32", 1},
                         {"uiBpcInMemory_u32", 16}, {"uiBpcSignificant_u32", 12}, {"uiSequenceCount_u32", 63}};

// The home index is the slice that lies at the stage's own Z. A slice is offset by step times
// (index - home), so with step 0.5 and home 10 slice 4 lies 3 µm lower.
json zLoop(double step, int count, int home = 0)
{
    return {{"type", "ZStackLoop"},
            {"count", count},
            {"nestingLevel", 1},
            {"parameters", {{"stepUm", step}, {"homeIndex", home}}}};
}

// The flag decides whether the third coordinate of a point replaces the stage's Z or is ignored; X
// and Y are taken from the point in both cases.
json xyLoop(bool settingZ)
{
    return {{"type", "XYPosLoop"},
            {"count", 2},
            {"nestingLevel", 0},
            {"parameters",
             {{"isSettingZ", settingZ},
              {"points", {{{"stagePositionUm", {10.0, 20.0, 30.0}}}, {{"stagePositionUm", {1000.0, 2000.0, 50.0}}}}}}}};
}

// "AAAAAAAA8D8=" is the Base64 of the little-endian double 1.0; "AAAAAAAAAAA=" of 0.0.
const std::string IdentityMatrix = "AAAAAAAA8D8AAAAAAAAAAAAAAAAAAAAAAAAAAAAA8D8=";

} // namespace

TEST(GlobalMetadata, WithoutPictureMetadata)
{
    const json raw = {{"Attributes_dic", Attributes}};
    // With neither picture metadata nor loops, the sections fall back to neutral values: a
    // calibration of 1.0 marked as not calibrated, a zero position and the Julian day passed as
    // the last argument. The loops and microscope sections are null and not empty objects, so
    // readers have to test for that.
    const json global = globalMetadata(raw, json::array(), json::object(), 2459000.25);
    EXPECT_EQ(global["contents"], (json{{"frameCount", 63}}));
    EXPECT_TRUE(global["loops"].is_null());
    EXPECT_TRUE(global["microscope"].is_null());
    EXPECT_EQ(global["volume"]["voxelCount"], (json{1024, 512, 1}));
    EXPECT_EQ(global["volume"]["axesCalibration"], (json{1.0, 1.0, 1.0}));
    EXPECT_EQ(global["volume"]["axesCalibrated"], (json{false, false, false}));
    EXPECT_EQ(global["volume"]["componentDataType"], "unsigned");
    EXPECT_EQ(global["position"]["stagePositionUm"], (json{0.0, 0.0, 0.0}));
    EXPECT_EQ(global["time"], (json{{"relativeTimeMs", 0.0}, {"absoluteJulianDayNumber", 2459000.25}}));

    // Without plane records there is one channel that covers the whole frame. Its name follows
    // from the component count, RGB for 3 and Mono for 1, and its colour is 16777215, which is
    // 0xFFFFFF or white.
    for (int components : {1, 3}) {
        json rawWith = raw;
        rawWith["Attributes_dic"]["uiComp_u32"] = components;
        const json doc = metadata(rawWith, global, {}, {});
        EXPECT_EQ(doc["contents"]["channelCount"], 1);
        const json& channel = doc["channels"][0];
        EXPECT_EQ(channel["channel"],
                  (json{{"index", 0}, {"name", components == 3 ? "RGB" : "Mono"}, {"colorRGB", 16777215}}));
        EXPECT_EQ(channel["volume"]["componentCount"], components);
    }
    json noComponents = raw;
    noComponents["Attributes_dic"].erase("uiComp_u32");
    // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
    // exception and checks its type. Without the second throw the macro would report that nothing
    // was thrown.
    EXPECT_THROW(
        {
            try {
                metadata(noComponents, global, {}, {});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Wrong component count");
                throw;
            }
        },
        std::runtime_error);
}

TEST(GlobalMetadata, MissingAttributesIsAnError)
{
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have two
    // different types, and the braced list needs a single one to loop over.
    for (auto call : {+[] { globalMetadata(json::object(), json::array(), json(), 0); },
                      +[] { metadata(json::object(), json(), {}, {}); }}) {
        try {
            call();
            // ADD_FAILURE records the failure and lets the loop go on, so the second function is
            // tested even if the first does not throw.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot parse image attributes");
        }
    }
}

TEST(GlobalMetadata, PictureMetadataSections)
{
    // Several zeros here mean "not set": the first refractive index and the zoom are left out of
    // the result, and the absolute time gives way to the day passed as an argument. Of the stage
    // matrix only the first element is given, and the others are read as 0.
    const json m = {{"dCalibration_dbl", 0.1625},
                    {"bCalibrated_bol", true},
                    {"ePictureXAxis_i32", 2},
                    {"dRefractIndex1_dbl", 0.0},
                    {"dRefractIndex2_dbl", 1.515},
                    {"eTimeSource_i32", 0},
                    {"dPinholeRadius_dbl", 25.0},
                    {"dObjectiveNA_dbl", 1.3},
                    {"dZoom_dbl", 0.0},
                    {"wsObjectiveName_str", "Plan Fluor 40x"},
                    {"dXPos_dbl", 5.5},
                    {"dTimeMSec_dbl", 12.0},
                    {"dTimeAbsolute_dbl", 0.0},
                    {"dStgLgCT11_dbl", 1.0}};
    const json raw = {{"Attributes_dic", Attributes}, {"Metadata_dic", m}};
    // The negative step describes a stack taken downwards. The calibration uses its size, 0.5, and
    // the 21 slices become the third voxel count.
    const json experiment = json::array({xyLoop(false), zLoop(-0.5, 21)});
    const json global = globalMetadata(raw, experiment, json{{"optics", "Plan Fluor 40x Oil DIC N2"}}, 2450000.0);

    // Each loop name maps to its place in the experiment array; frame metadata uses the same kind
    // of map to find the index that belongs to a loop.
    EXPECT_EQ(global["loops"], (json{{"XYPosLoop", 0}, {"ZStackLoop", 1}}));
    const json& volume = global["volume"];
    EXPECT_EQ(volume["axesCalibration"], (json{0.1625, 0.1625, 0.5}));
    // The Z axis counts as calibrated because the Z loop gives its step; the flag in the picture
    // metadata speaks for X and Y.
    EXPECT_EQ(volume["axesCalibrated"], (json{true, true, true}));
    EXPECT_EQ(volume["voxelCount"], (json{1024, 512, 21}));
    EXPECT_EQ(volume["axesInterpretation"], (json{"time", "distance", "distance"}));
    EXPECT_EQ(volume["cameraTransformationMatrix"], (json{1.0, 0.0, 0.0, 0.0}));

    const json& microscope = global["microscope"];
    // The picture metadata has no magnification, so it is taken from the optics text, where the
    // number before the x in "40x" is 40.
    EXPECT_EQ(microscope["objectiveMagnification"], 40.0);
    EXPECT_EQ(microscope["objectiveName"], "Plan Fluor 40x");
    // The record stores a radius of 25, so the diameter is twice that. Plane records store a
    // diameter, which ChannelEntries expects back without doubling.
    EXPECT_EQ(microscope["pinholeDiameterUm"], 50.0);
    EXPECT_EQ(microscope["objectiveNumericalAperture"], 1.3);
    EXPECT_FALSE(microscope.contains("immersionRefractiveIndex"));
    EXPECT_FALSE(microscope.contains("zoomMagnification"));

    EXPECT_EQ(global["time"], (json{{"relativeTimeMs", 12.0}, {"absoluteJulianDayNumber", 2450000.0}}));
    // Only the X position is recorded, and the missing Y and Z become 0.
    EXPECT_EQ(global["position"]["stagePositionUm"], (json{5.5, 0.0, 0.0}));
}

TEST(GlobalMetadata, MagnificationFromOpticsText)
{
    struct Case {
        const char* optics;
        std::optional<double> magnification;
    };
    // The magnification is the number directly in front of an x of either case. In "1.2.3x" that
    // is 2.3, as a number has one decimal point at most; in "10.x zoom 4x" the point has no digits
    // after it, so the search moves on to 4. "0x" yields the value 0.0, which is different from
    // finding nothing.
    const Case cases[] = {
        {"Plan Apo 60X Oil", 60.0}, {"10.5x", 10.5},       {"1.2.3x", 2.3}, {"10.x zoom 4x", 4.0},
        {"Oil", std::nullopt},      {"x20", std::nullopt}, {"0x", 0.0},     {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(magnificationFromOptics(c.optics), c.magnification) << c.optics;
    // A long run of digits with no x behind it has to end in "nothing found" too. A matcher that
    // recursed for each character could exhaust the stack on this input.
    EXPECT_EQ(magnificationFromOptics(std::string(200000, '7') + "y"), std::nullopt);
}

TEST(GlobalMetadata, ModalityFlags)
{
    struct Case {
        std::uint64_t mask;
        int components;
        json names;
    };
    // The component count settles what the mask leaves open: 0x2000 alone means fluorescence with
    // one component and brightfield with three. The names are compared as an array, so their order
    // counts as well.
    const Case cases[] = {
        {0x10201, 1, {"fluorescence", "laserScanConfocal", "multiphoton"}},
        {0x2000, 1, {"fluorescence"}},
        {0x2000, 3, {"brightfield"}},
        {0x101, 1, {"fluorescence", "camera"}},
        {0x40000042, 1, {"brightfield", "RCM", "sora"}},
        {0x100000001, 1, {"fluorescence"}}, // bits above 31 are ignored
    };
    for (const Case& c : cases) {
        json names = json::array();
        translateModalityFlags(names, c.mask, c.components);
        EXPECT_EQ(names, c.names) << std::hex << c.mask;
    }
    // The older numeric code is first turned into a mask and then translated like any other. Codes
    // 0 and 13 share the mask 0x101, which the table above translates to fluorescence and camera.
    EXPECT_EQ(modalityMaskFromLegacyCode(0), 0x101u);
    EXPECT_EQ(modalityMaskFromLegacyCode(5), 0x10201u);
    EXPECT_EQ(modalityMaskFromLegacyCode(12), 0x2000u);
    EXPECT_EQ(modalityMaskFromLegacyCode(13), 0x101u);
}

TEST(GlobalMetadata, ChannelEntries)
{
    // The planes have 1, 2 and, by default, 1 component, so together they use four range values.
    // The third is stored under the key a2_dic and not under the i form with ten digits, and both
    // forms have to be found.
    const json planes = {
        {"uiCount_u32", 3},
        {"sPlaneNew_dic",
         {{"i0000000000_dic",
           {{"sDescription_str", "DAPI"},
            {"uiColor_u32", 16711680},
            {"uiCompCount_u32", 1},
            {"uiModalityMask_u64", 0x10201},
            {"dPinholeDiameter_dbl", 30.0},
            {"uiSampleIndex_u32", 0}}},
          {"i0000000001_dic", {{"sDescription_str", "GFP"}, {"uiCompCount_u32", 2}, {"eModality_u32", 0u}}},
          {"a2_dic", {{"sDescription_str", "old name form"}}}}},
        {"sSampleSetting_dic",
         {{"i0000000000_dic",
           {{"matCameraToStage_dic", {{"Columns_u32", 2}, {"Rows_u32", 2}, {"Data_bar", IdentityMatrix}}},
            {"pDeviceSetting_dic", {{"m_iXYUse0_i32", 1}, {"m_iXOrientation0_i32", 1}, {"m_iYOrientation0_i32", -1}}},
            {"pObjectiveSetting_dic", {{"dObjectiveMag_dbl", 60.0}, {"dRefractIndex_dbl", 0.0}}}}}}}};
    const json m = {{"dCalibration_dbl", 0.5}, {"bCalibrated_bol", true}, {"sPicturePlanes_dic", planes}};
    const json raw = {{"Attributes_dic", Attributes}, {"Metadata_dic", m}};
    const json global = globalMetadata(raw, json::array(), json(), 0);

    // The ranges are one flat list that the channels consume in order: channel 0 takes entry 0,
    // channel 1 takes entries 1 and 2, and channel 2 takes entry 3.
    const std::vector<float> minima = {0, 1, 2, 3};
    const std::vector<float> maxima = {10, 11, 12, 13};
    const json doc = metadata(raw, global, minima, maxima);
    EXPECT_EQ(doc["contents"], (json{{"frameCount", 63}, {"channelCount", 3}}));
    ASSERT_EQ(doc["channels"].size(), 3u);

    const json& dapi = doc["channels"][0];
    EXPECT_EQ(dapi["channel"]["name"], "DAPI");
    EXPECT_EQ(dapi["channel"]["colorRGB"], 16711680);
    EXPECT_EQ(dapi["volume"]["componentMinima"], (json{0.0}));
    EXPECT_EQ(dapi["volume"]["cameraTransformationMatrix"], (json{1.0, 0.0, 0.0, 1.0}));
    const json& matrix = dapi["volume"]["pixelToStageTransformationMatrix"];
    // Two rows of three, with the image centre as origin. With a calibration of 0.5 the X offset
    // is -0.5 * 1024 / 2 = -256. The Y orientation of -1 flips the second row, which gives -0.5
    // and an offset of 0.5 * 512 / 2 = 128.
    EXPECT_EQ(matrix, (json{0.5, 0.0, -256.0, 0.0, -0.5, 128.0}));
    // Flipping the second row also turns its zero into -0.0. The comparison above cannot see that,
    // because -0.0 equals 0.0, but the sign would show in written JSON.
    EXPECT_TRUE(std::signbit(matrix[3].get<double>()));
    EXPECT_EQ(dapi["microscope"]["modalityFlags"], (json{"fluorescence", "laserScanConfocal", "multiphoton"}));
    EXPECT_EQ(dapi["microscope"]["pinholeDiameterUm"], 30.0);
    EXPECT_EQ(dapi["microscope"]["objectiveMagnification"], 60.0);
    EXPECT_FALSE(dapi["microscope"].contains("immersionRefractiveIndex"));

    // This plane has no modality mask, so its names come from the legacy code 0. It has no sample
    // index either, so it takes the camera matrix of the global document.
    const json& gfp = doc["channels"][1];
    EXPECT_EQ(gfp["volume"]["componentCount"], 2);
    EXPECT_EQ(gfp["volume"]["componentMaxima"], (json{11.0, 12.0}));
    EXPECT_EQ(gfp["microscope"]["modalityFlags"], (json{"fluorescence", "camera"}));
    EXPECT_EQ(gfp["volume"]["cameraTransformationMatrix"], global["volume"]["cameraTransformationMatrix"]);

    const json& third = doc["channels"][2];
    EXPECT_EQ(third["channel"]["name"], "old name form");
    EXPECT_EQ(third["volume"]["componentMinima"], (json{3.0}));
    // Three values cover the first two channels, 1 + 2, and leave none for the third, which then
    // gets no range at all. The underscore in the name avoids the keyword short.
    const json short_ = metadata(raw, global, {0, 1, 2}, {10, 11, 12});
    EXPECT_EQ(short_["channels"][1]["volume"]["componentMinima"], (json{1.0, 2.0}));
    EXPECT_FALSE(short_["channels"][2]["volume"].contains("componentMinima")); // ranges used up
    // With neither a mask nor a legacy code the list of names is present but empty.
    EXPECT_EQ(third["microscope"]["modalityFlags"], json::array());

    // If minima and maxima differ in number, no channel gets a range, not even those whose values
    // are present in both lists.
    const json unequal = metadata(raw, global, minima, {1, 2});
    for (const json& channel : unequal["channels"])
        EXPECT_FALSE(channel["volume"].contains("componentMinima"));

    // The count announces a fourth plane that has no record. Such a gap, like the matrix without
    // its data below, ends in the JSON library's type_error and not in a shorter channel list.
    json missingPlane = raw;
    missingPlane["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"] = 4;
    EXPECT_THROW(metadata(missingPlane, global, {}, {}), json::type_error);
    json noData = raw;
    noData["Metadata_dic"]["sPicturePlanes_dic"]["sSampleSetting_dic"]["i0000000000_dic"]["matCameraToStage_dic"].erase(
        "Data_bar");
    EXPECT_THROW(metadata(noData, global, {}, {}), json::type_error);
}

TEST(FrameMetadata, TimeAndPosition)
{
    const json experiment = json::array({xyLoop(false), zLoop(0.5, 21, 10)});
    // The loops map tells which entry of the index list belongs to which loop. The stage Z of 100
    // is the height from which the Z offsets are counted.
    const json global = {{"loops", {{"XYPosLoop", 0}, {"ZStackLoop", 1}}},
                         {"time", {{"absoluteJulianDayNumber", 2440587.5}, {"timerSourceHardware", "NIDAQ"}}},
                         {"position", {{"stagePositionUm", {0.0, 0.0, 100.0}}}}};
    const json doc = {{"contents", {{"channelCount", 2}}},
                      {"channels", {{{"channel", {{"index", 0}}}}, {{"channel", {{"index", 1}}}}}}};

    // The indices {1, 4} mean the second XY point and the fifth slice. X and Y come from the
    // point; Z is 100 + (4 - 10) * 0.5 = 97, since the point's own 50 is ignored while isSettingZ
    // is false. The time of 3600000 ms is one hour, or 1/24 of a day, added to the start day.
    const json frame = frameMetadata(global, doc, experiment, 3600000.0, {1, 4}, "");
    EXPECT_EQ(frame["contents"], doc["contents"]);
    ASSERT_EQ(frame["channels"].size(), 2u);
    const json& first = frame["channels"][0];
    EXPECT_EQ(first["channel"], (json{{"index", 0}}));
    EXPECT_EQ(first["time"]["relativeTimeMs"], 3600000.0);
    EXPECT_DOUBLE_EQ(first["time"]["absoluteJulianDayNumber"].get<double>(), 2440587.5 + 1.0 / 24);
    EXPECT_EQ(first["position"]["stagePositionUm"], (json{1000.0, 2000.0, 97.0}));

    // NaN means that the frame has no time of its own, so the global time section is copied whole,
    // timer source included. Slice 10 is the home slice, so Z stays at 100.
    const json untimed = frameMetadata(global, doc, experiment, std::numeric_limits<double>::quiet_NaN(), {0, 10}, "");
    EXPECT_EQ(untimed["channels"][1]["time"], global["time"]);
    EXPECT_EQ(untimed["channels"][1]["position"]["stagePositionUm"], (json{10.0, 20.0, 100.0}));

    // Now the point sets Z, and the slice offset is added to it: 50 + (12 - 10) * 0.5 = 51. The
    // last argument is a JSON pointer that makes the function return just that part of the
    // document.
    const json settingZ = json::array({xyLoop(true), zLoop(0.5, 21, 10)});
    EXPECT_EQ(frameMetadata(global, doc, settingZ, 0, {1, 12}, "/channels/0/position/stagePositionUm"),
              (json{1000.0, 2000.0, 51.0}));

    // An index at or past the loop's count leaves that loop's position alone.
    EXPECT_EQ(frameMetadata(global, doc, experiment, 0, {2, 21}, "/channels/0/position/stagePositionUm"),
              (json{0.0, 0.0, 100.0}));
    // Zero milliseconds is a real time and not a missing one. A timed frame carries only these two
    // keys, without the global timer source.
    EXPECT_EQ(frameMetadata(global, doc, experiment, 0, {0, 0}, "/channels/0/time"),
              (json{{"relativeTimeMs", 0.0}, {"absoluteJulianDayNumber", 2440587.5}}));
    // A well-formed path to something absent gives null, while a path without its leading slash is
    // not a JSON pointer at all and throws.
    EXPECT_TRUE(frameMetadata(global, doc, experiment, 0, {0, 0}, "/channels/7/time").is_null());
    EXPECT_THROW(frameMetadata(global, doc, experiment, 0, {0, 0}, "channels"), json::parse_error);
}
