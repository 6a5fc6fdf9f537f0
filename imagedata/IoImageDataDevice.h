// The abstract per-frame pixel source and sink: concrete frames answer a few layout
// questions and move planes, strips, tiles and rectangles; every conversion lives here.
#pragma once

#include "io/IoDevice.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace Kiv {

// Splits the work between two layers: concrete frames implement the pure virtual layout queries
// and raw transfers, while the conversions to packed, planar, float, rectangular and downsampled
// output are non-virtual members shared by all frames. The plane, tile and strip transfers take no
// index, so a caller selects the target with the matching setCurrent method first, and that
// selection is state carried between calls. The mode word decides what the open, readable and
// writable tests report, and subclasses change it through setOpenMode. Cancellation works through
// a caller-owned flag that the device only points to.
struct Rectangle {
    long long x = 0;
    long long y = 0;
    long long width = 0;
    long long height = 0;
};

class IoImageDataDevice {
public:
    // Flag bits of the open mode; 0 means closed.
    using OpenMode = std::uint32_t;
    // Has no bit of its own, so a closed device is detected by comparing for equality; masking
    // with it would always give 0.
    static constexpr OpenMode NotOpen = 0x00;
    static constexpr OpenMode Read = 0x01;
    static constexpr OpenMode Write = 0x02;
    // Allowing and suppressing a mapping are separate bits, so a mode with neither set stays
    // distinguishable from both requests.
    static constexpr OpenMode MappingAllowed = 0x04;
    static constexpr OpenMode MappingSuppressed = 0x08;
    static constexpr OpenMode Mapped = 0x10; // set by the device when it serves the plane from a mapping

    enum class Interpretation : int { Default = 0, Rgb = 1, FourComponents = 2 };
    enum class DataFormat : int { Unsigned = 0, Float = 1 };
    // The enumerators double as keys of m_properties.
    enum class Property : int { Reserved = 1, ThreadCount = 2, Strict = 3 };

    struct Coordinates {
        long long x = 0;
        long long y = 0;
    };

    IoImageDataDevice();
    // Copying is deleted and no move operations are declared, so devices cannot be moved either
    // and have to be handed around by reference or pointer.
    IoImageDataDevice(const IoImageDataDevice&) = delete;
    IoImageDataDevice& operator=(const IoImageDataDevice&) = delete;
    // Virtual so that deleting a concrete frame through a base pointer runs the frame's own
    // destructor.
    virtual ~IoImageDataDevice();

    virtual bool open(OpenMode mode);
    virtual void close();
    virtual bool shouldFix16bitDataOverflow(std::uint16_t* mask) const;
    virtual const void* memoryMappedPlane() const = 0;
    // The return value answers whether the layout applies, while the tile dimensions travel
    // through the two pointers.
    virtual bool isTiled(long long* tileWidth, long long* tileHeight) const = 0;
    virtual bool isStriped(long long* rowsPerStrip) const = 0;
    virtual Interpretation interpretation() const = 0;
    virtual DataFormat dataFormat() const = 0;
    virtual long long width() const = 0;
    virtual long long height() const = 0;
    virtual long long bitsPerComponentUsed() const = 0;
    virtual long long bitsPerComponentStored() const = 0;
    virtual long long componentsPerPixel() const = 0;
    virtual long long lineAlignment() const = 0;
    virtual long long planes() const = 0;
    virtual long long currentPlane() const = 0;
    virtual void setCurrentPlane(long long plane) = 0;
    virtual long long currentTileX() const = 0;
    virtual long long currentTileY() const = 0;
    virtual void setCurrentTile(long long x, long long y) = 0;
    virtual long long currentStrip() const = 0;
    virtual void setCurrentStrip(long long row) = 0;
    // The buffer arrives as a bare pointer with a stride and no capacity, so the caller must size
    // it for every line the selected plane covers.
    virtual void readCurrentPlane(void* buffer, long long stride) = 0;
    virtual void readCurrentTile(void* buffer, long long stride) = 0;
    virtual void readCurrentStrip(void* buffer, long long stride) = 0;
    virtual void writeCurrentPlane(const void* data, long long stride) = 0;
    virtual void writeCurrentTile(const void* data, long long stride) = 0;
    virtual void writeCurrentStrip(const void* data, long long stride) = 0;
    virtual void readCurrentPlaneRect(void* buffer, long long stride, const Rectangle& rectangle) = 0;
    virtual void writeCurrentPlaneRect(const void* data, long long stride, const Rectangle& rectangle) = 0;

