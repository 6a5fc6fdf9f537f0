// The image file facade for library users: one class for every file kind, with the
// metadata documents as typed records, and copy, move and delete of whole image files.
#pragma once

#include "api/ImageFileDevices.h"
#include "api/IoImageFileDevice.h"
#include "imagedata/ImageRead.h"
#include "imagedata/IoImageDataDevice.h"
#include "io/IoDeviceOpener.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Kiv {

class IoImageFile {
public:
    // Values are the positions of the texts in the JSON vocabulary.
    enum class CompressionType : std::int32_t { None = 0, Lossless = 1, Lossy = 2 };
    enum class PixelDataFormat : std::int32_t { Unsigned = 0, Float = 1 };
    // Each number is an index into loopTypeTexts, so a new type goes at the end of both; without
    // its text it would be written as "unknown".
    enum class ExperimentLoopType : std::int32_t {
        Unknown = 0,
        XYPosLoop = 1,
        TimeLoop = 2,
        NETimeLoop = 3,
        ZStackLoop = 4
    };
    enum class AxisInterpretation : std::int32_t { Distance = 0, Time = 1 };

    // In a default record the numbers are zero and the enumerations hold their first values, which
    // is what the getter returns for keys the document lacks.
    struct Attributes {
        std::int64_t bitsPerComponentInMemory = 0;
        std::int64_t bitsPerComponentSignificant = 0;
        std::int64_t componentCount = 0;
        double compressionLevel = 0.0;
        CompressionType compressionType = CompressionType::None;
        std::int64_t heightPx = 0;
        PixelDataFormat pixelDataType = PixelDataFormat::Unsigned;
        std::int64_t sequenceCount = 0;
        std::int64_t tileHeightPx = 0;
        std::int64_t tileWidthPx = 0;
        std::int64_t widthBytes = 0;
        std::int64_t widthPx = 0;
    };

    struct ExperimentLoop {
        ExperimentLoopType type = ExperimentLoopType::Unknown;
        std::int32_t count = 0;
        std::int32_t nestingLevel = 0;
        // An empty object, not null, so a loop without parameters is written with {}. The content
        // is passed through as it is, without a check of its layout.
        nlohmann::json parameters = nlohmann::json::object();
    };

    struct ChannelInfo {
        std::string name;
        std::int64_t index = 0;
        // All bits are set by default. The text form drops the high byte, so a default color that
        // is written and read back returns as 0x00FFFFFF.
        std::uint32_t colorRGB = 0xFFFFFFFF; // red in the low byte, then green, then blue
        double excitationLambdaNm = 0.0;
        double emissionLambdaNm = 0.0;
    };

    struct MicroscopeInfo {
        std::string objectiveName;
        double objectiveMagnification = 1.0;
        double objectiveNumericalAperture = 1.0;
        double projectiveMagnification = 1.0;
        double zoomMagnification = 1.0;
        double immersionRefractiveIndex = 1.0;
        double pinholeDiameterUm = 1.0;
        // A set, so repeated flags merge and are written in sorted order.
        std::set<std::string> modalityFlags;
    };

    // from_json reads the three-element arrays entry by entry but takes the two matrices only
    // whole.
    struct VolumeInfo {
        std::array<bool, 3> axesCalibrated{};
        std::array<double, 3> axesCalibration{};
        std::array<AxisInterpretation, 3> axesInterpretation{};
        std::array<std::int64_t, 3> voxelCount{};
        std::int64_t bitsPerComponentInMemory = 0;
        std::int64_t bitsPerComponentSignificant = 0;
        std::int64_t componentCount = 0;
        PixelDataFormat componentDataFormat = PixelDataFormat::Unsigned;
        std::array<double, 4> cameraTransformationMatrix{1.0, 0.0, 0.0, 1.0};
        // Read as two rows of three, the default is 1 0 0 and 0 1 0: the identity with no offset.
        std::array<double, 6> pixelToStageTransformationMatrix{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    };

    // The nested records channel, microscope and volume are replaced as a whole when their key is
    // present, not merged field by field.
    struct ChannelMetadata {
        ChannelInfo channel;
        // Keys are the names from the document, or "0", "1" and so on when the document holds an
        // array.
        std::map<std::string, std::int32_t> loops;
        MicroscopeInfo microscope;
        VolumeInfo volume;
    };

    struct Metadata {
        // 1 is also what from_json sets when the document has no frame count, whatever the record
        // held before.
        std::int64_t frameCount = 1;
        // The document's channel count is written from the size of this vector and is not read
        // back.
        std::vector<ChannelMetadata> channels;
    };

    struct FrameTime {
        double relativeTimeMs = 0.0;
        double absoluteJulianDayNumber = 0.0;
        // Stored as a text, not a boolean: any non-empty text reads as true, and false is written
        // by leaving the key out.
        bool timerSourceHardware = false;
    };

    struct FramePosition {
        std::array<double, 3> stagePositionUm{};
    };

