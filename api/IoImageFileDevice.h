// The interface every image file kind implements: one device answers for one file.
#pragma once

#include "io/IoDevice.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kiv {

class IoImageDataDevice;

class IoImageFileDevice {
public:
    using OpenOptions = std::uint32_t;
    static constexpr OpenOptions NoOptions = 0;
    static constexpr OpenOptions LoadChunkMap = 1;  // read the container's chunk map while opening
    static constexpr OpenOptions StoreChunkMap = 2; // write it back when a writable file is closed
    // when the container's chunk map cannot be loaded, rebuild it in memory from the chunk
    // headers (the file itself is not changed)
    static constexpr OpenOptions RecoverChunkMap = 4;
    // a container still being written: the chunks it holds whole are found by their headers
    // (or by its own map when the file ends with one), and later chunks on each refresh
    static constexpr OpenOptions FollowWrites = 8;
    // a TIFF without the private tags presents every directory of the first one's layout as
    // a frame (one loop over the pages), for callers that lay the pages out themselves
    static constexpr OpenOptions TiffPages = 16;

    virtual ~IoImageFileDevice() = default;
    virtual bool open(IoDevice::OpenMode mode, OpenOptions options, std::int32_t* error) = 0;
    virtual void close() = 0;
    virtual IoDevice::OpenMode openMode() const = 0;
    virtual std::string filename() const = 0;
    virtual std::uint32_t sequenceCount() const = 0;
    virtual bool sequenceIndex(const std::vector<std::uint32_t>& loopIndexes, std::uint32_t* index) const = 0;
    virtual std::vector<std::uint32_t> loopIndexes(std::uint32_t index) const = 0;
    virtual std::vector<std::vector<std::uint32_t>> allLoopIndexes() const = 0;
    virtual nlohmann::json rawMetadata() const = 0;
    virtual nlohmann::json attributes() const = 0;
    virtual void setAttributes(const nlohmann::json& attributes) = 0;
    virtual nlohmann::json metadata() const = 0;
    virtual void setMetadata(const nlohmann::json& metadata) = 0;
    virtual nlohmann::json frameMetadata(std::uint32_t index, const std::string& pointer) const = 0;
    virtual void setFrameMetadata(std::uint32_t index, const nlohmann::json& metadata) = 0;
    virtual nlohmann::json experiment() const = 0;
    virtual void setExperiment(const nlohmann::json& experiment) = 0;
    virtual nlohmann::json textInfo() const = 0;
    virtual void setTextInfo(const nlohmann::json& textInfo) = 0;
    virtual std::unique_ptr<IoImageDataDevice> imageData(std::uint32_t index) const = 0;
    virtual nlohmann::json customMetadata(const std::string& name) const = 0;
    virtual nlohmann::json customMetadata(const std::string& name, std::uint32_t index) const = 0;
};

} // namespace Kiv
