// Strips and tiles the library decodes itself: uncompressed ones read straight into the
// caller's memory, deflate ones inflated by the library's own inflater. Other codecs,
// predictors, reversed bit order and streams that do not decode cleanly go to libtiff.
#pragma once

#include "io/ByteVector.h"

#include <tiffio.h>

#include <cstdint>
#include <vector>

namespace Kiv {

class TiffStriles {
public:
    // `tiff` is borrowed; its current directory is the one read.
    explicit TiffStriles(TIFF* tiff);

    // As TIFFReadEncodedStrip and TIFFReadEncodedTile: the decoded bytes, or -1 after libtiff
    // reported the failure.
    tmsize_t readEncodedStrip(std::uint32_t strip, void* buffer, tmsize_t size);
    tmsize_t readEncodedTile(std::uint32_t tile, void* buffer, tmsize_t size);

    // Stored bytes of some strips or tiles, loaded through libtiff's handle on the reading
    // thread so that decode() can run on any thread.
    struct Batch {
        struct Item {
            std::uint64_t decodedSize = 0; // the strile's whole decoded size
            std::size_t offset = 0;        // into bytes
            std::size_t size = 0;
            bool usable = false; // false: left to libtiff
        };
        ByteVector bytes;
        std::vector<Item> items;
        int swabBits = 0;
        bool deflate = false;
    };

    // Whether this class decodes the current directory's strips and tiles itself.
    bool decodesItself() const;
    // Loads the stored bytes of `striles` (strips, or tiles when `tiled`), one read for those
    // that lie end to end. False when their total passes the allocation cap.
    bool load(const std::vector<std::uint32_t>& striles, bool tiled, Batch& batch);
    // Decodes item `index` into target[0, decodedSize) without touching libtiff: false when
    // the item is left to libtiff or does not decode cleanly.
    static bool decode(const Batch& batch, std::size_t index, std::uint8_t* target);

    // Reads uncompressed strips from `first` on (at most `count`) straight into `destination`,
    // whose lines are the strips' decoded rows end to end, with one read for the run of
    // strips that lie end to end in the file; the run ends before it would pass `capacity`
    // bytes. Returns the strips read; 0 when the first cannot be read this way (the caller
    // then reads it as usual).
    std::uint32_t readUncompressedRun(std::uint32_t first, std::uint32_t count, std::uint8_t* destination,
                                      std::uint64_t capacity);

    // How the current directory's striles are decoded when this class decodes them.
    struct Decoding {
        bool deflate = false;
        int swabBits = 0;
    };
    // False when libtiff decodes them, or their bytes cannot be read by position.
    bool directDecoding(Decoding& decoding) const;
    // Stored bytes at `offset`, read by position from any thread; false when the file does
    // not hold them all.
    bool readStoredAt(std::uint64_t offset, std::uint8_t* target, std::uint64_t size) const;
    // The first `size` decoded bytes of a strile from its stored bytes, on any thread; with
    // `whole`, `size` is the strile's decoded size and its stream is checked to its end as
    // libtiff does. Byte swapping is the caller's.
    static bool inflateStrile(std::uint8_t* target, std::uint64_t size, const std::uint8_t* stored,
                              std::size_t storedSize, bool whole);
    static void swabDecoded(std::uint8_t* data, std::uint64_t size, int bits);
    std::uint64_t fileSize() const;

private:
    enum class Codec { Libtiff, None, Deflate };

    Codec codec() const;
    bool swabsAs(int* bits) const;
    std::uint64_t stripDecodedSize(std::uint32_t strip) const;
    // `whole`: the request is the strile's entire decoded size.
    bool decodeItself(std::uint32_t strile, bool tiled, std::uint8_t* target, std::uint64_t size, bool whole);
    bool inflateStrile(std::uint32_t strile, bool tiled, std::uint8_t* target, std::uint64_t size, bool whole);
    bool holdsNothing(std::uint32_t strile) const;
    bool storedBytesInFile(std::uint32_t strile, std::uint64_t size) const;
    bool storedBytesPresent(std::uint32_t strile) const;
    static void clearForLibtiff(void* buffer, std::uint64_t size);
    bool readRawAt(std::uint64_t offset, std::uint8_t* target, std::uint64_t size) const;
    int swabBits() const;

    TIFF* m_tiff;
    ByteVector m_raw;
    // The file does not change while it is read; asking libtiff's size procedure moves the
    // stream and drops its buffer.
    mutable std::uint64_t m_fileSize = 0;
    mutable bool m_fileSizeKnown = false;
};

} // namespace Kiv
