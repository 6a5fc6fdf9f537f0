// The public Python API's view of an image file: documents as JSON text, frames, rectangles
// and reduced frames copied into caller memory. Each concurrent reader takes its own open
// device from a small pool, so threads read frames in parallel without sharing libtiff or
// zlib state.
#pragma once

#include "api/IoImageFile.h"
#include "imagedata/ImageRead.h"
#include "imagedata/IoImageDataDevice.h"
#include "vxq/_sdk/remote_support.h"
#include "vxq/_sdk/tile_bands.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace VxqPythonSupport {

// A file its device refused to open, with the device's code (0 when it gave none).
class OpenError : public std::runtime_error {
public:
    OpenError(const std::string& message, std::int32_t code) : std::runtime_error(message), m_code(code) {}
    std::int32_t code() const { return m_code; }

private:
    std::int32_t m_code;
};

// The exception being handled, for the Python side: kind 1 is an allocation failure, kind 2 an
// index out of range, kind 3 a refused open (with its code), 0 anything else. Call only inside a
// catch block.
struct ErrorInfo {
    int kind = 0;
    std::string message;
    std::int32_t code = 0;
};

inline ErrorInfo currentError()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return {1, "out of memory"};
    } catch (const std::out_of_range& error) {
        return {2, error.what()};
    } catch (const OpenError& error) {
        return {3, error.what(), error.code()};
    } catch (const std::exception& error) {
        return {0, error.what()};
    } catch (...) {
        return {0, "unknown error"};
    }
}

struct FrameGeometry {
    long long width = 0;
    long long height = 0;
    long long components = 0;
    long long bytesPerComponent = 0;
    long long bitsUsed = 0;
    bool isFloat = false;
};

class ImageFileReader {
public:
    // With `recover`, a container whose chunk map is lost opens through a map rebuilt in memory;
    // with `follow`, a container still being written opens with the chunks it holds whole.
    // With `pages`, a TIFF without the private tags has one frame per page. `kind` names the
    // device class (0 container, 1 TIFF, 2 manifest) for a file whose content told it; -1
    // chooses by the name.
    explicit ImageFileReader(const std::string& path, bool recover = false, bool follow = false, bool pages = false,
                             int kind = -1)
        : m_path(path), m_recover(recover), m_follow(follow), m_pages(pages), m_kind(kind)
    {
        auto device = createDevice(path, kind);
        m_mainDevice = device.get();
        m_main = openFile(std::move(device), path, options());
    }

    // A file kept elsewhere, read through `source` (a vxq._remote.RemoteSource); `name` gives
    // its kind. Call with the interpreter lock held.
    ImageFileReader(PyObject* source, const std::string& name, bool pages)
        : m_path(name), m_create(remoteDevices(source, name)), m_pages(pages)
    {
        auto device = m_create();
        m_mainDevice = device.get();
        m_main = openFile(std::move(device), name, options());
    }

