// Shared pieces of the fuzz targets: every document and every frame of an opened device,
// read the way an application would, with the library's errors counted as ordinary outcomes.
#pragma once

#include "api/IoImageFileDevice.h"
#include "imagedata/IoImageDataDevice.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

namespace VxqFuzz {

// Frames beyond this are skipped: large copies only slow the search down (the size checks
// themselves run before this point, in imageData and open). A 4 MiB frame of 1-bit samples
// took a quarter of a second to unpack under the sanitizers.
constexpr long long MaxFrameBytes = 256LL << 10;
// A damaged file may claim millions of frames; a few show the paths.
constexpr std::uint32_t MaxFrames = 8;

template <class Action>
void tolerate(Action action)
{
    try {
        action();
    } catch (const std::exception&) {
        // The library reports damaged input by throwing; that is the expected outcome.
    }
}

inline void readFrame(const Kiv::IoImageFileDevice& device, std::uint32_t index, bool downsample)
{
    tolerate([&] {
        auto frame = device.imageData(index);
        if (!frame || !frame->open(Kiv::IoImageDataDevice::Read))
            return;
        const long long stride = frame->packedLineSize(4);
        const long long height = frame->height();
        if (stride <= 0 || height <= 0 || stride > MaxFrameBytes / height)
            return;
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride * height));
        frame->packedImage(pixels.data(), stride);
        if (downsample && frame->width() > 0) {
            const long long w = std::max<long long>(1, frame->width() / 3);
            const long long h = std::max<long long>(1, height / 3);
            frame->packedDownsampledRect(w, h, 0, 0, w, h, pixels.data(), stride);
        }
    });
}

inline void readEverything(const Kiv::IoImageFileDevice& device)
{
    tolerate([&] { device.rawMetadata(); });
    tolerate([&] { device.attributes(); });
    tolerate([&] { device.experiment(); });
    tolerate([&] { device.metadata(); });
    tolerate([&] { device.textInfo(); });
    std::uint32_t count = 0;
    tolerate([&] { count = device.sequenceCount(); });
    for (std::uint32_t i = 0; i < std::min(count, MaxFrames); ++i) {
        tolerate([&] { device.frameMetadata(i, ""); });
        tolerate([&] {
            std::uint32_t found = 0;
            device.sequenceIndex(device.loopIndexes(i), &found);
        });
        tolerate([&] { device.customMetadata("Name", i); });
        readFrame(device, i, i == 0);
    }
}

} // namespace VxqFuzz
