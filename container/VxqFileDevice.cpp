// Container file device: metadata chunks become JSON documents computed once per device;
// frames are served by one ImageData object per request.
#include "container/VxqFileDevice.h"

#include "api/FileNameExtension.h"
#include "container/ChunkedDevice.h"
#include "container/ImageData.h"
#include "io/IoFileDevice.h"
#include "io/Limits.h"
#include "io/IoMemoryBuffer.h"
#include "io/IoPositionalDevice.h"
#include "legacy/CQxLiteVariantR.h"
#include "metadata/FrameMetadata.h"
#include "metadata/GlobalMetadata.h"
#include "metadata/JsonAttributes.h"
#include "metadata/JsonExperiment.h"
#include "metadata/JsonNaming.h"
#include "metadata/JsonRawMetadata.h"
#include "metadata/JsonTextInfo.h"
#include "metadata/LiteVariantJson.h"
#include "metadata/LoopIndexOdometer.h"
#include "metadata/VariantJson.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace Kiv {

namespace {

using json = nlohmann::json;
using JsonMetadata::chunkName;

// The four LV names are read for major version 3 and the four names without LV for version 2. Both
// sets are listed in the same order: attributes, experiment, frame metadata, text info.
constexpr const char* AttributesLv = "ImageAttributesLV!";
constexpr const char* ExperimentLv = "ImageMetadataLV!";
constexpr const char* TextInfoLv = "ImageTextInfoLV!";
constexpr const char* FrameMetadataLvPrefix = "ImageMetadataSeqLV|";
constexpr const char* AttributesXml = "ImageAttributes!";
constexpr const char* ExperimentXml = "ImageMetadata!";
constexpr const char* TextInfoXml = "ImageTextInfo!";
constexpr const char* FrameMetadataXmlPrefix = "ImageMetadataSeq|";
// Shared with the class's public constant, so frame lookup and the prefix test in refresh() use
// the same name.
constexpr const char* ImageDataPrefix = VxqFileDevice::FrameChunkPrefix;
constexpr const char* CustomDataPrefix = "CustomData|";
constexpr const char* CustomDataSeqPrefix = "CustomDataSeq|";
constexpr const char* CustomDataVarPrefix = "CustomDataVar|";
constexpr const char* CustomDataVarSeqPrefix = "CustomDataVarSeq|";
// These three are custom data names, not full chunk names: customData() puts CustomDataPrefix in
// front before the chunk is looked up.
constexpr const char* FrameTimesCache = "AcqTimesCache";
constexpr const char* ComponentRangeCache = "FloatCompRangeCache";
constexpr const char* RangeCache = "FloatRangeCache";

// Stored in the caller's error value when the major version is neither 2 nor 3.
constexpr int UnsupportedVersion = 101;
// Passed to IoImageDataDevice::align for the line length, both when checking a compressed frame's
// size and when working out the stride of bytes handed in for writing. The two must agree.
constexpr long long LineAlignment = 4;
// Files state their component count; ranges for more than this are refused, not allocated.
constexpr std::uint64_t MaxComponents = Limits::MaxComponents;

// Reads a numeric attribute and falls back to 0 when the document is not an object, the key is
// missing or the value is not a number. Callers therefore see 0 for an absent width or component
// count, not an exception.
long long attributeInt(const json& attributes, const char* key)
{
    if (!attributes.is_object())
        return 0;
    const auto found = attributes.find(key);
    return found == attributes.end() || !found->is_number() ? 0 : found->get<long long>();
}

// Only whole doubles are taken: 20 bytes give 2 values and the last 4 bytes are ignored. Copying
// with memcpy avoids reading doubles through a byte pointer that may not be aligned.
std::vector<double> doublesOf(const ByteVector& bytes)
{
    std::vector<double> values(bytes.size() / sizeof(double));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
    return values;
}

// (minimum, maximum) pairs of little-endian floats.
std::vector<std::pair<float, float>> rangePairsOf(const ByteVector& bytes)
{
    // A pair takes 8 bytes, so 20 bytes give 2 pairs and the trailing 4 bytes are dropped.
    // computeComponentRanges() compares the resulting count with the number of frames.
    std::vector<std::pair<float, float>> pairs(bytes.size() / (2 * sizeof(float)));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::memcpy(&pairs[i].first, bytes.data() + 8 * i, sizeof(float));
        std::memcpy(&pairs[i].second, bytes.data() + 8 * i + 4, sizeof(float));
    }
    return pairs;
}

} // namespace

