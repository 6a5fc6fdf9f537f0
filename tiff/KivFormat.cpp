// The private-tag reader: finds the directory holding the blobs, parses them once, and
// computes each metadata document on first use.
#include "tiff/KivFormat.h"

#include "metadata/FrameMetadata.h"
#include "metadata/GlobalMetadata.h"
#include "metadata/JsonAttributes.h"
#include "metadata/JsonExperiment.h"
#include "metadata/JsonRawMetadata.h"
#include "metadata/JsonTextInfo.h"
#include "metadata/LiteVariantJson.h"
#include "metadata/VariantJson.h"
#include "tiff/TiffClient.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Kiv {

namespace {

using json = nlohmann::json;

// Opens a file whose metadata sits in private tags and serves its directories as frames. The
// factory counts the directories, moves to the one expected to hold the blobs, copies and parses
// them, and derives the frame count. Pixel reads turn a frame and plane into a directory number,
// select it, and leave decoding to the base class. Metadata is built on demand in a chain: raw
// metadata feeds attributes, these feed the experiment, and global and frame metadata build on
// both; finished documents are kept in optionals.
constexpr std::uint32_t CompPlanesTag = 65328;
// DataTag and VariantTag carry flat blobs; the two Seq tags carry blobs whose items are also keyed
// by a number.
constexpr std::uint32_t DataTag = 65330;
constexpr std::uint32_t DataSeqTag = 65331;
constexpr std::uint32_t VariantTag = 65332;
constexpr std::uint32_t VariantSeqTag = 65333;
// Directory numbers are 16-bit: the walk stops there.
constexpr std::uint32_t MaxDirectories = 0xFFFF;

// Section names are looked up by exact match, so case and version suffix count.
constexpr const char* ExperimentSection = "ExperimentTiffV1_0";
constexpr const char* TextInfoSection = "TextInfoTiffV1_0";
constexpr const char* MetadataSection = "MetadataTiffV1_0";
constexpr const char* FrameTimesSection = "AcqTimesCache";

bool sizeOfCurrentDirectory(TIFF* tiff, std::uint32_t& width, std::uint32_t& length)
{
    // Length is not fetched when width is missing, so callers set both to 0 beforehand to have
    // defined values to compare.
    return TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length);
}

// Directories after the first are counted while they keep the first one's size; 0 when one differs.
std::uint32_t countSameSizeDirectories(TIFF* tiff)
{
    std::uint32_t width = 0, length = 0;
    sizeOfCurrentDirectory(tiff, width, length);
    // Starts at 1 for the directory already loaded, so the handle must stand on the first one when
    // this is called.
    std::uint32_t count = 1;
    while (count < MaxDirectories && TIFFReadDirectory(tiff)) {
        std::uint32_t w = 0, l = 0;
        sizeOfCurrentDirectory(tiff, w, l);
        // One odd size gives up the whole sequence: if the third of five directories is smaller,
        // the result is 0, not 2, and create falls back to directory 0 and a single frame.
        if (w != width || l != length)
            return 0;
        ++count;
    }
    return count;
}

std::uint32_t compPlanesOf(TIFF* tiff)
{
    double value = 0;
    // Casting a double that long long cannot hold is undefined, so infinities, NaN and magnitudes
    // from 9.0e18, just under 2^63, are turned away before the cast.
    if (!TiffClient::customFirstNumber(tiff, CompPlanesTag, value) || !std::isfinite(value) ||
        std::fabs(value) >= 9.0e18)
        return 1;
    // Only the low 16 bits count: 65539 becomes 3. A value of 65536 leaves 0, which is replaced by
    // 1 because the result is used as a divisor.
    const auto low = static_cast<std::uint16_t>(static_cast<long long>(value) & 0xFFFF);
    return low == 0 ? 1 : low;
}

void copyBlob(TIFF* tiff, std::uint32_t tag, ByteVector& bytes)
{
    const std::uint8_t* data = nullptr;
    std::uint32_t count = 0;
    // The bytes are copied into a vector the format owns. When the tag is absent or empty the
    // vector stays empty, which create uses to tell whether the file is one of its own.
    if (TiffClient::customBytes(tiff, tag, data, count) && data && count > 0)
        bytes.assign(data, data + count);
}

} // namespace

// An empty optional means the name is absent; a section that exists with no bytes gives an empty
// vector instead. Callers rely on that difference when they choose between blobs.
std::optional<ByteVector> TifFileDevice::KivFormat::FlatBlob::section(const std::string& name) const
{
    const auto found = sections.find(name);
    if (found == sections.end())
        return std::nullopt;
    return TiffBlob::bytesOf(bytes, found->second);
}

