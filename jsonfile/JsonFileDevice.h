// The ".json" manifest device: an image set described by one JSON file that holds the
// metadata documents and names, frame by frame, the TIFF files with the pixels.
#pragma once

#include "api/IoFile.h"
#include "api/IoImageFileDevice.h"
#include "imagedata/IoImageDataDevice.h"
#include "io/IoDeviceOpener.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Kiv {

class JsonFileDevice : public IoImageFileDevice, public IoFile {
public:
    class Impl;
    class ImageData;
    class ImageDataN;

    JsonFileDevice();
    explicit JsonFileDevice(const std::wstring& fileName);
    explicit JsonFileDevice(const std::string& fileNameUtf8);
    // Not supported: a manifest names files beside it, so it needs a place on disk.
    JsonFileDevice(std::size_t size, const void* data);
    // A manifest read through a device the caller supplies, its frame files through `opener`
    // (given the names as the manifest has them, which must stay inside its folder); such a
    // manifest opens for reading only. `name` is what filename() says.
    JsonFileDevice(std::unique_ptr<IoDevice> manifest, std::string name, IoDeviceOpener opener);
    explicit JsonFileDevice(std::unique_ptr<Impl> impl);
    // Writes pending changes.
    ~JsonFileDevice() override;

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

    // The whole manifest as loaded and changed so far.
    nlohmann::json contents() const;
    // Writes pending changes to the manifest file.
    void flush();
    // The frame's "files" value, or null.
    nlohmann::json frameRef(std::uint32_t index) const;
    void setFrameRef(std::uint32_t index, const nlohmann::json& files);
    // Every frame file name as stored in the manifest, frames in sequence order.
    std::vector<std::string> allFrameFilenames() const;

    // A manifest together with its frame files, each reached only below its manifest's folder.
    // A frame name or file that would lead outside a folder, or that is not a regular file, is
    // a std::runtime_error naming it and the reason, before any file is touched; other
    // failures give false.
    bool copyFile(const std::string& source, const std::string& target, bool overwrite) override;
    bool moveFile(const std::string& source, const std::string& target) override;
    bool deleteFile(const std::string& name) const override;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace Kiv