// Adds source to target element by element and leaves the sum in target. Both buffers must hold
// stride * lines bytes; the whole stride is summed, including any padding at the end of a line.
// The stored bit depth picks the element type: up to 8 bits bytes, up to 16 bits unsigned shorts,
// up to 32 bits floats. Anything deeper throws.
void addData(const void* source, void* target, long long bitsStored, long long stride, long long lines)
{
    const long long bytes = stride * lines;
    if (bitsStored <= 8) {
        const auto* s = static_cast<const std::uint8_t*>(source);
        auto* t = static_cast<std::uint8_t*>(target);
        // Sums wrap instead of saturating: 250 + 10 is stored as 4.
        for (long long i = 0; i < bytes; ++i)
            t[i] = static_cast<std::uint8_t>(t[i] + s[i]);
    } else if (bitsStored <= 16) {
        // Elements per line are worked out before multiplying by the lines: a stride of 6 with 2
        // lines gives 3 * 2 = 6 elements.
        const long long count = stride / 2 * lines;
        for (long long i = 0; i < count; ++i) {
            // The values go through memcpy because neither buffer is required to be aligned for
            // 16-bit access.
            std::uint16_t a, b;
            std::memcpy(&a, static_cast<const char*>(source) + 2 * i, 2);
            std::memcpy(&b, static_cast<char*>(target) + 2 * i, 2);
            // Wraps modulo 65536, so 65535 + 1 becomes 0.
            b = static_cast<std::uint16_t>(a + b);
            std::memcpy(static_cast<char*>(target) + 2 * i, &b, 2);
        }
    } else if (bitsStored <= 32) {
        // Elements in this branch are always added as floats, so 32-bit integer samples would not
        // be summed correctly by it.
        const long long count = stride / 4 * lines;
        for (long long i = 0; i < count; ++i) {
            float a, b;
            std::memcpy(&a, static_cast<const char*>(source) + 4 * i, 4);
            std::memcpy(&b, static_cast<char*>(target) + 4 * i, 4);
            b += a;
            std::memcpy(static_cast<char*>(target) + 4 * i, &b, 4);
        }
    } else {
        throw std::logic_error("copyComponentToplane: unsupported bitdepth for conversion");
    }
}

// Holds the chunk layer and the documents derived from it. Each document is an optional filled on
// first use, and they build on one another: raw, then attributes, then experiment with its
// odometer, then text info and global, then metadata. The virtual methods are the ones a derived
// implementation can replace; the public class forwards to them.
class VxqFileDevice::Impl {
public:
    Impl() = default;
    explicit Impl(std::unique_ptr<IoDevice> device) : chunked(std::move(device)) {}
    virtual ~Impl() = default;

    // Opens the chunk layer first, since the version is known only afterwards. Only major versions
    // 2 and 3 are accepted, and later code relies on this by treating everything that is not 3 as
    // 2. When the chunk layer itself fails, the error value is whatever that layer left there.
    virtual bool open(IoDevice::OpenMode mode, OpenOptions options, std::int32_t* error)
    {
        if (!chunked.open(mode, options, error)) {
            closeWithoutStoring();
            return false;
        }
        const int major = chunked.version().first;
        if (major != 2 && major != 3) {
            closeWithoutStoring(); // a refused file is left as it was
            if (error)
                *error = UnsupportedVersion;
            return false;
        }
        return true;
    }

    // For reading, over the same file as `other`: its chunk map and the documents frames need
    // are taken over rather than read again.
    bool openSharing(Impl& other, std::int32_t* error)
    {
        if (!chunked.openSharing(other.chunked, error)) {
            closeWithoutStoring();
            return false;
        }
        const int major = chunked.version().first;
        if (major != 2 && major != 3) {
            closeWithoutStoring();
            if (error)
                *error = UnsupportedVersion;
            return false;
        }
        // Copies the optional as it is: if the other device has not computed its attributes yet,
        // this one computes them on first use.
        attributesDocument = other.attributesDocument;
        // The experiment and its odometer are taken together or not at all. cachedExperiment()
        // computes only when the experiment is missing, so a document copied without its odometer
        // would leave loopOdometer() dereferencing an empty optional.
        if (other.odometer) {
            experimentDocument = other.experimentDocument;
            odometer = other.odometer;
        }
        // The raw, text info and global documents are not taken over; they are built here when
        // something asks for them.
        metadataDocument = other.metadataDocument;
        return true;
    }

    virtual void close() { chunked.close(); }

    virtual IoDevice::OpenMode openMode() const
    {
        const IoDevice* device = chunked.device();
        // A device built by the default constructor may have no underlying device, in which case
        // the mode is 0.
        return device ? device->openMode() : 0;
    }

    // The path comes from the underlying file device when there is one. Otherwise it is the name
    // given with a supplied device, which stays empty for a memory buffer.
    virtual std::string filename() const
    {
        const auto* file = dynamic_cast<const IoFileDevice*>(chunked.device());
        return file ? file->fileNameUtf8() : name;
    }

    std::string name; // of a file read through a supplied device

    // Turns one index per loop into a frame number. Returns false, leaving *index untouched, when
    // the odometer finds no such position. The index pointer may be null when only the existence
    // of the position matters.
    virtual bool sequenceIndex(const std::vector<std::uint32_t>& indexes, std::uint32_t* index)
    {
        const LoopIndexOdometer& odometer = loopOdometer();
        // With an odometer of size 0 there are no positions to search, so any indexes lead to
        // frame 0.
        if (odometer.size() == 0) {
            if (index)
                *index = 0;
            return true;
        }
        const auto found = odometer.sequenceIndexOf(indexes);
        if (!found)
            return false;
        if (index)
            *index = static_cast<std::uint32_t>(*found);
        return true;
    }

