// Byte device over a growable byte array held in memory; maps hand out pointers
// into the array itself.
#pragma once

#include "io/IoBaseDevice.h"

namespace Kiv {

class IoMemoryBuffer : public IoBaseDevice {
public:
    class Impl;

    IoMemoryBuffer();
    IoMemoryBuffer(std::size_t length, const void* source);
    explicit IoMemoryBuffer(const ByteVector& bytes);
    explicit IoMemoryBuffer(ByteVector&& bytes);
    ~IoMemoryBuffer() override;

    bool atEnd() const override;
    long long pos() const override;
    void seek(long long offset, Origin origin) override;
    long long size() override;
    std::size_t readData(void* buffer, std::size_t length) override;
    std::size_t writeData(const void* data, std::size_t length) override;
    void* map(long long position, std::size_t length) override;
    void unmap(void* address) override;

    void setData(std::size_t length, const void* source);
    void setData(const ByteVector& bytes);
    std::uint8_t* data();
    const std::uint8_t* data() const;
    long long size() const;

private:
    Impl& memoryImpl() const;
};

} // namespace Kiv
