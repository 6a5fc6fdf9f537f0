// The private-tag TIFF reader: directories of one size become a frame sequence (compPlanes
// directories per frame) with the legacy metadata carried in the private tag blobs.
#pragma once

#include "tiff/BaseFormat.h"
#include "tiff/PrivateTagBlob.h"

#include <optional>

namespace Kiv {

// Read-only reader built by create, which finds and parses the blobs before handing the object
// out; an object made with the constructor alone has no metadata and a single frame. Pixel calls
// select a directory and then read it, so they share the base class's current directory and depend
// on that order. Metadata calls fill the caches below on first use, which is why even getters are
// not const.
class TifFileDevice::KivFormat : public BaseFormat {
public:
    KivFormat(TIFF* tiff, double fileTime);

    // Null when the file carries none of the private blobs (or is being written).
    static std::unique_ptr<KivFormat> create(TIFF* tiff, bool writable, double fileTime);

    // Directories per frame, multiplied by the samples when these are stored as separate planes.
    long long planes() const override;
    void readPlane(std::uint32_t index, long long plane, void* destination, long long lineBytes) override;
    void readTile(std::uint32_t index, long long plane, long long x, long long y, void* destination,
                  long long lineBytes) override;
    void readStrip(std::uint32_t index, long long plane, long long row, void* destination,
                   long long lineBytes) override;
    void writePlane(std::uint32_t index, long long plane, const void* source, long long lineBytes) override;
    void writeTile(std::uint32_t index, long long plane, long long x, long long y, const void* source,
                   long long lineBytes) override;
    void writeStrip(std::uint32_t index, long long plane, long long row, const void* source,
                    long long lineBytes) override;
    // Builds the experiment document first if needed, so it can throw on bad metadata.
    const LoopIndexOdometer& loopOdometer() override;
    nlohmann::json attributes() override;
    void setAttributes(const nlohmann::json& attributes) override;
    ByteVector customData(const std::string& name) override;
    // `index` is matched against the key stored in the blob, not against a position in the list.
    ByteVector customData(const std::string& name, std::uint32_t index) override;
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, std::uint32_t index) override;
    nlohmann::json experiment() override;
    nlohmann::json frameMetadata(std::uint32_t index, const std::string& pointer) override;
    nlohmann::json metadata() override;
    void setMetadata(const nlohmann::json& metadata) override;
    nlohmann::json rawMetadata() override;
    nlohmann::json textInfo() override;

    std::uint32_t compPlanes() const { return m_compPlanes; }
    std::uint32_t frameCount() const { return m_frameCount; }

private:
    // One blob with the sections parsed from it.
    struct FlatBlob {
        // The sections are offsets into these bytes, so they must not change after parsing.
        ByteVector bytes;
        TiffBlob::Sections sections;
        std::optional<ByteVector> section(const std::string& name) const;
    };
    struct FrameBlob {
        ByteVector bytes;
        TiffBlob::FrameSections sections;
        std::optional<ByteVector> item(const std::string& name, std::uint32_t key) const;
        // The item for key 0, or nothing if the smallest key is another one.
        std::optional<ByteVector> firstItemIfKeyZero(const std::string& name) const;
    };

    void selectFrameDirectory(std::uint32_t index, long long plane);
    // Returns false, without moving, when a frame takes more than one directory.
    bool selectSingleDirectoryFrame(std::uint32_t index) override;
    nlohmann::json namedSection(const char* name) const;
    const nlohmann::json& cachedRawMetadata();
    const nlohmann::json& cachedAttributes();
    const nlohmann::json& cachedExperiment();
    const nlohmann::json& cachedTextInfo();
    const nlohmann::json& cachedGlobalMetadata();
    const nlohmann::json& cachedMetadata();
    double frameTime(std::uint32_t index);

    FlatBlob m_raw;
    FlatBlob m_xml;
    FrameBlob m_rawSeq;
    FrameBlob m_xmlSeq;
    // Kept at 1 or more, as the frame count is found by dividing by it.
    std::uint32_t m_compPlanes = 1;
    std::uint32_t m_frameCount = 1;

    // An empty optional means not computed yet; a null document is a finished result.
    std::optional<nlohmann::json> m_rawMetadata;
    std::optional<nlohmann::json> m_attributes;
    std::optional<nlohmann::json> m_experiment;
    std::optional<nlohmann::json> m_textInfo;
    std::optional<nlohmann::json> m_globalMetadata;
    std::optional<nlohmann::json> m_metadata;
    std::optional<std::vector<double>> m_frameTimes;
    // Valid only once m_experiment is set; read it through loopOdometer.
    LoopIndexOdometer m_experimentLoops;
};

} // namespace Kiv