std::optional<ByteVector> TifFileDevice::KivFormat::FrameBlob::item(const std::string& name, std::uint32_t key) const
{
    const auto entry = sections.find(name);
    if (entry == sections.end())
        return std::nullopt;
    const auto found = entry->second.find(key);
    if (found == entry->second.end())
        return std::nullopt;
    return TiffBlob::bytesOf(bytes, found->second);
}

std::optional<ByteVector> TifFileDevice::KivFormat::FrameBlob::firstItemIfKeyZero(const std::string& name) const
{
    const auto entry = sections.find(name);
    // The map is ordered by its unsigned key, so looking at the first entry is enough to know
    // whether key 0 exists.
    if (entry == sections.end() || entry->second.empty() || entry->second.begin()->first != 0)
        return std::nullopt;
    return TiffBlob::bytesOf(bytes, entry->second.begin()->second);
}

TifFileDevice::KivFormat::KivFormat(TIFF* tiff, double fileTime) : BaseFormat(tiff, false, fileTime) {}

std::unique_ptr<TifFileDevice::KivFormat> TifFileDevice::KivFormat::create(TIFF* tiff, bool writable, double fileTime)
{
    if (writable)
        return nullptr;
    const std::uint32_t count = countSameSizeDirectories(tiff);
    // The blobs sit in the last directory of a uniform file, else in the first.
    const std::uint32_t holder = count > 0 ? count - 1 : 0;
    // Counting moved the handle through the file, so the holder is selected explicitly before its
    // tags are read.
    if (!TIFFSetDirectory(tiff, static_cast<tdir_t>(holder)))
        return nullptr;

    auto format = std::make_unique<KivFormat>(tiff, fileTime);
    copyBlob(tiff, DataTag, format->m_raw.bytes);
    copyBlob(tiff, DataSeqTag, format->m_rawSeq.bytes);
    copyBlob(tiff, VariantTag, format->m_xml.bytes);
    copyBlob(tiff, VariantSeqTag, format->m_xmlSeq.bytes);
    // Without a single blob the file is not for this reader; null tells the caller so, and no
    // exception is thrown.
    if (format->m_raw.bytes.empty() && format->m_rawSeq.bytes.empty() && format->m_xml.bytes.empty() &&
        format->m_xmlSeq.bytes.empty())
        return nullptr;

    // This and the field read below take their values from the holder, so they belong before the
    // step that goes through the other pages.
    format->m_compPlanes = compPlanesOf(tiff);
    format->m_fields.read(tiff);
    // Pages share the holder's layout but each has its own strips, tiles and compression.
    format->takeFieldsOfEveryPage();
    // Parsing follows the copies because sections are offsets into these vectors. An absent tag
    // leaves an empty vector, which parses to no sections.
    TiffBlob::parseFlat(format->m_raw.bytes.data(), format->m_raw.bytes.size(), format->m_raw.sections);
    TiffBlob::parsePerFrame(format->m_rawSeq.bytes.data(), format->m_rawSeq.bytes.size(), format->m_rawSeq.sections);
    TiffBlob::parseFlat(format->m_xml.bytes.data(), format->m_xml.bytes.size(), format->m_xml.sections);
    TiffBlob::parsePerFrame(format->m_xmlSeq.bytes.data(), format->m_xmlSeq.bytes.size(), format->m_xmlSeq.sections);

    // The count stops at 65535, so narrowing to 16 bits loses nothing; it is 0 when the sizes
    // differ.
    format->m_directoryCount = static_cast<std::uint16_t>(count);
    format->m_currentDirectory = static_cast<int>(holder);
    // Whole frames only: 10 directories at 3 per frame give 3 frames, with the last directory left
    // over. A result of 0, from mixed sizes or too few directories, is raised to 1.
    const auto frames = static_cast<std::uint16_t>(count / format->m_compPlanes);
    format->m_frameCount = frames == 0 ? 1 : frames;
    return format;
}

long long TifFileDevice::KivFormat::planes() const
{
    // Separately stored samples count as planes of their own: 2 directories per frame with
    // separate colour give 2 * 3 = 6.
    if (m_fields.isPlanarSeparate() && !m_fields.rgba)
        return static_cast<long long>(m_compPlanes) * (m_fields.color ? 3 : m_fields.samplesPerPixel);
    return m_compPlanes;
}

