// Test support for the Python package: container files written through the library's own writer.
#pragma once

#include "container/ChunkedDevice.h"
#include "container/VxqFileDevice.h"
#include "io/ByteVector.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace VxqPythonSupport {

inline Kiv::ByteVector toBytes(const std::string& data) { return Kiv::ByteVector(data.begin(), data.end()); }

// Raw metadata first (frames take their geometry from it), then extra chunks, then frames.
inline void writeContainer(const std::string& path, const std::string& rawMetadata,
                           const std::vector<std::pair<std::uint32_t, std::string>>& frames,
                           const std::vector<std::pair<std::string, std::string>>& chunks, int major, int minor)
{
    Kiv::VxqFileDevice device(path);
    device.chunkedDevice().setVersion({major, minor});
    std::int32_t error = 0;
    if (!device.open(Kiv::IoDevice::Write, Kiv::IoImageFileDevice::StoreChunkMap, &error))
        throw std::runtime_error("could not create " + path + " (code " + std::to_string(error) + ")");
    if (!rawMetadata.empty())
        device.setRawMetadata(nlohmann::json::parse(rawMetadata));
    for (const auto& [name, data] : chunks)
        device.setChunkedData(name, toBytes(data));
    for (const auto& [index, data] : frames)
        device.setImageData(toBytes(data), index);
    device.close();
}

} // namespace VxqPythonSupport
