// A new version of a file, written beside it and put in its place by one rename, so that a
// reader, a crash or a kill finds the old file or the new one whole, never a part of either.
#pragma once

#include "io/FileDescriptor.h"

#include <cstddef>
#include <string>

namespace Kiv {

class ReplacementFile {
public:
    // Creates a temporary file beside `target` (beside the file it names, when it is a link)
    // and holds a lock on it for as long as this object lives. Throws std::system_error.
    explicit ReplacementFile(const std::string& target);
    // Removes the temporary unless it was committed.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::string& target() const { return m_target; }
    // Where the new contents go until commit(); a writer may open it by this name.
    const std::string& temporaryPath() const { return m_temporaryPath; }

    void write(const void* data, std::size_t length);
    // Flushes the new contents to the disk, renames them over the target and flushes the
    // folder, so the rename itself survives a power cut.
    void commit();

    // Removes what writers that died left beside `target`: only temporaries that no live
    // writer holds locked. Failures are ignored (a read-only folder keeps them). Returns the
    // number removed.
    static std::size_t removeStaleTemporaries(const std::string& target);

private:
    std::string m_target;
    std::string m_folder;
    std::string m_leaf;
    std::string m_temporaryName;
    std::string m_temporaryPath;
    FileDescriptor m_folderFd;
    FileDescriptor m_fd;
    bool m_committed = false;
};

} // namespace Kiv
