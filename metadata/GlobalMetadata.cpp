// Global and per-channel metadata documents, computed from the raw metadata document.
#include "metadata/GlobalMetadata.h"

#include "metadata/JsonCopy.h"
#include "metadata/JsonNaming.h"
#include "metadata/OpticalFilterSpectrum.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Kiv::JsonMetadata {

namespace {

using json = nlohmann::json;

// Returns a pointer into the record, valid only while that entry exists. Null means that the
// record is no object or lacks the key; a stored null value still gives a non-null pointer.
const json* member(const json& record, const std::string& key)
{
    if (!record.is_object())
        return nullptr;
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
}

// Keyed look-up that, like the JSON library's value(), refuses a record that is not an object.
const json* memberOfRecord(const json& record, const std::string& key)
{
    if (!record.is_object())
        throw json::type_error::create(306, "cannot use value() with " + std::string(record.type_name()), &record);
    return member(record, key);
}

// The attributes are mandatory: both documents need them for geometry or component count, so their
// absence throws instead of giving a default.
const json& attributesSection(const json& rawMetadata)
{
    const json* attributes = member(rawMetadata, "Attributes_dic");
    if (!attributes)
        throw std::runtime_error("Cannot parse image attributes");
    return *attributes;
}

// Treats a stored null like a missing section, so that callers have a single test for taking their
// fallback path.
const json* pictureMetadataSection(const json& rawMetadata)
{
    const json* section = member(rawMetadata, "Metadata_dic");
    return section && !section->is_null() ? section : nullptr;
}

// The fallback covers a missing key or a record that is no object. A value that is present but not
// numeric makes get() throw.
double doubleOr(const json& record, const std::string& key, double fallback)
{
    const json* value = member(record, key);
    return value ? value->get<double>() : fallback;
}

// Filter for jcpy: zero, negative values and NaN all fail the comparison and count as not set.
bool positive(const json& value) { return value.get<double>() > 0; }

json doubled(const json& value) { return 2 * value.get<double>(); }

// The result tells whether a value was copied; writeMicroscope relies on it to decide if the
// second refractive index is looked at.
bool copyPositive(json& dst, const std::string& dstKey, const json& src, const std::string& srcKey)
{
    return jcpy(dst, dstKey, src, srcKey, positive);
}

// Also reaches into arrays, as in "/voxelCount/0". An index past the end counts as absent and
// gives the fallback.
json valueAt(const json& record, const char* pointer, const json& fallback)
{
    const json::json_pointer ptr(pointer);
    return record.contains(ptr) ? record.at(ptr) : fallback;
}

// An entry of a legacy list, found by its position name or by the older "a<index>" name.
const json* listEntry(const json& list, std::uint64_t index)
{
    if (!list.is_object())
        return nullptr;
    // The position name is built from an int, so larger indexes skip it and are looked up by the
    // "a" name alone. When a list has both names, the position name wins.
    if (index <= static_cast<std::uint64_t>(INT32_MAX))
        if (const json* entry = member(list, makeJsonArrayNameFromIndex(static_cast<int>(index)) + "_dic"))
            return entry;
    return member(list, "a" + std::to_string(index) + "_dic");
}

// Turns an empty object or array into null. The parameter is a copy of its own, so a caller can
// pass a section it still needs or move in one that it is done with.
json sectionOrNull(json section) { return section.empty() ? json() : std::move(section); }

// Only code 2 means a time axis; a missing key and every other code give "distance".
std::string axisInterpretation(const json& m, const char* key)
{
    const json* code = member(m, key);
    return code && code->get<std::int64_t>() == 2 ? "time" : "distance";
}

// Maps each loop type to its position in the experiment, for example {"XYPosLoop": 0,
// "ZStackLoop": 1}. Later code uses these numbers to index the experiment and the frame's loop
// indexes. If a type occurs twice, the last position stays.
void writeLoops(json& loops, const json& experiment)
{
    if (!experiment.is_array())
        return;
    // Loops without a usable type are skipped but still counted, because k has to remain the
    // position in the experiment array.
    for (std::size_t k = 0; k < experiment.size(); ++k) {
        const json* type = member(experiment[k], "type");
        if (type && type->is_string() && !type->get_ref<const std::string&>().empty())
            loops[type->get<std::string>()] = static_cast<std::int64_t>(k);
    }
}

void writeVolumeCommon(json& volume, const json& a)
{
    const json* width = member(a, "uiWidth_u32");
    const json* height = member(a, "uiHeight_u32");
    // Missing sizes count as 1. The third element starts as 1 for a single plane, and
    // writeVolumeCalibration replaces it when there is a Z loop.
    volume["voxelCount"] = {width ? *width : json(1), height ? *height : json(1), 1};
    jcpy(volume, "bitsPerComponentInMemory", a, "uiBpcInMemory_i32");
    // The unsigned key is handled after the signed one, so if both are copied the unsigned value
    // stays.
    jcpy(volume, "bitsPerComponentInMemory", a, "uiBpcInMemory_u32");
    jcpy(volume, "bitsPerComponentSignificant", a, "uiBpcSignificant_i32");
    jcpy(volume, "bitsPerComponentSignificant", a, "uiBpcSignificant_u32");
    const json* significant = member(volume, "bitsPerComponentSignificant");
    // 32 significant bits mark floating-point data; a missing bit depth becomes 0 and therefore
    // "unsigned".
    const double bits = significant ? significant->get<double>() : 0.0;
    volume["componentDataType"] = bits == 32 ? "float" : "unsigned";
}

// Needs the voxelCount array made by writeVolumeCommon. With a calibration of 0.65 and no Z loop,
// axesCalibration ends as [0.65, 0.65, 1.0] and the Z flag stays false.
void writeVolumeCalibration(json& volume, const json& m, const json& loops, const json& experiment)
{
    volume["axesInterpretation"] = {axisInterpretation(m, "ePictureXAxis_i32"),
                                    axisInterpretation(m, "ePictureYAxis_i32"), "distance"};
    const json* calibratedValue = member(m, "bCalibrated_bol");
    const bool calibrated = calibratedValue && calibratedValue->get<bool>();
    volume["axesCalibrated"] = {calibrated, calibrated, false};
    // Negative values and NaN become 0 here, which the loop further down turns into the neutral
    // 1.0.
    const double stored = doubleOr(m, "dCalibration_dbl", 0.0);
    const double xy = stored > 0 ? stored : 0.0;
    json calibration = {xy, xy, 0.0};

    if (loops.is_object()) {
        const std::int64_t z = loops.value("ZStackLoop", std::int64_t{-1});
        // Checks the position before indexing, because operator[] on a const array has no range
        // check of its own.
        if (z >= 0 && experiment.is_array() && static_cast<std::uint64_t>(z) < experiment.size()) {
            const json& loop = experiment[static_cast<std::size_t>(z)];
            // The step may be negative for a stack taken in the other direction; a calibration is
            // a distance, so -0.5 gives 0.5.
            calibration[2] = std::fabs(valueAt(loop, "/parameters/stepUm", 0.0).get<double>());
            volume["voxelCount"][2] = valueAt(loop, "/count", 1);
        }
        // Has to be decided before the replacement below, after which an unknown Z step of 0 would
        // look like a calibrated 1.0.
        volume["axesCalibrated"][2] = calibration[2].get<double>() > 0;
    }
    // Replaces unknown distances by 1.0, so that a reader can multiply by each element without a
    // special case; axesCalibrated tells the two apart.
    for (auto& element : calibration)
        if (!(element.get<double>() > 0))
            element = 1.0;
    volume["axesCalibration"] = std::move(calibration);
    // File-wide matrix. A channel whose sample setting has a valid matrix replaces it in its own
    // copy, see writeCameraMatrix.
    jcpyarray(volume, "cameraTransformationMatrix", m,
              {"dStgLgCT11_dbl", "dStgLgCT12_dbl", "dStgLgCT21_dbl", "dStgLgCT22_dbl"}, 0.0);
}

void writeMicroscope(json& microscope, const json& m, const json& textInfo)
{
    const json* name = member(m, "wsObjectiveName_str");
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty())
        microscope["objectiveName"] = *name;
    copyPositive(microscope, "objectiveMagnification", m, "dObjectiveMag_dbl");
    // The optics text is consulted only when no positive magnification was copied, so a stored
    // number wins over one parsed from the description.
    if (!microscope.contains("objectiveMagnification") && textInfo.is_object())
        if (const auto magnification = magnificationFromOptics(textInfo.value("optics", std::string())))
            microscope["objectiveMagnification"] = *magnification;
    copyPositive(microscope, "objectiveNumericalAperture", m, "dObjectiveNA_dbl");
    copyPositive(microscope, "projectiveMagnification", m, "dProjectiveMag_dbl");
    copyPositive(microscope, "zoomMagnification", m, "dZoom_dbl");
    // The second index is tried only after a positive first one, and replaces it if positive too:
    // 1.0 and 1.515 give 1.515, while 1.33 and 0 keep 1.33.
    if (copyPositive(microscope, "immersionRefractiveIndex", m, "dRefractIndex1_dbl"))
        copyPositive(microscope, "immersionRefractiveIndex", m, "dRefractIndex2_dbl");
    // The source holds a radius and the document a diameter, so 15 is written as 30. A channel
    // with its own positive diameter overrides this later.
    jcpy(microscope, "pinholeDiameterUm", m, "dPinholeRadius_dbl", positive, doubled);
}