    OpenMode openMode() const { return m_mode; }
    // Any nonzero mode counts as open: a mode of 0x04 alone is open yet neither readable nor
    // writable.
    bool isOpen() const { return m_mode != NotOpen; }
    // Tests one bit and ignores the rest, so Read | Write | Mapped (0x13) is both readable and
    // writable.
    bool isReadable() const { return (m_mode & Read) != 0; }
    bool isWritable() const { return (m_mode & Write) != 0; }

    // The flag belongs to the caller and may be set from another thread, only ever to true.
    void setAbortFlag(bool* flag) { m_abortFlag = flag; }
    bool* abortFlag() const { return m_abortFlag; }
    bool isAborted() const;

    int propertyInt(Property key) const;
    void setPropertyInt(Property key, int value);
    int threadCount() const { return propertyInt(Property::ThreadCount); }

    static long long bytesPerComponent(long long bits);
    // Sizes come from the stored depth, not the used one: 12 used bits kept in 16 stored bits are
    // sized as 16.
    long long bytesPerComponent() const { return bytesPerComponent(bitsPerComponentStored()); }
    static long long align(long long value, long long alignment);
    // The product covers both layouts: one plane of 3 components and three planes of 1 component
    // each give 3.
    long long channels() const { return componentsPerPixel() * planes(); }
    long long packedLineSize(long long alignment) const;
    // Line stride of one stored plane.
    long long planeLineSize() const;

    void packedImage(void* destination, long long stride);
    void setPackedImage(const void* source, long long stride);
    void planarImage(void* destination, long long stride);
    void packedImageToFloat(void* destination, long long stride);
    void packedImageRect(void* destination, long long stride, const Rectangle& rectangle);
    // The rectangle of a frame of any number of planes, each plane's part read on its own (from
    // the strips or tiles it crosses where the device reads no plane rectangles) and spread into
    // its component; packedImageRect takes one plane only.
    void packedPlanesRect(void* destination, long long stride, const Rectangle& rectangle);
    void packedImageRectToFloat(void* destination, long long stride, const Rectangle& rectangle);

    void readCurrentPixels(const std::vector<Coordinates>& coordinates, void* destination, std::size_t size);
    void packedPixels(const std::vector<Coordinates>& coordinates, void* destination, std::size_t size);
    void planarPixels(const std::vector<Coordinates>& coordinates, void* destination, std::size_t size);

    void readCurrentDownsampledRect(long long dstWidth, long long dstHeight, long long x, long long y, long long w,
                                    long long h, void* destination, long long dstStride);
    void packedDownsampledRect(long long dstWidth, long long dstHeight, long long x, long long y, long long w,
                               long long h, void* destination, long long dstStride);
    void planarDownsampledRect(long long dstWidth, long long dstHeight, long long x, long long y, long long w,
                               long long h, void* destination, long long dstStride);

protected:
    // Throws Kiv::Exception::Aborted when the caller's flag is set.
    void throwIfAborted() const;
    // Replaces the whole word. To add a flag such as Mapped, combine it with openMode() first, or
    // the Read and Write bits are lost.
    void setOpenMode(OpenMode mode) { m_mode = mode; }

private:
    int componentForPlane(long long plane) const;
    void readPlaneRectByParts(std::uint8_t* destination, long long stride, const Rectangle& rectangle);
    void requireElementFitsStorage() const;
    void clearUncopiedPixels(long long w, long long h, void* destination, long long stride) const;

    OpenMode m_mode = NotOpen;
    // Not owned and null until a flag is set. The pointer is stored rather than the value, so the
    // bool has to stay alive for as long as it is installed here.
    bool* m_abortFlag = nullptr;
    std::map<Property, int> m_properties;
};

// The byte-device mode that serves an image data open mode.
IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode);

} // namespace Kiv
