// What one read of a frame into caller memory asks for: the whole frame, a rectangle or
// the frame reduced by nearest sampling, and how the samples are to be delivered.
#pragma once

#include "imagedata/IoImageDataDevice.h"

namespace Kiv {

struct ImageRead {
    enum class Kind : int { Whole = 0, Rectangle = 1, Reduced = 2 };

    struct Layout {
        long long width = 0;
        long long height = 0;
        long long channels = 0;
        long long bytesPerComponent = 0;
    };

    Kind kind = Kind::Whole;
    Rectangle rectangle;         // for Rectangle
    long long reducedWidth = 0;  // for Reduced
    long long reducedHeight = 0; // for Reduced
    // Samples of an RGB frame as red, green, blue instead of the library's blue, green, red.
    bool rgbOrder = false;
    // Threads a frame may use for its copies; 0 lets the reader choose from the frame's size.
    int threadCount = 0;
    // With a width above 0: the layout every frame of the file must have (a manifest may
    // list frame files of other layouts); a frame of another layout is an error.
    Layout expected;

    // Pixels per output line and output lines.
    long long outputWidth(long long frameWidth) const;
    long long outputHeight(long long frameHeight) const;
};

} // namespace Kiv