    virtual std::vector<std::uint32_t> loopIndexes(std::uint32_t index) { return loopOdometer().indexesAt(index); }

    virtual std::vector<std::vector<std::uint32_t>> allLoopIndexes() { return loopOdometer().allIndexes(); }

    virtual json rawMatadata() { return cachedRaw(); }

    // The cached documents, filled on first use and read in place by the other documents.
    const json& cachedRaw()
    {
        requireOpen();
        if (!raw) {
            // Names all four chunks before loading them, so that the chunk layer knows the whole
            // set in advance. The list has to match the loads below for the version in use.
            chunked.willReadChunks(chunked.version().first == 3
                                       ? std::vector<std::string>{AttributesLv, ExperimentLv,
                                                                  chunkName(FrameMetadataLvPrefix, 0), TextInfoLv}
                                       : std::vector<std::string>{AttributesXml, ExperimentXml,
                                                                  chunkName(FrameMetadataXmlPrefix, 0), TextInfoXml});
            if (chunked.version().first == 3)
                raw = JsonMetadata::readRawMetadataFromLiteVariants(
                    chunked.loadChunk(AttributesLv), chunked.loadChunk(ExperimentLv),
                    chunked.loadChunk(chunkName(FrameMetadataLvPrefix, 0)), chunked.loadChunk(TextInfoLv));
            else
                raw = JsonMetadata::readRawMetadataFromVariants(
                    chunked.loadChunk(AttributesXml), chunked.loadChunk(ExperimentXml),
                    chunked.loadChunk(chunkName(FrameMetadataXmlPrefix, 0)), chunked.loadChunk(TextInfoXml));
        }
        return *raw;
    }

    // Fills two caches at once, because working out the experiment also produces the loop
    // odometer.
    const json& cachedExperiment()
    {
        if (!experimentDocument) {
            // Computed into a local, so that an exception leaves both the odometer and the
            // document unset and the next call starts afresh.
            LoopIndexOdometer computed;
            json document = JsonMetadata::experiment(cachedRaw(), cachedAttributes(), computed);
            odometer = std::move(computed);
            experimentDocument = std::move(document);
        }
        return *experimentDocument;
    }

    const json& cachedAttributes()
    {
        if (!attributesDocument)
            attributesDocument = JsonMetadata::attributes(cachedRaw());
        return *attributesDocument;
    }

    virtual json attributes() { return cachedAttributes(); }

    virtual ByteVector customData(const std::string& name)
    {
        // The name is checked before the open state, so an empty name throws invalid_argument even
        // on a closed device.
        if (name.empty())
            throw std::invalid_argument("name is empty");
        requireOpen();
        return chunked.loadChunk(chunkName(CustomDataPrefix, name));
    }

    virtual ByteVector customData(const std::string& name, std::uint32_t index)
    {
        if (name.empty())
            throw std::invalid_argument("name is empty");
        requireOpen();
        return chunked.loadChunk(chunkName(CustomDataSeqPrefix, name, index));
    }

    // Unlike customData(), which returns the chunk's bytes, this decodes them as a serialized
    // variant; an empty chunk gives a null document.
    virtual json customMetadata(const std::string& name)
    {
        if (name.empty())
            throw std::invalid_argument("name is empty");
        requireOpen();
        return customMetadataOf(chunked.loadChunk(chunkName(CustomDataVarPrefix, name)));
    }

    virtual json customMetadata(const std::string& name, std::uint32_t index)
    {
        if (name.empty())
            throw std::invalid_argument("name is empty");
        requireOpen();
        return customMetadataOf(chunked.loadChunk(chunkName(CustomDataVarSeqPrefix, name, index)));
    }

    virtual json experiment() { return cachedExperiment(); }

    // Combines the global, metadata and experiment documents with the frame's own time and loop
    // indexes; pointer is handed on to the composing function.
    virtual json frameMetadata(std::uint32_t index, const std::string& pointer)
    {
        // Per-frame requests read the cached documents in place rather than copying them.
        const json& global = globalMetadata();
        // The call is made for its side effect of filling metadataDocument, and the returned copy
        // is dropped. The global reference above stays valid, because metadata() finds that
        // document already cached.
        if (!metadataDocument)
            metadata();
        return JsonMetadata::frameMetadata(global, *metadataDocument, cachedExperiment(), frameTime(index),
                                           loopIndexes(index), pointer);
    }

