// The facade's typed records and their two JSON conversions: documents to records with
// the current values as fallbacks, records to documents with every field written.
#include "api/IoImageFile.h"

#include "metadata/JsonValues.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <type_traits>

namespace Kiv {

namespace {

using json = nlohmann::json;
using JsonMetadata::detail::asInt;

template <class Enum, std::size_t N>
std::string enumText(Enum value, const std::array<const char*, N>& texts)
{
    // The enumeration's number is the index into its text table. A value outside the table gives
    // the first text; a negative one becomes a huge std::size_t in the cast, so the single
    // upper-bound test catches it too.
    const auto position = static_cast<std::size_t>(value);
    return position < N ? texts[position] : texts[0];
}

// Texts are matched exactly; anything else is the first value.
template <class Enum, std::size_t N>
Enum enumFromText(const std::string& text, const std::array<const char*, N>& texts)
{
    // Starts at 1 because entry 0 is the answer for no match anyway. "Lossy" differs from "lossy"
    // in case and so yields the value 0.
    for (std::size_t i = 1; i < N; ++i)
        if (text == texts[i])
            return static_cast<Enum>(i);
    return static_cast<Enum>(0);
}

// Entry i is the text for enumeration value i, here and in the three tables below. Moving an entry
// would change the meaning of stored documents without any compile error.
constexpr std::array<const char*, 3> compressionTexts{"none", "lossless", "lossy"};
constexpr std::array<const char*, 2> pixelFormatTexts{"unsigned", "float"};
constexpr std::array<const char*, 5> loopTypeTexts{"unknown", "XYPosLoop", "TimeLoop", "NETimeLoop", "ZStackLoop"};
constexpr std::array<const char*, 2> axisTexts{"distance", "time"};

// The value at a JSON pointer, or the fallback when nothing is there; the record must be
// an object (the JSON library's type error otherwise).
template <class T>
T valueAt(const json& record, const char* pointer, const T& fallback)
{
    // Without this test contains() would answer false for a null document, and the fallback would
    // hide that the document is of the wrong kind.
    if (!record.is_object())
        throw json::type_error::create(306, "cannot use value() with " + std::string(record.type_name()), &record);
    const json::json_pointer path(pointer);
    // A pointer reaches into arrays as well: with "axesCalibration": [0.5] the path
    // "/axesCalibration/1" is absent and gives the fallback. A parent that is a plain number or
    // text also counts as absent.
    if (!record.contains(path))
        return fallback;
    const json& value = record.at(path);
    // bool is an integral type in C++, so it is excluded by name and goes through get<bool>(),
    // which throws unless the value is true or false. The other integer types use the shared
    // asInt.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        return asInt<T>(value);
    else
        return value.get<T>();
}

double doubleAt(const json& record, const char* key, double fallback)
{
    return JsonMetadata::detail::doubleAt(record, key, fallback);
}

std::string stringAt(const json& record, const char* key, const std::string& fallback)
{
    // Only a missing key gives the fallback; value() throws when the record is not an object or
    // the value is not a text.
    return record.value(key, fallback);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <class T, std::size_t N>
json arrayOf(const std::array<T, N>& values)
{
    json array = json::array();
    for (const T& value : values)
        array.push_back(value);
    return array;
}

// Elements "/key/0" .. "/key/N-1", each with the current element as fallback.
template <class T, std::size_t N>
void readElements(const json& j, const std::string& key, std::array<T, N>& values)
{
    // Each entry stands alone: a current {1, 1, 1} read from "voxelCount": [512, 256] becomes
    // {512, 256, 1}.
    for (std::size_t i = 0; i < N; ++i)
        values[i] = valueAt<T>(j, ("/" + key + "/" + std::to_string(i)).c_str(), values[i]);
}

// A matrix is taken only whole: an array of exactly N elements.
template <std::size_t N>
void readMatrix(const json& j, const char* key, std::array<double, N>& matrix)
{
    const auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != N)
        return;
    for (std::size_t i = 0; i < N; ++i)
        matrix[i] = (*it)[i].get<double>();
}

// Fills a default record from the member's value when the key is there.
template <class T>
void replaceFrom(const json& j, const char* key, T& member)
{
    const auto it = j.find(key);
    if (it == j.end())
        return;
    // Parsing into a fresh record means that fields missing below the key get their defaults, not
    // the member's current values: {"microscope": {"zoomMagnification": 2}} sets
    // objectiveMagnification back to 1.0. It also leaves the member intact if from_json throws.
    T fresh{};
    nlohmann::adl_serializer<T>::from_json(*it, fresh);
    member = std::move(fresh);
}

} // namespace

std::string IoImageFile::convertCompressionType(CompressionType value) { return enumText(value, compressionTexts); }
IoImageFile::CompressionType IoImageFile::convertCompressionType(const std::string& text)
{
    return enumFromText<CompressionType>(text, compressionTexts);
}

std::string IoImageFile::convertPixelDataFormat(PixelDataFormat value) { return enumText(value, pixelFormatTexts); }
IoImageFile::PixelDataFormat IoImageFile::convertPixelDataFormat(const std::string& text)
{
    return enumFromText<PixelDataFormat>(text, pixelFormatTexts);
}

std::string IoImageFile::convertExperimentLoopType(ExperimentLoopType value) { return enumText(value, loopTypeTexts); }
IoImageFile::ExperimentLoopType IoImageFile::convertExperimentLoopType(const std::string& text)
{
    return enumFromText<ExperimentLoopType>(text, loopTypeTexts);
}

std::string IoImageFile::convertAxisInterpretation(AxisInterpretation value) { return enumText(value, axisTexts); }
IoImageFile::AxisInterpretation IoImageFile::convertAxisInterpretation(const std::string& text)
{
    return enumFromText<AxisInterpretation>(text, axisTexts);
}

std::string IoImageFile::convertColorRGB(std::uint32_t color)
{
    // Holds '#', six digits and the terminating null exactly; masking each part to one byte below
    // keeps it at two digits.
    char text[8];
    // The low byte is red and goes first: 0x000080FF becomes "#ff8000".
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color & 0xFFu, (color >> 8) & 0xFFu, (color >> 16) & 0xFFu);
    return text;
}

