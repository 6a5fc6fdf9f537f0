// Chooses the device class for a file by its name: the one place that knows every format.
#pragma once

#include "api/IoImageFileDevice.h"

#include <memory>
#include <string>

namespace Kiv {

// A closed device for the file; a runtime error "unrecognized file format" when no class claims it.
std::unique_ptr<IoImageFileDevice> createImageFileDevice(const std::string& utf8Name);
std::unique_ptr<IoImageFileDevice> createImageFileDevice(const std::wstring& name);

} // namespace Kiv