    // Builds a new object for the frame's chunk from the attributes document. writeFrame() uses it
    // too, so reading and writing share the same geometry, format and compression.
    virtual std::unique_ptr<IoImageDataDevice> imageData(std::uint32_t index)
    {
        requireOpen();
        const json& a = cachedAttributes();
        const long long width = attributeInt(a, "widthPx");
        const long long height = attributeInt(a, "heightPx");
        const long long components = attributeInt(a, "componentCount");
        const long long bitsStored = attributeInt(a, "bitsPerComponentInMemory");
        const long long bitsUsed = attributeInt(a, "bitsPerComponentSignificant");
        // Only the value "lossless" selects zlib; any other value, or none, means the frame is
        // handled as uncompressed.
        const bool zlib = a.is_object() && a.contains("compressionType") && a["compressionType"] == "lossless";
        const auto format =
            bitsUsed == 32 ? IoImageDataDevice::DataFormat::Float : IoImageDataDevice::DataFormat::Unsigned;
        if (zlib) {
            chunked.willReadChunks({chunkName(ImageDataPrefix, index)}); // the check reads its header
            requireCompressedFrameFits(chunkName(ImageDataPrefix, index), width, height, components, bitsStored);
        }
        return std::make_unique<ImageData>(chunked, chunkName(ImageDataPrefix, index), width, height, bitsUsed,
                                           bitsStored, components, interpretationFor(components), format,
                                           zlib ? ImageData::Compression::Zlib : ImageData::Compression::None, 0);
    }

    virtual json metadata()
    {
        if (!metadataDocument) {
            // The global document and the component ranges are both inputs, so they are completed
            // before the metadata document is put together.
            const json& global = globalMetadata();
            computeComponentRanges();
            metadataDocument = JsonMetadata::metadata(cachedRaw(), global, componentMinima, componentMaxima);
        }
        return *metadataDocument;
    }

    virtual json textInfo()
    {
        if (!textInfoDocument)
            textInfoDocument = JsonMetadata::textInfo(cachedRaw());
        return *textInfoDocument;
    }

    virtual ByteVector chunkedData(const std::string& name)
    {
        requireOpen();
        return chunked.loadChunk(name);
    }

    virtual void setChunkedData(const std::string& name, const ByteVector& bytes)
    {
        requireWritable();
        chunked.storeChunk(name, bytes.data(), bytes.size());
    }

    // Writes the four metadata sections as version 3 chunks; version 2 files are refused with an
    // exception. On a write-only file this has to come before any frame, because writeFrame()
    // takes the frame size from the attributes, which are derived from the raw document kept here.
    virtual bool setRawMetadata(const json& rawDocument)
    {
        requireWritable();
        if (chunked.version().first == 2)
            throw std::logic_error("VXQ output file interface ver 2.0 not implemented");
        KivLegacy::CQxLiteVariantR sections[4];
        JsonMetadata::writeRawMetadataToLiteVariants(rawDocument, sections[0], sections[1], sections[2], sections[3]);
        // The order must match the section arguments above, since the storing loop pairs names and
        // sections by position.
        const std::string names[4] = {AttributesLv, ExperimentLv, chunkName(FrameMetadataLvPrefix, 0), TextInfoLv};
        // Every section is required; check them all before the file is touched.
        for (const auto& section : sections)
            if (section.GetSize() == 0)
                throw std::invalid_argument("size is zero");
        for (int i = 0; i < 4; ++i)
            chunked.storeChunk(names[i], sections[i].GetData(), sections[i].GetSize());
        // A write-only file cannot read its metadata back, and frames need it.
        if (!chunked.isReadible())
            raw = JsonMetadata::composeRawMetadata(
                sectionOf(rawDocument, "Attributes_dic"), sectionOf(rawDocument, "Experiment_dic"),
                sectionOf(rawDocument, "Metadata_dic"), sectionOf(rawDocument, "TextInfo_dic"));
        return true;
    }

    virtual bool setImageData(const ByteVector& bytes, std::uint32_t index)
    {
        return writeFrame(bytes, index, std::nullopt, false);
    }

    virtual bool addImageData(const ByteVector& bytes, std::uint32_t index)
    {
        return writeFrame(bytes, index, std::nullopt, true);
    }

    virtual bool setImageDataRect(const ByteVector& bytes, std::uint32_t index, const Rectangle& rectangle)
    {
        return writeFrame(bytes, index, rectangle, false);
    }

    virtual bool addImageDataRect(const ByteVector& bytes, std::uint32_t index, const Rectangle& rectangle)
    {
        return writeFrame(bytes, index, rectangle, true);
    }

    // Not an interface slot: the global document is an input of the others.
    const json& globalMetadata()
    {
        if (!globalDocument) {
            cachedExperiment();
            // textInfo() is called to fill its cache, which is dereferenced a few lines below.
            if (!textInfoDocument)
                textInfo();
            const auto* file = dynamic_cast<IoFileDevice*>(chunked.device());
            const auto* positional = dynamic_cast<IoPositionalDevice*>(chunked.device());
            // A file device is asked first, then a positional device; any other kind, such as a
            // memory buffer, gives 0.0.
            const double fileTime = file ? file->fileCreationTime() : positional ? positional->fileCreationTime() : 0.0;
            globalDocument = JsonMetadata::globalMetadata(cachedRaw(), cachedExperiment(), *textInfoDocument, fileTime);
        }
        return *globalDocument;
    }