std::uint32_t IoImageFile::convertColorRGB(const std::string& text)
{
    std::string_view digits(text);
    // Only a lower-case "0x" is removed; with "0X" the 'X' later fails as a digit and the result
    // is 0.
    if (digits.starts_with('#'))
        digits.remove_prefix(1);
    else if (digits.starts_with("0x"))
        digits.remove_prefix(2);
    // Guarantees the six reads in the loop. Longer text is accepted, and what follows the sixth
    // digit is ignored.
    if (digits.size() < 6)
        return 0;
    std::uint32_t color = 0;
    for (std::size_t pair = 0; pair < 3; ++pair) {
        const int high = hexDigit(digits[2 * pair]);
        const int low = hexDigit(digits[2 * pair + 1]);
        if (high < 0 || low < 0)
            return 0;
        // Pair 0 fills bits 0 to 7, pair 1 bits 8 to 15 and pair 2 bits 16 to 23: "#ff8000" gives
        // 0xFF | (0x80 << 8) | 0 = 0x000080FF. The high byte stays 0.
        color |= static_cast<std::uint32_t>(high * 16 + low) << (8 * pair);
    }
    return color;
}

} // namespace Kiv

namespace nlohmann {

namespace {

using F = Kiv::IoImageFile;
using Kiv::JsonMetadata::detail::intAt;

} // namespace

void adl_serializer<F::Attributes>::to_json(json& j, const F::Attributes& a)
{
    // A braced list becomes a JSON object only if every element is a pair that starts with a text;
    // an entry that breaks this pattern would turn the whole value into an array. The enumerations
    // go out as texts, not numbers.
    j = json{{"bitsPerComponentInMemory", a.bitsPerComponentInMemory},
             {"bitsPerComponentSignificant", a.bitsPerComponentSignificant},
             {"componentCount", a.componentCount},
             {"compressionLevel", a.compressionLevel},
             {"compressionType", F::convertCompressionType(a.compressionType)},
             {"heightPx", a.heightPx},
             {"pixelDataType", F::convertPixelDataFormat(a.pixelDataType)},
             {"sequenceCount", a.sequenceCount},
             {"tileHeightPx", a.tileHeightPx},
             {"tileWidthPx", a.tileWidthPx},
             {"widthBytes", a.widthBytes},
             {"widthPx", a.widthPx}};
}

void adl_serializer<F::Attributes>::from_json(const json& j, F::Attributes& a)
{
    a.bitsPerComponentInMemory = intAt(j, "bitsPerComponentInMemory", a.bitsPerComponentInMemory);
    a.bitsPerComponentSignificant = intAt(j, "bitsPerComponentSignificant", a.bitsPerComponentSignificant);
    a.componentCount = intAt(j, "componentCount", a.componentCount);
    a.compressionLevel = Kiv::doubleAt(j, "compressionLevel", a.compressionLevel);
    // The current value is turned into text so that it can serve as the fallback for a missing
    // key. A text that is present but unknown gives None, not the current value.
    a.compressionType =
        F::convertCompressionType(Kiv::stringAt(j, "compressionType", F::convertCompressionType(a.compressionType)));
    a.heightPx = intAt(j, "heightPx", a.heightPx);
    a.pixelDataType =
        F::convertPixelDataFormat(Kiv::stringAt(j, "pixelDataType", F::convertPixelDataFormat(a.pixelDataType)));
    a.sequenceCount = intAt(j, "sequenceCount", a.sequenceCount);
    a.tileHeightPx = intAt(j, "tileHeightPx", a.tileHeightPx);
    a.tileWidthPx = intAt(j, "tileWidthPx", a.tileWidthPx);
    a.widthBytes = intAt(j, "widthBytes", a.widthBytes);
    a.widthPx = intAt(j, "widthPx", a.widthPx);
}

void adl_serializer<F::ExperimentLoop>::to_json(json& j, const F::ExperimentLoop& loop)
{
    j = json{{"type", F::convertExperimentLoopType(loop.type)},
             {"count", loop.count},
             {"nestingLevel", loop.nestingLevel},
             {"parameters", loop.parameters}};
}

void adl_serializer<F::ExperimentLoop>::from_json(const json& j, F::ExperimentLoop& loop)
{
    loop.type = F::convertExperimentLoopType(Kiv::stringAt(j, "type", F::convertExperimentLoopType(loop.type)));
    loop.count = intAt(j, "count", loop.count);
    loop.nestingLevel = intAt(j, "nestingLevel", loop.nestingLevel);
    const auto parameters = j.find("parameters");
    // Only a missing key gives the empty object; a value that is present is copied whatever its
    // kind, null included.
    loop.parameters = parameters == j.end() ? json::object() : *parameters;
}

void adl_serializer<std::vector<F::ExperimentLoop>>::to_json(json& j, const std::vector<F::ExperimentLoop>& loops)
{
    // Set explicitly so that an empty vector is written as []; push_back alone would leave a fresh
    // j null.
    j = json::array();
    for (const auto& loop : loops)
        j.push_back(loop);
}

void adl_serializer<std::vector<F::ExperimentLoop>>::from_json(const json& j, std::vector<F::ExperimentLoop>& loops)
{
    // Cleared before the null test, so a null document also removes loops the caller already had.
    loops.clear();
    if (j.is_null())
        return;
    if (!j.is_array())
        throw json::type_error::create(302, "type must be array, but is " + std::string(j.type_name()), &j);
    for (const json& element : j) {
        F::ExperimentLoop loop;
        element.get_to(loop);
        loops.push_back(std::move(loop));
    }
}

void adl_serializer<F::ChannelInfo>::to_json(json& j, const F::ChannelInfo& channel)
{
    j = json{{"name", channel.name},
             {"index", channel.index},
             {"colorRGB", F::convertColorRGB(channel.colorRGB)},
             {"excitationLambdaNm", channel.excitationLambdaNm},
             {"emissionLambdaNm", channel.emissionLambdaNm}};
}

void adl_serializer<F::ChannelInfo>::from_json(const json& j, F::ChannelInfo& channel)
{
    channel.name = Kiv::stringAt(j, "name", channel.name);
    channel.index = intAt(j, "index", channel.index);
    channel.excitationLambdaNm = Kiv::doubleAt(j, "excitationLambdaNm", channel.excitationLambdaNm);
    channel.emissionLambdaNm = Kiv::doubleAt(j, "emissionLambdaNm", channel.emissionLambdaNm);
    // The color comes last because a missing key ends the method here; a field read added below
    // would be skipped for documents without colorRGB.
    const auto color = j.find("colorRGB");
    if (color == j.end())
        return;
    // A text that does not parse sets the color to 0. A number is taken as the stored value with
    // red in the low byte, so 255 is red. Any other kind keeps the current color.
    if (color->is_string())
        channel.colorRGB = F::convertColorRGB(color->get_ref<const std::string&>());
    else if (color->is_number())
        channel.colorRGB = Kiv::JsonMetadata::detail::asUint32(*color);
}

void adl_serializer<F::MicroscopeInfo>::to_json(json& j, const F::MicroscopeInfo& microscope)
{
    j = json{{"objectiveName", microscope.objectiveName},
             {"objectiveMagnification", microscope.objectiveMagnification},
             {"objectiveNumericalAperture", microscope.objectiveNumericalAperture},
             {"projectiveMagnification", microscope.projectiveMagnification},
             {"zoomMagnification", microscope.zoomMagnification},
             {"immersionRefractiveIndex", microscope.immersionRefractiveIndex},
             {"pinholeDiameterUm", microscope.pinholeDiameterUm},
             {"modalityFlags", microscope.modalityFlags}};
}

void adl_serializer<F::MicroscopeInfo>::from_json(const json& j, F::MicroscopeInfo& microscope)
{
    microscope.objectiveName = Kiv::stringAt(j, "objectiveName", microscope.objectiveName);
    microscope.objectiveMagnification = Kiv::doubleAt(j, "objectiveMagnification", microscope.objectiveMagnification);
    microscope.objectiveNumericalAperture =
        Kiv::doubleAt(j, "objectiveNumericalAperture", microscope.objectiveNumericalAperture);
    microscope.projectiveMagnification =
        Kiv::doubleAt(j, "projectiveMagnification", microscope.projectiveMagnification);
    microscope.zoomMagnification = Kiv::doubleAt(j, "zoomMagnification", microscope.zoomMagnification);
    microscope.immersionRefractiveIndex =
        Kiv::doubleAt(j, "immersionRefractiveIndex", microscope.immersionRefractiveIndex);
    microscope.pinholeDiameterUm = Kiv::doubleAt(j, "pinholeDiameterUm", microscope.pinholeDiameterUm);
    const auto flags = j.find("modalityFlags");
    if (flags == j.end())
        return;
    if (!flags->is_array())
        throw json::type_error::create(302, "type must be array, but is " + std::string(flags->type_name()), &*flags);
    // insert adds to the flags already in the record. replaceFrom passes in a default record, so
    // there the result holds just the document's flags. An element that is not a text throws.
    for (const json& flag : *flags)
        microscope.modalityFlags.insert(flag.get<std::string>());
}

void adl_serializer<F::VolumeInfo>::to_json(json& j, const F::VolumeInfo& volume)
{
    // Built by hand because the axis values must go out as texts; arrayOf would push the
    // enumeration values as numbers.
    json interpretation = json::array();
    for (const auto axis : volume.axesInterpretation)
        interpretation.push_back(F::convertAxisInterpretation(axis));
    j = json{{"axesCalibrated", Kiv::arrayOf(volume.axesCalibrated)},
             {"axesCalibration", Kiv::arrayOf(volume.axesCalibration)},
             {"axesInterpretation", std::move(interpretation)},
             {"voxelCount", Kiv::arrayOf(volume.voxelCount)},
             {"bitsPerComponentInMemory", volume.bitsPerComponentInMemory},
             {"bitsPerComponentSignificant", volume.bitsPerComponentSignificant},
             {"componentCount", volume.componentCount},
             {"componentDataFormat", F::convertPixelDataFormat(volume.componentDataFormat)},
             {"cameraTransformationMatrix", Kiv::arrayOf(volume.cameraTransformationMatrix)},
             {"pixelToStageTransformationMatrix", Kiv::arrayOf(volume.pixelToStageTransformationMatrix)}};
}

void adl_serializer<F::VolumeInfo>::from_json(const json& j, F::VolumeInfo& volume)
{
    // Throws when j is not an object, and as the first step it does so before the record has
    // changed.
    Kiv::readElements(j, "axesCalibrated", volume.axesCalibrated);
    Kiv::readElements(j, "axesCalibration", volume.axesCalibration);
    for (std::size_t i = 0; i < 3; ++i) {
        // readElements does not fit here, since the document holds texts and the array enumeration
        // values. Each current value goes out as a text fallback and comes back: ["time"] over
        // three Distance entries gives Time, Distance, Distance.
        const std::string pointer = "/axesInterpretation/" + std::to_string(i);
        volume.axesInterpretation[i] = F::convertAxisInterpretation(
            Kiv::valueAt(j, pointer.c_str(), F::convertAxisInterpretation(volume.axesInterpretation[i])));
    }
    Kiv::readElements(j, "voxelCount", volume.voxelCount);
    volume.bitsPerComponentInMemory = intAt(j, "bitsPerComponentInMemory", volume.bitsPerComponentInMemory);
    volume.bitsPerComponentSignificant = intAt(j, "bitsPerComponentSignificant", volume.bitsPerComponentSignificant);
    volume.componentCount = intAt(j, "componentCount", volume.componentCount);
    volume.componentDataFormat = F::convertPixelDataFormat(
        Kiv::stringAt(j, "componentDataFormat", F::convertPixelDataFormat(volume.componentDataFormat)));
    Kiv::readMatrix(j, "cameraTransformationMatrix", volume.cameraTransformationMatrix);
    Kiv::readMatrix(j, "pixelToStageTransformationMatrix", volume.pixelToStageTransformationMatrix);
}

void adl_serializer<F::ChannelMetadata>::to_json(json& j, const F::ChannelMetadata& channel)
{
    // The nested records convert through their own serializers. loops is written as an object
    // keyed by name, not in the array form that from_json also accepts.
    j = json{{"channel", channel.channel},
             {"loops", channel.loops},
             {"microscope", channel.microscope},
             {"volume", channel.volume}};
}

void adl_serializer<F::ChannelMetadata>::from_json(const json& j, F::ChannelMetadata& channel)
{
    // A non-object element keeps its default record, so the channel list keeps its length and
    // positions: [null, {}] still gives two channels.
    if (!j.is_object())
        return;
    Kiv::replaceFrom(j, "channel", channel.channel);
    Kiv::replaceFrom(j, "microscope", channel.microscope);
    Kiv::replaceFrom(j, "volume", channel.volume);
    const auto loops = j.find("loops");
    if (loops == j.end())
        return;
    // Cleared only once the key is known to exist. A value that is neither object nor array then
    // leaves the map empty.
    channel.loops.clear();
    if (loops->is_object()) {
        for (const auto& [name, position] : loops->items())
            channel.loops[name] = Kiv::JsonMetadata::detail::asInt32(position);
    } else if (loops->is_array()) {
        // Array positions become the names: [2, 5] gives "0" with 2 and "1" with 5.
        for (std::size_t i = 0; i < loops->size(); ++i)
            channel.loops[std::to_string(i)] = Kiv::JsonMetadata::detail::asInt32((*loops)[i]);
    }
}

void adl_serializer<F::Metadata>::to_json(json& j, const F::Metadata& metadata)
{
    json channels = json::array();
    for (const auto& channel : metadata.channels)
        channels.push_back(channel);
    // frameCount sits under "contents", where from_json looks for it by the pointer
    // "/contents/frameCount"; the two must change together.
    j = json{
        {"contents",
         {{"frameCount", metadata.frameCount}, {"channelCount", static_cast<std::uint64_t>(metadata.channels.size())}}},
        {"channels", std::move(channels)}};
}

void adl_serializer<F::Metadata>::from_json(const json& j, F::Metadata& metadata)
{
    // The type is given explicitly because the literal 1 would make T an int. A j that is not an
    // object throws here, before the channels are looked at.
    metadata.frameCount = Kiv::valueAt<std::int64_t>(j, "/contents/frameCount", 1);
    const auto channels = j.find("channels");
    if (channels == j.end() || !channels->is_array())
        return;
    for (const json& element : *channels) {
        F::ChannelMetadata channel;
        element.get_to(channel);
        // Appends without clearing, which relies on the record coming in empty, as it does from
        // recordOf.
        metadata.channels.push_back(std::move(channel));
    }
}

void adl_serializer<F::FrameTime>::to_json(json& j, const F::FrameTime& time)
{
    j = json{{"relativeTimeMs", time.relativeTimeMs}, {"absoluteJulianDayNumber", time.absoluteJulianDayNumber}};
    if (time.timerSourceHardware)
        j["timerSourceHardware"] = "NIDAQ";
}

void adl_serializer<F::FrameTime>::from_json(const json& j, F::FrameTime& time)
{
    // The fallback is 0.0 and not the current value, so reading into a used record resets the
    // times that the document leaves out.
    time.relativeTimeMs = Kiv::valueAt(j, "/relativeTimeMs", 0.0);
    time.absoluteJulianDayNumber = Kiv::valueAt(j, "/absoluteJulianDayNumber", 0.0);
    const auto source = j.find("timerSourceHardware");
    // The order of the tests matters, because get_ref throws unless the value is a string. A JSON
    // true is no string and therefore reads as false.
    time.timerSourceHardware =
        source != j.end() && source->is_string() && !source->get_ref<const std::string&>().empty();
}

void adl_serializer<F::FramePosition>::to_json(json& j, const F::FramePosition& position)
{
    j = json{{"stagePositionUm", Kiv::arrayOf(position.stagePositionUm)}};
}

void adl_serializer<F::FramePosition>::from_json(const json& j, F::FramePosition& position)
{
    // Zeroed first because readElements falls back on the current entries: [10.5, -3] gives {10.5,
    // -3, 0} whatever the record held before.
    position.stagePositionUm = {};
    Kiv::readElements(j, "stagePositionUm", position.stagePositionUm);
}

void adl_serializer<F::ChannelFrameMetadata>::to_json(json& j, const F::ChannelFrameMetadata& channel)
{
    j = json{{"time", channel.time}, {"position", channel.position}};
}

void adl_serializer<F::ChannelFrameMetadata>::from_json(const json& j, F::ChannelFrameMetadata& channel)
{
    // A channel that is not an object keeps its defaults, but a "time" or "position" value that is
    // not an object still throws in valueAt.
    if (!j.is_object())
        return;
    Kiv::replaceFrom(j, "time", channel.time);
    Kiv::replaceFrom(j, "position", channel.position);
}

void adl_serializer<F::FrameMetadata>::to_json(json& j, const F::FrameMetadata& metadata)
{
    // Begun as an array so that a record without channels is written with an empty list, not null.
    json channels = json::array();
    for (const auto& channel : metadata.channels)
        channels.push_back(channel);
    j = json{{"channels", std::move(channels)}};
}

void adl_serializer<F::FrameMetadata>::from_json(const json& j, F::FrameMetadata& metadata)
{
    // Unlike Metadata, whose from_json throws here, a document that is not an object leaves the
    // record as it is, so a null document reads as no channels in recordOf.
    if (!j.is_object())
        return;
    const auto channels = j.find("channels");
    if (channels == j.end() || !channels->is_array())
        return;
    for (const json& element : *channels) {
        F::ChannelFrameMetadata channel;
        element.get_to(channel);
        metadata.channels.push_back(std::move(channel));
    }
}

namespace {

// The fifteen texts in their order.
constexpr std::array<std::pair<const char*, std::string F::TextInfo::*>, 15> textInfoFields{{
    {"imageId", &F::TextInfo::imageId},
    {"type", &F::TextInfo::type},
    {"group", &F::TextInfo::group},
    {"sampleId", &F::TextInfo::sampleId},
    {"author", &F::TextInfo::author},
    {"description", &F::TextInfo::description},
    {"capturing", &F::TextInfo::capturing},
    {"sampling", &F::TextInfo::sampling},
    {"location", &F::TextInfo::location},
    {"date", &F::TextInfo::date},
    {"conclusion", &F::TextInfo::conclusion},
    {"info", &F::TextInfo::info},
    {"info2", &F::TextInfo::info2},
    {"optics", &F::TextInfo::optics},
    {"appVersion", &F::TextInfo::appVersion},
}};

} // namespace

void adl_serializer<F::TextInfo>::to_json(json& j, const F::TextInfo& text)
{
    j = json::object();
    // Each table entry pairs a key with a pointer to a member, and text.*field reaches that member
    // in this record; from_json uses the same table, so the two directions cannot differ in their
    // keys.
    for (const auto& [key, field] : textInfoFields)
        j[key] = text.*field;
}

void adl_serializer<F::TextInfo>::from_json(const json& j, F::TextInfo& text)
{
    // value() throws on anything but an object, so without this test a null document would be an
    // error instead of an unchanged record.
    if (!j.is_object())
        return;
    // A missing key clears the field instead of keeping it; a present value that is not a text,
    // null included, throws.
    for (const auto& [key, field] : textInfoFields)
        text.*field = j.value(key, std::string());
}

} // namespace nlohmann