    // A followed file: picks up what its writer added; pooled devices catch up when next leased.
    bool refresh()
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        const bool changed = m_main->refresh();
        if (changed)
            ++m_generation;
        return changed;
    }

    std::uint32_t framesStored()
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        return m_main->framesStored();
    }

    bool isComplete()
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        return m_main->isComplete();
    }

    // JSON text of a document: 0 attributes, 1 metadata, 2 experiment, 3 text information, 4 raw metadata.
    std::string document(int which)
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        Kiv::IoImageFileDevice& device = *m_mainDevice;
        switch (which) {
        case 0: return device.attributes().dump();
        case 1: return device.metadata().dump();
        case 2: return device.experiment().dump();
        case 3: return device.textInfo().dump();
        default: return device.rawMetadata().dump();
        }
    }

    std::string frameMetadata(std::uint32_t index)
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        requireFrame(index);
        return m_mainDevice->frameMetadata(index, "").dump();
    }

    std::uint32_t sequenceCount()
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        return m_main->sequenceCount();
    }

    // One frame's loop indexes, by arithmetic: no list of every frame is built.
    std::vector<std::uint32_t> loopIndexes(std::uint32_t index)
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        requireFrame(index);
        return m_main->loopIndexes(index);
    }

    // The loop indexes of every frame into `destination`, `loops` values per frame, for a caller
    // that asks for the whole table (4 bytes a value, not a container per frame).
    void loopIndexTable(std::uint32_t* destination, std::size_t frames, std::size_t loops)
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        frames = std::min<std::size_t>(frames, m_main->sequenceCount());
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const std::vector<std::uint32_t> indexes = m_main->loopIndexes(static_cast<std::uint32_t>(frame));
            std::uint32_t* row = destination + frame * loops;
            std::fill(row, row + loops, 0u);
            std::copy_n(indexes.begin(), std::min(loops, indexes.size()), row);
        }
    }

    // The frame at these loop indexes, or -1 when none is.
    long long sequenceIndex(const std::vector<std::uint32_t>& loopIndexes)
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        std::uint32_t index = 0;
        if (!m_main->sequenceIndex(loopIndexes, &index) || index >= m_main->sequenceCount())
            return -1;
        return index;
    }

    // Per frame and channel, five numbers: relative time (ms), absolute time (Julian day) and
    // stage X, Y, Z (µm); NaN where the frame's document has none. `destination` holds
    // frames x `channels` x 5 doubles for the first frames of the sequence (a file still being
    // written may hold fewer than it plans); channels beyond a frame's own stay NaN.
    void frameValues(double* destination, std::size_t count, std::size_t channels)
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        if (channels == 0)
            throw std::invalid_argument("destination too small");
        const std::size_t frames = std::min<std::size_t>(m_main->sequenceCount(), count / channels / FrameValueCount);
        std::fill(destination, destination + frames * channels * FrameValueCount,
                  std::numeric_limits<double>::quiet_NaN());
        for (std::size_t frame = 0; frame < frames; ++frame)
            storeFrame(static_cast<std::uint32_t>(frame), destination + frame * channels * FrameValueCount, channels);
    }

    // The same numbers for the `count` frames `frames` names, row k for frames[k]: what a
    // selection of a long file needs, without a row for every frame of the file.
    void frameValuesOf(const std::uint32_t* frames, std::size_t count, double* destination, std::size_t channels)
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        if (channels == 0)
            throw std::invalid_argument("destination too small");
        std::fill(destination, destination + count * channels * FrameValueCount,
                  std::numeric_limits<double>::quiet_NaN());
        const std::uint32_t stored = m_main->sequenceCount();
        for (std::size_t k = 0; k < count; ++k)
            if (frames[k] < stored)
                storeFrame(frames[k], destination + k * channels * FrameValueCount, channels);
    }

    // The layout of a frame; a frame whose data is lost still has the layout its file declares.
    FrameGeometry geometry(std::uint32_t index)
    {
        Lease lease(*this);
        // Most devices know a frame's layout before reading it, so a damaged frame does not
        // keep the file from opening; the others are asked after opening the frame.
        try {
            if (auto frame = lease.file().imageData(index)) {
                const FrameGeometry unopened = geometryOf(*frame);
                if (unopened.width > 0 && unopened.height > 0 && unopened.bytesPerComponent > 0)
                    return unopened;
            }
        } catch (const std::logic_error&) {
            // the layout needs the frame opened
        }
        if (auto frame = openFrame(lease.file(), index))
            return geometryOf(*frame);
        return geometryOf(*lease.file().imageData(index));
    }

    // Throws what reading frame `index` would throw for a size its file cannot explain, so that
    // a caller can ask before allocating the frame's array.
    void checkFrame(std::uint32_t index)
    {
        Lease lease(*this);
        lease.file().requireReadable(index);
    }

    // Frame `index` as `read` asks, output lines `stride` bytes apart; `size` is the
    // destination's byte count. A frame missing from the file reads as zeros.
    void read(std::uint32_t index, Kiv::ImageRead read, void* destination, long long stride, std::size_t size,
              const FrameGeometry& expected)
    {
        read.expected = {expected.width, expected.height, expected.components, expected.bytesPerComponent};
        Lease lease(*this);
        lease.file().readImage(index, read, destination, stride, size);
    }

    // Frame indexes[k] into slot slots[k] of `destination` for every k: slot s holds the
    // `frameBytes` bytes from s * frameBytes on, output lines `stride` bytes apart; `size` is the
    // destination's byte count. One device of the pool reads them all, one after the other, so a
    // file of many small frames costs what its bytes cost, not a call per frame.
    void readFrames(const std::uint32_t* indexes, const std::int64_t* slots, std::size_t count, Kiv::ImageRead read,
                    std::uint8_t* destination, long long stride, std::size_t frameBytes, std::size_t size,
                    const FrameGeometry& expected)
    {
        read.expected = {expected.width, expected.height, expected.components, expected.bytesPerComponent};
        const std::size_t slotCount = frameBytes ? size / frameBytes : 0;
        for (std::size_t k = 0; k < count; ++k)
            if (slots[k] < 0 || static_cast<std::uint64_t>(slots[k]) >= slotCount)
                throw std::invalid_argument("destination too small");
        Lease lease(*this);
        for (std::size_t k = 0; k < count; ++k)
            lease.file().readImage(indexes[k], read, destination + static_cast<std::size_t>(slots[k]) * frameBytes,
                                   stride, frameBytes);
    }

    // The rectangle `read` asks for as one of the `tiles` tiles of a grid that share its lines
    // (dask's blocks): the full-width band of those lines is read once for all of them. Output
    // lines are `stride` bytes apart, the tile's own bytes.
    void readTile(std::uint32_t index, Kiv::ImageRead read, int tiles, std::uint8_t* destination, long long stride,
                  std::size_t size, const FrameGeometry& expected)
    {
        const Kiv::Rectangle tile = read.rectangle;
        const long long pixelBytes = expected.components * expected.bytesPerComponent;
        const long long bandStride = expected.width * pixelBytes;
        const bool inside = tile.x >= 0 && tile.y >= 0 && tile.width > 0 && tile.height > 0 &&
                            tile.x + tile.width <= expected.width && tile.y + tile.height <= expected.height;
        const bool shared = tiles > 1 && read.kind == Kiv::ImageRead::Kind::Rectangle && inside &&
                            tile.width < expected.width && stride == tile.width * pixelBytes &&
                            size >= static_cast<std::size_t>(tile.height * stride);
        if (!shared) {
            this->read(index, read, destination, stride, size, expected);
            return;
        }
        Kiv::ImageRead band = read;
        band.rectangle = {0, tile.y, expected.width, tile.height};
        m_bands.copyTile(index, tile.y, tile.height, bandStride, tile.x * pixelBytes, stride, tiles, destination,
                         [&](std::uint8_t* lines) {
                             this->read(index, band, lines, bandStride,
                                        static_cast<std::size_t>(tile.height * bandStride), expected);
                         });
    }