void writeTime(json& time, const json& m, double fileTime)
{
    jcpy(time, "relativeTimeMs", m, "dTimeMSec_dbl");
    const json* source = member(m, "eTimeSource_i32");
    if (source && source->get<double>() > 0)
        time["timerSourceHardware"] = "NIDAQ";
    jcpy(time, "absoluteJulianDayNumber", m, "dTimeAbsolute_dbl");
    // The negated comparison also catches NaN, besides a missing, zero or negative day; in all
    // these cases the file time is used.
    if (!(doubleOr(time, "absoluteJulianDayNumber", 0.0) > 0))
        time["absoluteJulianDayNumber"] = fileTime;
}

// Little-endian IEEE 754 doubles of a Base64 byte payload.
std::vector<double> doublesOf(const ByteVector& bytes)
{
    // Whole doubles only: 35 bytes give 4 values and the last 3 bytes are ignored.
    std::vector<double> values(bytes.size() / sizeof(double));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits = 0;
        // Starts at the most significant byte, so the bits come out right whatever the byte order
        // of the host.
        for (int b = 7; b >= 0; --b)
            bits = bits << 8 | bytes[i * 8 + static_cast<std::size_t>(b)];
        std::memcpy(&values[i], &bits, sizeof bits);
    }
    return values;
}

