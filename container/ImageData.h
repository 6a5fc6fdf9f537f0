// One frame of a container file: the pixels of one "ImageDataSeq|n!" chunk, raw or
// zlib-compressed, served as a single striped plane to the generic conversions.
#pragma once

#include "container/VxqFileDevice.h"
#include "imagedata/DirectImageRead.h"
#include "imagedata/IoImageDataDevice.h"

#include <memory>
#include <string>

namespace Kiv {

class VxqFileDevice::ImageData : public IoImageDataDevice, public DirectImageRead {
public:
    enum class Compression : int { None = 0, Zlib = 1 };

    // Bytes before the pixels in a frame chunk: a field written as zero and skipped on reading.
    static constexpr long long LeadingFieldSize = 8;
    static constexpr long long LineAlignment = 4;

    // `chunked` is borrowed: the file device that owns it must outlive this object.
    ImageData(ChunkedDevice& chunked, std::string chunkName, long long width, long long height,
              long long bitsPerComponentUsed, long long bitsPerComponentStored, long long componentsPerPixel,
              Interpretation interpretation, DataFormat dataFormat, Compression compression, int compressionLevel);
    ~ImageData() override;

    const std::string& chunkName() const;
    Compression compression() const;
    long long stride() const;

    // Whole frames and rectangles, read through the file (never a mapping): a compressed
    // frame inflates straight into the destination when its lines lie there as in the frame,
    // a raw one is read straight in or through a small buffer, samples reordered on the way.
    Result readDirect(const ImageRead& read, void* destination, long long stride) override;

    bool open(OpenMode mode) override;
    void close() override;
    const void* memoryMappedPlane() const override;
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    bool isStriped(long long* rowsPerStrip) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long long width() const override;
    long long height() const override;
    long long bitsPerComponentUsed() const override;
    long long bitsPerComponentStored() const override;
    long long componentsPerPixel() const override;
    long long lineAlignment() const override;
    long long planes() const override;
    long long currentPlane() const override;
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override;
    long long currentTileY() const override;
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override;
    void setCurrentStrip(long long row) override;
    void readCurrentPlane(void* buffer, long long stride) override;
    void readCurrentTile(void* buffer, long long stride) override;
    void readCurrentStrip(void* buffer, long long stride) override;
    void writeCurrentPlane(const void* data, long long stride) override;
    void writeCurrentTile(const void* data, long long stride) override;
    void writeCurrentStrip(const void* data, long long stride) override;
    void readCurrentPlaneRect(void* buffer, long long stride, const Rectangle& rectangle) override;
    void writeCurrentPlaneRect(const void* data, long long stride, const Rectangle& rectangle) override;

private:
    class Impl;
    struct LineSpan;
    struct LineCopy;
    void readLines(void* buffer, long long stride, const LineSpan& span);
    void readWholeRawFrame(std::uint8_t* destination);
    void readRawLines(std::uint8_t* destination, long long stride, const LineSpan& span, const LineCopy& copy);
    void copyPlaneLines(std::uint8_t* destination, long long stride, const LineSpan& span, const LineCopy& copy);
    void readCompressedLines(std::uint8_t* destination, long long stride, const LineSpan& span, const LineCopy& copy);
    void writeLines(const void* data, long long stride, const LineSpan& span);

    std::unique_ptr<Impl> m_impl;
};

} // namespace Kiv
