// Recovery of a container whose chunk map is lost or damaged: every chunk still complete
// behind its header is copied into a new container with a fresh map, by the library's writer.
#pragma once

#include "container/ChunkedDevice.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Kiv {

struct ContainerRecovery {
    using FrameRange = std::pair<std::uint32_t, std::uint32_t>; // first and last index, inclusive

    bool mapRebuilt = false;                  // false: the file's own map loaded and was used
    std::vector<std::string> metadataChunks;  // copied chunks other than frames, in file order
    std::vector<std::uint32_t> framesPresent; // copied frames, ascending
    std::uint32_t expectedFrames = 0;         // the attributes' sequence count (0 when absent)
    std::vector<FrameRange> framesMissing;    // indexes below expectedFrames without a frame
    std::vector<VxqFileDevice::ChunkedDevice::ScanReport::CutOffChunk> cutOff;
    std::vector<std::string> unreadable; // listed in the map, but no complete chunk behind the name
};

// Reads `source` (only reads it) and writes `target`. Runtime errors when the source is
// not a container, holds no chunk or not even the attributes, or the target could not be
// written or read back (the partial target is removed); an invalid argument when both
// names are the same file.
ContainerRecovery recoverContainer(const std::string& source, const std::string& target);

} // namespace Kiv
