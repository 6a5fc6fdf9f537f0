// libtiff over the library's byte devices: the client procedures, silent message handlers,
// an owning handle, the private tag definitions and typed access to custom tag values.
#pragma once

#include "io/IoDevice.h"

#include <tiffio.h>

#include <cstdint>
#include <memory>

namespace Kiv::TiffClient {

struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept;
};

// Closing the handle closes the byte device it was opened over.
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens a TIFF over `device`, which must already be open and must outlive the handle;
// `mode` is libtiff's mode text. Null when libtiff refuses the stream.
TiffHandle open(IoDevice& device, const char* mode);

// Declares the private tags so that libtiff keeps their values for the current and later directories.
void registerPrivateTags(TIFF* tiff);

// The bytes of a custom tag of 1-byte elements; false when the directory lacks it.
bool customBytes(TIFF* tiff, std::uint32_t tag, const std::uint8_t*& data, std::uint32_t& count);

// The first value of a numeric custom tag as a double; false when absent or empty.
bool customFirstNumber(TIFF* tiff, std::uint32_t tag, double& value);

} // namespace Kiv::TiffClient
