// File device: stream modes, truncation and append, errors, page-aligned maps released by unmap.
#include "io/IoFileDevice.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

using Kiv::IoDevice;
using Kiv::IoFileDevice;

namespace {

// Replaces whatever the path held. The temporary stream is destroyed at the end of the statement,
// so the bytes are flushed and the file is closed before a test opens it.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path)
{
    // Stream buffer iterators copy the bytes unformatted, keeping whitespace and zeros. A file
    // that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns a thrown std::logic_error into its message, so a test can compare the exact text. Without
// a throw it returns a marker that matches no expected message; exceptions of other types pass
// through and fail the test.
template <class Fn>
std::string logicErrorOf(Fn fn)
{
    try {
        fn();
    } catch (const std::logic_error& error) {
        return error.what();
    }
    return "(no exception)";
}

} // namespace

TEST(IoFileDevice, RefusedModesAndMissingFiles)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("a.bin");
    writeFile(path, "abc");
    for (IoDevice::OpenMode mode : {0x000, 0x100, 0x003, 0x007}) {
        IoFileDevice device(path);
        EXPECT_FALSE(device.open(mode)) << mode;
        EXPECT_FALSE(device.isOpen());
    }
    // The folder itself does not exist. A failed open is reported by false, not by an exception.
    IoFileDevice missing(dir.file("missing/none.bin"));
    EXPECT_FALSE(missing.open(IoDevice::Read));
    // None of the refused opens may have truncated or changed the file on its way to failing.
    EXPECT_EQ(readFile(path), "abc");
}

TEST(IoFileDevice, WriteTruncatesAndAppendWritesAtEnd)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("b.bin");
    writeFile(path, "0123456789");
    {
        // The inner scope destroys the device, so whatever it still buffers has reached the file
        // before readFile looks at it.
        IoFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Write));
        // Truncation happens at open, before anything is written.
        EXPECT_EQ(device.size(), 0);
        EXPECT_EQ(device.writeData("new", 3), 3u);
        // Opening twice is a caller's error and throws, unlike a refused mode, which returns
        // false.
        EXPECT_EQ(logicErrorOf([&] { device.open(IoDevice::Read); }), "already open");
    }
    EXPECT_EQ(readFile(path), "new");
    {
        IoFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Append | IoDevice::Update));
        // The seek must not matter to the write that follows: in append mode "er" still lands
        // behind "new", giving "newer".
        device.seek(0, IoDevice::Begin);
        device.writeData("er", 2);
        // The write left the position at the end, so reading everything back needs this seek.
        device.seek(0, IoDevice::Begin);
        char bytes[5] = {};
        EXPECT_EQ(device.readData(bytes, 5), 5u);
        EXPECT_EQ(std::string(bytes, 5), "newer");
    }
}

TEST(IoFileDevice, UpdateModeSwitchesBetweenReadAndWrite)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("c.bin");
    writeFile(path, "abcdef");
    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update));
    char bytes[3] = {};
    // No seek separates the reads from the write, so the device has to keep one position across
    // both. Reading 2 bytes leaves it at 2, "XY" replaces "cd" and moves it to 4, and the request
    // for 3 bytes gets only the 2 that remain, "ef".
    ASSERT_EQ(device.readData(bytes, 2), 2u);
    EXPECT_EQ(device.writeData("XY", 2), 2u);
    EXPECT_EQ(device.readData(bytes, 3), 2u);
    EXPECT_EQ(std::string(bytes, 2), "ef");
    EXPECT_TRUE(device.atEnd());
    device.close();
    EXPECT_EQ(readFile(path), "abXYef");
}

