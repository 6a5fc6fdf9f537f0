// Common base of the byte devices: keeps the open mode in a private implementation
// object and offers the convenience operations built on readData/writeData.
#pragma once

#include "io/ByteVector.h"
#include "io/IoDevice.h"

#include <memory>

namespace Kiv {

class IoBaseDevice : public IoDevice {
public:
    class Impl;

    ~IoBaseDevice() override;

    OpenMode openMode() const override;
    void close() override;
    bool open(OpenMode mode) override;

    bool atEnd() const override = 0;
    long long pos() const override = 0;
    void seek(long long offset, Origin origin) override = 0;
    long long size() override = 0;
    std::size_t readData(void* buffer, std::size_t length) override = 0;
    std::size_t writeData(const void* data, std::size_t length) override = 0;
    void* map(long long position, std::size_t length) override = 0;
    void unmap(void* address) override = 0;

    bool isOpen() const;
    bool isReadible() const;
    bool isWritable() const;
    bool isTruncated() const;
    bool isSequential() const;

    bool getChar(char* out);
    bool putChar(char c);
    void setOpenMode(OpenMode mode);
    ByteVector readSome(std::size_t length);

protected:
    explicit IoBaseDevice(std::unique_ptr<Impl> impl);
    Impl& impl() const { return *m_impl; }

    // Where seek(offset, origin) lands from `position` in a device of `size` bytes, for the
    // devices that keep their own position. Throws for an unknown origin and for a target
    // before the start or past the addressable range.
    static long long seekTarget(long long position, long long size, long long offset, Origin origin);

private:
    std::unique_ptr<Impl> m_impl;
};

class IoBaseDevice::Impl {
public:
    // The device owns a derived Impl through a base pointer, so this must be virtual.
    virtual ~Impl() = default;
    // An override must still reach this, or openMode() keeps reporting the device as open.
    virtual void close() { m_mode = 0; }
    // An implementation sets m_mode itself once opening succeeds.
    virtual bool open(OpenMode mode) = 0;

    OpenMode mode() const { return m_mode; }
    void setMode(OpenMode mode) { m_mode = mode; }

protected:
    OpenMode m_mode = 0;
};

} // namespace Kiv