// Gives the channel the matrix of its own sample setting. Unless that is 2 by 2 with exactly four
// decoded values, the volume keeps the file-wide matrix.
void writeCameraMatrix(json& volume, const json& setting)
{
    const json* matrix = member(setting, "matCameraToStage_dic");
    if (!matrix)
        return;
    const json* columns = member(*matrix, "Columns_u32");
    const json* rows = member(*matrix, "Rows_u32");
    const json* data = member(*matrix, "Data_bar");
    const std::vector<double> values = doublesOf(decodeBase64(data ? *data : json()));
    if (columns && rows && columns->get<std::int64_t>() == 2 && rows->get<std::int64_t>() == 2 && values.size() == 4)
        volume["cameraTransformationMatrix"] = values;
}

// Builds a 2 by 3 transformation, row by row, from pixel position to stage offset, with the image
// centre at zero. It reads the camera matrix in the volume, so it must run after
// writeCameraMatrix. Without a matrix of four elements or a sample setting, nothing is written.
void writePixelToStageMatrix(json& volume, const json& setting)
{
    const json* matrix = member(volume, "cameraTransformationMatrix");
    if (!matrix || !matrix->is_array() || matrix->size() < 4 || !setting.is_object())
        return;
    const double width = valueAt(volume, "/voxelCount/0", 0.0).get<double>();
    const double height = valueAt(volume, "/voxelCount/1", 0.0).get<double>();
    const double cx = valueAt(volume, "/axesCalibration/0", 0.0).get<double>();
    const double cy = valueAt(volume, "/axesCalibration/1", 0.0).get<double>();
    const bool calibratedX = valueAt(volume, "/axesCalibrated/0", false).get<bool>();
    const bool calibratedY = valueAt(volume, "/axesCalibrated/1", false).get<bool>();
    const double use = valueAt(setting, "/pDeviceSetting_dic/m_iXYUse0_i32", 0).get<double>();
    // Without calibrated axes or with the XY device unused or unknown, no key is written, so its
    // absence means that no conversion is available.
    if (use == 0 || !calibratedX || !calibratedY)
        return;
    const double ox = valueAt(setting, "/pDeviceSetting_dic/m_iXOrientation0_i32", 0.0).get<double>();
    const double oy = valueAt(setting, "/pDeviceSetting_dic/m_iYOrientation0_i32", 0.0).get<double>();
    const double c0 = (*matrix)[0].get<double>(), c1 = (*matrix)[1].get<double>();
    const double c2 = (*matrix)[2].get<double>(), c3 = (*matrix)[3].get<double>();
    const double m0 = c0 * cx * ox;
    const double m1 = c1 * ox * cy;
    // Shifts the origin to the image centre. With matrix 1, 0, 0, 1, calibration 0.5, orientations
    // 1 and -1 and 100 by 200 pixels, m0 is 0.5, m2 is -25, m4 is -0.5 and m5 is 50; pixel (50,
    // 100) then gives (0, 0).
    const double m2 = -0.5 * (m0 * width + m1 * height);
    const double m3 = c2 * cx * oy;
    const double m4 = c3 * cy * oy;
    const double m5 = -0.5 * (m3 * width + m4 * height);
    volume["pixelToStageTransformationMatrix"] = {m0, m1, m2, m3, m4, m5};
}