TEST(IoFileDevice, ClosedAndWrongModeErrors)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("d.bin");
    writeFile(path, "abc");
    IoFileDevice device(path);
    // The unary plus turns each captureless lambda into a plain function pointer. Without it every
    // lambda has its own type and the braced list could not be deduced.
    for (auto call : {+[](IoFileDevice& d) { (void)d.pos(); }, +[](IoFileDevice& d) { (void)d.size(); },
                      +[](IoFileDevice& d) { (void)d.atEnd(); }, +[](IoFileDevice& d) { d.seek(0, IoDevice::Begin); },
                      +[](IoFileDevice& d) { (void)d.handle(); }, +[](IoFileDevice& d) { d.flush(); },
                      +[](IoFileDevice& d) { (void)d.fileCreationTime(); }})
        EXPECT_EQ(logicErrorOf([&] { call(device); }), "device is not open");

    // The refused combination leaves the device closed, so the next open succeeds instead of
    // throwing "already open".
    EXPECT_FALSE(device.open(IoDevice::Write | IoDevice::Append));
    ASSERT_TRUE(device.open(IoDevice::Append));
    char byte = 0;
    EXPECT_EQ(logicErrorOf([&] { device.readData(&byte, 1); }), "device is not open for read");
    // Mapping needs read access just as readData does, and append alone does not grant it.
    EXPECT_EQ(logicErrorOf([&] { device.map(0, 1); }), "device is not open for read");
    device.close();
    ASSERT_TRUE(device.open(IoDevice::Read));
    EXPECT_EQ(logicErrorOf([&] { device.writeData("x", 1); }), "device is not open for write");
    EXPECT_THROW(device.seek(-10, IoDevice::Begin), std::system_error);
}

TEST(IoFileDevice, MapsAtAnyPositionAndUnmapsTheWholeMapping)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("e.bin");
    std::string content(3 * 4096 + 100, '\0');
    // Since 31 is odd, the low byte takes 256 different values before it repeats. A map that began
    // at the page start, 123 bytes too early, would therefore fail the comparison.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31);
    writeFile(path, content);

    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read));
    // Byte 4219 is on no page boundary, and the 5000 bytes run to 9219, across the boundary at
    // 8192. The returned address must point at the requested byte, not at the start of the page.
    const long long position = 4096 + 123;
    void* address = device.map(position, 5000);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(std::memcmp(address, content.data() + position, 5000), 0);

    // Only the exact address that map returned identifies a mapping, even though this one lies
    // inside it.
    EXPECT_EQ(logicErrorOf([&] { device.unmap(static_cast<char*>(address) + 1); }), "invalid address");
    device.close();
    EXPECT_NO_THROW(device.unmap(address)); // mappings outlive close
    EXPECT_EQ(logicErrorOf([&] { device.unmap(address); }), "invalid address");
}

namespace {

// Whether the page holding `address` is mapped in this process: mincore fails with ENOMEM
// on an address range that is not mapped.
bool pageIsMapped(const void* address)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // mincore accepts only a page-aligned start, so the address is rounded down: with 4096-byte
    // pages, 8190 / 4096 * 4096 gives 4096.
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
    unsigned char resident = 0;
    if (::mincore(start, 1, &resident) == 0)
        return true;
    // Any other error would mean the probe itself was wrong, and must not pass for an unmapped
    // page.
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

} // namespace

