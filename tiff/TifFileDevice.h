// The TIFF file device: reads TIFF files through libtiff over the library's byte devices,
// as one plain frame or, when the private metadata tags are present, as a frame sequence
// with full metadata; writes plain TIFF files.
#pragma once

#include "api/IoImageFileDevice.h"
#include "imagedata/IoImageDataDevice.h"
#include "io/ByteVector.h"
#include "io/IoDevice.h"

#include <cstddef>
#include <memory>
#include <string>

namespace Kiv {

class TifFileDevice : public IoImageFileDevice {
public:
    class Impl;
    struct Fields;
    class BaseFormat;
    class KivFormat;
    class ImageData;

    TifFileDevice();
    explicit TifFileDevice(const std::wstring& fileName);
    explicit TifFileDevice(const std::string& fileNameUtf8);
    // Over a byte device of the caller's, not yet open (for example a file device handed a
    // descriptor that was opened under the caller's checks).
    explicit TifFileDevice(std::unique_ptr<IoDevice> stream);
    // A memory image of a TIFF file; the bytes are copied.
    TifFileDevice(std::size_t size, const void* data);
    // Over a byte device the caller supplies (a file kept elsewhere); `name` is what filename() says.
    TifFileDevice(std::unique_ptr<IoDevice> bytes, std::string name);
    explicit TifFileDevice(std::unique_ptr<Impl> impl);
    ~TifFileDevice() override;

    static bool isAcceptableFilename(const std::wstring& name);
    static bool isAcceptableFilename(const std::string& utf8Name);

    bool open(IoDevice::OpenMode mode, OpenOptions options, std::int32_t* error) override;
    void close() override;
    IoDevice::OpenMode openMode() const override;
    std::string filename() const override;
    std::uint32_t sequenceCount() const override;
    bool sequenceIndex(const std::vector<std::uint32_t>& loopIndexes, std::uint32_t* index) const override;
    std::vector<std::uint32_t> loopIndexes(std::uint32_t index) const override;
    std::vector<std::vector<std::uint32_t>> allLoopIndexes() const override;
    nlohmann::json rawMetadata() const override;
    nlohmann::json attributes() const override;
    void setAttributes(const nlohmann::json& attributes) override;
    nlohmann::json metadata() const override;
    void setMetadata(const nlohmann::json& metadata) override;
    nlohmann::json frameMetadata(std::uint32_t index, const std::string& pointer) const override;
    void setFrameMetadata(std::uint32_t index, const nlohmann::json& metadata) override;
    nlohmann::json experiment() const override;
    void setExperiment(const nlohmann::json& experiment) override;
    nlohmann::json textInfo() const override;
    void setTextInfo(const nlohmann::json& textInfo) override;
    std::unique_ptr<IoImageDataDevice> imageData(std::uint32_t index) const override;
    nlohmann::json customMetadata(const std::string& name) const override;
    nlohmann::json customMetadata(const std::string& name, std::uint32_t index) const override;

    // Raw bytes of a named section are not offered by this device: always empty.
    ByteVector customData(const std::string& name) const;
    ByteVector customData(const std::string& name, std::uint32_t index) const;

private:
    BaseFormat& format() const;

    std::unique_ptr<Impl> m_impl;
};

} // namespace Kiv