    // The odometer counts in 64 bits while frame indexes have 32, so a larger count throws instead
    // of being cut short: 4294967296 frames would otherwise come out as 0.
    std::uint32_t sequenceCount()
    {
        const std::uint64_t count = loopOdometer().size();
        if (count > std::numeric_limits<std::uint32_t>::max())
            throw std::runtime_error("VxqFileDevice: the experiment loops give more frames than can be counted");
        return static_cast<std::uint32_t>(count);
    }

    void requireOpen() const
    {
        if (!chunked.isOpen())
            throw std::logic_error("device is not open");
    }

    bool following() const { return chunked.scanReport().following; }

    // Takes in chunks added to a followed file since the last look and returns true when there
    // were any. A file that is not being followed returns false without looking.
    bool refresh()
    {
        requireOpen();
        if (!following())
            return false;
        const std::vector<std::string> entered = chunked.followChunkHeaders();
        // A name starting with the frame prefix is pixel data and leaves the documents valid.
        // Every other chunk counts as a metadata change, including custom data, because frame
        // times and component ranges are read from there.
        const bool metadataChanged = std::any_of(entered.begin(), entered.end(), [](const std::string& name) {
            return name.rfind(ImageDataPrefix, 0) != 0;
        });
        if (metadataChanged)
            forgetDocuments();
        return !entered.empty();
    }

    // Counts the frames present without a gap from frame 0. With frames 0, 1 and 3 in the map and
    // 5 expected, the answer is 2. The counter is kept between calls, so each call goes on from
    // the first frame not yet counted.
    std::uint32_t framesStored()
    {
        requireOpen();
        const std::uint32_t count = sequenceCount();
        const auto& scan = chunked.scanReport();
        // Positions need no further check when the file is not being followed or already ends with
        // its chunk map.
        const bool settledAll = !following() || scan.endsWithMap;
        const json& a = cachedAttributes();
        const bool compressed = a.is_object() && a.contains("compressionType") && a["compressionType"] == "lossless";
        while (storedFrames < count) {
            long long position = 0;
            if (!chunked.hasChunkInMap(chunkName(ImageDataPrefix, storedFrames), &position, nullptr))
                break;
            // While the file may still grow, an uncompressed frame at or beyond the last chunk's
            // position is not counted yet. If the last chunk is at 8192, a frame at 4096 counts
            // and one at 8192 waits for a later call. Compressed frames are counted as soon as
            // they are in the map.
            if (!settledAll && !compressed && position >= scan.lastChunk)
                break;
            ++storedFrames;
        }
        // The counter survives forgetDocuments(), so a recomputed experiment with fewer frames
        // could fall below it; the smaller number is returned.
        return std::min(storedFrames, count);
    }

    bool isComplete() const { return !following() || chunked.scanReport().endsWithMap; }

    ChunkedDevice chunked;

private:
    // Closes the underlying device directly instead of going through ChunkedDevice::close(), so
    // none of that layer's closing work runs on a file that was refused. There may be no device at
    // all.
    void closeWithoutStoring()
    {
        if (IoDevice* device = chunked.device())
            device->close();
    }

    void requireWritable() const
    {
        requireOpen();
        if (!chunked.isWritable())
            throw std::logic_error("device is not writable");
    }

    // Goes through cachedExperiment() because that is what fills the odometer. The reference stays
    // valid until forgetDocuments() resets it.
    const LoopIndexOdometer& loopOdometer()
    {
        cachedExperiment();
        return *odometer;
    }

    // A compressed frame cannot hold more than deflate's best ratio allows: a frame size that its
    // chunk could never inflate to is refused before anyone allocates a buffer for it. A missing
    // chunk, or one whose header cannot be read, is judged when the frame is opened.
    void requireCompressedFrameFits(const std::string& name, long long width, long long height, long long components,
                                    long long bitsStored)
    {
        long long chunkLength = 0;
        if (!chunked.hasChunk(name, &chunkLength) || chunkLength < 0)
            return;
        // Negative attributes count as 0. The line size is multiplied by the height in doubles, so
        // a huge height cannot overflow an integer here.
        const double frameBytes =
            static_cast<double>(IoImageDataDevice::align(
                std::max(0LL, width) * IoImageDataDevice::bytesPerComponent(bitsStored) * std::max(0LL, components),
                LineAlignment)) *
            static_cast<double>(std::max(0LL, height));
        // A length the map claims but no header confirmed is still bounded by the file.
        const double fileBytes = static_cast<double>(std::max<long long>(chunked.device()->size(), 0));
        // The smaller length counts: a chunk claiming 10000 bytes in a 4000-byte file is judged as
        // 4000.
        const double stored = std::min(static_cast<double>(chunkLength), fileBytes);
        const double mostInflated =
            stored * static_cast<double>(Limits::MaxDeflateRatio) + static_cast<double>(Limits::DeflateRatioSlack);
        if (frameBytes > mostInflated)
            throw std::runtime_error("VXQ ImageData: the frame is larger than its compressed chunk can hold");
    }

