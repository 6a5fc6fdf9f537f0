// Open-mode bookkeeping and byte-at-a-time helpers shared by all byte devices.
#include "io/IoBaseDevice.h"

#include <stdexcept>

namespace Kiv {

// Forwards opening, closing and the mode to the Impl that the derived device passes in, so the
// mode recorded there is what every predicate here tests. The byte helpers go through the virtual
// readData and writeData, and so keep the derived device's position, mode checks and exceptions.
IoBaseDevice::IoBaseDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

IoBaseDevice::~IoBaseDevice() = default;

IoDevice::OpenMode IoBaseDevice::openMode() const { return m_impl->mode(); }

void IoBaseDevice::close() { m_impl->close(); }

bool IoBaseDevice::open(OpenMode mode) { return m_impl->open(mode); }

bool IoBaseDevice::isOpen() const { return openMode() != 0; }
bool IoBaseDevice::isReadible() const { return isReadableMode(openMode()); }
bool IoBaseDevice::isWritable() const { return isWritableMode(openMode()); }
bool IoBaseDevice::isTruncated() const { return isTruncatingMode(openMode()); }
bool IoBaseDevice::isSequential() const { return false; }

// Passing null for `out` skips a byte; when nothing could be read, `out` receives 0 and the result
// is false.
bool IoBaseDevice::getChar(char* out)
{
    char c = 0;
    const std::size_t count = readData(&c, 1);
    if (out)
        *out = count == 1 ? c : 0;
    return count == 1;
}

bool IoBaseDevice::putChar(char c) { return writeData(&c, 1) == 1; }

// Changes only the recorded mode: Impl::open is not run, so no stream is opened and no content
// cleared.
void IoBaseDevice::setOpenMode(OpenMode mode) { m_impl->setMode(mode); }

// A target past `size` is allowed. With size 100, offset -20 from End gives 80, while offset -120
// gives -20 and throws.
long long IoBaseDevice::seekTarget(long long position, long long size, long long offset, Origin origin)
{
    long long base = 0;
    switch (origin) {
    case Begin: base = 0; break;
    case Current: base = position; break;
    case End: base = size; break;
    default: throw std::invalid_argument("origin is incorrect");
    }
    long long target = 0;
    if (__builtin_add_overflow(base, offset, &target))
        throw std::invalid_argument(offset < 0 ? "pos points before origin"
                                               : "pos points beyond the addressable range");
    if (target < 0)
        throw std::invalid_argument("pos points before origin");
    return target;
}

ByteVector IoBaseDevice::readSome(std::size_t length)
{
    ByteVector bytes(length);
    // Shrinks to what was actually read, so a short read never exposes the uninitialised tail.
    bytes.resize(readData(bytes.data(), length));
    return bytes;
}

} // namespace Kiv
