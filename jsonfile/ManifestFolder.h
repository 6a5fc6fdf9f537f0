// The folder a manifest lies in, held open: every frame file is reached below it, and a name
// whose real path (links followed) leaves it, or that is not a regular file, is refused.
#pragma once

#include "io/FileDescriptor.h"

#include <optional>
#include <string>

#include <sys/stat.h>

namespace Kiv {

class ManifestFolder {
public:
    // The folder of the manifest at `manifestPath`. Throws std::system_error when it cannot
    // be opened.
    explicit ManifestFolder(const std::string& manifestPath);

    const std::string& path() const { return m_path; }
    std::string pathOf(const std::string& name) const;

    // Each operation checks the name first (frameFileNameFault) and throws std::runtime_error
    // with the name and the reason for a name or a file it refuses.

    // The regular file the name reaches, open for reading; empty when there is none.
    FileDescriptor openForReading(const std::string& name) const;
    // The file, emptied and open for writing; created when missing. Empty when its folder is
    // missing. A link in its place is written through only when it leads to a file inside.
    FileDescriptor openForWriting(const std::string& name) const;
    // The status of the regular file the name reaches inside; nothing when there is none.
    std::optional<struct stat> fileStatus(const std::string& name) const;
    // Whether anything at all, a dangling link included, stands at the name.
    bool hasEntry(const std::string& name) const;
    // Throws unless the entry may be removed or moved: a regular file, a link to one inside
    // or to nothing, or no entry at all.
    void requireRemovable(const std::string& name) const;
    // Removes the entry (a link, not what it leads to); false on a failure, true when there
    // was nothing to remove.
    bool remove(const std::string& name) const;
    // Moves the entry to `toName` below `to`; never replaces what is there. False on a failure.
    bool moveTo(const std::string& name, const ManifestFolder& to, const std::string& toName) const;

private:
    struct Parent;
    Parent parentOf(const std::string& name) const;
    FileDescriptor openBelow(const std::string& name, int folderFd, const std::string& relative, int flags) const;
    void requireInside(const std::string& name, int fd) const;
    void requireEntryMayGo(const std::string& name, const Parent& parent) const;

    std::string m_path;
    FileDescriptor m_fd;
    std::string m_realPath;
};

} // namespace Kiv
