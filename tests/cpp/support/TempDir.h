// A scratch directory for one test, removed with everything in it afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace vxqtest {

// Creates an empty directory under the system temp path and deletes the whole tree on destruction;
// file() just joins a name to that path.
class TempDir {
public:
    TempDir()
    {
        // The process id separates test processes running side by side, the counter separates
        // objects within one process.
        static std::atomic<int> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("vxq-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

} // namespace vxqtest
