// Output size of a frame read.
#include "imagedata/ImageRead.h"

namespace Kiv {

// A rectangle's width is returned as asked, without clipping to the frame; Whole and unlisted
// kinds take the frame's own width.
long long ImageRead::outputWidth(long long frameWidth) const
{
    switch (kind) {
    case Kind::Rectangle: return rectangle.width;
    case Kind::Reduced: return reducedWidth;
    default: return frameWidth;
    }
}

// Follows the same choice as outputWidth, for lines.
long long ImageRead::outputHeight(long long frameHeight) const
{
    switch (kind) {
    case Kind::Rectangle: return rectangle.height;
    case Kind::Reduced: return reducedHeight;
    default: return frameHeight;
    }
}

} // namespace Kiv
