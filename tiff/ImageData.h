// One frame of a TIFF file: forwards layout questions to the file's format reader and reads
// or writes planes, strips and tiles through it.
#pragma once

#include "imagedata/DirectImageRead.h"
#include "imagedata/IoImageDataDevice.h"
#include "tiff/TifFileDevice.h"

#include <cstdint>

namespace Kiv {

// Combines two ways to get at the same frame: positioned access, where a plane, tile or strip is
// selected and then read or written, and direct reading, which takes its request as an argument
// and is refused while the device is open. Both end in the borrowed format reader, so this object
// holds just the frame index and the current position.
class TifFileDevice::ImageData : public IoImageDataDevice, public DirectImageRead {
public:
    // `format` is borrowed: the file device that owns it must outlive this object.
    ImageData(BaseFormat& format, std::uint32_t index);
    ~ImageData() override;

    // Returns null: pixels have to be fetched through the read methods.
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
    // Takes any pixel position and rounds it down to the tile's corner; throws std::logic_error
    // when the image is not tiled.
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override;
    // Takes any row and keeps the first row of its strip; throws std::logic_error when the image
    // is not striped.
    void setCurrentStrip(long long row) override;
    void readCurrentPlane(void* buffer, long long stride) override;
    void readCurrentTile(void* buffer, long long stride) override;
    void readCurrentStrip(void* buffer, long long stride) override;
    void writeCurrentPlane(const void* data, long long stride) override;
    void writeCurrentTile(const void* data, long long stride) override;
    void writeCurrentStrip(const void* data, long long stride) override;
    void readCurrentPlaneRect(void* buffer, long long stride, const Rectangle& rectangle) override;
    void writeCurrentPlaneRect(const void* data, long long stride, const Rectangle& rectangle) override;
    Result readDirect(const ImageRead& read, void* destination, long long stride) override;

private:
    void requireReadable(const char* message) const;
    void requireWritable(const char* message) const;
    // Must run before the reader is asked to transfer pixels, or it would work with earlier
    // settings.
    void takeProperties();

    BaseFormat& m_format;
    std::uint32_t m_index;
    long long m_plane = 0;
    // First row of the selected strip, not the strip's number.
    long long m_stripRow = 0;
    // Pixel coordinates of the selected tile's corner, not tile counts.
    long long m_tileX = 0;
    long long m_tileY = 0;
};

} // namespace Kiv
