// Test support for the Python package: container files written through the library's own writer.
#pragma once

#include "container/ChunkedDevice.h"
#include "container/VxqFileDevice.h"
#include "io/ByteVector.h"
#include "io/IoFileDevice.h"

#include <nlohmann/json.hpp>

#include <cstdint>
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

    void flush()
    {
        if (auto* file = dynamic_cast<Kiv::IoFileDevice*>(m_device.chunkedDevice().device()))
            file->flush();
    }

    // Stores the chunk map: the file is complete.
    void close() { m_device.close(); }

private:
    Kiv::VxqFileDevice m_device;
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
