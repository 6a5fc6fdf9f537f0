// Byte device over a file on disk: buffered stdio with 64-bit positions, plus
// page-aligned memory maps of file regions.
#pragma once

#include "io/IoBaseDevice.h"

#include <string>

namespace Kiv {

class IoFileDevice : public IoBaseDevice {
public:
    class Impl;

    IoFileDevice();
    explicit IoFileDevice(const std::wstring& fileName);
    explicit IoFileDevice(const std::string& fileNameUtf8);
    ~IoFileDevice() override;

    bool atEnd() const override;
    long long pos() const override;
    void seek(long long offset, Origin origin) override;
    long long size() override;
    std::size_t readData(void* buffer, std::size_t length) override;
    std::size_t writeData(const void* data, std::size_t length) override;
    void* map(long long position, std::size_t length) override;
    void unmap(void* address) override;

    void setFileName(const std::wstring& fileName);
    void setFileName(const std::string& fileNameUtf8);
    const std::wstring& fileName() const;
    std::string fileNameUtf8() const;

    // The next open uses this descriptor, opened by the caller under its own checks, instead
    // of opening the name (which then only names the device); the device owns it from now on.
    void adoptHandle(int fd);

    // Reads at `position` without moving the stream, through the descriptor, so several
    // threads may read one open device at once. Fewer bytes than asked: the end of the file.
    std::size_t readAt(long long position, void* buffer, std::size_t length) const;

    int handle() const;
    void flush();
    double fileCreationTime() const;

private:
    Impl& fileImpl() const;
};

} // namespace Kiv
