// The manifest device: loads the manifest once, completes its documents with defaults,
// maps frames to TIFF files beside the manifest, and writes the manifest back atomically.
#include "jsonfile/JsonFileDevice.h"
#include "io/Limits.h"

#include "api/FileNameExtension.h"
#include "api/IoImageFile.h"
#include "io/IoFileDevice.h"
#include "io/ReplacementFile.h"
#include "io/StringConversions.h"
#include "jsonfile/FrameFileName.h"
#include "jsonfile/JsonFileImageData.h"
#include "jsonfile/ManifestFolder.h"
#include "metadata/JsonValues.h"
#include "metadata/LoopIndexOdometer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kiv {

namespace {

using json = nlohmann::json;
using Records = IoImageFile;
namespace fs = std::filesystem;

// Holds a JSON manifest in memory and serves its sections and frames from it. Getters fill caches
// at first use, completing a section with defaults; setters edit the manifest, drop that section's
// cache and mark a change, and flushing writes the whole manifest. Opening sets the mode that
// later calls are checked against, and image data is made from a frame's file names once these
// have been checked. Copying, moving and deleting a set read the names from its manifest, run
// their checks, then touch the frame files, and handle the manifest last.
const std::array<const char*, 5> _loopName{"unknown", "XYPosLoop", "TimeLoop", "NETimeLoop", "ZStackLoop"};
// Default channel colours, taken in turn when there are more components than entries.
const std::array<std::uint32_t, 6> _rgbColor{0xFF0000u, 0x00FF00u, 0x0000FFu, 0x00FFFFu, 0xFF00FFu, 0xFFFF00u};

// A channel record and a frame file name are made per component, so the count a manifest
// states is held to what a frame can have.
bool componentCountOutOfRange(const Records::Attributes& a)
{
    // Zero and negative counts are not out of range here; the sign is tested first because the
    // cast would turn a negative count into a huge one.
    return a.componentCount > 0 && static_cast<std::uint64_t>(a.componentCount) > Limits::MaxComponents;
}

// Copying and writing a JSON value recurse once per nesting level, so a crafted manifest
// could exhaust the stack; real manifests nest fewer than ten levels.
constexpr std::size_t kMaxManifestDepth = Limits::MaxNestingDepth;

// Deepest nesting of arrays and objects up to the end of the first value of the text.
std::size_t nestingDepth(std::string_view text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && (depth == 0 || --depth == 0)) {
            // The first value is complete once its outermost bracket closes: {"a":[1]} [[[ gives
            // 2. A closing bracket with none open also stops the scan, before the unsigned depth
            // could wrap.
            break;
        }
    }
    return deepest;
}

// Time-lapse loop parameters for `steps` steps of `periodMs`.
json timeLapseParameters(std::int32_t steps, double periodMs)
{
    // Five steps of 1000 ms last 5000 ms. Pairs that begin with a string become an object, while
    // the three bare numbers of periodDiff become an array.
    return json{{"startMs", 0},
                {"periodMs", periodMs},
                {"durationMs", steps * periodMs},
                {"periodDiff", {periodMs, periodMs, periodMs}}};
}

std::vector<Records::ExperimentLoop> loopRecords(const json& experiment)
{
    return experiment.get<std::vector<Records::ExperimentLoop>>();
}

// Loop counts as stored in 32 bits (a negative count is the unsigned count it was written as).
std::vector<std::uint32_t> loopCounts(const std::vector<Records::ExperimentLoop>& loops)
{
    std::vector<std::uint32_t> counts;
    counts.reserve(loops.size());
    for (const auto& loop : loops)
        counts.push_back(static_cast<std::uint32_t>(JsonMetadata::detail::unsignedCount(loop.count)));
    return counts;
}

// Whether the counts multiply to exactly sequenceCount (a product beyond 64 bits never does).
bool countsMatch(const std::vector<std::uint32_t>& counts, std::int64_t sequenceCount)
{
    // Starting from 1 makes an empty list of loops match a sequence count of exactly 1; loops of 3
    // and 4 match 12.
    std::uint64_t product = 1;
    for (const std::uint32_t count : counts)
        if (__builtin_mul_overflow(product, std::uint64_t{count}, &product))
            return false;
    return sequenceCount >= 0 && product == static_cast<std::uint64_t>(sequenceCount);
}

std::string zeroPadded(std::int64_t value, std::size_t digits)
{
    // The width is a minimum: 7 in three digits is "007", while 1234 keeps its four digits, so
    // longer numbers are not cut.
    std::string text = std::to_string(value);
    if (text.size() < digits)
        text.insert(0, digits - text.size(), '0');
    return text;
}

// floor(log10(value)) for value >= 1, else 0.
std::size_t floorLog10(std::int64_t value)
{
    std::size_t result = 0;
    // 999 takes two divisions and gives 2, 1000 takes three and gives 3; values below 10, negative
    // ones included, give 0.
    while (value >= 10) {
        value /= 10;
        ++result;
    }
    return result;
}

std::string frameFileName(std::uint32_t index, std::int64_t component, std::int64_t sequenceCount,
                          std::int64_t componentCount)
{
    // File names count frames from 1, so index 4, component 2 of 3 gives "seq005_c2.tif". With 120
    // components the component part is padded to floorLog10(121) = 2 digits, as in "_c02".
    const std::size_t sequenceDigits = std::max<std::size_t>(3, floorLog10(sequenceCount + 1));
    return "seq" + zeroPadded(std::int64_t{index} + 1, sequenceDigits) + "_c" +
           zeroPadded(component, floorLog10(componentCount + 1)) + ".tif";
}

// The duration of one step of a loop for the default frame times.
double stepDurationMs(const json& loop)
{
    // A loop without a type is looked up as an empty string rather than refused; a type that is
    // not a string makes the JSON library throw.
    const auto type = Records::convertExperimentLoopType(loop.value("type", std::string()));
    switch (type) {
    case Records::ExperimentLoopType::TimeLoop: {
        const auto parameters = loop.find("parameters");
        if (parameters != loop.end() && parameters->is_object() && parameters->contains("periodMs"))
            return parameters->at("periodMs").get<double>();
        // A time loop that states no period counts 1 ms per step, so the relative times of its
        // frames still rise with the index.
        return 1.0;
    }
    case Records::ExperimentLoopType::XYPosLoop: return 100.0;
    case Records::ExperimentLoopType::NETimeLoop: return 1000.0;
    case Records::ExperimentLoopType::ZStackLoop: return 10.0;
    default: return 1.0;
    }
}

