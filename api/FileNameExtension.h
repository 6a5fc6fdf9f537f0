// The file-name test by which each device class claims its files: the last extension,
// lower-cased, compared with the class's own extensions.
#pragma once

#include <initializer_list>
#include <string>

namespace Kiv {

// The characters from the last '.' to the end, lower-cased; empty when there is no '.'.
std::string lastExtensionLower(const std::string& utf8Name);
std::string lastExtensionLower(const std::wstring& name);

bool hasAcceptedExtension(const std::string& utf8Name, std::initializer_list<const char*> extensions);
bool hasAcceptedExtension(const std::wstring& name, std::initializer_list<const char*> extensions);

} // namespace Kiv
