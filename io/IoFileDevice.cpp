// File device: stdio streams for reading and writing, mmap for in-place access.
#include "io/IoFileDevice.h"

#include "io/StringConversions.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kiv {

namespace {

// Runs a byte device on one stdio stream, which open creates from a file name or an adopted
// descriptor and close gives back. Sequential reads, writes and seeks share that stream's position
// and buffer, and lastOp records the direction of the last transfer so that a change of direction
// can be prepared. readAt and map go to the descriptor underneath instead and leave the stream
// position alone. Mappings are recorded by the address handed out and last until unmap or
// destruction, even across close. Most failed system calls surface as std::system_error carrying
// errno.
[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

// Null marks a combination that stdio has no mode for, which open turns into a false result. Both
// Write forms empty an existing file, and both Append forms put every write at its end.
const char* streamModeFor(IoDevice::OpenMode mode)
{
    switch (mode) {
    case IoDevice::Read: return "rb";
    case IoDevice::Write: return "wb";
    case IoDevice::Append: return "ab";
    case IoDevice::Read | IoDevice::Update: return "r+b";
    case IoDevice::Write | IoDevice::Update: return "w+b";
    case IoDevice::Append | IoDevice::Update: return "a+b";
    default: return nullptr;
    }
}

long long pageSize()
{
    // Asked of the system once, on the first call; later maps reuse the value.
    static const long long size = ::sysconf(_SC_PAGESIZE);
    return size;
}

} // namespace

class IoFileDevice::Impl : public IoBaseDevice::Impl {
public:
    // Keyed in `mappings` by the address the caller got, which may lie inside a page. munmap needs
    // the page-aligned start, so it is found again by subtracting offsetInPage.
    struct Mapping {
        std::int32_t offsetInPage; // distance from the page-aligned start to the handed-out address
        std::uint64_t length;      // whole mapped length, from the page boundary
    };

    // A stdio update stream needs a positioning call between a read and a write.
    enum class LastOp { None, Read, Write };

    std::wstring fileName;
    std::FILE* stream = nullptr;
    std::map<void*, Mapping> mappings;
    LastOp lastOp = LastOp::None;
    int adopted = -1; // a descriptor handed over for the next open

    ~Impl() override
    {
        // A descriptor still here was never taken by an open, so no stream will close it.
        if (adopted >= 0)
            ::close(adopted);
        if (stream)
            std::fclose(stream);
        for (const auto& [address, mapping] : mappings)
            ::munmap(static_cast<char*>(address) - mapping.offsetInPage, mapping.length);
    }

    // Leaves the mappings in place: a POSIX mapping stays valid after its descriptor is closed, so
    // addresses handed out by map still work until unmap or the destructor.
    void close() override
    {
        if (stream) {
            std::fclose(stream);
            stream = nullptr;
        }
        lastOp = LastOp::None;
        IoBaseDevice::Impl::close();
    }

    bool open(OpenMode mode) override
    {
        if (stream)
            throw std::logic_error("already open");
        const char* streamMode = streamModeFor(mode);
        if (!streamMode)
            return false;
        if (adopted >= 0) {
            // On success the stream owns the descriptor and fclose closes it; on failure it is
            // closed here. Either way `adopted` must be cleared, or the destructor would close the
            // same number a second time. A refused mode returns earlier and keeps the descriptor
            // for another try.
            stream = ::fdopen(adopted, streamMode);
            if (!stream)
                ::close(adopted);
            adopted = -1;
        } else {
            stream = std::fopen(StringConversions::wstring_to_utf8(fileName).c_str(), streamMode);
        }
        if (!stream)
            return false;
        m_mode = mode;
        lastOp = LastOp::None;
        return true;
    }

    std::FILE* openStream() const
    {
        if (!stream)
            throw std::logic_error("device is not open");
        return stream;
    }

