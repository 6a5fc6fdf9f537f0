// Implemented beside IoImageDataDevice by frames that can serve an ImageRead faster than the
// generic open-and-convert path (inflating or reading straight into the caller's lines).
#pragma once

#include "imagedata/ImageRead.h"

namespace Kiv {

class DirectImageRead {
public:
    enum class Result : int { Unsupported = 0, Done = 1, Missing = 2 };

    virtual ~DirectImageRead() = default;

    // Reads into `destination` (output lines `stride` bytes apart, already checked to fit) while
    // the frame is closed. Missing: the frame has no data (nothing written). Unsupported:
    // nothing done, the caller takes the generic path. Never maps the file, so bytes cut
    // from the file give an error rather than a fault.
    virtual Result readDirect(const ImageRead& read, void* destination, long long stride) = 0;
};

} // namespace Kiv
