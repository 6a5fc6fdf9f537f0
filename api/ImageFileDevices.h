// Chooses the device class for a file by its name: the one place that knows every format.
#pragma once

#include "api/IoImageFileDevice.h"
#include "io/IoDevice.h"
#include "io/IoDeviceOpener.h"

#include <initializer_list>
#include <memory>
#include <string>

namespace Kiv {

// For the flat interface: a closed container or TIFF device for the file; a runtime error
// "unrecognized file format" when neither class claims it.
std::unique_ptr<IoImageFileDevice> createImageFileDevice(const std::string& utf8Name);
std::unique_ptr<IoImageFileDevice> createImageFileDevice(const std::wstring& name);

// For the facade: a closed device of the first class (container, TIFF, manifest) that
// claims the name; null when none does.
std::unique_ptr<IoImageFileDevice> findImageFileDevice(const std::string& utf8Name);
std::unique_ptr<IoImageFileDevice> findImageFileDevice(const std::wstring& name);

// For the facade: a closed, read-only device of the first class that claims `utf8Name`, over
// bytes the caller supplies; a manifest's frame files come from `opener`. Null when no class
// claims the name.
std::unique_ptr<IoImageFileDevice> findImageFileDevice(const std::string& utf8Name, std::unique_ptr<IoDevice> bytes,
                                                       IoDeviceOpener opener);

// The kinds of image file, for a caller that knows a file's kind from its content rather
// than its name (a container saved without its extension).
enum class ImageFileKind { Container, Tiff, Manifest };

// A closed device of the given kind for the file, whatever its name.
std::unique_ptr<IoImageFileDevice> imageFileDeviceOfKind(ImageFileKind kind, const std::string& utf8Name);

// A default-constructed device of the first class, in the same order, that claims every
// one of the names; null when none does.
std::unique_ptr<IoImageFileDevice> deviceClaimingAll(std::initializer_list<std::string> utf8Names);

} // namespace Kiv
