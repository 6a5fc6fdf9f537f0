// Opening a flat-interface file whose chunk map the caller has read already, so that a file
// with a large map has it parsed once: for the package's own reader, beside the C interface.
#pragma once

#include "api/KivFile.h"
#include "container/ChunkTable.h"
#include "container/ChunkedDevice.h"

#include <memory>

namespace Kiv {

// As Kiv_FileOpenForReadUtf8; a container's device takes `chunkMap` over instead of reading and
// parsing its map when the file and its map chunk are the ones `origin` names.
KivFileHandle openFileForReadUtf8(const char* fileName, std::shared_ptr<const ChunkTable> chunkMap,
                                  const VxqFileDevice::ChunkedDevice::ChunkMapOrigin& origin) noexcept;

} // namespace Kiv
