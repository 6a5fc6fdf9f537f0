// Memory buffer: open modes, append protection, end flag, seek and map rules.
#include "io/IoMemoryBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

using Kiv::IoDevice;
using Kiv::IoMemoryBuffer;

namespace {

// Callers pass literals, so text is often a temporary that ends with the statement; the buffer has
// to hold its own copy of the bytes.
IoMemoryBuffer bufferOf(const std::string& text) { return IoMemoryBuffer(text.size(), text.data()); }

std::string contentOf(const IoMemoryBuffer& buffer)
{
    // The explicit length keeps zero bytes in the content. Neither call needs an open buffer.
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(buffer.size()));
}

// Also catches classes derived from std::logic_error, such as the std::invalid_argument that
// seek() throws.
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

TEST(IoMemoryBuffer, OnlyTheSixModesOpen)
{
    struct Case {
        IoDevice::OpenMode mode;
        bool opens;
    };
    // Exactly one of the three low bits must be set, alone or with 0x100. Pairs such as 0x003 or
    // 0x105, 0x100 alone and the unknown bit 0x008 are refused, and openMode() then stays 0.
    const Case cases[] = {{0x001, true},  {0x002, true},  {0x004, true},  {0x101, true},
                          {0x102, true},  {0x104, true},  {0x000, false}, {0x100, false},
                          {0x003, false}, {0x006, false}, {0x105, false}, {0x008, false}};
    for (const Case& c : cases) {
        IoMemoryBuffer buffer;
        EXPECT_EQ(buffer.open(c.mode), c.opens) << std::hex << c.mode;
        EXPECT_EQ(buffer.openMode(), c.opens ? c.mode : 0) << std::hex << c.mode;
    }
}

TEST(IoMemoryBuffer, ModeQueries)
{
    IoMemoryBuffer buffer;
    EXPECT_FALSE(buffer.isOpen());
    // Update adds reading to append without truncating; Write alone, further down, truncates and
    // can't read.
    ASSERT_TRUE(buffer.open(IoDevice::Append | IoDevice::Update));
    EXPECT_TRUE(buffer.isReadible());
    EXPECT_TRUE(buffer.isWritable());
    EXPECT_FALSE(buffer.isTruncated());
    EXPECT_FALSE(buffer.isSequential());
    EXPECT_EQ(logicErrorOf([&] { buffer.open(IoDevice::Read); }), "already open");
    buffer.close();
    EXPECT_EQ(buffer.openMode(), 0);
    ASSERT_TRUE(buffer.open(IoDevice::Write));
    EXPECT_TRUE(buffer.isTruncated());
    EXPECT_FALSE(buffer.isReadible());
}

TEST(IoMemoryBuffer, AppendProtectsExistingContent)
{
    IoMemoryBuffer buffer = bufferOf("0123456789");
    ASSERT_TRUE(buffer.open(IoDevice::Append));
    // The seek is accepted but the write still goes to the end: 10 + 3 gives both the size and the
    // position 13.
    buffer.seek(0, IoDevice::Begin);
    EXPECT_EQ(buffer.writeData("abc", 3), 3u);
    EXPECT_EQ(buffer.size(), 13);
    EXPECT_EQ(buffer.pos(), 13);
    EXPECT_EQ(contentOf(buffer), "0123456789abc");
}

TEST(IoMemoryBuffer, WritePastEndLeavesZeroGap)
{
    IoMemoryBuffer buffer = bufferOf("old content");
    ASSERT_TRUE(buffer.open(IoDevice::Write));
    EXPECT_EQ(buffer.size(), 0);
    // Seeking past the end is allowed and adds nothing by itself; the write then fills bytes 0 to
    // 4 with zeros and ends at size 7.
    buffer.seek(5, IoDevice::Begin);
    EXPECT_EQ(buffer.writeData("xy", 2), 2u);
    // The length 7 is needed because a string built from the bare literal would stop at its first
    // zero byte.
    EXPECT_EQ(contentOf(buffer), std::string("\0\0\0\0\0xy", 7));
}

TEST(IoMemoryBuffer, ContentOutlivesCloseAndReadReopen)
{
    IoMemoryBuffer buffer;
    ASSERT_TRUE(buffer.open(IoDevice::Write));
    buffer.writeData("kept", 4);
    buffer.close();
    // size() works on a closed buffer, unlike pos() and atEnd(), and unlike size() on
    // IoFileDevice.
    EXPECT_EQ(buffer.size(), 4);
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    char bytes[4] = {};
    EXPECT_EQ(buffer.readData(bytes, 4), 4u);
    EXPECT_EQ(std::string(bytes, 4), "kept");
}

TEST(IoMemoryBuffer, ShortReadSetsEndFlag)
{
    IoMemoryBuffer buffer = bufferOf("0123456789");
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    char bytes[4] = {};
    buffer.seek(8, IoDevice::Begin);
    // Only 2 of the 4 requested bytes remain after position 8, and this shortfall sets the end
    // flag.
    EXPECT_EQ(buffer.readData(bytes, 4), 2u);
    EXPECT_TRUE(buffer.atEnd());

    buffer.seek(8, IoDevice::Begin);
    // Seeking clears the flag, even when it returns to the same position.
    EXPECT_FALSE(buffer.atEnd());
    EXPECT_EQ(buffer.readData(bytes, 2), 2u);
    EXPECT_EQ(std::string(bytes, 2), "89");
    // Reading exactly up to the last byte does not set the flag; only a read that gets less than
    // it asked for does. Loops that test atEnd() before reading must therefore expect one empty
    // read.
    EXPECT_FALSE(buffer.atEnd());
    EXPECT_EQ(buffer.readData(bytes, 1), 0u);
    EXPECT_TRUE(buffer.atEnd());
}

