// The ".vxq" container file device: opens a chunked container, turns its metadata chunks
// into the JSON documents (each computed once), and creates one image data object per frame.
#pragma once

#include "api/IoImageFileDevice.h"
#include "imagedata/IoImageDataDevice.h"
#include "io/ByteVector.h"
#include "io/IoDevice.h"

#include <memory>
#include <string>

namespace Kiv {

class VxqFileDevice : public IoImageFileDevice {
public:
    // Code that sees just these declarations can hold a reference to a ChunkedDevice but cannot
    // call or create one.
    class ChunkedDevice;
    class ImageData;
    class Impl;

    // Frame n is stored in the chunk named this prefix, n in decimal and "!".
    static constexpr const char* FrameChunkPrefix = "ImageDataSeq|";

    VxqFileDevice();
    explicit VxqFileDevice(const std::wstring& fileName);
    explicit VxqFileDevice(const std::string& fileNameUtf8);
    VxqFileDevice(std::size_t size, const void* data);
    // Over a byte device the caller supplies (a file kept elsewhere); `name` is what filename() says.
    VxqFileDevice(std::unique_ptr<IoDevice> bytes, std::string name);
    explicit VxqFileDevice(std::unique_ptr<Impl> impl);
    ~VxqFileDevice() override;

    // Static, so a name can be tested before a device exists for it.
    static bool isAcceptableFilename(const std::wstring& name);
    static bool isAcceptableFilename(const std::string& utf8Name);

    ChunkedDevice& chunkedDevice();
    const ChunkedDevice& chunkedDevice() const;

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

    // Opens for reading over the same file as `other` (open), sharing the chunk map and the
    // documents `other` holds instead of reading them again: how a pool of devices, one per
    // thread, opens a file once.
    bool openSharing(VxqFileDevice& other, std::int32_t* error);
    // A file opened with FollowWrites: picks up the chunks its writer added since; true when any
    // did. Documents are computed anew after a metadata chunk arrived.
    bool refresh();
    // The count of frames from 0 on that the file holds whole. A raw frame is written in place
    // after its chunk is reserved, so while following it counts once a later chunk (or the
    // writer's map) shows that the writer moved on.
    std::uint32_t framesStored() const;
    // Following a file whose writer has stored its map (or a file opened as usual).
    bool isComplete() const;

    // From here down the calls carry no override: they are reached through a VxqFileDevice, not
    // through an IoImageFileDevice pointer.
    ByteVector customData(const std::string& name) const;
    ByteVector customData(const std::string& name, std::uint32_t index) const;
    ByteVector chunkedData(const std::string& name) const;
    void setChunkedData(const std::string& name, const ByteVector& bytes);
    bool setRawMetadata(const nlohmann::json& raw);
    bool setImageData(const ByteVector& bytes, std::uint32_t index);
    bool addImageData(const ByteVector& bytes, std::uint32_t index);
    bool setImageDataRect(const ByteVector& bytes, std::uint32_t index, const Rectangle& rectangle);
    bool addImageDataRect(const ByteVector& bytes, std::uint32_t index, const Rectangle& rectangle);

private:
    std::unique_ptr<Impl> m_impl;
};

// Adds `source` to `target` element by element: bytes and 16-bit words wrap around,
// 32-bit elements are floats.
void addData(const void* source, void* target, long long bitsStored, long long stride, long long lines);

} // namespace Kiv