    void switchDirection(LastOp next)
    {
        // Seeking by 0 from the current place satisfies stdio without moving the position. It is
        // skipped between two reads or two writes, and after open or seek, where lastOp is None.
        if (lastOp != LastOp::None && lastOp != next && ::fseeko(stream, 0, SEEK_CUR) != 0)
            throwErrno();
        lastOp = next;
    }
};

IoFileDevice::IoFileDevice() : IoBaseDevice(std::make_unique<Impl>()) {}

IoFileDevice::IoFileDevice(const std::wstring& fileName) : IoFileDevice() { fileImpl().fileName = fileName; }

IoFileDevice::IoFileDevice(const std::string& fileNameUtf8) : IoFileDevice()
{
    fileImpl().fileName = StringConversions::utf8_to_wstring(fileNameUtf8);
}

IoFileDevice::~IoFileDevice() = default;

IoFileDevice::Impl& IoFileDevice::fileImpl() const { return static_cast<Impl&>(impl()); }

// True only after a read has run into the end: having read up to the last byte is not enough, and
// a seek clears the state again.
bool IoFileDevice::atEnd() const { return std::feof(fileImpl().openStream()) != 0; }

long long IoFileDevice::pos() const
{
    const off_t position = ::ftello(fileImpl().openStream());
    if (position < 0)
        throwErrno();
    return position;
}

void IoFileDevice::seek(long long offset, Origin origin)
{
    Impl& d = fileImpl();
    if (::fseeko(d.openStream(), offset, origin) != 0)
        throwErrno();
    // The seek itself was the positioning call, so the next read or write may go in either
    // direction.
    d.lastOp = Impl::LastOp::None;
}

// Measures by moving the stream to its end and back, so it needs an open device, clears the
// end-of-file state and must not run while another thread uses the stream.
long long IoFileDevice::size()
{
    const long long current = pos();
    seek(0, End);
    const long long end = pos();
    seek(current, Begin);
    return end;
}

std::size_t IoFileDevice::readData(void* buffer, std::size_t length)
{
    Impl& d = fileImpl();
    if (!isReadableMode(d.mode()) || !d.stream)
        throw std::logic_error("device is not open for read");
    d.switchDirection(Impl::LastOp::Read);
    const std::size_t count = std::fread(buffer, 1, length, d.stream);
    // A short count alone just means the end of the file; only the stream's error flag turns it
    // into an exception.
    if (count < length && std::ferror(d.stream))
        throwErrno();
    return count;
}

std::size_t IoFileDevice::writeData(const void* data, std::size_t length)
{
    Impl& d = fileImpl();
    if (!isWritableMode(d.mode()) || !d.stream)
        throw std::logic_error("device is not open for write");
    d.switchDirection(Impl::LastOp::Write);
    const std::size_t count = std::fwrite(data, 1, length, d.stream);
    if (count < length && std::ferror(d.stream))
        throwErrno();
    return count;
}

void* IoFileDevice::map(long long position, std::size_t length)
{
    Impl& d = fileImpl();
    if (!isReadableMode(d.mode()) || !d.stream)
        throw std::logic_error("device is not open for read");
    if (position < 0)
        throw std::logic_error("cannot map before the start of the file");

    // Bytes still in the stdio buffer are neither in the file size checked below nor visible
    // through a mapping, so they are written out first.
    const bool writable = isWritableMode(d.mode());
    if (writable && std::fflush(d.stream) != 0)
        return nullptr;
    // Pages past the end of the file fault on access, so such a region is never handed out.
    struct stat status {};
    // The position is compared before it is subtracted, so the remaining size cannot go negative
    // and turn into a huge unsigned number.
    if (::fstat(::fileno(d.stream), &status) != 0 || length == 0 ||
        static_cast<unsigned long long>(position) > static_cast<unsigned long long>(status.st_size) ||
        length > static_cast<unsigned long long>(status.st_size - position))
        return nullptr;

    // mmap accepts only page-aligned file offsets, so the mapping starts at the page boundary
    // before `position`. With 4096-byte pages, position 5000 and length 100 give inPage 904: 1004
    // bytes are mapped from offset 4096, and the caller gets start + 904.
    const long long inPage = position % pageSize();
    const std::size_t mappedLength = length + static_cast<std::size_t>(inPage);
    const int protection = PROT_READ | (writable ? PROT_WRITE : 0);
    void* start = ::mmap(nullptr, mappedLength, protection, MAP_SHARED, ::fileno(d.stream), position - inPage);
    if (start == MAP_FAILED)
        return nullptr;
    void* address = static_cast<char*>(start) + inPage;
    d.mappings.emplace(address, Impl::Mapping{static_cast<std::int32_t>(inPage), mappedLength});
    return address;
}

void IoFileDevice::unmap(void* address)
{
    Impl& d = fileImpl();
    // Only the exact address that map returned is found; one further inside the region is refused.
    const auto found = d.mappings.find(address);
    if (found == d.mappings.end())
        throw std::logic_error("invalid address");
    const Impl::Mapping mapping = found->second;
    d.mappings.erase(found);
    if (::munmap(static_cast<char*>(address) - mapping.offsetInPage, mapping.length) != 0)
        throw std::logic_error("invalid address");
}

std::size_t IoFileDevice::readAt(long long position, void* buffer, std::size_t length) const
{
    Impl& d = fileImpl();
    if (!isReadableMode(d.mode()) || !d.stream)
        throw std::logic_error("device is not open for read");
    if (position < 0)
        throw std::invalid_argument("pos points before origin");
    const int descriptor = ::fileno(d.stream);
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        // pread takes its own offset and leaves the descriptor's position alone, which is what
        // lets threads share the device. It may deliver less than asked, so the loop continues
        // from `done` until the range is full or a count of 0 marks the end of the file.
        const ssize_t count = ::pread(descriptor, out + done, length - done, static_cast<off_t>(position + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throwErrno();
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    return done;
}

void IoFileDevice::setFileName(const std::wstring& fileName)
{
    // A new name would not affect the stream already open, and the device would then report a file
    // it is not reading.
    if (isOpen())
        throw std::logic_error("already open");
    fileImpl().fileName = fileName;
}

void IoFileDevice::setFileName(const std::string& fileNameUtf8)
{
    setFileName(StringConversions::utf8_to_wstring(fileNameUtf8));
}

const std::wstring& IoFileDevice::fileName() const { return fileImpl().fileName; }

std::string IoFileDevice::fileNameUtf8() const { return StringConversions::wstring_to_utf8(fileImpl().fileName); }

void IoFileDevice::adoptHandle(int fd)
{
    // A descriptor still waiting from an earlier call is closed, as the device owns it and no open
    // will use it any more.
    Impl& impl = fileImpl();
    if (impl.adopted >= 0)
        ::close(impl.adopted);
    impl.adopted = fd;
}

// The stream keeps ownership: the descriptor is valid until close and must not be closed by the
// caller.
int IoFileDevice::handle() const
{
    const int descriptor = ::fileno(fileImpl().openStream());
    if (descriptor < 0)
        throwErrno();
    return descriptor;
}

void IoFileDevice::flush()
{
    std::FILE* stream = fileImpl().openStream();
    if (std::fflush(stream) != 0 && std::ferror(stream))
        throwErrno();
}

double IoFileDevice::fileCreationTime() const
{
    struct stat status {};
    // A failed status call leaves the zeroed record: the epoch.
    ::fstat(::fileno(fileImpl().openStream()), &status);
    // Converts seconds since 1970 to a Julian date, in which the epoch is 2440587.5; 43200 seconds
    // give 2440588.0. st_ctime is the time of the last status change, so a rename or a change of
    // permissions can move it.
    return static_cast<double>(status.st_ctime) / 86400.0 + 2440587.5;
}

} // namespace Kiv
