// The standard tags of one TIFF directory, as the TIFF device reads and writes them, and
// the frame layout derived from them.
#pragma once

#include "tiff/TifFileDevice.h"

#include <tiffio.h>

#include <cstdint>

namespace Kiv {

struct TifFileDevice::Fields {
    bool modified = false;
    bool color = false; // photometric interpretation 2 or more
    bool rgba = false;  // 4 or more: colour spaces read through libtiff's RGBA interface
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t maxSampleValue = 0;
    std::uint16_t sampleFormat = 0;
    std::uint16_t samplesPerPixel = 0;
    std::uint16_t planarConfig = 0;
    std::uint16_t photometric = 0;
    std::uint32_t tileWidth = 0;
    std::uint32_t tileLength = 0;
    std::uint32_t rowsPerStrip = 0;
    std::uint16_t compression = 0;

    // Reads the current directory's tags; a runtime error names the first required tag missing.
    void read(TIFF* tiff);
    // Sets the tags in libtiff's current directory and clears the modified flag.
    void write(TIFF* tiff);

    bool isTiled() const { return static_cast<std::uint64_t>(tileWidth) * tileLength != 0; }
    bool isStriped() const { return rowsPerStrip != 0; }
    bool isFloat() const { return sampleFormat == SAMPLEFORMAT_IEEEFP; }
    bool isPlanarSeparate() const { return planarConfig == PLANARCONFIG_SEPARATE; }
    int bitsPerComponentStored() const;
    int bitsPerComponentUsed() const;
    int componentsPerPixel() const;
    int planes() const;
};

} // namespace Kiv
