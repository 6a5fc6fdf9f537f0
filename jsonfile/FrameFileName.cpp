// Frame file names: the checks made on the text of the name alone.
#include "jsonfile/FrameFileName.h"

#include <cstdio>
#include <stdexcept>

namespace Kiv {

namespace {

// Judges frame file names by their text, without touching a file system. The fault finder returns
// the first reason it meets, or nothing, and the throwing check turns that reason into a
// runtime_error whose message shows the name escaped.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

} // namespace

std::optional<std::string> frameFileNameFault(std::string_view name)
{
    if (name.empty())
        return "the name is empty";
    for (const char c : name)
        if (isControl(static_cast<unsigned char>(c)))
            return "the name holds a NUL or control character";
    if (name.front() == '/')
        return "the name is absolute";
    if (name.back() == '/')
        return "the name names a folder";
    // Compares whole components, so "a/../b" is refused while "a..b" passes. Without a further
    // slash, `end` is the size of the name, and `start` then steps past it and ends the loop.
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part == "..")
            return "the name leads out of the manifest's folder through \"..\"";
        if (end == name.size() && part == ".")
            return "the name names a folder";
        start = end + 1;
    }
    return std::nullopt;
}

std::string printableFrameFileName(std::string_view name)
{
    std::string text;
    text.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (isControl(byte) || c == '"' || c == '\\') {
            // Room for a backslash, "x", two hex digits and the closing NUL: a line feed becomes
            // \x0a. The backslash is escaped too, so a name that spells out \x0a stays distinct.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

std::string frameFileRefusal(std::string_view name, std::string_view reason)
{
    return "JsonFileDevice: frame file \"" + printableFrameFileName(name) + "\" refused: " + std::string(reason);
}

void requireAcceptableFrameFileName(std::string_view name)
{
    if (const auto fault = frameFileNameFault(name))
        throw std::runtime_error(frameFileRefusal(name, *fault));
}

} // namespace Kiv