    struct ChannelFrameMetadata {
        FrameTime time;
        FramePosition position;
    };

    struct FrameMetadata {
        std::vector<ChannelFrameMetadata> channels;
    };

    // The serializer goes through the table textInfoFields, so a new field must be added there as
    // well or it is neither read nor written.
    struct TextInfo {
        std::string imageId;
        std::string type;
        std::string group;
        std::string sampleId;
        std::string author;
        std::string description;
        std::string capturing;
        std::string sampling;
        std::string location;
        std::string date;
        std::string conclusion;
        std::string info;
        std::string info2;
        std::string optics;
        std::string appVersion;
    };

    // Text forms of the enumerations; an unknown text reads as the first value.
    static std::string convertCompressionType(CompressionType value);
    static CompressionType convertCompressionType(const std::string& text);
    static std::string convertPixelDataFormat(PixelDataFormat value);
    static PixelDataFormat convertPixelDataFormat(const std::string& text);
    static std::string convertExperimentLoopType(ExperimentLoopType value);
    static ExperimentLoopType convertExperimentLoopType(const std::string& text);
    static std::string convertAxisInterpretation(AxisInterpretation value);
    static AxisInterpretation convertAxisInterpretation(const std::string& text);
    // "#rrggbb"; the high byte is not written.
    static std::string convertColorRGB(std::uint32_t color);
    // "#rrggbb", "0xrrggbb" or "rrggbb"; 0 when the text does not parse.
    static std::uint32_t convertColorRGB(const std::string& text);

    explicit IoImageFile(const std::string& fileNameUtf8);
    explicit IoImageFile(const std::wstring& fileName);
    // Takes ownership of a device the caller has chosen. A null pointer is accepted and gives a
    // facade for which isNull() is true.
    explicit IoImageFile(std::unique_ptr<IoImageFileDevice> device);
    // The device has a single owner. Deleting the copies also leaves the class without move
    // operations, so pass a facade by reference or pointer.
    IoImageFile(const IoImageFile&) = delete;
    IoImageFile& operator=(const IoImageFile&) = delete;
    // Releases the device without calling close() itself; what happens to an open file then is up
    // to the device.
    virtual ~IoImageFile();

    // A new, unopened device of the first class that claims the name (container, TIFF,
    // manifest), or null.
    static std::unique_ptr<IoImageFileDevice> createIoImageFileDevice(std::string fileNameUtf8);
    static std::unique_ptr<IoImageFileDevice> createIoImageFileDevice(std::wstring fileName);
    // The same for a file kept elsewhere: its kind comes from `nameUtf8` (a URL's path will
    // do), its bytes from `bytes`, a manifest's frame files from `opener` (given names relative
    // to the manifest, which must stay inside its folder). Such a device opens for reading only.
    static std::unique_ptr<IoImageFileDevice>
    createIoImageFileDevice(const std::string& nameUtf8, std::unique_ptr<IoDevice> bytes, IoDeviceOpener opener);
    // A new, unopened device of the given kind, whatever the name ends in.
    static std::unique_ptr<IoImageFileDevice> createIoImageFileDevice(std::string fileNameUtf8, ImageFileKind kind);

    bool isNull() const { return !m_device; }
    bool isValid() const { return static_cast<bool>(m_device); }

    // The operations below need a device: check isValid() first.
    bool open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, std::int32_t* error);
    // Opens for reading, over the same file as `other` (open, of the same kind), what `other`
    // has loaded shared where the kind allows (a container's chunk map and documents), else
    // as open() with `options` does: a second device for another thread, at little cost.
    bool openLike(IoImageFile& other, IoImageFileDevice::OpenOptions options, std::int32_t* error);
    void close();
    IoDevice::OpenMode openMode() const;
    bool isOpen() const;
    bool isOpenForRead() const;
    bool isOpenForWrite() const;
    std::string filename() const;
    std::uint32_t sequenceCount() const;
    bool sequenceIndex(const std::vector<std::uint32_t>& loopIndexes, std::uint32_t* index) const;
    std::vector<std::uint32_t> loopIndexes(std::uint32_t index) const;
    std::vector<std::vector<std::uint32_t>> allLoopIndexes() const;
    std::unique_ptr<IoImageDataDevice> imageData(std::uint32_t index) const;

    // Frames below this size are copied on the calling thread: starting threads costs more
    // than they save there.
    static constexpr long long SingleThreadFrameBytes = 1LL << 20;

    // Reads frame `index` as `read` asks (whole, rectangle or reduced; RGB samples optionally
    // as red, green, blue) into `destination`, `size` bytes holding output lines `stride`
    // bytes apart. Takes the format's direct path where it has one and never maps the file,
    // so a file cut while open gives an error, not a fault. False when the frame has no
    // data: the destination's lines are then zero.
    bool readImage(std::uint32_t index, const ImageRead& read, void* destination, long long stride,
                   std::size_t size) const;
    // Throws what readImage throws for a frame whose size its file cannot explain, so that a
    // caller can ask before allocating the frame's buffer.
    void requireReadable(std::uint32_t index) const;
    // A file still being written (a container opened with FollowWrites): refresh() picks up what
    // its writer added and says whether anything was; framesStored() counts the frames from 0 on
    // that the file holds whole; isComplete() tells whether the writer has finished. Files of
    // other kinds, and containers opened as usual, are complete: all their frames are stored.
    bool refresh();
    std::uint32_t framesStored() const;
    bool isComplete() const;