// The stage position an XY loop's point gives, when it names one for this index.
void applyPoint(const json& loop, std::uint32_t index, std::array<double, 3>& position)
{
    // Each early return leaves `position` as the caller had it, so a loop without usable points is
    // no error.
    const auto parameters = loop.find("parameters");
    if (parameters == loop.end() || !parameters->is_object())
        return;
    const auto points = parameters->find("points");
    // The points may be fewer than the loop's count; an index past the last of them keeps the
    // position too.
    if (points == parameters->end() || !points->is_array() || points->size() <= index)
        return;
    const json& point = (*points)[index];
    if (!point.is_object())
        return;
    const auto stage = point.find("stagePositionUm");
    if (stage == point.end() || !stage->is_array())
        return;
    // A shorter array sets just the coordinates it has: [10, 20] changes x and y and keeps the
    // previous z. Entries beyond the third are ignored.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, stage->size()); ++i)
        position[i] = (*stage)[i].get<double>();
}

// Writes the bytes to a new file beside `path` and renames it over `path`, so an
// interruption leaves either the old or the new manifest, never a truncated one.
void replaceFileContents(const std::string& path, const std::string& bytes)
{
    try {
        ReplacementFile file(path);
        file.write(bytes.data(), bytes.size());
        // Reached after the write has succeeded; an error thrown by the write skips the commit and
        // so leaves the old manifest in place.
        file.commit();
    } catch (const std::system_error& error) {
        // Keeps the error code but names the manifest, since that is the path the caller knows.
        // The type stays std::system_error, which copySet catches to report a failed copy.
        throw std::system_error(error.code(), "JsonFileDevice: cannot write " + path);
    }
}

// The manifest, opened for reading only when it is a regular file: a FIFO in its place
// would block the open.
std::unique_ptr<IoFileDevice> openManifestForReading(const std::wstring& fileName)
{
    const std::string path = StringConversions::wstring_to_utf8(fileName);
    // O_NONBLOCK makes the open of a FIFO return without waiting for a writer. The type is then
    // tested on the descriptor, not on the path, so the file that was checked is the file that is
    // read. The flag is cleared again before the descriptor is handed on.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_unique<IoFileDevice>(fileName);
    // `release` gives up ownership, so that `fd` does not close the descriptor the device has just
    // taken over at the end of this function.
    file->adoptHandle(fd.release());
    if (!file->open(IoDevice::Read))
        return nullptr;
    return file;
}

