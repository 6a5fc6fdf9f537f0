// The abstract random-access byte device that every file and memory image is read through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kiv {

class IoDevice {
public:
    using OpenMode = std::int32_t;
    static constexpr OpenMode NotOpen = 0x000;
    static constexpr OpenMode Read = 0x001;
    static constexpr OpenMode Write = 0x002;
    static constexpr OpenMode Append = 0x004;
    static constexpr OpenMode Update = 0x100;

    // The file device passes these straight to fseeko, so they must equal SEEK_SET, SEEK_CUR and
    // SEEK_END.
    enum Origin : int { Begin = 0, Current = 1, End = 2 };

    virtual ~IoDevice() = default;
    virtual OpenMode openMode() const = 0;
    virtual bool atEnd() const = 0;
    virtual void close() = 0;
    virtual bool open(OpenMode mode) = 0;
    virtual long long pos() const = 0;
    virtual void seek(long long offset, Origin origin) = 0;
    virtual long long size() = 0;
    virtual std::size_t readData(void* buffer, std::size_t length) = 0;
    virtual std::size_t writeData(const void* data, std::size_t length) = 0;
    virtual void* map(long long position, std::size_t length) = 0;
    virtual void unmap(void* address) = 0;
    // A hint that reads of [position, position + length) follow; a device whose every fetch is a
    // round trip fetches the range at once when the first of them arrives. Others ignore it.
    virtual void willRead(long long /*position*/, long long /*length*/) {}
};

// The six open modes a device accepts; anything else is refused by open().
constexpr bool isAcceptedOpenMode(IoDevice::OpenMode mode)
{
    // Update on its own (0x100) and Read | Write (0x003) are refused.
    switch (mode) {
    case IoDevice::Read:
    case IoDevice::Write:
    case IoDevice::Append:
    case IoDevice::Read | IoDevice::Update:
    case IoDevice::Write | IoDevice::Update:
    case IoDevice::Append | IoDevice::Update: return true;
    default: return false;
    }
}

// Update sits in both this mask and the next: Write | Update is 0x102, so it is readable as well
// as writable.
constexpr bool isReadableMode(IoDevice::OpenMode mode) { return (mode & 0x101) != 0; }
constexpr bool isWritableMode(IoDevice::OpenMode mode) { return (mode & 0x106) != 0; }
constexpr bool isTruncatingMode(IoDevice::OpenMode mode) { return (mode & 0x002) != 0; }

} // namespace Kiv