    Attributes attributes() const;
    // The whole record is written, every field included, so to change one value get the record
    // first, alter it and set it back.
    void setAttributes(const Attributes& attributes);
    Metadata metadata() const;
    void setMetadata(const Metadata& metadata);
    FrameMetadata frameMetadata(std::uint32_t index) const;
    void setFrameMetadata(std::uint32_t index, const FrameMetadata& metadata);
    std::vector<ExperimentLoop> experiment() const;
    void setExperiment(const std::vector<ExperimentLoop>& experiment);
    TextInfo textInfo() const;
    void setTextInfo(const TextInfo& textInfo);

    // Whole image files, the frame files of a manifest included. A runtime error when no
    // device class claims the name (for copy and move: both names).
    static bool copyFile(const std::string& source, const std::string& target, bool overwrite);
    static bool moveFile(const std::string& source, const std::string& target);
    static bool deleteFile(const std::string& name);

private:
    // Set by the constructors and not replaced afterwards; null when no device class claimed the
    // name. open() tests it, while the other operations dereference it directly.
    std::unique_ptr<IoImageFileDevice> m_device;
};

} // namespace Kiv

// to_json writes every field; from_json updates the record in place, keeping the current
// value wherever the document leaves a field out.
namespace nlohmann {

// The JSON library finds the conversions through this template, so call sites do not name it:
// passing a record where json is expected, or calling get_to, is enough.
template <>
struct adl_serializer<Kiv::IoImageFile::Attributes> {
    static void to_json(json& j, const Kiv::IoImageFile::Attributes& record);
    static void from_json(const json& j, Kiv::IoImageFile::Attributes& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::ExperimentLoop> {
    static void to_json(json& j, const Kiv::IoImageFile::ExperimentLoop& record);
    // The parameters are not kept: without their key they are reset to an empty object.
    static void from_json(const json& j, Kiv::IoImageFile::ExperimentLoop& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::ChannelInfo> {
    static void to_json(json& j, const Kiv::IoImageFile::ChannelInfo& record);
    static void from_json(const json& j, Kiv::IoImageFile::ChannelInfo& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::MicroscopeInfo> {
    static void to_json(json& j, const Kiv::IoImageFile::MicroscopeInfo& record);
    static void from_json(const json& j, Kiv::IoImageFile::MicroscopeInfo& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::VolumeInfo> {
    static void to_json(json& j, const Kiv::IoImageFile::VolumeInfo& record);
    static void from_json(const json& j, Kiv::IoImageFile::VolumeInfo& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::ChannelMetadata> {
    static void to_json(json& j, const Kiv::IoImageFile::ChannelMetadata& record);
    static void from_json(const json& j, Kiv::IoImageFile::ChannelMetadata& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::Metadata> {
    static void to_json(json& j, const Kiv::IoImageFile::Metadata& record);
    static void from_json(const json& j, Kiv::IoImageFile::Metadata& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::FrameTime> {
    static void to_json(json& j, const Kiv::IoImageFile::FrameTime& record);
    static void from_json(const json& j, Kiv::IoImageFile::FrameTime& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::FramePosition> {
    static void to_json(json& j, const Kiv::IoImageFile::FramePosition& record);
    static void from_json(const json& j, Kiv::IoImageFile::FramePosition& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::ChannelFrameMetadata> {
    static void to_json(json& j, const Kiv::IoImageFile::ChannelFrameMetadata& record);
    static void from_json(const json& j, Kiv::IoImageFile::ChannelFrameMetadata& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::FrameMetadata> {
    static void to_json(json& j, const Kiv::IoImageFile::FrameMetadata& record);
    static void from_json(const json& j, Kiv::IoImageFile::FrameMetadata& record);
};

template <>
struct adl_serializer<Kiv::IoImageFile::TextInfo> {
    static void to_json(json& j, const Kiv::IoImageFile::TextInfo& record);
    static void from_json(const json& j, Kiv::IoImageFile::TextInfo& record);
};

// A null experiment reads as no loops; the loops start from default records, in order.
template <>
struct adl_serializer<std::vector<Kiv::IoImageFile::ExperimentLoop>> {
    // The vector has its own specialisation because the library's general vector conversion throws
    // on null.
    static void to_json(json& j, const std::vector<Kiv::IoImageFile::ExperimentLoop>& loops);
    static void from_json(const json& j, std::vector<Kiv::IoImageFile::ExperimentLoop>& loops);
};

} // namespace nlohmann