// Works on the channel's copy of the global microscope section: positive values of the plane and
// its objective replace the file-wide ones, and the others stay.
void writeChannelMicroscope(json& microscope, const json& plane, const json& setting, int componentCount)
{
    copyPositive(microscope, "pinholeDiameterUm", plane, "dPinholeDiameter_dbl");
    if (const json* objective = member(setting, "pObjectiveSetting_dic")) {
        copyPositive(microscope, "objectiveMagnification", *objective, "dObjectiveMag_dbl");
        copyPositive(microscope, "objectiveNumericalAperture", *objective, "dObjectiveNA_dbl");
        copyPositive(microscope, "immersionRefractiveIndex", *objective, "dRefractIndex_dbl");
    }
    json flags = json::array();
    const json* mask = member(plane, "uiModalityMask_u64");
    const json* legacyCode = member(plane, "eModality_u32");
    // The mask has priority. A null mask counts as missing, and then the legacy code is used if it
    // is an unsigned integer. With neither, modalityFlags is an empty array.
    if (mask && !mask->is_null())
        translateModalityFlags(flags, mask->get<std::uint64_t>(), componentCount);
    else if (legacyCode && legacyCode->is_number_unsigned())
        translateModalityFlags(flags, modalityMaskFromLegacyCode(legacyCode->get<std::uint64_t>()), componentCount);
    microscope["modalityFlags"] = std::move(flags);
}

