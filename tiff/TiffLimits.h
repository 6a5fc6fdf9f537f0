// Caps on what a TIFF file may make the reader allocate: every size a file declares is
// weighed against these before memory is taken for it.
#pragma once

#include <cstdint>

namespace Kiv::TiffLimits {

// libtiff's own single allocations (strip and tile offsets, raw strip reads, codec state):
// far above any real strip, far below what would exhaust a workstation.
constexpr std::uint64_t MaxLibtiffAllocation = std::uint64_t(1) << 30;

// One decoded strip or tile in the working buffer; a real strip is rows of one frame.
constexpr std::uint64_t MaxWorkingBuffer = std::uint64_t(1) << 30;

// A frame of up to this many decoded bytes is always accepted...
constexpr std::uint64_t AlwaysAcceptedFrameBytes = std::uint64_t(256) << 20;
// ...beyond it, a frame must be explainable by the file: no codec libtiff ships expands a
// stored byte into more than this many decoded bytes (deflate tops out near 1032, 1-bit
// fax codes a blank run of a line in a few bits).
constexpr std::uint64_t MaxDecodedBytesPerFileByte = 4096;

// The RGBA raster of a whole image holds 4 bytes per pixel.
constexpr std::uint64_t MaxRgbaRasterBytes = std::uint64_t(1) << 30;

} // namespace Kiv::TiffLimits
