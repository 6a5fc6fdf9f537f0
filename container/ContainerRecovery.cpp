// Recovering a container: the damaged file is opened through its own map or, when that is
// lost, through a map rebuilt from the chunk headers; the output is checked by reading it back.
#include "container/ContainerRecovery.h"

#include "container/VxqFileDevice.h"
#include "io/ReplacementFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>

namespace Kiv {

namespace {

using ChunkedDevice = VxqFileDevice::ChunkedDevice;

// The open error that openDamaged reports as a file without a single recoverable chunk; other
// nonzero codes count as not being a container.
constexpr int ChunkMapNotLoaded = -200;

// Gives the index when the name is the frame prefix, decimal digits and one closing character,
// which is not parsed. Digits 12 give 12 and a lone 0 gives 0, but 07 gives nothing, so copyChunks
// lists that chunk as metadata.
std::optional<std::uint32_t> frameIndexOf(const std::string& name)
{
    const std::size_t prefix = std::strlen(VxqFileDevice::FrameChunkPrefix);
    if (name.size() < prefix + 2 || name.compare(0, prefix, VxqFileDevice::FrameChunkPrefix) != 0)
        return std::nullopt;
    if (name[prefix] == '0' && name.size() > prefix + 2)
        return std::nullopt; // the device names frames without leading zeros
    std::uint64_t index = 0;
    for (std::size_t i = prefix; i + 1 < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        index = index * 10 + static_cast<std::uint64_t>(name[i] - '0');
        // Tested after each digit, so the 64-bit value cannot wrap: 4294967295 passes, 4294967296
        // is refused.
        if (index > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(index);
}

std::uint32_t sequenceCountOf(const nlohmann::json& attributes)
{
    const auto found = attributes.find("sequenceCount");
    // A negative, fractional or non-numeric count is treated like an absent one; 0 then makes
    // missingRanges report no gaps.
    if (found == attributes.end() || !found->is_number_unsigned())
        return 0;
    // Clamped before narrowing, since a plain cast would turn 4294967296 into 0.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(found->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
}

// Gaps of `present` (ascending) below `expected`, as ranges, so a huge stated count costs nothing.
std::vector<ContainerRecovery::FrameRange> missingRanges(const std::vector<std::uint32_t>& present,
                                                         std::uint32_t expected)
{
    std::vector<ContainerRecovery::FrameRange> ranges;
    // The lowest index not yet accounted for. With frames 0, 1, 4 and 7 expected, index 4 meets
    // next = 2 and gives 2-3; after the loop next = 5 gives 5-6.
    std::uint64_t next = 0;
    for (const std::uint32_t index : present) {
        // Frames past the stated count leave no gap below it, and the ascending order lets the
        // loop stop here.
        if (index >= expected)
            break;
        if (index > next)
            ranges.emplace_back(static_cast<std::uint32_t>(next), index - 1);
        next = std::uint64_t{index} + 1;
    }
    if (next < expected)
        ranges.emplace_back(static_cast<std::uint32_t>(next), expected - 1);
    return ranges;
}

void openDamaged(VxqFileDevice& damaged, const std::string& source)
{
    std::int32_t error = 0;
    // Both flags together let a file with a lost map still open, through a header scan.
    if (damaged.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap | IoImageFileDevice::RecoverChunkMap, &error))
        return;
    if (error == ChunkMapNotLoaded)
        throw std::runtime_error("no chunk could be recovered from " + source);
    if (error != 0)
        throw std::runtime_error(source + " is not a container (code " + std::to_string(error) + ")");
    throw std::runtime_error("cannot open " + source);
}

// Copies every complete chunk; frames and the rest are told apart for the report.
void copyChunks(ChunkedDevice& from, VxqFileDevice& to, ContainerRecovery& report)
{
    for (const std::string& name : from.chunkNames()) {
        // Stays -1 if the lookup sets no length, which sends the chunk to the unreadable list.
        long long length = -1;
        from.hasChunk(name, &length);
        const ByteVector data = from.loadChunk(name);
        // The sign is tested first, because -1 cast to size_t would be a huge length. Empty chunks
        // are listed as unreadable too.
        if (length <= 0 || data.size() != static_cast<std::size_t>(length)) {
            report.unreadable.push_back(name);
            continue;
        }
        to.setChunkedData(name, data);
        if (const auto index = frameIndexOf(name))
            report.framesPresent.push_back(*index);
        else
            report.metadataChunks.push_back(name);
    }
    // missingRanges depends on ascending indexes, and the chunks need not be listed in that order.
    std::sort(report.framesPresent.begin(), report.framesPresent.end());
}

} // namespace

ContainerRecovery recoverContainer(const std::string& source, const std::string& target)
{
    std::error_code ignored;
    // Compares the files themselves, so another spelling or a link to the source is caught. With
    // the error_code overload a target that does not exist yet gives false and passes.
    if (std::filesystem::equivalent(source, target, ignored))
        throw std::invalid_argument("the recovered file must not replace the damaged one: " + target);

    VxqFileDevice damaged(source);
    openDamaged(damaged, source);
    ChunkedDevice& chunks = damaged.chunkedDevice();

    ContainerRecovery report;
    report.mapRebuilt = chunks.scanReport().scanned;
    report.cutOff = chunks.scanReport().cutOff;
    nlohmann::json attributes;
    // Read before any output is created, so a source without usable attributes fails with the
    // target untouched.
    try {
        attributes = damaged.attributes();
    } catch (const std::exception&) {
        throw std::runtime_error("the image attributes could not be recovered from " + source);
    }
    report.expectedFrames = sequenceCountOf(attributes);

    // Written beside the target and renamed over it once read back, so an existing file at
    // the target stays whole until the recovered one is complete.
    ReplacementFile::removeStaleTemporaries(target);
    ReplacementFile replacement(target);
    VxqFileDevice recovered(replacement.temporaryPath());
    recovered.chunkedDevice().setVersion(chunks.version());
    std::int32_t error = 0;
    if (!recovered.open(IoDevice::Write, IoImageFileDevice::StoreChunkMap, &error))
        throw std::runtime_error("cannot create " + target);
    copyChunks(chunks, recovered, report);
    // Closed before the check below, which opens the same path anew and needs the finished file
    // with its stored map.
    recovered.close();
    {
        VxqFileDevice check(replacement.temporaryPath());
        // RecoverChunkMap is left out on purpose: the new file has to load through its own stored
        // map, not through a scan.
        if (!check.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error))
            throw std::runtime_error("the recovered file " + target + " could not be read back");
        // The result is dropped; the call is there to throw before the commit if the attributes
        // cannot be read.
        check.attributes();
    }
    replacement.commit();
    report.framesMissing = missingRanges(report.framesPresent, report.expectedFrames);
    return report;
}

} // namespace Kiv