// Every map is a mapping of its own, released by its unmap (nothing of the file stays mapped),
// and valid until then, also across a close and an opening of another file under the name.
TEST(IoFileDevice, UnmapReleasesTheMappingAndNothingElse)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("v.bin");
    // The letters change at byte 8192, so 4 bytes from 8190 read "aabb" and straddle a page
    // boundary where pages are 4096 bytes.
    writeFile(path, std::string(8192, 'a') + std::string(100, 'b'));

    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read));
    auto* first = static_cast<const char*>(device.map(8190, 4));
    auto* again = static_cast<const char*>(device.map(8190, 4));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(first, again);
    EXPECT_EQ(std::string(first, 4), "aabb");
    EXPECT_TRUE(pageIsMapped(first));
    EXPECT_TRUE(pageIsMapped(first + 2)); // the mapping covers both pages of the region
    device.unmap(const_cast<char*>(first));
    // Probe straight after unmap: the system may give a later mapping the same address, which
    // would make the page look mapped again.
    EXPECT_FALSE(pageIsMapped(first));
    EXPECT_FALSE(pageIsMapped(first + 2));
    EXPECT_TRUE(pageIsMapped(again));
    EXPECT_EQ(std::string(again, 4), "aabb"); // the other mapping is untouched

    // Another file takes the name; the old region still shows the old file.
    device.close();
    // The new file is renamed over the old one because rewriting it in place would change the very
    // file that `again` still maps.
    const std::string replacement = dir.file("w.bin");
    writeFile(replacement, std::string(8292, 'c'));
    ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
    ASSERT_TRUE(device.open(IoDevice::Read));
    auto* fresh = static_cast<const char*>(device.map(8190, 4));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::string(fresh, 4), "cccc");
    EXPECT_EQ(std::string(again, 4), "aabb");
    // This mapping dates from the previous opening, yet the device still knows it while open on
    // another file.
    device.unmap(const_cast<char*>(again));
    EXPECT_FALSE(pageIsMapped(again));
    device.unmap(const_cast<char*>(fresh));
    EXPECT_FALSE(pageIsMapped(fresh));
    EXPECT_EQ(logicErrorOf([&] { device.unmap(const_cast<char*>(fresh)); }), "invalid address");
}

// Mappings still held when the device goes are released with it.
TEST(IoFileDevice, DestroyingTheDeviceReleasesItsMappings)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("d.bin");
    writeFile(path, std::string(3 * 4096, 'z'));
    // Declared outside the block so that the address can be probed once the device is gone; it is
    // not dereferenced then.
    const void* address = nullptr;
    {
        IoFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Read));
        address = device.map(4096, 4096);
        ASSERT_NE(address, nullptr);
        EXPECT_TRUE(pageIsMapped(address));
    }
    EXPECT_FALSE(pageIsMapped(address));
}

TEST(IoFileDevice, MapRefusesRegionsPastTheEnd)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("f.bin");
    writeFile(path, std::string(100, 'x'));
    IoFileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read));
    // The region would end at byte 101 of 100. A region past the end yields null, while a negative
    // position throws; ending exactly at 100 is allowed.
    EXPECT_EQ(device.map(50, 51), nullptr);
    EXPECT_EQ(device.map(200, 1), nullptr);
    EXPECT_THROW(device.map(-1, 1), std::logic_error);
    void* whole = device.map(0, 100);
    ASSERT_NE(whole, nullptr);
    device.unmap(whole);
}

TEST(IoFileDevice, WritableMapSeesAndChangesTheFile)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("g.bin");
    {
        IoFileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Write | IoDevice::Update));
        device.writeData("hello world", 11); // still buffered when mapped
        // Bytes 6 to 10 exist in the file only once the buffered write is flushed, so map has to
        // do that first.
        auto* bytes = static_cast<char*>(device.map(6, 5));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(std::string(bytes, 5), "world");
        std::memcpy(bytes, "there", 5);
        device.unmap(bytes);
    }
    // The change made through the mapping reaches the file, and closing does not write the earlier
    // "world" back over it.
    EXPECT_EQ(readFile(path), "hello there");
}

TEST(IoFileDevice, NamesAndCreationTime)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("\xc3\xa9t\xc3\xa9.bin");
    writeFile(path, "x");
    IoFileDevice device;
    device.setFileName(path);
    EXPECT_EQ(device.fileNameUtf8(), path);
    EXPECT_EQ(device.fileName().back(), L'n');
    ASSERT_TRUE(device.open(IoDevice::Read));
    EXPECT_GE(device.handle(), 0);
    EXPECT_THROW(device.setFileName(std::string("other")), std::logic_error);

    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double expected = now / 86400.0 + 2440587.5;
    // Both values count days, so the tolerance of 1/24 is one hour.
    EXPECT_NEAR(device.fileCreationTime(), expected, 1.0 / 24);
}
