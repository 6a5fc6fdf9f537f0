// Strips and tiles the library decodes itself: uncompressed ones read straight into the
// caller's memory, deflate ones inflated by the library's own inflater. Other codecs,
// predictors, reversed bit order and streams that do not decode cleanly go to libtiff.
#pragma once

#include "io/ByteVector.h"

#include <tiffio.h>

#include <cstdint>

namespace Kiv {

class TiffStriles {
public:
    // `tiff` is borrowed; its current directory is the one read.
    explicit TiffStriles(TIFF* tiff);

    // As TIFFReadEncodedStrip and TIFFReadEncodedTile: the decoded bytes, or -1 after libtiff
    // reported the failure.
    tmsize_t readEncodedStrip(std::uint32_t strip, void* buffer, tmsize_t size);
    tmsize_t readEncodedTile(std::uint32_t tile, void* buffer, tmsize_t size);

    // Reads uncompressed strips from `first` on (at most `count`) straight into `destination`,
    // whose lines are the strips' decoded rows end to end, with one read for the run of
    // strips that lie end to end in the file. Returns the strips read; 0 when the first
    // cannot be read this way (the caller then reads it as usual).
    std::uint32_t readUncompressedRun(std::uint32_t first, std::uint32_t count, std::uint8_t* destination);

private:
    enum class Codec { Libtiff, None, Deflate };

    Codec codec() const;
    bool swabsAs(int* bits) const;
    std::uint64_t stripDecodedSize(std::uint32_t strip) const;
    // `whole`: the request is the strile's entire decoded size.
    bool decodeItself(std::uint32_t strile, bool tiled, std::uint8_t* target, std::uint64_t size, bool whole);
    bool inflateStrile(std::uint32_t strile, bool tiled, std::uint8_t* target, std::uint64_t size, bool whole);
    bool inflateRunningOn(std::uint8_t* target, std::size_t size);
    bool readRawAt(std::uint64_t offset, std::uint8_t* target, std::uint64_t size) const;
    void postDecode(std::uint8_t* data, std::uint64_t size) const;

    TIFF* m_tiff;
    ByteVector m_raw;
};

} // namespace Kiv
