// Format detection by file name for the flat interface.
#include "api/ImageFileDevices.h"

#include "container/VxqFileDevice.h"
#include "tiff/TifFileDevice.h"

#include <stdexcept>

namespace Kiv {

namespace {

template <class Name>
std::unique_ptr<IoImageFileDevice> deviceFor(const Name& name)
{
    if (VxqFileDevice::isAcceptableFilename(name))
        return std::make_unique<VxqFileDevice>(name);
    if (TifFileDevice::isAcceptableFilename(name))
        return std::make_unique<TifFileDevice>(name);
    throw std::runtime_error("unrecognized file format");
}

} // namespace

std::unique_ptr<IoImageFileDevice> createImageFileDevice(const std::string& utf8Name) { return deviceFor(utf8Name); }

std::unique_ptr<IoImageFileDevice> createImageFileDevice(const std::wstring& name) { return deviceFor(name); }

} // namespace Kiv