// Whether a new manifest could be put in place of `path`, tried with a temporary that is
// removed again at once.
bool canReplace(const std::string& path)
{
    // Building the ReplacementFile is the whole test; nothing is written or committed. Errors
    // other than std::system_error pass through to the caller of open.
    try {
        ReplacementFile probe(path);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace

class JsonFileDevice::Impl {
public:
    // 0 means closed; open() sets it to the new mode as its last step, after the checks that can
    // fail.
    IoDevice::OpenMode mode = 0;
    // True when the manifest must be written by the next flush: set by the setters, by frames or
    // file names added on demand, and by an opening that creates or rebuilds the manifest.
    bool changed = false;
    std::wstring fileName;
    // Null while writing from nothing, and for an update that creates the manifest; loadManifest
    // then starts from an empty object.
    std::unique_ptr<IoDevice> stream;
    IoDeviceOpener opener; // set for a manifest read through a supplied device

    // Loaded at first use and kept after close(), which is why a closed device can still list its
    // frame files.
    std::optional<json> manifestCache;
    // This cache and those for metadata, experiment and text info hold completed copies. The
    // defaults filled in there do not go back into manifestCache, so they are not written to the
    // file.
    std::optional<json> attributesCache;
    std::optional<json> metadataCache;
    // The metadata handed to each frame's image data, derived from metadataCache.
    struct FrameDocuments {
        std::shared_ptr<const json> wholeFrame; // one file holds every component
        std::shared_ptr<const json> onePlane;   // one file per component
    };
    std::optional<FrameDocuments> frameDocumentsCache;
    std::optional<json> experimentCache;
    std::optional<json> textInfoCache;
    std::optional<LoopIndexOdometer> loopIndexCache;
    // Held open for the frames of one opening.
    std::shared_ptr<const ManifestFolder> folderCache;

    bool readable() const { return isReadableMode(mode); }
    bool writable() const { return isWritableMode(mode); }
    bool isOpen() const { return (mode & 0x107) != 0; }

    void requireReadable() const
    {
        // A std::logic_error marks a wrong order of calls, in contrast to the std::runtime_error
        // thrown for faults in the manifest.
        if (!readable())
            throw std::logic_error("JsonFileDevice: not open for reading");
    }

    void requireWritable() const
    {
        if (!writable())
            throw std::logic_error("JsonFileDevice: not open for writing");
    }

    std::string fileNameUtf8() const { return StringConversions::wstring_to_utf8(fileName); }

    json& manifest()
    {
        // Parsing happens here, so a damaged manifest makes the first getter throw and not open().
        // The reference returned is the document that setters and frame() edit in place.
        if (!manifestCache)
            manifestCache = loadManifest();
        return *manifestCache;
    }

    json loadManifest()
    {
        if (!stream || (mode & IoDevice::Write) != 0)
            return json::object();
        // The stream may stand anywhere, for instance after an earlier load that failed, so
        // reading starts from the beginning.
        stream->seek(0, IoDevice::Begin);
        std::string text;
        char buffer[65536];
        for (;;) {
            const std::size_t count = stream->readData(buffer, sizeof buffer);
            text.append(buffer, count);
            // A short read marks the end. A manifest of exactly 65536 bytes takes a second read,
            // which returns 0.
            if (count < sizeof buffer)
                break;
        }
        // Tested on the text, before parsing, so that a document too deep to copy or write is not
        // built at all.
        if (nestingDepth(text) > kMaxManifestDepth)
            throw std::runtime_error("JsonFileDevice: manifest nested more than " + std::to_string(kMaxManifestDepth) +
                                     " levels deep");
        // Only the first complete value counts; whatever follows it is ignored.
        std::istringstream input(text);
        json document;
        // Throws the JSON library's parse error for broken text, and for an empty file as well.
        input >> document;
        return document;
    }

    void setDocument(const char* key, const json& document, std::optional<json>& cache)
    {
        // Comes first so that a device opened for reading keeps its document untouched.
        requireWritable();
        // A manifest whose top level is an array or a plain value makes the library throw here,
        // before `changed` is set. A null one becomes an object.
        manifest()[key] = document;
        changed = true;
        // `cache` must be the one derived from `key`; if it stayed, the getter would go on
        // returning the old section.
        cache.reset();
    }

    const json& attributes()
    {
        if (attributesCache)
            return *attributesCache;
        const json& m = manifest();
        const auto found = m.is_object() ? m.find("attributes") : m.end();
        // Attributes have no fallback, unlike experiment, metadata and text info: the image size
        // and component count cannot be made up.
        if (!m.is_object() || found == m.end() || !found->is_object())
            throw std::runtime_error("JsonFileDevice: object attributes missing");
        // A copy, so that the defaults below do not end up in the manifest.
        json a = *found;
        if (!a.contains("compressionType"))
            a["compressionType"] = "none";
        if (!a.contains("compressionLevel"))
            a["compressionLevel"] = 0.0;
        if (!a.contains("pixelDataType"))
            a["pixelDataType"] = "unsigned";
        if (!a.contains("tileWidthPx"))
            a["tileWidthPx"] = 0;
        if (!a.contains("tileHeightPx"))
            a["tileHeightPx"] = 0;
        // A line length stated by the manifest is kept; the computation, and its errors for
        // missing factors, come into play just when it is absent.
        if (!a.contains("widthBytes"))
            a["widthBytes"] = widthBytes(a);
        attributesCache = std::move(a);
        return *attributesCache;
    }

    // Packed line length without alignment; a missing or non-numeric factor is the JSON
    // library's type error.
    static std::int64_t widthBytes(const json& a)
    {
        const auto factor = [&a](const char* key) {
            const auto it = a.find(key);
            return JsonMetadata::detail::asInt32(it == a.end() ? json() : *it);
        };
        // Rounds bits up to whole bytes: 12 bits take (12 + 7) / 8 = 2 bytes, so 3 components and
        // 100 pixels give 600 bytes per line. The sum is made in 64 bits, where adding 7 cannot
        // overflow.
        const std::int64_t bytesPerComponent = (std::int64_t{factor("bitsPerComponentInMemory")} + 7) / 8;
        const std::int64_t components = factor("componentCount");
        const std::int64_t width = factor("widthPx");
        std::int64_t result = 0;
        // The product of two 32-bit factors fits into 64 bits, but three of them may not, so the
        // multiplication is checked.
        if (__builtin_mul_overflow(bytesPerComponent, components, &result) ||
            __builtin_mul_overflow(result, width, &result))
            throw std::runtime_error("JsonFileDevice: widthBytes out of range");
        return result;
    }

    Records::Attributes attributesRecord()
    {
        // Converted anew for each caller from the completed attributes, so the record can be
        // altered without touching the cache.
        Records::Attributes record;
        attributes().get_to(record);
        return record;
    }

    const json& experiment()
    {
        if (experimentCache)
            return *experimentCache;
        const json& m = manifest();
        const auto found = m.is_object() ? m.find("experiment") : m.end();
        json loops;
        // An empty list is treated like a missing one and replaced by the default loop below.
        if (m.is_object() && found != m.end() && found->is_array() && !found->empty()) {
            loops = *found;
            std::int32_t level = 0;
            for (json& loop : loops) {
                if (loop.is_object() && loop.contains("nestingLevel"))
                    continue;
                // Numbers go just to loops that lack a level, and the counter skips the others:
                // levels (none, 5, none) become 0, 5, 1. A null entry turns into an object here;
                // another kind of non-object makes the library throw.
                loop["nestingLevel"] = level++;
            }
        } else {
            // Without loops the set counts as one time loop with a step per frame: 5 frames give
            // count 5, a period of 1000 ms and a duration of 5000 ms. Its count is the sequence
            // count itself, which is what countsMatch asks for.
            const auto steps = static_cast<std::int32_t>(attributesRecord().sequenceCount);
            Records::ExperimentLoop loop;
            loop.type = Records::ExperimentLoopType::TimeLoop;
            loop.count = steps;
            loop.nestingLevel = 0;
            loop.parameters = timeLapseParameters(steps, 1000.0);
            loops = json::array({loop});
        }
        // Stored as the last step, so an exception above leaves the cache empty and the next call
        // tries again.
        experimentCache = std::move(loops);
        return *experimentCache;
    }

    const json& metadata()
    {
        if (metadataCache)
            return *metadataCache;
        const json& m = manifest();
        const auto found = m.is_object() ? m.find("metadata") : m.end();
        if (m.is_object() && found != m.end() && found->is_object()) {
            const auto channels = found->find("channels");
            // Tested on the manifest's own list, before the copy below duplicates a channel list
            // of excessive length.
            if (channels != found->end() && channels->is_array())
                requireChannelCountWithinCap(channels->size());
            metadataCache = *found;
        } else {
            // Metadata that is missing or not an object is derived from the attributes and the
            // experiment, and may throw when these two disagree.
            metadataCache = defaultMetadata();
        }
        return *metadataCache;
    }

    static void requireChannelCountWithinCap(std::uint64_t channels)
    {
        // A count equal to the limit is still accepted.
        if (channels > Limits::MaxManifestChannels)
            throw std::runtime_error("JsonFileDevice: more than " + std::to_string(Limits::MaxManifestChannels) +
                                     " channels");
    }

    json defaultMetadata()
    {
        const Records::Attributes a = attributesRecord();
        const auto loops = loopRecords(experiment());
        // Maps a loop's type name to its place in the experiment: an XY loop followed by a Z loop
        // gives XYPosLoop 0 and ZStackLoop 1. Of two loops with the same type the later one wins.
        // The numeric type is the index into _loopName, so that table must keep the order of the
        // enumeration.
        std::map<std::string, std::int32_t> loopMap;
        for (std::size_t i = 0; i < loops.size(); ++i)
            loopMap[_loopName[static_cast<std::size_t>(loops[i].type)]] = static_cast<std::int32_t>(i);
        // Loops that multiply to another number than the attributes state would place frames
        // wrongly, so no metadata is made up for them.
        if (!countsMatch(loopCounts(loops), a.sequenceCount))
            throw std::runtime_error("JsonFileDevice: seqCount differs from count derived from experiment loops");
        if (componentCountOutOfRange(a))
            throw std::runtime_error("JsonFileDevice: componentCount out of range");
        // Three components share one RGB channel and need no check; other positive counts make a
        // channel for each component, so the count is the number of channels.
        if (a.componentCount != 3 && a.componentCount > 0)
            requireChannelCountWithinCap(static_cast<std::uint64_t>(a.componentCount));

        const bool rgb = a.componentCount == 3;
        Records::Metadata record;
        record.frameCount = a.sequenceCount;
        // With a component count of zero or less the record keeps an empty channel list.
        if (a.componentCount > 0) {
            Records::ChannelMetadata first;
            first.loops = loopMap;
            first.volume.voxelCount = {a.widthPx, a.heightPx, 1};
            first.volume.bitsPerComponentInMemory = a.bitsPerComponentInMemory;
            first.volume.bitsPerComponentSignificant = a.bitsPerComponentSignificant;
            // The RGB channel carries all three components, whereas a channel made per component
            // carries one.
            first.volume.componentCount = rgb ? 3 : 1;
            if (rgb) {
                first.channel.name = "rgb";
                first.channel.colorRGB = 0xFFFFFFu;
                record.channels.push_back(first);
            } else {
                // Leaves early with finished JSON, because this path builds the channel list
                // outside the record.
                return withChannelPerComponent(record, first, a.componentCount);
            }
        }
        return record;
    }

    // A manifest may declare tens of thousands of components: the shared part of the channel
    // record is converted once and copied, not converted again for every channel.
    static json withChannelPerComponent(const Records::Metadata& record, const Records::ChannelMetadata& first,
                                        std::int64_t componentCount)
    {
        const json shared = first;
        json channels = json::array();
        // The json class offers no reserve of its own, so the underlying array is reached to avoid
        // repeated reallocation while channels are added.
        channels.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(componentCount));
        // The six palette entries are converted once; the loop below then copies them.
        std::array<json, _rgbColor.size()> colours;
        for (std::size_t k = 0; k < colours.size(); ++k)
            colours[k] = Records::convertColorRGB(_rgbColor[k]);
        for (std::int64_t i = 0; i < componentCount; ++i) {
            json channel = shared;
            json& info = channel["channel"];
            info["name"] = "ch" + std::to_string(i);
            // The palette repeats after six: component 7 is named "ch7" and takes entry 1. The
            // literal 6 must follow the size of _rgbColor if that table changes.
            info["colorRGB"] = colours[static_cast<std::size_t>(i % 6)];
            channels.push_back(std::move(channel));
        }
        json result = record;
        // The record was converted with an empty channel list, so its count is set here. This must
        // come before the next line, which moves `channels` away.
        result["contents"]["channelCount"] = static_cast<std::uint64_t>(channels.size());
        result["channels"] = std::move(channels);
        return result;
    }

    const json* textInfo()
    {
        if (!textInfoCache) {
            const json& m = manifest();
            const auto found = m.is_object() ? m.find("textInfo") : m.end();
            // A missing section is cached as null, so the search is done once. Callers get a
            // pointer to the cached value, which is valid until setTextInfo drops it.
            textInfoCache = m.is_object() && found != m.end() && found->is_object() ? *found : json();
        }
        return &*textInfoCache;
    }

    const LoopIndexOdometer& loopIndexes()
    {
        if (loopIndexCache)
            return *loopIndexCache;
        const Records::Attributes a = attributesRecord();
        std::vector<std::uint32_t> counts = loopCounts(loopRecords(experiment()));
        // The odometer turns frame numbers into loop positions and back, so its range must agree
        // with the number of frames the attributes state.
        if (!countsMatch(counts, a.sequenceCount))
            throw std::runtime_error("JsonFileDevice: LoopIndex count differs from SequenceCount");
        // Sequence indexes are 32-bit throughout the device interface.
        if (a.sequenceCount > std::numeric_limits<std::uint32_t>::max())
            throw std::runtime_error("JsonFileDevice: sequenceCount beyond 32 bits");
        loopIndexCache = LoopIndexOdometer(std::move(counts));
        return *loopIndexCache;
    }

    std::vector<std::uint32_t> loopIndexesOf(std::uint32_t index)
    {
        const LoopIndexOdometer& list = loopIndexes();
        // With no positions to list, the answer is a single 0 whatever the index, so that
        // defaultFrameMetadata still has one loop index to work with.
        if (list.size() == 0)
            return {0};
        return list.indexesAt(index);
    }

    // The frame object; grows "frames" only when the manifest may be written.
    json& frame(std::uint32_t index)
    {
        // The reference returned points into the "frames" array. A later call that appends frames
        // may reallocate the array and leave that reference dangling, so use it before asking for
        // a frame further on.
        json& m = manifest();
        if (m.is_object()) {
            const auto frames = m.find("frames");
            if (frames != m.end() && frames->is_array() && frames->size() > index)
                return (*frames)[index];
        }
        // Reading past the last frame is an error; in a writable mode the same index extends the
        // list, and this holds for getters that come through here as well.
        if (!writable())
            throw std::runtime_error("JsonFileDevice: seqIndex out of range");
        // Creates the key when it is missing, and the top-level object too when the manifest is
        // null. A value that is not an array is replaced by an empty one.
        json& frames = m["frames"];
        if (!frames.is_array())
            frames = json::array();
        // Fills the gap with empty objects: index 4 in a list of 2 frames adds 3 and makes it 5
        // long.
        while (frames.size() <= index)
            frames.push_back(json::object());
        changed = true;
        return frames[index];
    }

    json defaultFrameMetadata(std::uint32_t index)
    {
        const std::vector<std::uint32_t> indexes = loopIndexesOf(index);
        const json& loops = experiment();
        double relativeTimeMs = 0.0;
        std::array<double, 3> position{0.0, 0.0, 0.0};
        for (std::size_t k = 0; k < indexes.size(); ++k) {
            // An index without a matching loop adds 1 ms per step.
            if (k >= loops.size()) {
                relativeTimeMs += indexes[k] * 1.0;
                continue;
            }
            const json& loop = loops[k];
            // Sums the contributions of the loops: index 2 of an XY loop and index 3 of a Z loop
            // give 2 * 100 + 3 * 10 = 230 ms.
            relativeTimeMs += indexes[k] * stepDurationMs(loop);
            // Loops of other types leave the position alone, so a set without an XY loop reports
            // 0, 0, 0. With several XY loops the last one that names a point decides.
            if (Records::convertExperimentLoopType(loop.value("type", std::string())) ==
                Records::ExperimentLoopType::XYPosLoop)
                applyPoint(loop, indexes[k], position);
        }
        return json{{"time", {{"relativeTimeMs", relativeTimeMs}}}, {"position", {{"stagePositionUm", position}}}};
    }

    json frameMetadata(std::uint32_t index)
    {
        const json& f = frame(index);
        // Starts from a copy of the metadata of the whole set; the frame contributes just time and
        // position.
        json result = metadata();
        const auto own = f.is_object() ? f.find("metadata") : f.end();
        if (f.is_object() && own != f.end() && own->is_object()) {
            const auto ownChannels = own->find("channels");
            const auto channels = result.is_object() ? result.find("channels") : result.end();
            // Channels are paired by their place in the list. When the two lists differ in length,
            // or one is missing, no pairing holds and the set's metadata is returned unchanged.
            if (ownChannels == own->end() || channels == result.end() || !ownChannels->is_array() ||
                !channels->is_array() || ownChannels->size() != channels->size())
                return result;
            for (std::size_t i = 0; i < channels->size(); ++i) {
                const json& from = (*ownChannels)[i];
                if (!from.is_object())
                    continue;
                // Other members of the frame's channel are ignored. The `contains` test is needed
                // because reading an absent key of a const object is undefined in the JSON
                // library.
                for (const char* key : {"time", "position"})
                    if (from.contains(key))
                        (*channels)[i][key] = from[key];
            }
            return result;
        }
        // A frame without metadata of its own gets one computed time and position, the same for
        // all its channels.
        const json defaults = defaultFrameMetadata(index);
        const auto channels = result.is_object() ? result.find("channels") : result.end();
        if (channels != result.end() && channels->is_array())
            for (json& channel : *channels) {
                channel["time"] = defaults["time"];
                channel["position"] = defaults["position"];
            }
        return result;
    }

    std::unique_ptr<IoImageDataDevice> imageData(std::uint32_t index)
    {
        if (!isOpen())
            throw std::logic_error("JsonFileDevice: not open");
        // This reference stays valid below: attributes, experiment and metadata are read from the
        // manifest without adding frames.
        json& f = frame(index);
        const Records::Attributes a = attributesRecord();
        // Only a frame that is written hands the metadata on; reading needs none of it.
        static const FrameDocuments none{};
        const FrameDocuments& documents = writable() ? frameDocuments() : none;

        const auto files = f.is_object() ? f.find("files") : f.end();
        if (!f.is_object() || files == f.end() || !files->is_array()) {
            // File names are made up just in modes with the Write or Append flag. Otherwise a
            // frame without a list of files is an error, since there is nothing to read from.
            if ((mode & (IoDevice::Write | IoDevice::Append)) == 0)
                throw std::runtime_error("JsonFileDevice: files missing for frame #" + std::to_string(index));
            if (componentCountOutOfRange(a))
                throw std::runtime_error("JsonFileDevice: componentCount out of range");
            json names = json::array();
            // Components count from 1 in file names, although the default channel names count from
            // 0.
            for (std::int64_t j = 1; j <= a.componentCount; ++j)
                names.push_back(frameFileName(index, j, a.sequenceCount, a.componentCount));
            f["files"] = std::move(names);
            // The names are part of the set: they must reach the file even when nothing else changes.
            changed = true;
        }

        // Names are checked before any file is opened by them.
        std::vector<std::string> resolved;
        // A name that is not a string makes the JSON library throw, and a forbidden one raises the
        // refusal error.
        for (const json& name : f["files"]) {
            resolved.push_back(name.get<std::string>());
            requireAcceptableFrameFileName(resolved.back());
        }
        // Frame files kept elsewhere come through the opener, local ones through the folder.
        const std::shared_ptr<const ManifestFolder> folder = opener ? nullptr : manifestFolder();
        const auto frameFile = [this, &folder](const std::string& name, json attributes,
                                               std::shared_ptr<const json> metadata) {
            return opener ? std::make_unique<ImageData>(name, opener, std::move(attributes), std::move(metadata))
                          : std::make_unique<ImageData>(folder, name, std::move(attributes), std::move(metadata));
        };

        Records::Attributes frameAttributes = a;
        // Every frame file stands for a single frame, however long the sequence is.
        frameAttributes.sequenceCount = 1;
        // The set's line length spans all components and would not fit a plane file: with 3
        // components of 16 bits and 100 pixels it is 600 bytes, against 200 for one plane.
        frameAttributes.widthBytes = 0;
        // A single file holds the complete frame, whatever its component count, so this test comes
        // before the count is compared.
        if (resolved.size() == 1)
            return frameFile(resolved.front(), json(frameAttributes), documents.wholeFrame);

        // Several files must match the components one to one. The test for an empty list stands
        // apart because zero files would equal a component count of zero.
        if (resolved.empty() || static_cast<std::int64_t>(resolved.size()) != a.componentCount)
            throw std::runtime_error("JsonFileDevice: unexpected number of files for frame #" + std::to_string(index));
        frameAttributes.componentCount = 1;
        // Converted once, as the planes of a frame share the same attributes.
        const json attributesJson = frameAttributes;
        std::vector<std::shared_ptr<ImageData>> planes;
        for (const std::string& name : resolved)
            planes.push_back(frameFile(name, attributesJson, documents.onePlane));
        return std::make_unique<ImageDataN>(std::move(planes));
    }

    const std::shared_ptr<const ManifestFolder>& manifestFolder()
    {
        // Opened at the first frame that needs it; open() drops it, so a new opening looks the
        // folder up again.
        if (!folderCache)
            folderCache = std::make_shared<const ManifestFolder>(fileNameUtf8());
        return folderCache;
    }

    // Converted once per metadata document rather than once per frame opened: with thousands
    // of channels the conversion costs far more than opening the frame.
    const FrameDocuments& frameDocuments()
    {
        if (frameDocumentsCache)
            return *frameDocumentsCache;
        Records::Metadata m;
        metadata().get_to(m);
        // The documents describe one frame file, which holds one frame.
        m.frameCount = 1;
        FrameDocuments documents;
        documents.wholeFrame = std::make_shared<const json>(m);
        // Must follow the making of wholeFrame, which needs the full list. Each plane file is
        // described by the first channel, whichever component it holds.
        if (m.channels.size() > 1)
            m.channels.resize(1);
        documents.onePlane = std::make_shared<const json>(m);
        frameDocumentsCache = std::move(documents);
        return *frameDocumentsCache;
    }

    void flush()
    {
        // The text is complete before replaceFileContents is entered, so a string the library
        // cannot write, such as one with invalid UTF-8, throws while the old file is still
        // untouched.
        if (changed && !fileName.empty() && writable())
            replaceFileContents(fileNameUtf8(), manifest().dump(2, ' ', false));
        // Not reached when writing throws, so the change stays marked and a later flush tries
        // again. It is also cleared when there is no file name to write to.
        changed = false;
    }

    bool open(IoDevice::OpenMode newMode)
    {
        // Whatever was set before must not be lost by opening again.
        flush();
        // From here on a failed or refused opening leaves the device closed.
        mode = 0;
        if (opener)
            return openSupplied(newMode);
        stream.reset();
        folderCache.reset();
        switch (newMode) {
        case IoDevice::Read:
        case IoDevice::Write:
        case IoDevice::Update:
        case IoDevice::Read | IoDevice::Update:
        case IoDevice::Write | IoDevice::Update: break;
        default: throw std::logic_error("JsonFileDevice: Unrecognized open mode");
        }
        // A manifest without a name lives in memory alone: it can be filled and read back, and
        // flush has nowhere to write it.
        if (newMode == IoDevice::Write && fileName.empty()) {
            changed = false;
            mode = newMode;
            return true;
        }
        const std::string path = fileNameUtf8();
        const bool replacing = isWritableMode(newMode);
        ReplacementFile::removeStaleTemporaries(path);
        // The old manifest stays whole until a new one is complete: writing goes to a
        // temporary renamed over it, so only reading needs the file open.
        std::error_code missing;
        // symlink_status does not follow links, so a link to nowhere counts as present and is not
        // treated as a manifest to create. Update combined with Read does not create either; there
        // a missing file makes open return false.
        const bool created = newMode == IoDevice::Update && !fs::exists(fs::symlink_status(path, missing));
        if ((newMode & IoDevice::Write) == 0) {
            if (!created) {
                stream = openManifestForReading(fileName);
                if (!stream)
                    return false;
            }
        }
        // Tried now so that a folder without write access fails the opening, instead of losing the
        // changes when they are written at close.
        if (replacing && !canReplace(path)) {
            stream.reset();
            return false;
        }
        // A manifest opened for writing is rebuilt from nothing, and one opened for update
        // where there was none is made: closing writes either.
        changed = (newMode & IoDevice::Write) != 0 || created;
        mode = newMode;
        return true;
    }

    // The supplied device stays with the manifest between openings; it opens for reading only.
    bool openSupplied(IoDevice::OpenMode newMode)
    {
        // The device may still be open from an earlier use, and its content may have been read to
        // the end, so it is closed and opened afresh.
        if (stream && stream->openMode() != 0)
            stream->close();
        // open() has already set the mode to 0, so returning here leaves the manifest closed.
        if (newMode != IoDevice::Read || !stream || !stream->open(IoDevice::Read))
            return false;
        changed = false;
        mode = newMode;
        return true;
    }

    void close()
    {
        // Comes first because flush needs the mode still set. If it throws, the device stays open
        // with its changes marked, and the caller can try again.
        flush();
        if (!opener)
            stream.reset();
        else if (stream && stream->openMode() != 0)
            stream->close();
        mode = 0;
    }
};

JsonFileDevice::JsonFileDevice() : m_impl(std::make_unique<Impl>()) {}

JsonFileDevice::JsonFileDevice(const std::wstring& fileName) : JsonFileDevice() { m_impl->fileName = fileName; }

JsonFileDevice::JsonFileDevice(const std::string& fileNameUtf8) : JsonFileDevice()
{
    m_impl->fileName = StringConversions::utf8_to_wstring(fileNameUtf8);
}

JsonFileDevice::JsonFileDevice(std::size_t, const void*)
{
    throw std::logic_error("JsonFileDevice::Impl::Impl construction from memory not supported");
}

JsonFileDevice::JsonFileDevice(std::unique_ptr<IoDevice> manifest, std::string name, IoDeviceOpener opener)
    : JsonFileDevice()
{
    m_impl->fileName = StringConversions::utf8_to_wstring(name);
    m_impl->stream = std::move(manifest);
    // The opener is what selects the supplied route: with an empty one, open() would drop the
    // stream set above and look for a file of that name.
    m_impl->opener = std::move(opener);
}

JsonFileDevice::JsonFileDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

JsonFileDevice::~JsonFileDevice()
{
    // Null after the object has given up its implementation, for instance by a move.
    if (!m_impl)
        return;
    try {
        m_impl->close();
    } catch (...) {
        // A destructor cannot report a failed write; close() or flush() first to see it.
    }
}

bool JsonFileDevice::isAcceptableFilename(const std::wstring& name) { return hasAcceptedExtension(name, {".json"}); }

bool JsonFileDevice::isAcceptableFilename(const std::string& utf8Name)
{
    return hasAcceptedExtension(utf8Name, {".json"});
}

bool JsonFileDevice::open(IoDevice::OpenMode mode, OpenOptions, std::int32_t*) { return m_impl->open(mode); }

void JsonFileDevice::close() { m_impl->close(); }

IoDevice::OpenMode JsonFileDevice::openMode() const { return m_impl->mode; }

std::string JsonFileDevice::filename() const { return m_impl->fileNameUtf8(); }

std::uint32_t JsonFileDevice::sequenceCount() const
{
    m_impl->requireReadable();
    // The cast loses nothing, as loopIndexes() throws for sequence counts beyond 32 bits.
    return static_cast<std::uint32_t>(m_impl->loopIndexes().size());
}

bool JsonFileDevice::sequenceIndex(const std::vector<std::uint32_t>& loopIndexes, std::uint32_t* index) const
{
    m_impl->requireReadable();
    const auto found = m_impl->loopIndexes().sequenceIndexOf(loopIndexes);
    if (!found)
        return false;
    // The caller may pass null just to ask whether the position exists; when it does not, *index
    // is left as it was.
    if (index)
        *index = static_cast<std::uint32_t>(*found);
    return true;
}

std::vector<std::uint32_t> JsonFileDevice::loopIndexes(std::uint32_t index) const
{
    m_impl->requireReadable();
    return m_impl->loopIndexesOf(index);
}

std::vector<std::vector<std::uint32_t>> JsonFileDevice::allLoopIndexes() const
{
    m_impl->requireReadable();
    return m_impl->loopIndexes().allIndexes();
}

nlohmann::json JsonFileDevice::rawMetadata() const
{
    m_impl->requireReadable();
    const json& m = m_impl->manifest();
    // The raw metadata gets no defaults: a missing section is returned as null.
    if (!m.is_object())
        return nullptr;
    const auto found = m.find("rawMetadata");
    return found == m.end() ? json() : *found;
}

nlohmann::json JsonFileDevice::attributes() const
{
    m_impl->requireReadable();
    return m_impl->attributes();
}

void JsonFileDevice::setAttributes(const nlohmann::json& attributes)
{
    m_impl->setDocument("attributes", attributes, m_impl->attributesCache);
}

nlohmann::json JsonFileDevice::metadata() const
{
    m_impl->requireReadable();
    return m_impl->metadata();
}

void JsonFileDevice::setMetadata(const nlohmann::json& metadata)
{
    m_impl->setDocument("metadata", metadata, m_impl->metadataCache);
    // These documents were converted from the old metadata; without the reset, frames written
    // later would still carry it.
    m_impl->frameDocumentsCache.reset();
}

nlohmann::json JsonFileDevice::frameMetadata(std::uint32_t index, const std::string&) const
{
    m_impl->requireReadable();
    return m_impl->frameMetadata(index);
}

void JsonFileDevice::setFrameMetadata(std::uint32_t index, const nlohmann::json& metadata)
{
    m_impl->requireWritable();
    // Stored as given. frameMetadata later takes only time and position from it, and only when its
    // channels match those of the set in number.
    m_impl->frame(index)["metadata"] = metadata;
    m_impl->changed = true;
}

nlohmann::json JsonFileDevice::experiment() const
{
    m_impl->requireReadable();
    return m_impl->experiment();
}

void JsonFileDevice::setExperiment(const nlohmann::json& experiment)
{
    m_impl->setDocument("experiment", experiment, m_impl->experimentCache);
}

nlohmann::json JsonFileDevice::textInfo() const
{
    m_impl->requireReadable();
    return *m_impl->textInfo();
}

void JsonFileDevice::setTextInfo(const nlohmann::json& textInfo)
{
    m_impl->setDocument("textInfo", textInfo, m_impl->textInfoCache);
}

std::unique_ptr<IoImageDataDevice> JsonFileDevice::imageData(std::uint32_t index) const
{
    return m_impl->imageData(index);
}

nlohmann::json JsonFileDevice::customMetadata(const std::string&) const
{
    m_impl->requireReadable();
    return nullptr;
}

nlohmann::json JsonFileDevice::customMetadata(const std::string&, std::uint32_t) const
{
    m_impl->requireReadable();
    return nullptr;
}

nlohmann::json JsonFileDevice::contents() const
{
    m_impl->requireReadable();
    // The manifest as it stands, without the defaults that the other getters fill in.
    return m_impl->manifest();
}

void JsonFileDevice::flush() { m_impl->flush(); }

nlohmann::json JsonFileDevice::frameRef(std::uint32_t index) const
{
    m_impl->requireReadable();
    const json& f = m_impl->frame(index);
    if (!f.is_object())
        return nullptr;
    const auto files = f.find("files");
    return files == f.end() ? json() : *files;
}

void JsonFileDevice::setFrameRef(std::uint32_t index, const nlohmann::json& files)
{
    m_impl->requireWritable();
    // The names are not checked here; imageData and the set operations check them before opening a
    // file by them.
    m_impl->frame(index)["files"] = files;
    m_impl->changed = true;
}

std::vector<std::string> JsonFileDevice::allFrameFilenames() const
{
    // A closed device answers from what is loaded, without loading (and caching) nothing.
    static const json empty = json::object();
    const json& m = m_impl->manifestCache ? *m_impl->manifestCache : m_impl->isOpen() ? m_impl->manifest() : empty;
    std::vector<std::string> names;
    if (!m.is_object())
        return names;
    const auto frames = m.find("frames");
    if (frames == m.end() || !frames->is_array())
        return names;
    // Lists names in frame order, repeated ones included. Frames without a list of files are
    // passed over, but an entry that is not a string throws.
    for (const json& f : *frames) {
        if (!f.is_object())
            continue;
        const auto files = f.find("files");
        if (files == f.end() || !files->is_array())
            continue;
        for (const json& name : *files)
            names.push_back(name.get<std::string>());
    }
    return names;
}

namespace {

// The frame files a manifest names, each once and never the manifest itself; every name is
// checked before any file is touched, so a refused name leaves the whole set as it was.
std::vector<std::string> frameFilesOf(const std::string& manifest)
{
    std::vector<std::string> names;
    {
        // The inner scope closes this device before the caller copies, moves or deletes anything.
        // A manifest that cannot be opened yields an empty list.
        JsonFileDevice device(manifest);
        if (device.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap, nullptr))
            names = device.allFrameFilenames();
    }
    // Holding the manifest's own name from the start drops a frame entry that points back at the
    // manifest.
    std::set<fs::path> seen{fs::path(manifest).filename()};
    std::vector<std::string> files;
    for (std::string& name : names) {
        requireAcceptableFrameFileName(name);
        // Names are compared in normal form, so "a/./b.tif" and "a/b.tif" count as one file; the
        // spelling met first is kept.
        if (seen.insert(fs::path(name).lexically_normal()).second)
            files.push_back(std::move(name));
    }
    return files;
}

bool isRegularFile(const fs::path& path)
{
    // The error argument keeps the call from throwing; a path that cannot be examined counts as no
    // regular file.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool pathExists(const fs::path& path)
{
    std::error_code error;
    // Does not follow links, so a link to nowhere still occupies the name.
    return fs::exists(fs::symlink_status(path, error));
}

// Device and inode together identify a file, which also finds hard links and folders reached by
// different paths.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folders of both manifests, or nothing when one of them cannot be opened.
std::optional<std::pair<ManifestFolder, ManifestFolder>> foldersOf(const std::string& source, const std::string& target)
{
    try {
        return std::make_pair(ManifestFolder(source), ManifestFolder(target));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Every source is a file and every target can be written without replacing what the
// caller did not allow; checked before the first file is touched.
bool canTransfer(const std::vector<std::string>& names, const ManifestFolder& from, const ManifestFolder& to,
                 bool overwrite)
{
    for (const std::string& name : names) {
        const auto source = from.fileStatus(name);
        if (!source)
            return false;
        if (!to.hasEntry(name))
            continue;
        const auto target = to.fileStatus(name);
        // An existing entry may be replaced if the caller allows it, if it is a file, and if it is
        // not the source itself, which would otherwise be written while it is being read.
        if (!overwrite || !target || sameFile(*source, *target))
            return false;
    }
    return true;
}

bool manifestCanTransfer(const std::string& source, const std::string& target, bool overwrite)
{
    std::error_code error;
    if (!isRegularFile(source))
        return false;
    // The order matters: `equivalent` is asked once both paths are known to be files. It refuses a
    // copy of the manifest onto itself.
    return !pathExists(target) || (overwrite && isRegularFile(target) && !fs::equivalent(source, target, error));
}

bool copyBytes(int from, int to)
{
    for (;;) {
        // Null offsets make the call use and advance the positions of both descriptors, so the
        // buffer loop below can carry on from where this one stopped.
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        // These codes say that the kernel cannot copy between these two files, and lead to the
        // fallback; other errors end the copy.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    // A file system that cannot copy in the kernel: through a buffer.
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t count = ::read(from, buffer.data(), buffer.size());
        if (count == 0)
            return true;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take fewer bytes than offered, so it is repeated from `done` until the block
        // is out.
        for (ssize_t done = 0; done < count;) {
            const ssize_t written = ::write(to, buffer.data() + done, static_cast<std::size_t>(count - done));
            if (written < 0 && errno != EINTR)
                return false;
            // An interrupted write returns -1 and counts as 0 bytes, so the same part is offered
            // again.
            done += std::max<ssize_t>(written, 0);
        }
    }
}

bool copyFrameFile(const ManifestFolder& from, const ManifestFolder& to, const std::string& name)
{
    // The source comes first: if it cannot be opened, no target file is made.
    const FileDescriptor source = from.openForReading(name);
    if (!source)
        return false;
    const FileDescriptor target = to.openForWriting(name);
    return target && copyBytes(source.get(), target.get());
}

void copyManifest(const std::string& source, const std::string& target)
{
    std::ifstream input(source, std::ios::binary);
    // The manifest is copied byte for byte and not written anew from JSON, so its formatting
    // survives.
    const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (!input && !input.eof())
        throw std::system_error(errno, std::generic_category(), "cannot read " + source);
    replaceFileContents(target, bytes);
}

// A set's frame files and the folders they go from and to, once every check before a copy or
// a move has passed.
struct SetTransfer {
    std::vector<std::string> names;
    // The source folder is first and the target folder second.
    std::pair<ManifestFolder, ManifestFolder> folders;
};

std::optional<SetTransfer> checkedTransfer(const std::string& source, const std::string& target, bool overwrite)
{
    std::vector<std::string> names = frameFilesOf(source);
    auto folders = foldersOf(source, target);
    // Nothing has been changed up to here, so a refusal leaves both sets as they were. A forbidden
    // name or a broken manifest throws from frameFilesOf instead.
    if (!folders || !manifestCanTransfer(source, target, overwrite) ||
        !canTransfer(names, folders->first, folders->second, overwrite))
        return std::nullopt;
    return SetTransfer{std::move(names), std::move(*folders)};
}

bool copySet(const std::string& source, const std::string& target, bool overwrite)
{
    const std::optional<SetTransfer> transfer = checkedTransfer(source, target, overwrite);
    if (!transfer)
        return false;
    // Named references, not a structured binding: the lambdas below capture them.
    const std::vector<std::string>& names = transfer->names;
    const ManifestFolder& from = transfer->folders.first;
    const ManifestFolder& to = transfer->folders.second;
    // Frame files that were not in the target folder before. Only these are taken back after a
    // failure; a file that was overwritten is not restored.
    std::vector<std::string> created;
    const auto takeBack = [&] {
        for (const std::string& name : created)
            to.remove(name);
    };
    try {
        for (const std::string& name : names) {
            const bool existed = to.hasEntry(name);
            // Noted before the copy starts, so that a file left half written is removed as well.
            if (!existed)
                created.push_back(name);
            if (!copyFrameFile(from, to, name)) {
                takeBack();
                return false;
            }
        }
        // The manifest comes last, so a new one appears in the target folder after all the files
        // it names.
        copyManifest(source, target);
    } catch (const std::system_error&) {
        // A system error becomes a plain false, while other exceptions go on to the caller; both
        // paths first remove the new files.
        takeBack();
        return false;
    } catch (...) {
        takeBack();
        throw;
    }
    return true;
}

bool moveSet(const std::string& source, const std::string& target)
{
    // Moving does not overwrite: an existing target manifest or frame file refuses the whole move.
    const std::optional<SetTransfer> transfer = checkedTransfer(source, target, false);
    if (!transfer)
        return false;
    // Named references, not a structured binding: the lambdas below capture them.
    const std::vector<std::string>& names = transfer->names;
    const ManifestFolder& from = transfer->folders.first;
    const ManifestFolder& to = transfer->folders.second;
    // Asked for all names before the first move, so an objection to a later file does not leave
    // the set divided between two folders.
    for (const std::string& name : names)
        from.requireRemovable(name);
    // Counts the files already moved and lives outside the loop because putBack needs it: if the
    // third move fails it is 2, and names 1 and 0 go back in that order.
    std::size_t moved = 0;
    const auto putBack = [&] {
        // The files already moved go back where they were.
        while (moved-- > 0)
            to.moveTo(names[moved], from, names[moved]);
    };
    for (; moved < names.size(); ++moved)
        if (!from.moveTo(names[moved], to, names[moved])) {
            putBack();
            return false;
        }
    std::error_code error;
    fs::rename(source, target, error);
    // Without its manifest at the target the set would be split, so a failed rename brings the
    // frame files back.
    if (error) {
        putBack();
        return false;
    }
    return true;
}

bool deleteSet(const std::string& manifest)
{
    const std::vector<std::string> names = frameFilesOf(manifest);
    std::optional<ManifestFolder> folder;
    try {
        folder.emplace(manifest);
    } catch (const std::system_error&) {
        // When the folder cannot be opened, deletion counts as done only if there is no manifest
        // and no frame file is known.
        return names.empty() && !pathExists(manifest);
    }
    for (const std::string& name : names)
        folder->requireRemovable(name);
    // The first failure ends the deletion while the manifest is still there to name the files that
    // remain. Files removed before it are not restored.
    for (const std::string& name : names)
        if (!folder->remove(name))
            return false;
    std::error_code error;
    fs::remove(manifest, error);
    // A manifest that is already gone is no error for `remove`, so the result is still true.
    return !error;
}

} // namespace

bool JsonFileDevice::copyFile(const std::string& source, const std::string& target, bool overwrite)
{
    return copySet(source, target, overwrite);
}

bool JsonFileDevice::moveFile(const std::string& source, const std::string& target) { return moveSet(source, target); }

// Works on the named set alone; the state of this device plays no part.
bool JsonFileDevice::deleteFile(const std::string& name) const { return deleteSet(name); }

} // namespace Kiv
