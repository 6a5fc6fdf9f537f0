// The rule every frame file name of a manifest obeys before anything is opened by it,
// wherever the manifest lies (a folder on disk or a URL): a path below the manifest's place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Kiv {

// Why a frame file name must not be used, or nothing when it may: empty, absolute, with a
// ".." component, with a NUL or another control character, or naming a folder.
std::optional<std::string> frameFileNameFault(std::string_view name);

// The name as it can be shown in a message: control characters, quotes and backslashes escaped.
std::string printableFrameFileName(std::string_view name);

// The error for a frame file that is refused, with its name and the reason.
std::string frameFileRefusal(std::string_view name, std::string_view reason);

// Throws std::runtime_error with frameFileRefusal when the name breaks the rule.
void requireAcceptableFrameFileName(std::string_view name);

} // namespace Kiv