    // Only three-component frames can be RGB, and then only when the metadata reports a single
    // channel. Three components spread over several channels are separate signals and keep the
    // default.
    IoImageDataDevice::Interpretation interpretationFor(long long components)
    {
        if (components != 3)
            return IoImageDataDevice::Interpretation::Default;
        try {
            if (!metadataDocument)
                metadata();
            // at() throws when the path is missing. That, like any other failure to build the
            // metadata, ends in the handler, which settles on RGB for three components instead of
            // failing the frame.
            const json& channelCount = metadataDocument->at(json::json_pointer("/contents/channelCount"));
            return channelCount == 1 ? IoImageDataDevice::Interpretation::Rgb
                                     : IoImageDataDevice::Interpretation::Default;
        } catch (const std::exception&) {
            return IoImageDataDevice::Interpretation::Rgb;
        }
    }

    static json sectionOf(const json& rawDocument, const char* key)
    {
        // The nested braces build an object with one member, not an array, so the section keeps
        // its key.
        return rawDocument.contains(key) ? json{{key, rawDocument.at(key)}} : json();
    }

    json customMetadataOf(const ByteVector& xml)
    {
        if (xml.empty())
            return nullptr;
        return JsonMetadata::jsonFromSerializedVariant(xml);
    }

    // Times recorded for the frames; frames past the recorded ones have no time.
    double frameTime(std::uint32_t index)
    {
        // An empty table means not loaded yet, so when the chunk is missing it is asked for again
        // on each call.
        if (frameTimes.empty()) {
            frameTimes = doublesOf(customData(FrameTimesCache));
        }
        return index < frameTimes.size() ? frameTimes[index] : std::numeric_limits<double>::quiet_NaN();
    }

    // Finds the lowest and highest value of each component over all frames. The tables kept per
    // component are tried first, and a single table for the whole file is used when one of those
    // does not fit. Components for which nothing is found stay at 0.
    void computeComponentRanges()
    {
        if (rangesComputed)
            return;
        const json& a = cachedAttributes();
        const auto sequence = static_cast<std::uint64_t>(std::max(0ll, attributeInt(a, "sequenceCount")));
        const auto components = static_cast<std::uint64_t>(std::max(0ll, attributeInt(a, "componentCount")));
        if (components > MaxComponents)
            throw std::runtime_error("VxqFileDevice: too many components for component ranges");
        // A missing or zero sequence count means one frame, so a fitting table always has at least
        // one pair and pairs[0] below exists.
        const std::uint64_t frames = sequence == 0 ? 1 : sequence;
        componentMinima.assign(components, 0.0f);
        componentMaxima.assign(components, 0.0f);

        bool complete = true;
        for (std::uint64_t i = 0; i < components; ++i) {
            const auto pairs = rangePairsOf(customData(std::string(ComponentRangeCache) + std::to_string(i)));
            // A table must have exactly one pair per frame. One of another length, or a missing
            // one, ends the search and turns to the table for the whole file.
            if (pairs.size() != frames) {
                complete = false;
                break;
            }
            // Starts from the first frame instead of 0, so a range that lies above 0 is kept.
            // Pairs (2, 5) and (1, 4) give 1 and 5.
            componentMinima[i] = pairs[0].first;
            componentMaxima[i] = pairs[0].second;
            for (const auto& [low, high] : pairs) {
                componentMinima[i] = std::min(componentMinima[i], low);
                componentMaxima[i] = std::max(componentMaxima[i], high);
            }
        }
        if (!complete) {
            const auto pairs = rangePairsOf(customData(RangeCache));
            if (pairs.size() == frames)
                for (std::uint64_t k = 0; k < components; ++k)
                    for (const auto& [low, high] : pairs) {
                        componentMinima[k] = std::min(componentMinima[k], low);
                        componentMaxima[k] = std::max(componentMaxima[k], high);
                    }
        }
        // Set last, so that an exception on the way leaves the ranges to be computed again on the
        // next call.
        rangesComputed = true;
    }

