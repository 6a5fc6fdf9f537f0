// Frame image data of a manifest over the TIFF device: opening a frame file opens the TIFF
// device and its first frame; everything else is forwarded.
#include "jsonfile/JsonFileImageData.h"

#include "io/IoFileDevice.h"
#include "jsonfile/ManifestFolder.h"
#include "tiff/TifFileDevice.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Kiv {

namespace detail {

// Every forwarder asks target() again on each call, so an answer belongs to the object target()
// picks at that moment, and whatever target() throws reaches the caller.
bool ForwardingImageData::shouldFix16bitDataOverflow(std::uint16_t* mask) const
{
    return target().shouldFix16bitDataOverflow(mask);
}
const void* ForwardingImageData::memoryMappedPlane() const { return target().memoryMappedPlane(); }
bool ForwardingImageData::isTiled(long long* tileWidth, long long* tileHeight) const
{
    return target().isTiled(tileWidth, tileHeight);
}
bool ForwardingImageData::isStriped(long long* rowsPerStrip) const { return target().isStriped(rowsPerStrip); }
IoImageDataDevice::Interpretation ForwardingImageData::interpretation() const { return target().interpretation(); }
IoImageDataDevice::DataFormat ForwardingImageData::dataFormat() const { return target().dataFormat(); }
long long ForwardingImageData::width() const { return target().width(); }
long long ForwardingImageData::height() const { return target().height(); }
long long ForwardingImageData::bitsPerComponentUsed() const { return target().bitsPerComponentUsed(); }
long long ForwardingImageData::bitsPerComponentStored() const { return target().bitsPerComponentStored(); }
long long ForwardingImageData::componentsPerPixel() const { return target().componentsPerPixel(); }
long long ForwardingImageData::lineAlignment() const { return target().lineAlignment(); }
long long ForwardingImageData::planes() const { return target().planes(); }
long long ForwardingImageData::currentPlane() const { return target().currentPlane(); }
void ForwardingImageData::setCurrentPlane(long long plane) { target().setCurrentPlane(plane); }
long long ForwardingImageData::currentTileX() const { return target().currentTileX(); }
long long ForwardingImageData::currentTileY() const { return target().currentTileY(); }
// The tile position is kept by the target, not here. With one file per component, a later
// setCurrentPlane() switches to another file whose own position this call did not touch, so choose
// the plane first and then the tile; strips behave the same way.
void ForwardingImageData::setCurrentTile(long long x, long long y) { target().setCurrentTile(x, y); }
long long ForwardingImageData::currentStrip() const { return target().currentStrip(); }
void ForwardingImageData::setCurrentStrip(long long row) { target().setCurrentStrip(row); }
void ForwardingImageData::readCurrentPlane(void* buffer, long long stride)
{
    target().readCurrentPlane(buffer, stride);
}
void ForwardingImageData::readCurrentTile(void* buffer, long long stride) { target().readCurrentTile(buffer, stride); }
void ForwardingImageData::readCurrentStrip(void* buffer, long long stride)
{
    target().readCurrentStrip(buffer, stride);
}
void ForwardingImageData::writeCurrentPlane(const void* data, long long stride)
{
    target().writeCurrentPlane(data, stride);
}
void ForwardingImageData::writeCurrentTile(const void* data, long long stride)
{
    target().writeCurrentTile(data, stride);
}
void ForwardingImageData::writeCurrentStrip(const void* data, long long stride)
{
    target().writeCurrentStrip(data, stride);
}

// Throws without consulting target(), so a rectangle request fails the same way whether or not a
// file is open.
void ForwardingImageData::readCurrentPlaneRect(void*, long long, const Rectangle&)
{
    throw std::logic_error("JsonFileDevice::ImageData::readCurrentPlane: not implemented");
}

void ForwardingImageData::writeCurrentPlaneRect(const void*, long long, const Rectangle&)
{
    throw std::logic_error("JsonFileDevice::ImageData::writeCurrentPlane: not implemented");
}

} // namespace detail

// Only stores its arguments; no file is touched until open(). m_opener stays empty here, which is
// how open() knows to go through m_folder.
JsonFileDevice::ImageData::ImageData(std::shared_ptr<const ManifestFolder> folder, std::string name,
                                     nlohmann::json attributes, std::shared_ptr<const nlohmann::json> metadata)
    : m_folder(std::move(folder)), m_name(std::move(name)), m_attributes(std::move(attributes)),
      m_metadata(std::move(metadata))
{
}

// m_folder stays null in this form, so the opener must be callable: an empty one would send open()
// down the folder branch.
JsonFileDevice::ImageData::ImageData(std::string name, IoDeviceOpener opener, nlohmann::json attributes,
                                     std::shared_ptr<const nlohmann::json> metadata)
    : m_name(std::move(name)), m_opener(std::move(opener)), m_attributes(std::move(attributes)),
      m_metadata(std::move(metadata))
{
}

JsonFileDevice::ImageData::~ImageData()
{
    if (isOpen()) {
        try {
            close();
        } catch (...) {
            // A destructor cannot report; the TIFF device still releases its file.
        }
    }
}

