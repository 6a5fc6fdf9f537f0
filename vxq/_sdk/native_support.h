// Support for the Python package's low-level module: container files written through the
// library's own writer (for tests).
#pragma once

#include "container/ChunkedDevice.h"
#include "container/VxqFileDevice.h"
#include "imagedata/IoImageDataDevice.h"
#include "io/ByteVector.h"
#include "io/IoFileDevice.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace VxqPythonSupport {

inline Kiv::ByteVector toBytes(const std::string& data) { return Kiv::ByteVector(data.begin(), data.end()); }

// A container written through the library's writer one chunk at a time: raw metadata first
// (frames take their geometry from it), then chunks and frames as they come. flush() hands what
// was written so far to the file, so a reader following the file sees each frame whole.
class ContainerWriter {
public:
    ContainerWriter(const std::string& path, const std::string& rawMetadata, int major, int minor) : m_device(path)
    {
        m_device.chunkedDevice().setVersion({major, minor});
        std::int32_t error = 0;
        if (!m_device.open(Kiv::IoDevice::Write, Kiv::IoImageFileDevice::StoreChunkMap, &error))
            throw std::runtime_error("could not create " + path + " (code " + std::to_string(error) + ")");
        if (!rawMetadata.empty())
            m_device.setRawMetadata(nlohmann::json::parse(rawMetadata));
    }

    void addChunk(const std::string& name, const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        m_device.setChunkedData(name, Kiv::ByteVector(bytes, bytes + size));
    }

    void addFrame(std::uint32_t index, const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (!m_device.setImageData(Kiv::ByteVector(bytes, bytes + size), index))
            throw std::runtime_error("could not write frame " + std::to_string(index));
    }

    // A frame written in bands of whole lines, so that the caller holds a band rather than the
    // frame: raw lines go straight to their place in the file; a compressed frame is gathered by
    // the library and deflated when the frame ends.
    void beginFrame(std::uint32_t index)
    {
        if (m_frame)
            throw std::logic_error("frame " + std::to_string(m_frameIndex) + " is still being written");
        std::unique_ptr<Kiv::IoImageDataDevice> frame = m_device.imageData(index);
        if (!frame || !frame->open(Kiv::IoImageDataDevice::Write))
            throw std::runtime_error("could not write frame " + std::to_string(index));
        frame->setCurrentPlane(0);
        m_frame = std::move(frame);
        m_frameIndex = index;
    }

    // `rows` lines from `firstRow` on, each `stride` bytes apart in `data` (`size` bytes).
    void writeRows(long long firstRow, long long rows, const void* data, std::size_t size, long long stride)
    {
        if (!m_frame)
            throw std::logic_error("no frame begun");
        if (rows < 1 || firstRow < 0 || firstRow > m_frame->height() - rows)
            throw std::invalid_argument("rows " + std::to_string(firstRow) + " to " + std::to_string(firstRow + rows) +
                                        " are not lines of a frame of " + std::to_string(m_frame->height()));
        if (stride < 1 || static_cast<unsigned long long>(size) <
                              static_cast<unsigned long long>(rows) * static_cast<unsigned long long>(stride))
            throw std::invalid_argument("fewer bytes than the rows need");
        m_frame->writeCurrentPlaneRect(data, stride, Kiv::Rectangle{0, firstRow, m_frame->width(), rows});
    }

    void endFrame()
    {
        if (!m_frame)
            throw std::logic_error("no frame begun");
        std::unique_ptr<Kiv::IoImageDataDevice> frame = std::move(m_frame);
        frame->close(); // completes the chunk
    }

    void flush()
    {
        if (auto* file = dynamic_cast<Kiv::IoFileDevice*>(m_device.chunkedDevice().device()))
            file->flush();
    }

    // Stores the chunk map: the file is complete.
    void close()
    {
        m_frame.reset(); // a frame left open borrows the device's chunks
        m_device.close();
    }

private:
    Kiv::VxqFileDevice m_device;
    std::unique_ptr<Kiv::IoImageDataDevice> m_frame; // declared after the device: released first
    std::uint32_t m_frameIndex = 0;
};

inline void writeContainer(const std::string& path, const std::string& rawMetadata,
                           const std::vector<std::pair<std::uint32_t, std::string>>& frames,
                           const std::vector<std::pair<std::string, std::string>>& chunks, int major, int minor)
{
    ContainerWriter writer(path, rawMetadata, major, minor);
    for (const auto& [name, data] : chunks)
        writer.addChunk(name, data.data(), data.size());
    for (const auto& [index, data] : frames)
        writer.addFrame(index, data.data(), data.size());
    writer.close();
}

} // namespace VxqPythonSupport
