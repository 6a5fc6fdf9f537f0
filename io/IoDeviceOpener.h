// Opens the byte device of a file named relative to another one (a manifest's frame files),
// for files the caller keeps elsewhere; null when there is no such file.
#pragma once

#include "io/IoDevice.h"

#include <functional>
#include <memory>
#include <string>

namespace Kiv {

using IoDeviceOpener = std::function<std::unique_ptr<IoDevice>(const std::string& relativeNameUtf8)>;

} // namespace Kiv