bool JsonFileDevice::ImageData::open(OpenMode mode)
{
    IoImageDataDevice::open(mode);
    // Tests the Write bit alone, so a mode that combines it with other bits also takes the writing
    // path.
    const bool writing = (mode & Write) != 0;
    constexpr auto options = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;
    // The old image data borrows the old TIFF device, so it has to go first. Clearing both also
    // means that a failed reopen leaves target() throwing instead of answering from the previous
    // file.
    m_inner.reset();
    m_tiff.reset();
    if (m_opener) {
        // A frame file kept elsewhere is only read.
        auto bytes = writing ? nullptr : m_opener(m_name);
        // Null covers both a request to write and an opener that delivered nothing; either way
        // open() returns false with the mode put back to NotOpen.
        if (!bytes) {
            setOpenMode(NotOpen);
            return false;
        }
        m_tiff = std::make_unique<TifFileDevice>(std::move(bytes), m_name);
    } else {
        FileDescriptor fd = writing ? m_folder->openForWriting(m_name) : m_folder->openForReading(m_name);
        if (!fd) {
            setOpenMode(NotOpen);
            return false;
        }
        auto file = std::make_unique<IoFileDevice>(m_folder->pathOf(m_name));
        // The device works on the descriptor the folder has just opened. release() gives up fd's
        // ownership, so the handle is not closed when fd leaves scope.
        file->adoptHandle(fd.release());
        m_tiff = std::make_unique<TifFileDevice>(std::move(file));
    }
    if (!m_tiff->open(writing ? IoDevice::Write : IoDevice::Read, options, nullptr)) {
        setOpenMode(NotOpen);
        return false;
    }
    // The documents are handed over once the TIFF device is open and before its frame is opened. A
    // JSON null, or a null metadata pointer, means there is nothing to set.
    if (writing) {
        if (!m_attributes.is_null())
            m_tiff->setAttributes(m_attributes);
        if (m_metadata && !m_metadata->is_null())
            m_tiff->setMetadata(*m_metadata);
    }
    // A frame file is used for one frame only, so the index is 0 whatever the frame's position in
    // the manifest.
    m_inner = m_tiff->imageData(0);
    if (!m_inner || !m_inner->open(mode)) {
        m_inner.reset();
        m_tiff->close();
        setOpenMode(NotOpen);
        return false;
    }
    // The mode reported is the one the inner device settled on, which replaces the requested one.
    setOpenMode(m_inner->openMode());
    return true;
}

void JsonFileDevice::ImageData::close()
{
    // The inner data is closed before the TIFF device it borrows. Neither object is destroyed, so
    // target() still returns the closed inner data until the next open() replaces it.
    IoImageDataDevice::close();
    if (m_inner && m_inner->isOpen())
        m_inner->close();
    if (m_tiff)
        m_tiff->close();
}

IoImageDataDevice& JsonFileDevice::ImageData::target() const
{
    // Null before the first successful open() and after a failed one.
    if (!m_inner)
        throw std::logic_error("JsonFileDevice::ImageData::idd imageDataDevice not available");
    return *m_inner;
}

// The order of the list fixes the plane numbers: files[0] is plane 0.
JsonFileDevice::ImageDataN::ImageDataN(std::vector<std::shared_ptr<ImageData>> files) : m_files(std::move(files)) {}

JsonFileDevice::ImageDataN::~ImageDataN() = default;

// Fails in two ways: false when a file does not open, an exception when the files open but do not
// match. Both close everything first; if the second of three files fails, the first is closed
// again and the third is never tried.
bool JsonFileDevice::ImageDataN::open(OpenMode mode)
{
    IoImageDataDevice::open(mode);
    for (const auto& file : m_files) {
        if (!file->open(mode)) {
            close();
            return false;
        }
    }
    // The layout can be compared only now, because the size and format queries need each file's
    // inner data. The empty check protects front().
    if (!m_files.empty() && !sameLayout()) {
        close();
        throw std::runtime_error("JsonFileDevice::ImageDataN: component files differ in size or pixel type");
    }
    if (!m_files.empty())
        setOpenMode(m_files.front()->openMode());
    return true;
}

// The plane conversions size one buffer by the first plane and reuse it for every plane.
bool JsonFileDevice::ImageDataN::sameLayout() const
{
    const ImageData& first = *m_files.front();
    // The first file is compared with itself too, so the tests for one component and one plane
    // apply even to a single file. Two 512 x 512 files storing 16 bits, one using 12 and the other
    // 16, are rejected.
    return std::all_of(m_files.begin(), m_files.end(), [&first](const std::shared_ptr<ImageData>& file) {
        return file->width() == first.width() && file->height() == first.height() &&
               file->bitsPerComponentStored() == first.bitsPerComponentStored() &&
               file->bitsPerComponentUsed() == first.bitsPerComponentUsed() && file->componentsPerPixel() == 1 &&
               file->planes() == 1 && file->dataFormat() == first.dataFormat() &&
               file->lineAlignment() == first.lineAlignment();
    });
}

// Closes whatever is open, so that a failed open leaves nothing behind.
void JsonFileDevice::ImageDataN::close()
{
    for (const auto& file : m_files)
        if (file->isOpen())
            file->close();
    if (isOpen())
        IoImageDataDevice::close();
}

long long JsonFileDevice::ImageDataN::planes() const { return static_cast<long long>(m_files.size()); }
long long JsonFileDevice::ImageDataN::currentPlane() const { return m_plane; }
// Accepts any number; the range is checked when target() is next called. With three files,
// setCurrentPlane(3) succeeds and the following read throws.
void JsonFileDevice::ImageDataN::setCurrentPlane(long long plane) { m_plane = plane; }

IoImageDataDevice& JsonFileDevice::ImageDataN::target() const
{
    // The plane number is the caller's; an index beyond the files must not reach memory.
    if (m_plane < 0 || m_plane >= planes())
        throw std::out_of_range("JsonFileDevice::ImageDataN: plane " + std::to_string(m_plane) + " out of range");
    return *m_files[static_cast<std::size_t>(m_plane)];
}

} // namespace Kiv