    // Common path of the four frame writers. Without a rectangle the size comes from the
    // attributes; with one, bytes holds only the rectangle, with its own stride. Returns false
    // when the frame cannot be opened and throws when the arguments do not fit.
    bool writeFrame(const ByteVector& bytes, std::uint32_t index, const std::optional<Rectangle>& rectangle, bool add)
    {
        requireWritable();
        const json& a = cachedAttributes();
        const long long width = rectangle ? rectangle->width : attributeInt(a, "widthPx");
        const long long height = rectangle ? rectangle->height : attributeInt(a, "heightPx");
        const long long bitsStored = attributeInt(a, "bitsPerComponentInMemory");
        const long long stride = IoImageDataDevice::align(width * IoImageDataDevice::bytesPerComponent(bitsStored) *
                                                              attributeInt(a, "componentCount"),
                                                          LineAlignment);
        // Checked before the frame is opened, so too short a buffer changes nothing in the file.
        // With a stride of 1200 and 100 lines, 120000 bytes are needed; a longer buffer is
        // accepted and the rest ignored.
        if (width < 0 || height < 0 || stride < 0 || static_cast<unsigned long long>(stride) * height > bytes.size())
            throw std::invalid_argument("VxqFileDevice: frame bytes are fewer than the frame needs");

        // Asked before the frame is opened for writing, because adding needs to know whether there
        // was earlier data to add to.
        const bool exists = chunked.hasChunk(chunkName(ImageDataPrefix, index), nullptr);
        std::unique_ptr<IoImageDataDevice> frame = imageData(index);
        const ByteVector* source = &bytes;
        ByteVector sum;
        // Adding reads the stored pixels into sum, adds the new ones and writes the result back;
        // the caller's bytes are not changed. A frame with no chunk yet is simply written, as if
        // its old content were zero.
        if (add && exists) {
            if (!frame->open(IoImageDataDevice::Read | IoImageDataDevice::Write))
                return false;
            sum.assign(static_cast<std::size_t>(stride * height), 0);
            if (rectangle)
                frame->readCurrentPlaneRect(sum.data(), stride, *rectangle);
            else
                frame->readCurrentPlane(sum.data(), stride);
            addData(bytes.data(), sum.data(), bitsStored, stride, height);
            source = &sum;
        } else if (!frame->open(IoImageDataDevice::Write)) {
            return false;
        }
        frame->setCurrentPlane(0);
        if (rectangle)
            frame->writeCurrentPlaneRect(source->data(), stride, *rectangle);
        else
            frame->writeCurrentPlane(source->data(), stride);
        frame.reset(); // completes the chunk
        return true;
    }

    // Documents of a followed file are computed again once its metadata chunks change.
    void forgetDocuments()
    {
        raw.reset();
        attributesDocument.reset();
        experimentDocument.reset();
        textInfoDocument.reset();
        globalDocument.reset();
        metadataDocument.reset();
        odometer.reset();
        frameTimes.clear();
        componentMinima.clear();
        componentMaxima.clear();
        rangesComputed = false;
    }

    std::uint32_t storedFrames = 0; // frames known to be whole, counted on from here
    // An empty optional means not computed yet, which is different from a computed document that
    // happens to be null.
    std::optional<json> raw;
    std::optional<json> attributesDocument;
    std::optional<json> experimentDocument;
    std::optional<json> textInfoDocument;
    std::optional<json> globalDocument;
    std::optional<json> metadataDocument;
    // Set exactly when experimentDocument is set; loopOdometer() relies on this.
    std::optional<LoopIndexOdometer> odometer;
    std::vector<double> frameTimes;
    std::vector<float> componentMinima;
    std::vector<float> componentMaxima;
    bool rangesComputed = false;
};

// There is no underlying device in this case, so openMode() returns 0 and filename() an empty
// string.
VxqFileDevice::VxqFileDevice() : m_impl(std::make_unique<Impl>()) {}

VxqFileDevice::VxqFileDevice(const std::wstring& fileName)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>(fileName)))
{
}

VxqFileDevice::VxqFileDevice(const std::string& fileNameUtf8)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>(fileNameUtf8)))
{
}

VxqFileDevice::VxqFileDevice(std::size_t size, const void* data)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoMemoryBuffer>(size, data)))
{
}

// Takes ownership of the device. The name is only what filename() reports when the device is not a
// file device.
VxqFileDevice::VxqFileDevice(std::unique_ptr<IoDevice> bytes, std::string name)
    : m_impl(std::make_unique<Impl>(std::move(bytes)))
{
    m_impl->name = std::move(name);
}

// Lets a derived Impl stand behind the same public class: its overrides answer the virtual calls,
// while the others, such as sequenceCount() and refresh(), stay with the base.
VxqFileDevice::VxqFileDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
VxqFileDevice::~VxqFileDevice() = default;

bool VxqFileDevice::isAcceptableFilename(const std::wstring& name) { return hasAcceptedExtension(name, {".vxq"}); }
bool VxqFileDevice::isAcceptableFilename(const std::string& utf8Name)
{
    return hasAcceptedExtension(utf8Name, {".vxq"});
}

// Gives direct access to the chunk layer; storing chunks through it does not reset the documents
// already cached in Impl.
VxqFileDevice::ChunkedDevice& VxqFileDevice::chunkedDevice() { return m_impl->chunked; }
const VxqFileDevice::ChunkedDevice& VxqFileDevice::chunkedDevice() const { return m_impl->chunked; }

bool VxqFileDevice::open(IoDevice::OpenMode mode, OpenOptions options, std::int32_t* error)
{
    return m_impl->open(mode, options, error);
}

void VxqFileDevice::close() { m_impl->close(); }
IoDevice::OpenMode VxqFileDevice::openMode() const { return m_impl->openMode(); }
std::string VxqFileDevice::filename() const { return m_impl->filename(); }

std::uint32_t VxqFileDevice::sequenceCount() const
{
    // The open check is needed here because Impl answers from its cached documents without one; a
    // closed device would otherwise still give a count. The same holds for the other document
    // getters that check first.
    m_impl->requireOpen();
    return m_impl->sequenceCount();
}

