// Every cap the library applies to what a file declares, in one place, each with its reason.
// A file is untrusted input: a size, count or depth it states is weighed against these before
// memory is taken or recursion goes deeper.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kiv::Limits {

// --- Nesting ---------------------------------------------------------------------------------
// Metadata trees (lite-variant levels, XML elements, variant trees, manifest JSON) nest a few
// levels in real files; 256 keeps every recursive walk far from the stack's end.
constexpr unsigned MaxNestingDepth = 256;

// --- Lists -----------------------------------------------------------------------------------
// Frames enumerated from experiment loops into one materialised list: 16 M entries of a few loop
// indexes each is about 1 GB, beyond which the list is refused (the odometer still maps indexes).
constexpr std::uint64_t MaxLoopIndexListEntries = std::uint64_t{1} << 24;

// Components of a frame: TIFF's samples per pixel is 16 bits; no file needs more. A manifest
// builds a channel record and a frame file name for each component it states.
constexpr std::uint64_t MaxComponents = std::uint64_t{1} << 16;

// Channels of a manifest's metadata, stated or made up from its component count: every frame
// document repeats each channel (with its time and position), so a few-byte manifest stating
// tens of thousands of them cost seconds and gigabytes per document; 1024 keeps a frame
// document within a few tens of milliseconds.
constexpr std::uint64_t MaxManifestChannels = 1024;

// Characters of one legacy item name; longer names are cut, not allocated.
constexpr unsigned MaxItemNameChars = 255;

// --- Inflating -------------------------------------------------------------------------------
// Deflate cannot expand one input byte into more than about 1032 output bytes, so a stated
// size beyond this ratio times the stream cannot be real.
constexpr std::uint64_t MaxDeflateRatio = 1032;
// Slack for the smallest streams, whose headers and final block make the ratio meaningless.
constexpr std::uint64_t DeflateRatioSlack = 4096;
// One inflated metadata section: real sections are kilobytes to a few megabytes.
constexpr std::uint64_t MaxInflatedMetadataBytes = std::uint64_t{1} << 30;

// --- Text ------------------------------------------------------------------------------------
// One formatted legacy string.
constexpr std::size_t MaxFormattedChars = std::size_t{1} << 26;
// One slice of an XML document handed to the parser at a time (the parser takes int lengths).
constexpr unsigned long long MaxXmlSliceBytes = 1ULL << 30;

// --- TIFF ------------------------------------------------------------------------------------
// libtiff's own single allocations (strip and tile offsets, raw strip reads, codec state).
constexpr std::uint64_t MaxLibtiffAllocation = std::uint64_t{1} << 30;
// One decoded strip or tile in the working buffer.
constexpr std::uint64_t MaxTiffWorkingBuffer = std::uint64_t{1} << 30;
// The RGBA raster of a whole TIFF image (4 bytes a pixel).
constexpr std::uint64_t MaxRgbaRasterBytes = std::uint64_t{1} << 30;
// A TIFF frame of up to this many decoded bytes is always accepted...
constexpr std::uint64_t AlwaysAcceptedTiffFrameBytes = std::uint64_t{256} << 20;
// ...beyond it, it must be explainable by the file: no codec libtiff ships expands a stored
// byte into more than this many decoded bytes (deflate tops out near 1032, 1-bit fax codes
// a blank run of a line in a few bits).
constexpr std::uint64_t MaxTiffDecodedBytesPerFileByte = 4096;

// One strip or tile against its stored bytes: 2-D fax codes can give a blank line of thousands
// of pixels in one bit, so this allows far more than deflate's ratio and still stops a
// 300-byte file from asking for a gigabyte strip.
constexpr std::uint64_t MaxTiffStripExpansion = std::uint64_t{1} << 16;
// Pages of a TIFF read as frames: directory numbers are 16-bit, and the walk that counts
// them stops there (a looping directory chain cannot run on).
constexpr std::uint32_t MaxTiffPages = 0xFFFF;

} // namespace Kiv::Limits