void TifFileDevice::KivFormat::selectFrameDirectory(std::uint32_t index, long long plane)
{
    // Frames lie one after another: with 3 directories per frame, frame 4, plane 2 is directory 4
    // * 3 + 2 = 14. The sum is done in 64 bits so that a large index cannot wrap round to a valid
    // directory.
    const std::uint64_t directory = std::uint64_t(index) * m_compPlanes + static_cast<std::uint64_t>(plane);
    // A negative plane needs its own test: frame 1, plane -1 at 3 directories per frame would wrap
    // to 2 and quietly pick a directory of frame 0.
    if (plane < 0 || directory > std::numeric_limits<std::uint32_t>::max())
        throw std::logic_error("TifFileDevice::setCurrentDirectory: must be set sequentially when writing");
    setCurrentDirectory(static_cast<std::uint32_t>(directory));
}

bool TifFileDevice::KivFormat::selectSingleDirectoryFrame(std::uint32_t index)
{
    // A frame spread over several directories cannot be reached by selecting one, so false is
    // returned and the current directory is left alone.
    if (m_compPlanes != 1)
        return false;
    selectFrameDirectory(index, 0);
    return true;
}

void TifFileDevice::KivFormat::readPlane(std::uint32_t index, long long plane, void* destination, long long lineBytes)
{
    // The selection must come first, as the read below is given no frame index and works on the
    // current directory.
    selectFrameDirectory(index, plane);
    readCurrentImage(0, static_cast<std::uint8_t*>(destination), lineBytes);
}

void TifFileDevice::KivFormat::readTile(std::uint32_t index, long long plane, long long x, long long y,
                                        void* destination, long long lineBytes)
{
    selectFrameDirectory(index, plane);
    readTileAt(x, y, 0, static_cast<std::uint8_t*>(destination), lineBytes);
}

void TifFileDevice::KivFormat::readStrip(std::uint32_t index, long long plane, long long row, void* destination,
                                         long long lineBytes)
{
    selectFrameDirectory(index, plane);
    readStripAt(row, 0, static_cast<std::uint8_t*>(destination), lineBytes);
}

void TifFileDevice::KivFormat::writePlane(std::uint32_t, long long, const void*, long long)
{
    throw std::logic_error("KivFormat::writePlane not implemented");
}

void TifFileDevice::KivFormat::writeTile(std::uint32_t, long long, long long, long long, const void*, long long)
{
    throw std::logic_error("KivFormat::writeTile not implemented");
}

void TifFileDevice::KivFormat::writeStrip(std::uint32_t, long long, long long, const void*, long long)
{
    throw std::logic_error("KivFormat::writeStrip not implemented");
}

void TifFileDevice::KivFormat::setAttributes(const json&)
{
    throw std::logic_error("KivFormat::setAttributes not implemented");
}

void TifFileDevice::KivFormat::setMetadata(const json&)
{
    throw std::logic_error("KivFormat::setMetadata not implemented");
}

// A named section from the raw blob as a lite variant, else from the XML blob; null when neither has it.
json TifFileDevice::KivFormat::namedSection(const char* name) const
{
    // Tests presence, not size, so a raw section with no bytes still wins over the XML one.
    if (const auto raw = m_raw.section(name))
        return JsonMetadata::jsonFromLiteVariant(*raw);
    if (const auto xml = m_xml.section(name))
        return JsonMetadata::jsonFromSerializedVariant(*xml);
    return json();
}

const json& TifFileDevice::KivFormat::cachedRawMetadata()
{
    // The optional is filled only once the document is complete; if a parse throws, it stays empty
    // and the next call starts again.
    if (!m_rawMetadata) {
        json picture;
        if (const auto raw = m_rawSeq.firstItemIfKeyZero(MetadataSection))
            picture = JsonMetadata::jsonFromLiteVariant(*raw);
        else if (const auto xml = m_xmlSeq.firstItemIfKeyZero(MetadataSection))
            picture = JsonMetadata::jsonFromSerializedVariant(*xml);
        // Uses m_frameCount, so it must not run before create has set it. Sections found in
        // neither blob go in as null.
        m_rawMetadata =
            JsonMetadata::composeRawMetadata(json::array({makeAttributes(m_frameCount)}),
                                             namedSection(ExperimentSection), picture, namedSection(TextInfoSection));
    }
    return *m_rawMetadata;
}

const json& TifFileDevice::KivFormat::cachedAttributes()
{
    if (!m_attributes)
        m_attributes = JsonMetadata::attributes(cachedRawMetadata());
    return *m_attributes;
}