bool VxqFileDevice::sequenceIndex(const std::vector<std::uint32_t>& loopIndexes, std::uint32_t* index) const
{
    m_impl->requireOpen();
    return m_impl->sequenceIndex(loopIndexes, index);
}

std::vector<std::uint32_t> VxqFileDevice::loopIndexes(std::uint32_t index) const
{
    m_impl->requireOpen();
    return m_impl->loopIndexes(index);
}

std::vector<std::vector<std::uint32_t>> VxqFileDevice::allLoopIndexes() const
{
    m_impl->requireOpen();
    return m_impl->allLoopIndexes();
}

// No check is needed here, since cachedRaw() makes it on every call.
nlohmann::json VxqFileDevice::rawMetadata() const { return m_impl->rawMatadata(); }

nlohmann::json VxqFileDevice::attributes() const
{
    m_impl->requireOpen();
    return m_impl->attributes();
}

nlohmann::json VxqFileDevice::metadata() const
{
    m_impl->requireOpen();
    return m_impl->metadata();
}

nlohmann::json VxqFileDevice::frameMetadata(std::uint32_t index, const std::string& pointer) const
{
    m_impl->requireOpen();
    return m_impl->frameMetadata(index, pointer);
}

nlohmann::json VxqFileDevice::experiment() const
{
    m_impl->requireOpen();
    return m_impl->experiment();
}

nlohmann::json VxqFileDevice::textInfo() const
{
    m_impl->requireOpen();
    return m_impl->textInfo();
}

std::unique_ptr<IoImageDataDevice> VxqFileDevice::imageData(std::uint32_t index) const
{
    // Impl makes the open check itself, as it does for custom data, chunk data, refresh() and
    // framesStored().
    return m_impl->imageData(index);
}

nlohmann::json VxqFileDevice::customMetadata(const std::string& name) const { return m_impl->customMetadata(name); }

nlohmann::json VxqFileDevice::customMetadata(const std::string& name, std::uint32_t index) const
{
    return m_impl->customMetadata(name, index);
}

// Single documents cannot be written. This setter and the four after it throw; metadata is written
// as a whole through setRawMetadata().
void VxqFileDevice::setAttributes(const nlohmann::json&)
{
    throw std::logic_error("VxqFileDevice::setAttributed not implemented");
}

void VxqFileDevice::setMetadata(const nlohmann::json&)
{
    throw std::logic_error("VxqFileDevice::setMetadata not implemented");
}

void VxqFileDevice::setFrameMetadata(std::uint32_t, const nlohmann::json&)
{
    throw std::logic_error("VxqFileDevice::setFrameMetadata not implemented");
}

void VxqFileDevice::setExperiment(const nlohmann::json&)
{
    throw std::logic_error("VxqFileDevice::setExperiment not implemented");
}

void VxqFileDevice::setTextInfo(const nlohmann::json&)
{
    throw std::logic_error("VxqFileDevice::setTextInfo not implemented");
}

// To be called instead of open() on a device built over the same file; the other device should
// already be open, as its chunk map is what gets shared.
bool VxqFileDevice::openSharing(VxqFileDevice& other, std::int32_t* error)
{
    return m_impl->openSharing(*other.m_impl, error);
}

bool VxqFileDevice::refresh() { return m_impl->refresh(); }
std::uint32_t VxqFileDevice::framesStored() const { return m_impl->framesStored(); }

bool VxqFileDevice::isComplete() const
{
    // Without this check a closed device could report itself complete, because a file that is not
    // being followed counts as complete.
    m_impl->requireOpen();
    return m_impl->isComplete();
}

ByteVector VxqFileDevice::customData(const std::string& name) const { return m_impl->customData(name); }

ByteVector VxqFileDevice::customData(const std::string& name, std::uint32_t index) const
{
    return m_impl->customData(name, index);
}

ByteVector VxqFileDevice::chunkedData(const std::string& name) const { return m_impl->chunkedData(name); }

void VxqFileDevice::setChunkedData(const std::string& name, const ByteVector& bytes)
{
    m_impl->setChunkedData(name, bytes);
}

bool VxqFileDevice::setRawMetadata(const nlohmann::json& raw) { return m_impl->setRawMetadata(raw); }

bool VxqFileDevice::setImageData(const ByteVector& bytes, std::uint32_t index)
{
    return m_impl->setImageData(bytes, index);
}

bool VxqFileDevice::addImageData(const ByteVector& bytes, std::uint32_t index)
{
    return m_impl->addImageData(bytes, index);
}

bool VxqFileDevice::setImageDataRect(const ByteVector& bytes, std::uint32_t index, const Rectangle& rectangle)
{
    return m_impl->setImageDataRect(bytes, index, rectangle);
}

bool VxqFileDevice::addImageDataRect(const ByteVector& bytes, std::uint32_t index, const Rectangle& rectangle)
{
    return m_impl->addImageDataRect(bytes, index, rectangle);
}

} // namespace Kiv
