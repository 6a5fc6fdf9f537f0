// File-name extension tests shared by the device classes.
#include "api/FileNameExtension.h"

namespace Kiv {

namespace {

// Works for UTF-8 and wide names alike. The search covers the whole string, so a dot in a folder
// name counts when the file name has none: "a.b/c" gives ".b/c".
template <class Char>
std::string extensionOf(const std::basic_string<Char>& name)
{
    const auto dot = name.rfind(Char('.'));
    if (dot == std::basic_string<Char>::npos)
        return {};
    std::string extension;
    // Starts at the dot itself, so "Scan.TIF" gives ".tif".
    for (auto i = dot; i < name.size(); ++i) {
        // A non-ASCII character becomes the single byte 0x80 instead of being narrowed; cut to one
        // byte, the wide character 0x0174 would turn into 't' and could complete an extension.
        const auto c = name[i];
        // Only ASCII letters change case; anything else cannot match an extension anyway.
        if (c >= Char('A') && c <= Char('Z'))
            extension += static_cast<char>(c - Char('A') + 'a');
        else if (c >= 0 && c < 0x80)
            extension += static_cast<char>(c);
        else
            extension += '\x80';
    }
    return extension;
}

template <class Char>
bool accepted(const std::basic_string<Char>& name, std::initializer_list<const char*> extensions)
{
    const std::string extension = extensionOf(name);
    if (extension.empty())
        return false;
    // Candidates are compared as they stand, so they must be lower-case and include the dot.
    for (const char* candidate : extensions)
        if (extension == candidate)
            return true;
    return false;
}

} // namespace

std::string lastExtensionLower(const std::string& utf8Name) { return extensionOf(utf8Name); }
std::string lastExtensionLower(const std::wstring& name) { return extensionOf(name); }

bool hasAcceptedExtension(const std::string& utf8Name, std::initializer_list<const char*> extensions)
{
    return accepted(utf8Name, extensions);
}

bool hasAcceptedExtension(const std::wstring& name, std::initializer_list<const char*> extensions)
{
    return accepted(name, extensions);
}

} // namespace Kiv
