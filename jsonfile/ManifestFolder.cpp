// Confined frame files: names are opened relative to the folder's descriptor, and the real
// path of what was opened (not of the name) is checked, so a link swapped in during the
// operation cannot lead outside. Files are first opened as paths only (O_PATH), which
// neither reads nor blocks, and reopened for reading or writing once they passed the checks.
#include "jsonfile/ManifestFolder.h"

#include "jsonfile/FrameFileName.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kiv {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& name, const std::string& reason)
{
    throw std::runtime_error(frameFileRefusal(name, reason));
}

std::string descriptorLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The real path of an open descriptor, as the kernel resolved it.
std::string realPathOf(int fd)
{
    std::string path(4096, '\0');
    const ssize_t length = ::readlink(descriptorLink(fd).c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        return {};
    path.resize(static_cast<std::size_t>(length));
    return path;
}

bool isBelow(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return !path.empty() && path.front() == '/';
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

FileDescriptor openManifestFolder(const std::string& manifestPath)
{
    const fs::path parent = fs::path(manifestPath).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "cannot open the folder of " + manifestPath);
    return fd;
}

void clearNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

} // namespace

struct ManifestFolder::Parent {
    FileDescriptor owned; // empty when the parent is the manifest's folder itself
    int fd = -1;          // -1: the folder does not exist
    std::string leaf;
};

ManifestFolder::ManifestFolder(const std::string& manifestPath)
    : m_path(fs::path(manifestPath).parent_path().string()), m_fd(openManifestFolder(manifestPath)),
      m_realPath(realPathOf(m_fd.get()))
{
}

std::string ManifestFolder::pathOf(const std::string& name) const
{
    return m_path.empty() ? name : (fs::path(m_path) / name).string();
}

void ManifestFolder::requireInside(const std::string& name, int fd) const
{
    const std::string real = realPathOf(fd);
    if (m_realPath.empty() || real.empty())
        refuse(name, "its real path cannot be confirmed to lie inside the manifest's folder");
    if (!isBelow(real, m_realPath))
        refuse(name, "a symbolic link in it leads out of the manifest's folder");
}

// Opens relative to a folder inside, follows links, and confirms where it arrived.
FileDescriptor ManifestFolder::openBelow(const std::string& name, int folderFd, const std::string& relative,
                                         int flags) const
{
    FileDescriptor fd(::openat(folderFd, relative.c_str(), flags | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR)
            return fd;
        if (errno == ELOOP)
            refuse(name, "it goes through too many symbolic links");
        throw std::system_error(errno, std::generic_category(), "cannot open " + pathOf(name));
    }
    requireInside(name, fd.get());
    return fd;
}

ManifestFolder::Parent ManifestFolder::parentOf(const std::string& name) const
{
    requireAcceptableFrameFileName(name);
    Parent parent;
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        parent.fd = m_fd.get();
        parent.leaf = name;
        return parent;
    }
    parent.leaf = name.substr(slash + 1);
    parent.owned = openBelow(name, m_fd.get(), name.substr(0, slash), O_PATH | O_DIRECTORY);
    parent.fd = parent.owned ? parent.owned.get() : -1;
    return parent;
}

FileDescriptor ManifestFolder::openForReading(const std::string& name) const
{
    requireAcceptableFrameFileName(name);
    const FileDescriptor path = openBelow(name, m_fd.get(), name, O_PATH);
    if (!path)
        return {};
    struct stat status {};
    if (::fstat(path.get(), &status) != 0 || !S_ISREG(status.st_mode))
        refuse(name, "it is not a regular file");
    // Reopening the checked descriptor reaches the very file checked, whatever the name
    // has come to mean since.
    FileDescriptor fd(::open(descriptorLink(path.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "cannot open " + pathOf(name));
    clearNonBlocking(fd.get());
    return fd;
}

FileDescriptor ManifestFolder::openForWriting(const std::string& name) const
{
    const Parent parent = parentOf(name);
    if (parent.fd < 0)
        return {};
    struct stat entry {};
    if (::fstatat(parent.fd, parent.leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), "cannot open " + pathOf(name));
        // Nothing there: created without following anything that appears in the meantime.
        FileDescriptor fd(
            ::openat(parent.fd, parent.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd)
            throw std::system_error(errno, std::generic_category(), "cannot create " + pathOf(name));
        return fd;
    }
    const FileDescriptor path = openBelow(name, parent.fd, parent.leaf, O_PATH);
    if (!path)
        refuse(name, "it is a symbolic link to a missing file");
    struct stat status {};
    if (::fstat(path.get(), &status) != 0 || !S_ISREG(status.st_mode))
        refuse(name, "it is not a regular file");
    FileDescriptor fd(::open(descriptorLink(path.get()).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), 0) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + pathOf(name));
    clearNonBlocking(fd.get());
    return fd;
}

std::optional<struct stat> ManifestFolder::fileStatus(const std::string& name) const
{
    requireAcceptableFrameFileName(name);
    const FileDescriptor path = openBelow(name, m_fd.get(), name, O_PATH);
    if (!path)
        return std::nullopt;
    struct stat status {};
    if (::fstat(path.get(), &status) != 0 || !S_ISREG(status.st_mode))
        refuse(name, "it is not a regular file");
    return status;
}

bool ManifestFolder::hasEntry(const std::string& name) const
{
    const Parent parent = parentOf(name);
    struct stat entry {};
    return parent.fd >= 0 && ::fstatat(parent.fd, parent.leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

// A set's entry may be removed or moved when it is a regular file, or a link that leads to
// one inside or to nothing.
void ManifestFolder::requireEntryMayGo(const std::string& name, const Parent& parent) const
{
    struct stat entry {};
    if (::fstatat(parent.fd, parent.leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISLNK(entry.st_mode)) {
        const FileDescriptor path = openBelow(name, parent.fd, parent.leaf, O_PATH);
        if (path && (::fstat(path.get(), &entry) != 0 || !S_ISREG(entry.st_mode)))
            refuse(name, "it is not a regular file");
        return;
    }
    if (!S_ISREG(entry.st_mode))
        refuse(name, "it is not a regular file");
}

void ManifestFolder::requireRemovable(const std::string& name) const
{
    const Parent parent = parentOf(name);
    if (parent.fd >= 0)
        requireEntryMayGo(name, parent);
}

bool ManifestFolder::remove(const std::string& name) const
{
    const Parent parent = parentOf(name);
    if (parent.fd < 0)
        return true;
    requireEntryMayGo(name, parent);
    return ::unlinkat(parent.fd, parent.leaf.c_str(), 0) == 0 || errno == ENOENT;
}

bool ManifestFolder::moveTo(const std::string& name, const ManifestFolder& to, const std::string& toName) const
{
    const Parent from = parentOf(name);
    const Parent target = to.parentOf(toName);
    if (from.fd < 0 || target.fd < 0)
        return false;
    requireEntryMayGo(name, from);
    if (::renameat2(from.fd, from.leaf.c_str(), target.fd, target.leaf.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace flag: the check and the rename are two steps.
    struct stat entry {};
    if (::fstatat(target.fd, target.leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0)
        return false;
    return ::renameat(from.fd, from.leaf.c_str(), target.fd, target.leaf.c_str()) == 0;
}

} // namespace Kiv
