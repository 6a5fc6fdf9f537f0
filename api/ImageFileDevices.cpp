// Format detection by file name for the flat interface and the facade.
#include "api/ImageFileDevices.h"

#include "container/VxqFileDevice.h"
#include "jsonfile/JsonFileDevice.h"
#include "tiff/TifFileDevice.h"

#include <algorithm>
#include <stdexcept>

namespace Kiv {

namespace {

// The flat interface reads containers and TIFF files only; manifests are the facade's.
template <class Name>
std::unique_ptr<IoImageFileDevice> firstClaiming(const Name& name, bool withManifests)
{
    // The order of these tests decides which class wins a name that two would claim. The
    // byte-source overload of findImageFileDevice and deviceClaimingAll repeat the same order, so
    // a new format has to be added in all three places.
    if (VxqFileDevice::isAcceptableFilename(name))
        return std::make_unique<VxqFileDevice>(name);
    if (TifFileDevice::isAcceptableFilename(name))
        return std::make_unique<TifFileDevice>(name);
    // With manifests off, a manifest name falls through to null, which deviceFor turns into its
    // error.
    if (withManifests && JsonFileDevice::isAcceptableFilename(name))
        return std::make_unique<JsonFileDevice>(name);
    return nullptr;
}

template <class Name>
std::unique_ptr<IoImageFileDevice> deviceFor(const Name& name)
{
    auto device = firstClaiming(name, false);
    if (!device)
        throw std::runtime_error("unrecognized file format");
    return device;
}

template <class Device>
bool claimsAll(std::initializer_list<std::string> names)
{
    // An empty list counts as claimed, since all_of is true over no elements; deviceClaimingAll
    // would then return a container device.
    return std::all_of(names.begin(), names.end(),
                       [](const std::string& name) { return Device::isAcceptableFilename(name); });
}

} // namespace

std::unique_ptr<IoImageFileDevice> createImageFileDevice(const std::string& utf8Name) { return deviceFor(utf8Name); }

std::unique_ptr<IoImageFileDevice> createImageFileDevice(const std::wstring& name) { return deviceFor(name); }

std::unique_ptr<IoImageFileDevice> findImageFileDevice(const std::string& utf8Name)
{
    return firstClaiming(utf8Name, true);
}

std::unique_ptr<IoImageFileDevice> findImageFileDevice(const std::wstring& name) { return firstClaiming(name, true); }

std::unique_ptr<IoImageFileDevice> findImageFileDevice(const std::string& utf8Name, std::unique_ptr<IoDevice> bytes,
                                                       IoDeviceOpener opener)
{
    // At most one branch moves from `bytes`. When no class claims the name, the byte source is
    // destroyed with the parameter and the caller cannot get it back.
    if (VxqFileDevice::isAcceptableFilename(utf8Name))
        return std::make_unique<VxqFileDevice>(std::move(bytes), utf8Name);
    if (TifFileDevice::isAcceptableFilename(utf8Name))
        return std::make_unique<TifFileDevice>(std::move(bytes), utf8Name);
    // A manifest also needs `opener` to reach its frame files, so with an empty opener the result
    // is null even for a manifest name.
    if (JsonFileDevice::isAcceptableFilename(utf8Name) && opener)
        return std::make_unique<JsonFileDevice>(std::move(bytes), utf8Name, std::move(opener));
    return nullptr;
}

std::unique_ptr<IoImageFileDevice> imageFileDeviceOfKind(ImageFileKind kind, const std::string& utf8Name)
{
    switch (kind) {
    case ImageFileKind::Container: return std::make_unique<VxqFileDevice>(utf8Name);
    case ImageFileKind::Tiff: return std::make_unique<TifFileDevice>(utf8Name);
    case ImageFileKind::Manifest: return std::make_unique<JsonFileDevice>(utf8Name);
    }
    // Reached only by a value cast from outside the enumerators; each named kind returns above.
    throw std::invalid_argument("unknown image file kind");
}

std::unique_ptr<IoImageFileDevice> deviceClaimingAll(std::initializer_list<std::string> utf8Names)
{
    // One class must claim every name, so a container source with a TIFF target gives null. The
    // device returned has no file name.
    if (claimsAll<VxqFileDevice>(utf8Names))
        return std::make_unique<VxqFileDevice>();
    if (claimsAll<TifFileDevice>(utf8Names))
        return std::make_unique<TifFileDevice>();
    if (claimsAll<JsonFileDevice>(utf8Names))
        return std::make_unique<JsonFileDevice>();
    return nullptr;
}

} // namespace Kiv
