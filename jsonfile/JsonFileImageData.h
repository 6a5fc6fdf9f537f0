// Frame image data of a manifest: one TIFF file per frame, or one per component; every
// pixel operation is handed to the TIFF device's own image data.
#pragma once

#include "imagedata/IoImageDataDevice.h"
#include "jsonfile/JsonFileDevice.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Kiv {

class ManifestFolder;
class TifFileDevice;

namespace detail {

// Hands every layout and transfer operation to target(); rectangles are not offered.
class ForwardingImageData : public IoImageDataDevice {
public:
    bool shouldFix16bitDataOverflow(std::uint16_t* mask) const override;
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

protected:
    virtual IoImageDataDevice& target() const = 0;
};

} // namespace detail

// One frame file holding all components of the frame.
class JsonFileDevice::ImageData : public detail::ForwardingImageData {
public:
    // The file `name` below the manifest's folder, opened only through that folder's checks.
    // The documents are handed to the TIFF device when the frame is written; null: none. The
    // metadata is shared by every frame of the manifest and can hold thousands of channels.
    ImageData(std::shared_ptr<const ManifestFolder> folder, std::string name, nlohmann::json attributes,
              std::shared_ptr<const nlohmann::json> metadata);
    // The frame file's bytes come from `opener`, given the name as the manifest has it.
    ImageData(std::string name, IoDeviceOpener opener, nlohmann::json attributes,
              std::shared_ptr<const nlohmann::json> metadata);
    ~ImageData() override;

    bool open(OpenMode mode) override;
    void close() override;

protected:
    IoImageDataDevice& target() const override;

private:
    std::shared_ptr<const ManifestFolder> m_folder;
    std::string m_name;
    IoDeviceOpener m_opener; // set for frame files kept elsewhere, read through it
    std::unique_ptr<TifFileDevice> m_tiff;
    nlohmann::json m_attributes;
    std::shared_ptr<const nlohmann::json> m_metadata;
    std::unique_ptr<IoImageDataDevice> m_inner; // borrows m_tiff, so it is declared after it
};

// One frame file per component: component n is plane n.
class JsonFileDevice::ImageDataN : public detail::ForwardingImageData {
public:
    explicit ImageDataN(std::vector<std::shared_ptr<ImageData>> files);
    ~ImageDataN() override;

    bool open(OpenMode mode) override;
    void close() override;
    long long planes() const override;
    long long currentPlane() const override;
    void setCurrentPlane(long long plane) override;

protected:
    IoImageDataDevice& target() const override;

private:
    bool sameLayout() const;

    std::vector<std::shared_ptr<ImageData>> m_files;
    long long m_plane = 0;
};

} // namespace Kiv
