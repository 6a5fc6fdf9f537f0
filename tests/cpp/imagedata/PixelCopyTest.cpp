// Element copy kernels: component spreading and gathering, and the word-wise 16-bit mask.
#include "imagedata/PixelCopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Source offsets 0 to 2 meet a destination that starts at byte 1, so the two sides are sometimes
// aligned alike and sometimes not. Counts 0 to 10 cover the empty copy and the leftovers after
// whole words.
TEST(PixelCopy, MaskedCopyHandlesEveryCountAlignmentAndInPlaceUse)
{
    for (std::size_t offset = 0; offset < 3; ++offset)
        for (std::size_t count = 0; count < 11; ++count) {
            // The 4 spare bytes leave room for the guard at index 1 + 2 * count, even with offset
            // 0.
            Bytes source(offset + 2 * count + 4);
            // At most 26 bytes are filled, 0xA0 to 0xB9. Each has its top bits set, so the mask
            // changes every value, and none equals the 0xEE guard.
            std::iota(source.begin(), source.end(), std::uint8_t{0xA0});
            Bytes destination(source.size(), 0xEE);
            Kiv::PixelCopy::copyMasked16(source.data() + offset, destination.data() + 1, count, 0x0FFF);
            Bytes inPlace = source;
            Kiv::PixelCopy::copyMasked16(inPlace.data() + offset, inPlace.data() + offset, count, 0x0FFF);
            EXPECT_EQ(destination[0], 0xEE);
            EXPECT_EQ(destination[1 + 2 * count], 0xEE) << "wrote past " << count << " values";
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t in = 0;
                std::uint16_t out = 0;
                std::uint16_t same = 0;
                // The offset may be odd, so the values are read with memcpy and not through a
                // 16-bit pointer.
                std::memcpy(&in, source.data() + offset + 2 * i, 2);
                std::memcpy(&out, destination.data() + 1 + 2 * i, 2);
                std::memcpy(&same, inPlace.data() + offset + 2 * i, 2);
                EXPECT_EQ(out, in & 0x0FFF);
                EXPECT_EQ(same, in & 0x0FFF);
            }
        }
}

TEST(PixelCopy, SpreadAndGatherAreInversesForEachElementSize)
{
    for (const long long bits : {8LL, 12LL, 32LL}) {
        const auto e = static_cast<long long>(Kiv::PixelCopy::elementSize(bits));
        const long long width = 5, height = 3, n = 3, k = 1;
        // Padding of 3 and 1 bytes makes the strides differ from the row sizes. One-byte elements
        // give strides of 8 and 16, so a kernel that ignored the stride would drift from the
        // second row on.
        const long long planeStride = width * e + 3;
        const long long packedStride = width * n * e + 1;
        Bytes plane(static_cast<std::size_t>(planeStride * height));
        // Starting at 1 keeps zero out of the data, so an element that was not copied differs from
        // the zeroed target.
        std::iota(plane.begin(), plane.end(), std::uint8_t{1});
        Bytes packed(static_cast<std::size_t>(packedStride * height), 0);
        Kiv::PixelCopy::spreadPlaneToComponent(plane.data(), planeStride, packed.data(), packedStride, width, height, n,
                                               k, bits);
        for (long long y = 0; y < height; ++y)
            for (long long x = 0; x < width; ++x)
                EXPECT_EQ(std::memcmp(packed.data() + y * packedStride + (x * n + k) * e,
                                      plane.data() + y * planeStride + x * e, static_cast<std::size_t>(e)),
                          0);
        Bytes back(plane.size(), 0);
        Kiv::PixelCopy::gatherComponentToPlane(packed.data(), packedStride, back.data(), planeStride, width, height, n,
                                               k, bits);
        // Only the width * e bytes of pixels are compared, since the row padding is not part of
        // the copy.
        for (long long y = 0; y < height; ++y)
            EXPECT_EQ(std::memcmp(back.data() + y * planeStride, plane.data() + y * planeStride,
                                  static_cast<std::size_t>(width * e)),
                      0);
    }
}

} // namespace