const json& TifFileDevice::KivFormat::cachedExperiment()
{
    // Document and odometer are built in locals and stored together at the end. If a step throws,
    // neither member changes, and a filled m_experiment therefore means m_experimentLoops is valid
    // too.
    if (!m_experiment) {
        LoopIndexOdometer odometer;
        json document = JsonMetadata::experiment(cachedRawMetadata(), cachedAttributes(), odometer);
        // The frame count is the odometer's size, so it must stay within what a frame index
        // can count; the list itself is never built (a 700-byte file could ask for millions).
        odometer.requireListable();
        m_experimentLoops = std::move(odometer);
        m_experiment = std::move(document);
    }
    return *m_experiment;
}

const json& TifFileDevice::KivFormat::cachedTextInfo()
{
    if (!m_textInfo)
        m_textInfo = JsonMetadata::textInfo(cachedRawMetadata());
    return *m_textInfo;
}

const json& TifFileDevice::KivFormat::cachedGlobalMetadata()
{
    if (!m_globalMetadata)
        m_globalMetadata =
            JsonMetadata::globalMetadata(cachedRawMetadata(), cachedExperiment(), cachedTextInfo(), fileTime());
    return *m_globalMetadata;
}

const json& TifFileDevice::KivFormat::cachedMetadata()
{
    if (!m_metadata)
        m_metadata = JsonMetadata::metadata(cachedRawMetadata(), cachedGlobalMetadata(), {}, {});
    return *m_metadata;
}

double TifFileDevice::KivFormat::frameTime(std::uint32_t index)
{
    if (!m_frameTimes) {
        std::vector<double> times;
        if (const auto bytes = m_raw.section(FrameTimesSection)) {
            // Integer division drops an incomplete last value: 20 bytes give 2 times.
            times.resize(bytes->size() / sizeof(double));
            // The section is plain bytes, so the values are copied into real doubles, in the
            // machine's own byte order, instead of being read through a cast pointer.
            if (!times.empty())
                std::memcpy(times.data(), bytes->data(), times.size() * sizeof(double));
        }
        // Stored even when the section is missing, so the search is not repeated and NaN is
        // returned for each frame.
        m_frameTimes = std::move(times);
    }
    return index < m_frameTimes->size() ? (*m_frameTimes)[index] : std::numeric_limits<double>::quiet_NaN();
}

const LoopIndexOdometer& TifFileDevice::KivFormat::loopOdometer()
{
    // Called for its side effect: it fills m_experimentLoops, which is otherwise still a default
    // odometer.
    cachedExperiment();
    return m_experimentLoops;
}

// These five return copies, so a caller may change the result without disturbing the cache.
json TifFileDevice::KivFormat::attributes() { return cachedAttributes(); }
json TifFileDevice::KivFormat::experiment() { return cachedExperiment(); }
json TifFileDevice::KivFormat::metadata() { return cachedMetadata(); }
json TifFileDevice::KivFormat::rawMetadata() { return cachedRawMetadata(); }
json TifFileDevice::KivFormat::textInfo() { return cachedTextInfo(); }

json TifFileDevice::KivFormat::frameMetadata(std::uint32_t index, const std::string& pointer)
{
    const LoopIndexOdometer& odometer = loopOdometer();
    // The limit is the number of positions in the experiment loops, not m_frameCount, because
    // indexesAt needs a position the odometer has.
    if (index >= odometer.size())
        throw std::out_of_range("TifFileDevice::frameMetadata: no such frame");
    return JsonMetadata::frameMetadata(cachedGlobalMetadata(), cachedMetadata(), cachedExperiment(), frameTime(index),
                                       odometer.indexesAt(index), pointer);
}

ByteVector TifFileDevice::KivFormat::customData(const std::string& name)
{
    // A missing name and an empty section look the same to the caller: both give an empty vector.
    return m_raw.section(name).value_or(ByteVector());
}

ByteVector TifFileDevice::KivFormat::customData(const std::string& name, std::uint32_t index)
{
    return m_rawSeq.item(name, index).value_or(ByteVector());
}

json TifFileDevice::KivFormat::customMetadata(const std::string& name)
{
    // Looks in the XML blob only; a section of this name in the raw blob is reached through
    // customData. Null when absent.
    const auto xml = m_xml.section(name);
    return xml ? JsonMetadata::jsonFromSerializedVariant(*xml) : json();
}

json TifFileDevice::KivFormat::customMetadata(const std::string& name, std::uint32_t index)
{
    const auto xml = m_xmlSeq.item(name, index);
    return xml ? JsonMetadata::jsonFromSerializedVariant(*xml) : json();
}

} // namespace Kiv
