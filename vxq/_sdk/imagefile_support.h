// The public Python API's view of an image file: documents as JSON text, frames, rectangles
// and reduced frames copied into caller memory. Each concurrent reader takes its own open
// device from a small pool, so threads read frames in parallel without sharing libtiff or
// zlib state.
#pragma once

#include "api/IoImageFile.h"
#include "imagedata/IoImageDataDevice.h"
#include "imagedata/ImageRead.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace VxqPythonSupport {

// The exception being handled, for the Python side: kind 1 is an allocation failure, kind 2 an
// index out of range, 0 anything else. Call only inside a catch block.
struct ErrorInfo {
    int kind = 0;
    std::string message;
};

inline ErrorInfo currentError()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return {1, "out of memory"};
    } catch (const std::out_of_range& error) {
        return {2, error.what()};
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
    // With `recover`, a container whose chunk map is lost opens through a map rebuilt in memory.
    explicit ImageFileReader(const std::string& path, bool recover = false) : m_path(path), m_recover(recover)
    {
        auto device = createDevice(path);
        m_mainDevice = device.get();
        m_main = openFile(std::move(device), path, m_recover);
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

    std::vector<std::vector<std::uint32_t>> allLoopIndexes()
    {
        std::lock_guard<std::mutex> hold(m_mainLock);
        return m_main->allLoopIndexes();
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

    // Frame `index` as `read` asks, output lines `stride` bytes apart; `size` is the
    // destination's byte count. A frame missing from the file reads as zeros.
    void read(std::uint32_t index, Kiv::ImageRead read, void* destination, long long stride, std::size_t size,
              const FrameGeometry& expected)
    {
        read.expected = {expected.width, expected.height, expected.components, expected.bytesPerComponent};
        Lease lease(*this);
        lease.file().readImage(index, read, destination, stride, size);
    }

private:
    static std::unique_ptr<Kiv::IoImageFileDevice> createDevice(const std::string& path)
    {
        auto device = Kiv::IoImageFile::createIoImageFileDevice(path);
        if (!device)
            throw std::runtime_error("not an image file this library reads: " + path);
        return device;
    }

    static std::unique_ptr<Kiv::IoImageFile> openFile(std::unique_ptr<Kiv::IoImageFileDevice> device,
                                                      const std::string& path, bool recover)
    {
        auto file = std::make_unique<Kiv::IoImageFile>(std::move(device));
        std::int32_t error = 0;
        const auto options = Kiv::IoImageFileDevice::LoadChunkMap | Kiv::IoImageFileDevice::StoreChunkMap |
                             (recover ? Kiv::IoImageFileDevice::RecoverChunkMap : 0);
        if (!file->open(Kiv::IoDevice::Read, options, &error))
            throw std::runtime_error("cannot open " + path + (error ? " (code " + std::to_string(error) + ")" : ""));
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
                    m_file = std::move(owner.m_idle.back());
                    owner.m_idle.pop_back();
                }
            }
            if (!m_file)
                m_file = openFile(createDevice(owner.m_path), owner.m_path, owner.m_recover);
        }
        ~Lease()
        {
            std::lock_guard<std::mutex> hold(m_owner.m_poolLock);
            m_owner.m_idle.push_back(std::move(m_file));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Kiv::IoImageFile& file() { return *m_file; }

    private:
        ImageFileReader& m_owner;
        std::unique_ptr<Kiv::IoImageFile> m_file;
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
    bool m_recover = false;
    std::mutex m_mainLock;
    std::unique_ptr<Kiv::IoImageFile> m_main;
    Kiv::IoImageFileDevice* m_mainDevice = nullptr; // owned by m_main
    std::mutex m_poolLock;
    std::vector<std::unique_ptr<Kiv::IoImageFile>> m_idle;
};

} // namespace VxqPythonSupport
