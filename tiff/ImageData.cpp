// A TIFF frame as an image data device; the format reader does the reading and writing.
#include "tiff/ImageData.h"

#include "tiff/BaseFormat.h"

#include <stdexcept>

namespace Kiv {

// Serves one frame, picked by index, out of a format reader that works on the whole file. Layout
// questions go to the reader, while the current plane, tile and strip are remembered here and
// handed over with a transfer. A transfer checks isReadable or isWritable first, then copies the
// strict and thread settings to the reader, then passes on the index, the position and the
// caller's buffer. The position has to be set beforehand, since a transfer does not advance it.
TifFileDevice::ImageData::ImageData(BaseFormat& format, std::uint32_t index) : m_format(format), m_index(index) {}

TifFileDevice::ImageData::~ImageData() = default;

const void* TifFileDevice::ImageData::memoryMappedPlane() const { return nullptr; }

// The reader must accept null pointers here, because methods below pass them when they only need
// the yes or no.
bool TifFileDevice::ImageData::isTiled(long long* tileWidth, long long* tileHeight) const
{
    return m_format.isTiled(tileWidth, tileHeight);
}

bool TifFileDevice::ImageData::isStriped(long long* rowsPerStrip) const { return m_format.isStriped(rowsPerStrip); }

IoImageDataDevice::Interpretation TifFileDevice::ImageData::interpretation() const
{
    // The cast keeps the numeric value, so the reader's numbering has to match Interpretation;
    // renumbering one side alone would silently change the meaning.
    return static_cast<Interpretation>(m_format.interpretation());
}

IoImageDataDevice::DataFormat TifFileDevice::ImageData::dataFormat() const
{
    return static_cast<DataFormat>(m_format.dataFormat());
}

long long TifFileDevice::ImageData::width() const { return m_format.width(); }
long long TifFileDevice::ImageData::height() const { return m_format.height(); }
long long TifFileDevice::ImageData::bitsPerComponentUsed() const { return m_format.bitsPerComponentUsed(); }
long long TifFileDevice::ImageData::bitsPerComponentStored() const { return m_format.bitsPerComponentStored(); }
long long TifFileDevice::ImageData::componentsPerPixel() const { return m_format.componentsPerPixel(); }
long long TifFileDevice::ImageData::lineAlignment() const { return 1; }
long long TifFileDevice::ImageData::planes() const { return m_format.planes(); }
long long TifFileDevice::ImageData::currentPlane() const { return m_plane; }
void TifFileDevice::ImageData::setCurrentPlane(long long plane) { m_plane = plane; }

long long TifFileDevice::ImageData::currentTileX() const
{
    // A tile position means nothing for an image without tiles, so asking for one is treated as a
    // caller's error.
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    return m_tileX;
}

long long TifFileDevice::ImageData::currentTileY() const
{
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    return m_tileY;
}

void TifFileDevice::ImageData::setCurrentTile(long long x, long long y)
{
    long long tileWidth = 0, tileHeight = 0;
    if (!isTiled(&tileWidth, &tileHeight))
        throw std::logic_error("Illegal call");
    // Any pixel inside a tile selects it: with 256-wide tiles, x = 300 gives 300 - 44 = 256, the
    // tile's left edge.
    m_tileX = x - x % tileWidth;
    m_tileY = y - y % tileHeight;
}

long long TifFileDevice::ImageData::currentStrip() const { return m_stripRow; }

void TifFileDevice::ImageData::setCurrentStrip(long long row)
{
    long long rowsPerStrip = 0;
    if (!isStriped(&rowsPerStrip))
        throw std::logic_error("Illegal call");
    // The strip is kept as its first row, not as a strip number: with 64 rows per strip, row 130
    // becomes 128.
    m_stripRow = row - row % rowsPerStrip;
}

void TifFileDevice::ImageData::requireReadable(const char* message) const
{
    if (!isReadable())
        throw std::logic_error(message);
}

void TifFileDevice::ImageData::requireWritable(const char* message) const
{
    if (!isWritable())
        throw std::logic_error(message);
}

// The settings live on this device but the reader acts on them, so they are pushed again before
// each transfer; a change made between two calls takes effect at the next one.
void TifFileDevice::ImageData::takeProperties()
{
    m_format.setStrict(propertyInt(Property::Strict) != 0);
    m_format.setThreadCount(threadCount());
}

void TifFileDevice::ImageData::readCurrentPlane(void* buffer, long long stride)
{
    requireReadable("TifFileDevice::ImageData::readCurrentPlane: not radible");
    takeProperties();
    m_format.readPlane(m_index, m_plane, buffer, stride);
}

void TifFileDevice::ImageData::readCurrentTile(void* buffer, long long stride)
{
    requireReadable("TifFileDevice::ImageData::readCurrentTile: not radible");
    takeProperties();
    if (!isTiled(nullptr, nullptr))
        throw std::logic_error("Illegal call");
    // Both coordinates are already tile corners, or still 0 if setCurrentTile was not called,
    // which is the first tile.
    m_format.readTile(m_index, m_plane, m_tileX, m_tileY, buffer, stride);
}

void TifFileDevice::ImageData::readCurrentStrip(void* buffer, long long stride)
{
    requireReadable("TifFileDevice::ImageData::readCurrentStrip: not radible");
    takeProperties();
    if (!isStriped(nullptr))
        throw std::logic_error("Illegal call");
    m_format.readStrip(m_index, m_plane, m_stripRow, buffer, stride);
}

void TifFileDevice::ImageData::writeCurrentPlane(const void* data, long long stride)
{
    requireWritable("TifFileDevice::ImageData::writeCurrentPlane: not writable");
    takeProperties();
    m_format.writePlane(m_index, m_plane, data, stride);
}

void TifFileDevice::ImageData::writeCurrentTile(const void* data, long long stride)
{
    requireWritable("TifFileDevice::ImageData::writeCurrentTile: not writable");
    takeProperties();
    m_format.writeTile(m_index, m_plane, m_tileX, m_tileY, data, stride);
}

void TifFileDevice::ImageData::writeCurrentStrip(const void* data, long long stride)
{
    requireWritable("TifFileDevice::ImageData::writeCurrentStrip: not writable");
    takeProperties();
    m_format.writeStrip(m_index, m_plane, m_stripRow, data, stride);
}

// Works only while the device is closed. An open device gets Unsupported before any setting or
// buffer is touched. The region comes from `read`, so the current plane, tile and strip play no
// part.
DirectImageRead::Result TifFileDevice::ImageData::readDirect(const ImageRead& read, void* destination, long long stride)
{
    if (isOpen())
        return Result::Unsupported;
    takeProperties();
    return m_format.readDirect(m_index, read, static_cast<std::uint8_t*>(destination), stride);
}

void TifFileDevice::ImageData::readCurrentPlaneRect(void*, long long, const Rectangle&)
{
    throw std::logic_error("TifFileDevice::ImageData::readCurrentPlane: not implemented");
}

void TifFileDevice::ImageData::writeCurrentPlaneRect(const void*, long long, const Rectangle&)
{
    throw std::logic_error("TifFileDevice::ImageData::writeCurrentPlane: not implemented");
}

} // namespace Kiv