TEST(IoMemoryBuffer, SeekRules)
{
    IoMemoryBuffer buffer = bufferOf("0123456789");
    EXPECT_EQ(logicErrorOf([&] { buffer.seek(0, IoDevice::Begin); }), "device is not open");
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    EXPECT_THROW(buffer.seek(-1, IoDevice::Begin), std::invalid_argument);
    EXPECT_EQ(logicErrorOf([&] { buffer.seek(-1, IoDevice::Begin); }), "pos points before origin");
    EXPECT_EQ(logicErrorOf([&] { buffer.seek(0, static_cast<IoDevice::Origin>(3)); }), "origin is incorrect");
    // Offsets are added to the chosen origin: 10 - 3 gives 7, and 2 from there gives 9.
    buffer.seek(-3, IoDevice::End);
    EXPECT_EQ(buffer.pos(), 7);
    buffer.seek(2, IoDevice::Current);
    EXPECT_EQ(buffer.pos(), 9);
    // A position past the end is valid in read mode; the read there returns 0 bytes and sets the
    // end flag.
    buffer.seek(100, IoDevice::Begin);
    char byte = 0;
    EXPECT_EQ(buffer.readData(&byte, 1), 0u);
    EXPECT_TRUE(buffer.atEnd());
}

TEST(IoMemoryBuffer, MapPointsIntoContent)
{
    IoMemoryBuffer buffer = bufferOf("0123456789");
    // On a closed buffer map() reports the missing read access, not the general "device is not
    // open".
    EXPECT_EQ(logicErrorOf([&] { buffer.map(0, 1); }), "device is not open for read");
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    // 4 + 7 is one past the 10 bytes and throws, where the file device returns null. 4 + 6 ends
    // exactly at the end and is accepted.
    EXPECT_EQ(logicErrorOf([&] { buffer.map(4, 7); }), "cannot map beyond end");
    EXPECT_EQ(logicErrorOf([&] { buffer.map(-1, 1); }), "cannot map beyond end");
    void* address = buffer.map(4, 6);
    // The address points into the buffer's own storage, so no copy is made.
    EXPECT_EQ(address, buffer.data() + 4);
    EXPECT_NO_THROW(buffer.unmap(address));
    // One past the last byte already counts as outside the content.
    EXPECT_EQ(logicErrorOf([&] { buffer.unmap(buffer.data() + 10); }), "invalid address");
    int outside = 0;
    EXPECT_EQ(logicErrorOf([&] { buffer.unmap(&outside); }), "invalid address");
}

TEST(IoMemoryBuffer, AccessChecks)
{
    IoMemoryBuffer buffer = bufferOf("abc");
    char byte = 0;
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    EXPECT_EQ(logicErrorOf([&] { buffer.writeData("x", 1); }), "device is not open for write");
    buffer.close();
    ASSERT_TRUE(buffer.open(IoDevice::Append));
    // Append without Update gives no read access.
    EXPECT_EQ(logicErrorOf([&] { buffer.readData(&byte, 1); }), "device is not open for read");
    buffer.close();
    EXPECT_EQ(logicErrorOf([&] { (void)buffer.pos(); }), "device is not open");
    EXPECT_EQ(logicErrorOf([&] { (void)buffer.atEnd(); }), "device is not open");
}

TEST(IoMemoryBuffer, WriteAtTheLargestPositionWritesNothing)
{
    IoMemoryBuffer buffer;
    ASSERT_TRUE(buffer.open(IoDevice::Write));
    // This is the largest signed 64-bit value, so adding even one byte to the position would
    // overflow. The write must detect that before it grows the content, and it reports 0 bytes
    // instead of throwing.
    buffer.seek(0x7FFFFFFFFFFFFFFF, IoDevice::Begin);
    EXPECT_EQ(buffer.writeData("x", 1), 0u);
    EXPECT_EQ(buffer.size(), 0);
}

TEST(IoMemoryBuffer, CharsAndReadSome)
{
    IoMemoryBuffer buffer = bufferOf("ab");
    ASSERT_TRUE(buffer.open(IoDevice::Read | IoDevice::Update));
    char c = 'z';
    EXPECT_TRUE(buffer.getChar(&c));
    EXPECT_EQ(c, 'a');
    // A null target skips the character: 'b' is consumed and the position moves to 2.
    EXPECT_TRUE(buffer.getChar(nullptr));
    EXPECT_FALSE(buffer.getChar(&c));
    // At the end the target is overwritten with 0 and does not keep its earlier value.
    EXPECT_EQ(c, 0);
    // Writing right after the failed read puts 'c' at position 2, so the content becomes "abc".
    EXPECT_TRUE(buffer.putChar('c'));
    buffer.seek(1, IoDevice::Begin);
    // Asking for more than is left returns a shorter vector: 2 bytes from position 1.
    const Kiv::ByteVector some = buffer.readSome(10);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0], 'b');
    EXPECT_EQ(some[1], 'c');
}

TEST(IoMemoryBuffer, SetDataKeepsPositionAndMode)
{
    IoMemoryBuffer buffer = bufferOf("0123456789");
    ASSERT_TRUE(buffer.open(IoDevice::Read));
    buffer.seek(3, IoDevice::Begin);
    // Replaces the content while the buffer is open; position 3 is kept even though the size drops
    // from 10 to 4.
    buffer.setData(4, "wxyz");
    EXPECT_EQ(buffer.pos(), 3);
    EXPECT_EQ(buffer.openMode(), IoDevice::Read);
    EXPECT_EQ(contentOf(buffer), "wxyz");
    // With a null pointer only the size changes, and the first 2 bytes of the previous content
    // remain.
    buffer.setData(2, nullptr);
    EXPECT_EQ(contentOf(buffer), "wx");
}
