// Temporary files beside their target: created locked, renamed over the target on commit,
// removed on every other way out; a later writer clears the ones left by a killed process.
#include "io/ReplacementFile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace Kiv {

namespace {

namespace fs = std::filesystem;

// Leaves room for the marker and the random part within a file name's 255 bytes.
constexpr std::size_t kMaxLeafInTemporaryName = 200;
constexpr std::string_view kMarker = ".vxq-tmp-";

[[noreturn]] void throwErrno(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// The file a link names is replaced, not the link.
std::string resolvedTarget(const std::string& target)
{
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(target, error))) {
        const fs::path real = fs::weakly_canonical(target, error);
        if (!error)
            return real.string();
    }
    return target;
}

std::string folderOf(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string temporaryPrefix(const std::string& leaf)
{
    return "." + leaf.substr(0, kMaxLeafInTemporaryName) + std::string(kMarker);
}

std::string randomSuffix()
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

FileDescriptor openFolder(const std::string& folder)
{
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        throwErrno(errno, "cannot open the folder " + folder);
    return fd;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace

ReplacementFile::ReplacementFile(const std::string& target)
    : m_target(resolvedTarget(target)), m_folder(folderOf(m_target)), m_leaf(fs::path(m_target).filename().string()),
      m_folderFd(openFolder(m_folder))
{
    if (m_leaf.empty())
        throwErrno(EISDIR, "cannot write " + target);
    const std::string prefix = temporaryPrefix(m_leaf);
    for (int attempt = 0; attempt < 100; ++attempt) {
        m_temporaryName = prefix + randomSuffix();
        FileDescriptor fd(::openat(m_folderFd.get(), m_temporaryName.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == EEXIST)
                continue;
            throwErrno(errno, "cannot write " + target);
        }
        // A cleaner may have taken the file between its creation and this lock; then it is
        // gone from the folder and another name is tried.
        struct stat status {};
        if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &status) != 0)
            throwErrno(errno, "cannot write " + target);
        if (status.st_nlink == 0)
            continue;
        struct stat existing {};
        if (::fstatat(m_folderFd.get(), m_leaf.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode))
            ::fchmod(fd.get(), existing.st_mode & 07777);
        m_fd = std::move(fd);
        m_temporaryPath = (fs::path(m_folder) / m_temporaryName).string();
        return;
    }
    throwErrno(EEXIST, "cannot write " + target);
}

ReplacementFile::~ReplacementFile()
{
    if (!m_committed && m_fd)
        ::unlinkat(m_folderFd.get(), m_temporaryName.c_str(), 0);
}

void ReplacementFile::write(const void* data, std::size_t length)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(m_fd.get(), next, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno, "cannot write " + m_target);
        }
        next += written;
        length -= static_cast<std::size_t>(written);
    }
}

void ReplacementFile::commit()
{
    if (::fsync(m_fd.get()) != 0)
        throwErrno(errno, "cannot write " + m_target);
    if (::renameat(m_folderFd.get(), m_temporaryName.c_str(), m_folderFd.get(), m_leaf.c_str()) != 0)
        throwErrno(errno, "cannot replace " + m_target);
    m_committed = true;
    // The new file is in place; a folder that cannot be flushed only weakens durability.
    ::fsync(m_folderFd.get());
    m_fd.reset();
}

std::size_t ReplacementFile::removeStaleTemporaries(const std::string& target)
{
    const std::string real = resolvedTarget(target);
    const std::string leaf = fs::path(real).filename().string();
    if (leaf.empty())
        return 0;
    const std::string prefix = temporaryPrefix(leaf);
    FileDescriptor folder(::open(folderOf(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return 0;
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (!listing)
        return 0;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
            continue;
        FileDescriptor fd(::openat(folder.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat locked {};
        struct stat named {};
        // A live writer holds its lock; a killed one no longer does.
        if (!fd || ::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode) ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::fstatat(folder.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(locked, named) &&
            ::unlinkat(folder.get(), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

} // namespace Kiv