private:
    // Bands of tiles kept for the tiles still to come: a few per reading thread of the widest
    // frames dask users tile.
    static constexpr std::size_t SharedBandBytes = 64 << 20;

    std::unique_ptr<Kiv::IoImageFileDevice> newDevice() const
    {
        return m_create ? m_create() : createDevice(m_path, m_kind);
    }

    static std::unique_ptr<Kiv::IoImageFileDevice> createDevice(const std::string& path, int kind)
    {
        static constexpr Kiv::ImageFileKind kinds[] = {Kiv::ImageFileKind::Container, Kiv::ImageFileKind::Tiff,
                                                       Kiv::ImageFileKind::Manifest};
        auto device = kind >= 0 && kind < 3 ? Kiv::IoImageFile::createIoImageFileDevice(path, kinds[kind])
                                            : Kiv::IoImageFile::createIoImageFileDevice(path);
        if (!device)
            throw std::runtime_error("not an image file this library reads: " + path);
        return device;
    }

    Kiv::IoImageFileDevice::OpenOptions options() const
    {
        return Kiv::IoImageFileDevice::LoadChunkMap | Kiv::IoImageFileDevice::StoreChunkMap |
               (m_recover ? Kiv::IoImageFileDevice::RecoverChunkMap : 0) |
               (m_follow ? Kiv::IoImageFileDevice::FollowWrites : 0) |
               (m_pages ? Kiv::IoImageFileDevice::TiffPages : 0);
    }

    static std::unique_ptr<Kiv::IoImageFile> openFile(std::unique_ptr<Kiv::IoImageFileDevice> device,
                                                      const std::string& path,
                                                      Kiv::IoImageFileDevice::OpenOptions options)
    {
        auto file = std::make_unique<Kiv::IoImageFile>(std::move(device));
        std::int32_t error = 0;
        if (!file->open(Kiv::IoDevice::Read, options, &error))
            throw openError(path, error);
        return file;
    }

    static OpenError openError(const std::string& path, std::int32_t error)
    {
        return OpenError("cannot open " + path + (error ? " (code " + std::to_string(error) + ")" : ""), error);
    }

    // A device for the pool: it shares what the main device has loaded (a container's chunk
    // map and documents) instead of reading it again; `generation` is the main device's then.
    std::unique_ptr<Kiv::IoImageFile> openPooled(std::uint64_t* generation)
    {
        auto file = std::make_unique<Kiv::IoImageFile>(newDevice());
        std::int32_t error = 0;
        bool opened = false;
        {
            std::lock_guard<std::mutex> hold(m_mainLock);
            *generation = m_generation;
            opened = file->openLike(*m_main, options(), &error);
        }
        if (!opened)
            throw openError(m_path, error);
        return file;
    }

    // A device of the pool, returned when the lease ends.
    class Lease {
    public:
        explicit Lease(ImageFileReader& owner) : m_owner(owner)
        {
            {
                std::lock_guard<std::mutex> hold(owner.m_poolLock);
                if (!owner.m_idle.empty()) {
                    std::tie(m_file, m_generation) = std::move(owner.m_idle.back());
                    owner.m_idle.pop_back();
                }
            }
            if (!m_file) {
                m_file = owner.openPooled(&m_generation);
            } else if (const std::uint64_t current = owner.m_generation; m_generation != current) {
                m_file->refresh(); // a followed file grew since this device last looked
                m_generation = current;
            }
        }
        ~Lease()
        {
            std::lock_guard<std::mutex> hold(m_owner.m_poolLock);
            m_owner.m_idle.emplace_back(std::move(m_file), m_generation);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Kiv::IoImageFile& file() { return *m_file; }

    private:
        ImageFileReader& m_owner;
        std::unique_ptr<Kiv::IoImageFile> m_file;
        std::uint64_t m_generation = 0;
    };

    void requireFrame(std::uint32_t index)
    {
        if (index >= m_main->sequenceCount())
            throw std::out_of_range("frame index out of range: " + std::to_string(index));
    }

    // The opened frame (never mapped), or null when its data is missing from the file.
    static std::unique_ptr<Kiv::IoImageDataDevice> openFrame(Kiv::IoImageFile& file, std::uint32_t index)
    {
        if (index >= file.sequenceCount())
            throw std::out_of_range("frame index out of range: " + std::to_string(index));
        auto frame = file.imageData(index);
        if (!frame)
            throw std::runtime_error("cannot read frame " + std::to_string(index));
        if (!frame->open(Kiv::IoImageDataDevice::Read | Kiv::IoImageDataDevice::MappingSuppressed))
            return nullptr;
        return frame;
    }

    static constexpr std::size_t FrameValueCount = 5;

    static void storeNumber(const nlohmann::json& value, double& target)
    {
        if (value.is_number())
            target = value.get<double>();
    }

    // Row `row` of a frame's values (channels x 5); the caller holds m_mainLock.
    void storeFrame(std::uint32_t frame, double* row, std::size_t channels)
    {
        const nlohmann::json entries = m_mainDevice->frameMetadata(frame, "/channels");
        if (!entries.is_array())
            return;
        for (std::size_t c = 0; c < channels && c < entries.size(); ++c)
            storeFrameValues(entries[c], row + c * FrameValueCount);
    }

    static void storeFrameValues(const nlohmann::json& entry, double* values)
    {
        if (!entry.is_object())
            return;
        const auto time = entry.find("time");
        if (time != entry.end() && time->is_object()) {
            if (time->contains("relativeTimeMs"))
                storeNumber((*time)["relativeTimeMs"], values[0]);
            if (time->contains("absoluteJulianDayNumber"))
                storeNumber((*time)["absoluteJulianDayNumber"], values[1]);
        }
        const auto position = entry.find("position");
        if (position != entry.end() && position->is_object() && position->contains("stagePositionUm")) {
            const nlohmann::json& stage = (*position)["stagePositionUm"];
            for (std::size_t axis = 0; stage.is_array() && axis < 3 && axis < stage.size(); ++axis)
                storeNumber(stage[axis], values[2 + axis]);
        }
    }

    static FrameGeometry geometryOf(const Kiv::IoImageDataDevice& frame)
    {
        FrameGeometry g;
        g.width = frame.width();
        g.height = frame.height();
        g.components = frame.channels();
        g.bytesPerComponent = frame.bytesPerComponent();
        g.bitsUsed = frame.bitsPerComponentUsed();
        g.isFloat = frame.dataFormat() == Kiv::IoImageDataDevice::DataFormat::Float;
        return g;
    }

    std::string m_path;
    std::function<std::unique_ptr<Kiv::IoImageFileDevice>()> m_create; // set for files kept elsewhere
    bool m_recover = false;
    bool m_follow = false;
    bool m_pages = false;
    int m_kind = -1;
    std::atomic<std::uint64_t> m_generation{0}; // refreshes that found something
    std::mutex m_mainLock;
    std::unique_ptr<Kiv::IoImageFile> m_main;
    Kiv::IoImageFileDevice* m_mainDevice = nullptr; // owned by m_main
    std::mutex m_poolLock;
    std::vector<std::pair<std::unique_ptr<Kiv::IoImageFile>, std::uint64_t>> m_idle; // with their generation
    TileBands m_bands{SharedBandBytes};
};

} // namespace VxqPythonSupport