// Copies into the channel entry, so later changes there do not touch the global document. A null
// section is copied as null; an absent one adds no key.
void copySection(json& entry, const json& global, const char* key)
{
    if (const json* section = member(global, key))
        entry[key] = *section;
}

// Describes a file without picture metadata as one channel, named "RGB" for three components and
// "Mono" for any other count. Takes the partly built result by value and adds the channel to it.
json monoOrRgbMetadata(json result, const json& rawMetadata, const json& global)
{
    const json& a = attributesSection(rawMetadata);
    const json* components = memberOfRecord(a, "uiComp_u32");
    const std::int64_t k = components ? components->get<std::int64_t>() : 0;
    // A missing component count was read as 0 and ends here too.
    if (k < 1)
        throw std::runtime_error("Wrong component count");
    json entry = {{"channel", {{"index", 0}, {"name", k == 3 ? "RGB" : "Mono"}, {"colorRGB", 16777215}}}};
    copySection(entry, global, "loops");
    copySection(entry, global, "volume");
    // operator[] creates the volume object if the copied section was null or absent.
    entry["volume"]["componentCount"] = k;
    result["contents"]["channelCount"] = 1;
    result["channels"] = json::array({std::move(entry)});
    return result;
}

} // namespace

// Returns the first number directly followed by x. In "NA 1.45 60x" both 1 and 45 fail for lack of
// an x, and the result is 60; "1.5x" gives 1.5. Without a match the result is empty.
std::optional<double> magnificationFromOptics(const std::string& optics)
{
    // First match of \d+(\.\d+)?x, ignoring case; hand-written so that long texts cost linear time.
    auto isDigit = [&](std::size_t i) {
        // The cast matters: std::isdigit is undefined for the negative values that non-ASCII bytes
        // have where char is signed.
        return i < optics.size() && std::isdigit(static_cast<unsigned char>(optics[i]));
    };
    auto isX = [&](std::size_t i) { return i < optics.size() && (optics[i] == 'x' || optics[i] == 'X'); };
    std::size_t i = 0;
    while (i < optics.size()) {
        if (!isDigit(i)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (isDigit(end))
            ++end;
        std::size_t matchEnd = std::string::npos;
        // Here end may equal the length; operator[] then yields the null character, so the test
        // fails without leaving the string.
        if (optics[end] == '.' && isDigit(end + 1)) {
            std::size_t fraction = end + 1;
            while (isDigit(fraction))
                ++fraction;
            if (isX(fraction))
                matchEnd = fraction;
        }
        // Reached with no match when there is no fraction, or when its digits are not followed by
        // x; accepts a plain integer such as "60x".
        if (matchEnd == std::string::npos && isX(end))
            matchEnd = end;
        if (matchEnd != std::string::npos)
            return std::strtod(optics.substr(i, matchEnd - i).c_str(), nullptr);
        i = end; // later starts inside this run share its failing continuation
    }
    return std::nullopt;
}

// Codes 1 to 12 index the table from zero, so code 2 gives 0x201, which translateModalityFlags
// names fluorescence and laserScanConfocal. Every other code gives 0x101, fluorescence with
// camera.
std::uint64_t modalityMaskFromLegacyCode(std::uint64_t code)
{
    static const std::uint64_t masks[] = {0x102, 0x201,    0x401,    0x801,    0x10201,  0x11,
                                          0x21,  0x200201, 0x800201, 0x400201, 0x800201, 0x2000};
    return code >= 1 && code <= 12 ? masks[code - 1] : 0x101;
}

// Appends to names and does not clear it. The names follow the order of the table, not the order
// of the bits, so moving a row changes the output.
void translateModalityFlags(json& names, std::uint64_t mask, int componentCount)
{
    static const std::pair<std::uint32_t, const char*> table[] = {
        {0x1, "fluorescence"},
        {0x2, "brightfield"},
        {0x10, "phaseContrast"},
        {0x20, "diContrast"},
        {0x100, "camera"},
        {0x200, "laserScanConfocal"},
        {0x400, "spinningDiskConfocal"},
        {0x800, "sweptFieldConfocalSlit"},
        {0x1000, "sweptFieldConfocalPinhole"},
        {0x10000, "multiphoton"},
        {0x200000, "spectral"},
        {0x400000, "vornIF"},
        {0x800000, "vornNF"},
        {0x2000, "dsdConfocal"},
        {0x40, "RCM"},
        {0x80, "VCS"},
        {0x40000000, "sora"},
        {0x40000, "liveSR"},
        {0x4000, "SIM"},
        {0x20000000, "aux"},
        {0x20000, "TIRF"},
        {0x100000, "pmt"},
        {0x8000, "iSIM"},
        {0x1000000, "transmitDetector"},
        {0x2000000, "nonDescannedDetector"},
        {0x4000000, "virtualFilter"},
        {0x8000000, "gaasp"},
        {0x10000000, "remainder"},
    };
    // Keeps the low 32 bits; each flag in the table fits in them.
    const auto bits = static_cast<std::uint32_t>(mask);
    // With neither fluorescence nor brightfield set, one name is chosen by the component count,
    // brightfield for three and fluorescence otherwise, and the other bits are not looked at.
    if ((bits & 0x3) == 0) {
        names.push_back(componentCount == 3 ? "brightfield" : "fluorescence");
        return;
    }
    for (const auto& [bit, name] : table)
        if (bits & bit)
            names.push_back(name);
}

json globalMetadata(const json& rawMetadata, const json& experiment, const json& textInfo, double fileTime)
{
    const json& a = attributesSection(rawMetadata);
    const json* m = pictureMetadataSection(rawMetadata);

    json contents = json::object();
    jcpy(contents, "frameCount", a, "uiSequenceCount_u32");
    json loops = json::object();
    // Has to run before the calibration, which finds the Z loop through this map.
    writeLoops(loops, experiment);
    json volume = json::object();
    writeVolumeCommon(volume, a);
    json microscope = json::object();
    json time = json::object();
    json position = json::object();

    // Without picture metadata the geometry gets neutral values: uncalibrated axes of size 1.0,
    // position zero and the file time as the absolute time.
    if (!m) {
        volume["axesInterpretation"] = {"distance", "distance", "distance"};
        volume["axesCalibrated"] = {false, false, false};
        volume["axesCalibration"] = {1.0, 1.0, 1.0};
        position["stagePositionUm"] = {0.0, 0.0, 0.0};
        time["relativeTimeMs"] = 0.0;
        time["absoluteJulianDayNumber"] = fileTime;
    } else {
        // Passes a copy of the loops, because the original is still needed for the result; with no
        // loops the copy is null and the Z part is skipped.
        writeVolumeCalibration(volume, *m, sectionOrNull(loops), experiment);
        writeMicroscope(microscope, *m, textInfo);
        writeTime(time, *m, fileTime);
        jcpyarray(position, "stagePositionUm", *m, {"dXPos_dbl", "dYPos_dbl", "dZPos_dbl"}, 0.0);
    }

    // All six keys are present in the result, with null for a section that received no values.
    return json{{"contents", sectionOrNull(std::move(contents))},
                {"loops", sectionOrNull(std::move(loops))},
                {"microscope", sectionOrNull(std::move(microscope))},
                {"position", sectionOrNull(std::move(position))},
                {"time", sectionOrNull(std::move(time))},
                {"volume", sectionOrNull(std::move(volume))}};
}

json metadata(const json& rawMetadata, const json& global, const std::vector<float>& componentMinima,
              const std::vector<float>& componentMaxima)
{
    json result;
    if (const json* contents = member(global, "contents"))
        result["contents"] = *contents;

    const json* m = pictureMetadataSection(rawMetadata);
    // No picture metadata means no plane list, so a single channel is made from the attributes.
    if (!m)
        return monoOrRgbMetadata(std::move(result), rawMetadata, global);
    const json* planeSection = member(*m, "sPicturePlanes_dic");
    // Picture metadata without a plane section gives a document with the global contents alone, or
    // null if those are absent as well.
    if (!planeSection)
        return result;

    const json& q = *planeSection;
    const json* countValue = memberOfRecord(q, "uiCount_u32");
    const std::uint64_t planeCount = countValue ? countValue->get<std::uint64_t>() : 0;
    const json* planes = member(q, "sPlaneNew_dic");
    // The new plane list is preferred; the older key is read only when the new one is absent.
    if (!planes)
        planes = member(q, "sPlane_dic");
    const json* settings = member(q, "sSampleSetting_dic");
    static const json none;

    json channels = json::array();
    // The minima and maxima are flat lists over all channels. With planes of 3 and 1 components
    // the first takes elements 0 to 2 and the second element 3.
    std::size_t rangeOffset = 0;
    for (std::uint64_t i = 0; i < planeCount; ++i) {
        const json* planeEntry = planes ? listEntry(*planes, i) : nullptr;
        const json& plane = planeEntry ? *planeEntry : none;
        const json* sampleValue = memberOfRecord(plane, "uiSampleIndex_u32");
        const std::uint64_t sample = sampleValue ? sampleValue->get<std::uint64_t>() : 1;
        const json* settingEntry = settings ? listEntry(*settings, sample) : nullptr;
        const json& setting = settingEntry ? *settingEntry : none;

        json channel = {{"index", static_cast<std::int64_t>(i)}};
        jcpy(channel, "name", plane, "sDescription_str");
        jcpy(channel, "colorRGB", plane, "uiColor_u32");
        readWavelengths(channel, plane, static_cast<unsigned>(i));

        json entry = {{"channel", std::move(channel)}};
        copySection(entry, global, "loops");
        copySection(entry, global, "volume");
        const json* componentValue = member(plane, "uiCompCount_u32");
        const std::int64_t k = componentValue ? componentValue->get<std::int64_t>() : 1;
        json& volume = entry["volume"];
        volume["componentCount"] = k;

        // k is tested for being positive before the cast, which would turn a negative count into a
        // huge one. If the lists differ in length or are too short, the channel gets no ranges and
        // the offset stays.
        if (k > 0 && componentMaxima.size() == componentMinima.size() &&
            componentMinima.size() >= rangeOffset + static_cast<std::uint64_t>(k)) {
            for (std::int64_t j = 0; j < k; ++j) {
                volume["componentMinima"][static_cast<std::size_t>(j)] =
                    componentMinima[rangeOffset + static_cast<std::size_t>(j)];
                volume["componentMaxima"][static_cast<std::size_t>(j)] =
                    componentMaxima[rangeOffset + static_cast<std::size_t>(j)];
            }
            rangeOffset += static_cast<std::size_t>(k);
        }
        if (setting.is_object())
            writeCameraMatrix(volume, setting);
        // Runs after writeCameraMatrix, so that the result is based on the channel's own camera
        // matrix when it has one.
        writePixelToStageMatrix(volume, setting);

        // The global section has to be copied first; copied later, it would overwrite the
        // channel's own optics.
        copySection(entry, global, "microscope");
        writeChannelMicroscope(entry["microscope"], plane, setting, static_cast<int>(k));
        channels.push_back(std::move(entry));
    }
    // With no planes, the channels key is left out and the contents stay as copied, without a
    // channel count.
    if (!channels.empty()) {
        result["contents"]["channelCount"] = static_cast<std::int64_t>(channels.size());
        result["channels"] = std::move(channels);
    }
    return result;
}

} // namespace Kiv::JsonMetadata
