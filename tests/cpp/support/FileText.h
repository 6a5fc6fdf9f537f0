// Whole small files as text, for tests that write fixtures by hand or check what was written.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vxqtest {

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace vxqtest
