// Opening built TIFF images through the device and reading their frames, for the TIFF tests.
#pragma once

#include "TiffBuilder.h"

#include "tiff/TifFileDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tifftest {

using Kiv::IoImageDataDevice;
using tiffbuild::Bytes;

inline std::unique_ptr<Kiv::TifFileDevice> openMemory(const Bytes& bytes)
{
    auto device = std::make_unique<Kiv::TifFileDevice>(bytes.size(), bytes.data());
    if (!device->open(Kiv::IoDevice::Read, 0, nullptr))
        return nullptr;
    return device;
}

inline std::unique_ptr<IoImageDataDevice> openFrame(const Kiv::TifFileDevice& device, std::uint32_t index, bool strict)
{
    auto frame = device.imageData(index);
    frame->setPropertyInt(IoImageDataDevice::Property::Strict, strict ? 1 : 0);
    EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
    return frame;
}

// The frame as packed lines, each cut to its pixel bytes (the padding is dropped); lines the
// device does not write keep the fill byte.
inline Bytes packedRows(const Kiv::TifFileDevice& device, std::uint32_t index, bool strict = true,
                        std::uint8_t fill = 0xA5)
{
    auto frame = openFrame(device, index, strict);
    const long long stride = frame->packedLineSize(4);
    const long long line = frame->width() * frame->bytesPerComponent() * frame->channels();
    Bytes all(static_cast<std::size_t>(stride * frame->height()), fill);
    frame->packedImage(all.data(), stride);
    Bytes rows;
    for (long long y = 0; y < frame->height(); ++y)
        rows.insert(rows.end(), all.begin() + y * stride, all.begin() + y * stride + line);
    return rows;
}

// The message of the exception of type E that fn throws, or "(none)".
template <typename E = std::exception>
std::string messageOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "(none)";
}

// Runs fn and swallows the library's standard exceptions: damaged input may be refused in any
// of those ways, but nothing else may happen.
inline bool survives(const std::function<void()>& fn)
{
    try {
        fn();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

inline Bytes u16Bytes(const std::vector<std::uint32_t>& values) { return tiffbuild::littleEndian(values, 2); }
inline Bytes u32Bytes(const std::vector<std::uint32_t>& values) { return tiffbuild::littleEndian(values, 4); }

} // namespace tifftest
