// Chunked container: byte-exact layout, open codes, chunk map round trips and
// damaged files that must be refused without reading outside what was read.
#include "container/ChunkedDevice.h"

#include "io/IoFileDevice.h"
#include "io/IoMemoryBuffer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

using Kiv::ByteVector;
using Kiv::IoDevice;
using Kiv::IoFileDevice;
using Kiv::IoImageFileDevice;
using Kiv::IoMemoryBuffer;
using ChunkedDevice = Kiv::VxqFileDevice::ChunkedDevice;

namespace {

// These 32 characters appear in three places: as the name of the map chunk, as the entry that ends
// the list inside the map, and at the start of the 40-byte trailer that closes the file.
const std::string MapName = "VXQ CHUNK MAP SIGNATURE 0000001!";
constexpr auto BothOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::StoreChunkMap;

// Builds the value from its highest byte down, so the result does not depend on the byte order of
// the host. at() throws if a test looks past the end of the file.
std::uint32_t le32(const ByteVector& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return v;
}

std::uint64_t le64(const ByteVector& bytes, std::size_t at)
{
    return le32(bytes, at) | static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32;
}

// Overwrites eight bytes in place, lowest byte first, and does not grow the vector: the target
// range must already exist.
void putLe64(ByteVector& bytes, std::size_t at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Unlike le32 this does not check the range; the caller must keep `at` plus `length` within the
// bytes.
std::string text(const ByteVector& bytes, std::size_t at, std::size_t length)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()) + at, length);
}

// The range is half open: `to` itself is not examined, so the start of the next field can be
// passed as the end.
bool allZero(const ByteVector& bytes, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (bytes.at(i) != 0)
            return false;
    return true;
}

ByteVector bytesOf(const std::string& s) { return ByteVector(s.begin(), s.end()); }

std::string stringOf(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Writes a container into memory through the library and returns its bytes.
ByteVector writeContainer(const std::function<void(ChunkedDevice&)>& fill, ChunkedDevice::Version version = {3, 0},
                          IoImageFileDevice::OpenOptions options = IoImageFileDevice::StoreChunkMap)
{
    ChunkedDevice chunked(std::make_unique<IoMemoryBuffer>());
    chunked.setVersion(version);
    // A start value that open does not report for success, so the 0 checked below must have been
    // written by open.
    int error = -5;
    EXPECT_TRUE(chunked.open(IoDevice::Write | IoDevice::Update, options, &error));
    EXPECT_EQ(error, 0);
    fill(chunked);
    // Closing is what writes the map when StoreChunkMap is set, so the bytes may be taken only
    // afterwards. The memory buffer remains reachable through device() on a closed container, and
    // the cast holds because the container was built on an IoMemoryBuffer above.
    chunked.close();
    const auto* memory = static_cast<const IoMemoryBuffer*>(chunked.device());
    return ByteVector(memory->data(), memory->data() + memory->size());
}

// Keeps the outcome of open next to the device, because a container can report failure and still
// be open (-200). The odd start value of `error` shows up in a comparison if open leaves it unset.
struct Opened {
    std::unique_ptr<ChunkedDevice> chunked;
    bool ok = false;
    int error = -12345;
};

// Makes no assertion itself, so that the tests for damaged files can look at the result, the code
// and the device's state after a failed open.
Opened openBytes(const ByteVector& bytes, IoImageFileDevice::OpenOptions options = IoImageFileDevice::LoadChunkMap,
                 IoDevice::OpenMode mode = IoDevice::Read)
{
    Opened opened;
    opened.chunked = std::make_unique<ChunkedDevice>(std::make_unique<IoMemoryBuffer>(bytes));
    opened.ok = opened.chunked->open(mode, options, &opened.error);
    return opened;
}

// Catches Exception and what derives from it; other types pass through and fail the test. The
// fallback text matches none of the expected messages, so a call that does not throw fails the
// comparison too.
template <class Exception, class Fn>
std::string errorOf(Fn fn)
{
    try {
        fn();
    } catch (const Exception& error) {
        return error.what();
    }
    return "(no exception)";
}

} // namespace

TEST(ChunkedDeviceLayout, EmptyVersion3FileIsExactly8192Bytes)
{
    const ByteVector file = writeContainer([](ChunkedDevice&) {});
    ASSERT_EQ(file.size(), 8192u);

    // signature chunk
    EXPECT_EQ(le32(file, 0), 0x0ABECEDAu);
    EXPECT_EQ(le32(file, 4), 32u);
    EXPECT_EQ(le64(file, 8), 64u);
    EXPECT_EQ(text(file, 16, 32), "VXQ FILE SIGNATURE CHUNK NAME01!");
    EXPECT_EQ(text(file, 48, 6), "Ver3.0");
    EXPECT_TRUE(allZero(file, 54, 4096));

    // map chunk: header, 52-byte name field, 4028 data bytes
    EXPECT_EQ(le32(file, 4096), 0x0ABECEDAu);
    // The name field is longer than the name: 32 characters plus 20 zero bytes. Together with the
    // header and 4028 data bytes that makes 16 + 52 + 4028 = 4096, one full page.
    EXPECT_EQ(le32(file, 4100), 52u);
    EXPECT_EQ(le64(file, 4104), 4028u);
    EXPECT_EQ(text(file, 4112, 32), MapName);
    EXPECT_TRUE(allZero(file, 4144, 4164));
    // With no chunks to list, the map data starts with its closing entry: the map's own name and
    // the position of the map chunk.
    EXPECT_EQ(text(file, 4164, 32), MapName);
    EXPECT_EQ(le64(file, 4196), 4096u);
    EXPECT_TRUE(allZero(file, 4204, 4204 + 3948));
    // The last 40 bytes of the file repeat the name and the map's position. A reader starts here,
    // at the end, and follows the position back to the map.
    EXPECT_EQ(text(file, 8152, 32), MapName);
    EXPECT_EQ(le64(file, 8184), 4096u);
}

TEST(ChunkedDeviceLayout, ChunkDataEndsOnPageBoundary)
{
    const ByteVector payload(100, 0x5A);
    const ByteVector file = writeContainer([&](ChunkedDevice& c) {
        EXPECT_EQ(c.storeChunk("ImageAttributesLV!", payload.data(), payload.size()), 100u);
        EXPECT_EQ(c.newChunk(), 8192);
    });
    // The name field absorbs the slack that pushes the data to the end of the page: 4096 - 16 -
    // 100 = 3980. The payload therefore starts at 3996 within the chunk.
    EXPECT_EQ(le32(file, 4100), 3980u);
    EXPECT_EQ(le64(file, 4104), 100u);
    EXPECT_EQ(text(file, 4112, 18), "ImageAttributesLV!");
    EXPECT_TRUE(allZero(file, 4130, 4096 + 3996));
    EXPECT_EQ(ByteVector(file.begin() + 4096 + 3996, file.begin() + 8192), payload);
    // the map follows directly and lists the one chunk
    EXPECT_EQ(text(file, 8192 + 16, 32), MapName);
    // An entry is the name, ended by its '!', then position and length with 8 bytes each. From 68,
    // the 18 characters of the name lead to 86 for the position and 94 for the length.
    EXPECT_EQ(text(file, 8192 + 68, 18), "ImageAttributesLV!");
    EXPECT_EQ(le64(file, 8192 + 86), 4096u);
    EXPECT_EQ(le64(file, 8192 + 94), 100u);
    EXPECT_EQ(file.size(), 12288u);

    Opened opened = openBytes(file);
    ASSERT_TRUE(opened.ok);
    long long next = 0;
    // The chunk found at 8192 is the map itself; walking from chunk to chunk does not leave it
    // out.
    EXPECT_TRUE(opened.chunked->nextChunk(4096, &next));
    EXPECT_EQ(next, 8192);
    EXPECT_EQ(opened.chunked->chunkDataOffset("ImageAttributesLV!"), 4096 + 3996);
}

TEST(ChunkedDeviceLayout, ExactFitHasMinimalNameField)
{
    const std::string name = "Exact!";
    // The 36 bytes are the header (16) and the least padding of a name field (20). The payload is
    // then 4054 bytes and 16 + 26 + 4054 fills the page exactly, so no second page is taken and
    // newChunk gives 8192.
    const ByteVector payload(4096 - 36 - name.size(), 1);
    const ByteVector file = writeContainer([&](ChunkedDevice& c) {
        c.storeChunk(name, payload.data(), payload.size());
        EXPECT_EQ(c.newChunk(), 8192);
    });
    EXPECT_EQ(le32(file, 4100), name.size() + 20);
}

TEST(ChunkedDeviceLayout, MapListsNamesInDescendingOrder)
{
    const ByteVector file = writeContainer([](ChunkedDevice& c) {
        for (const char* name : {"B!", "AB!", "A!", "C!"})
            c.storeChunk(name, "x", 1);
    });
    // The signature page and four one-page chunks come before the map; 16 + 52 skips its header
    // and name field.
    const std::size_t mapData = 5 * 4096 + 16 + 52;
    EXPECT_EQ(text(file, mapData, 2), "C!");
    EXPECT_EQ(text(file, mapData + 18, 2), "B!");
    // "AB!" comes before "A!" in descending order because 'B' is greater than '!'. Entries vary in
    // size with the name: 18 bytes for two characters, 19 for three, which gives the offsets 18,
    // 36, 55 and 73.
    EXPECT_EQ(text(file, mapData + 36, 3), "AB!");
    EXPECT_EQ(text(file, mapData + 55, 2), "A!");
    EXPECT_EQ(text(file, mapData + 73, 32), MapName);
    EXPECT_EQ(file.size() % 4096, 0u);
}

TEST(ChunkedDeviceOpen, ResultCodes)
{
    const ByteVector good = writeContainer([](ChunkedDevice&) {});
    auto withVersion = [&](const std::string& version) {
        ByteVector bytes = good;
        // The 64 data bytes of the signature chunk are cleared first, so nothing of the old
        // "Ver3.0" remains behind a shorter text.
        std::fill(bytes.begin() + 48, bytes.begin() + 112, 0);
        std::copy(version.begin(), version.end(), bytes.begin() + 48);
        return bytes;
    };
    ByteVector jpeg2000(200, 0);
    // These eight bytes are enough for code 100, even as the whole file. The check for them thus
    // cannot depend on the 112 bytes that a signature chunk needs.
    const std::uint8_t box[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
    std::copy(std::begin(box), std::end(box), jpeg2000.begin());
    ByteVector wrongName = good;
    wrongName[20] = 'X';
    // Changes the name length from 32 to 33 while the name itself stays intact: both have to
    // match.
    ByteVector wrongLength = good;
    wrongLength[4] = 33;

    struct Case {
        const char* what;
        ByteVector bytes;
        bool ok;
        int error;
        ChunkedDevice::Version version;
    };
    const Case cases[] = {
        {"good", good, true, 0, {3, 0}},
        {"jpeg 2000 box", jpeg2000, false, 100, {}},
        {"short jpeg 2000 start", ByteVector(box, box + 8), false, 100, {}},
        {"text", bytesOf(std::string(300, 't')), false, 102, {}},
        {"empty", ByteVector(), false, 102, {}},
        {"short", ByteVector(good.begin(), good.begin() + 111), false, 102, {}},
        {"wrong name", wrongName, false, 102, {}},
        {"wrong name length", wrongLength, false, 102, {}},
        {"version 0.9", withVersion("Ver0.9"), false, 102, {}},
        {"no version", withVersion("Ver"), false, 102, {}},
        {"version 2.1", withVersion("Ver2.1"), true, 0, {2, 1}},
        {"blanks", withVersion("Ver 4 . 7"), true, 0, {4, 7}},
    };
    for (const Case& c : cases) {
        Opened opened = openBytes(c.bytes);
        EXPECT_EQ(opened.ok, c.ok) << c.what;
        EXPECT_EQ(opened.error, c.error) << c.what;
        // A bad signature leaves the device closed, in contrast to a bad map, which gives -200 and
        // leaves it open.
        EXPECT_EQ(opened.chunked->isOpen(), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(opened.chunked->version(), c.version) << c.what;
        }
    }
}

TEST(ChunkedDeviceOpen, BadTrailerGivesMinus200UnlessMapIsSkipped)
{
    ByteVector file = writeContainer([](ChunkedDevice& c) { c.storeChunk("A!", "data", 4); });
    file.back() ^= 0x40;
    // The trailer starts 40 bytes before the end, so this hits its name, while the line above
    // flips a bit in the top byte of the position.
    file[file.size() - 20] = 'x';

    Opened withMap = openBytes(file);
    EXPECT_FALSE(withMap.ok);
    EXPECT_EQ(withMap.error, -200);
    // The signature was fine and only the map is unusable, so the device stays open although open
    // returned false. Callers must look at the error code to tell the two apart.
    EXPECT_TRUE(withMap.chunked->isOpen());
    EXPECT_FALSE(withMap.chunked->isChunkMapOk());
    EXPECT_FALSE(withMap.chunked->hasChunk("A!", nullptr));

    Opened withoutMap = openBytes(file, IoImageFileDevice::NoOptions);
    EXPECT_TRUE(withoutMap.ok);
    EXPECT_EQ(withoutMap.error, 0);
    // Chunks are found by name through the map alone. Without it the chunk is still in the file,
    // but the lookups come back empty and do not throw.
    EXPECT_FALSE(withoutMap.chunked->hasChunk("A!", nullptr));
    EXPECT_TRUE(withoutMap.chunked->loadChunk("A!").empty());
    EXPECT_TRUE(withoutMap.chunked->chunkNames().empty());
}

TEST(ChunkedDeviceOpen, AppendModeCannotReadTheSignature)
{
    const ByteVector file = writeContainer([](ChunkedDevice&) {});
    ChunkedDevice chunked(std::make_unique<IoMemoryBuffer>(file));
    // Open has to read the signature, so Append without Read or Update ends in an exception and
    // the device is closed again. A container with no device at all merely returns false.
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.open(IoDevice::Append, BothOptions, nullptr); }),
              "device is not open for read");
    EXPECT_FALSE(chunked.isOpen());
    ChunkedDevice noDevice;
    EXPECT_FALSE(noDevice.open(IoDevice::Read, BothOptions, nullptr));
    EXPECT_FALSE(noDevice.isOpen());
    EXPECT_FALSE(noDevice.isReadible());
}

TEST(ChunkedDeviceMap, RoundTripThroughCloseAndReopenOnDisk)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("round.vxq");
    const ByteVector big(10000, 7);
    {
        ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
        ASSERT_TRUE(chunked.open(IoDevice::Write | IoDevice::Update, BothOptions, nullptr));
        chunked.storeChunk("Zeta!", "z", 1);
        chunked.storeChunk("Alpha!", big.data(), big.size());
        // No explicit close: the destructor at the end of the block stores the map, which the next
        // block depends on.
        chunked.storeChunk("Mid!", "mm", 2);
    }
    {
        ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
        int error = -1;
        ASSERT_TRUE(chunked.open(IoDevice::Read, BothOptions, &error));
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(chunked.isChunkMapOk());
        // Names come back by position in the file, neither alphabetically nor in the descending
        // order in which the map stores them.
        EXPECT_EQ(chunked.chunkNames(), (std::vector<std::string>{"Zeta!", "Alpha!", "Mid!"}));
        long long position = 0;
        long long length = 0;
        EXPECT_TRUE(chunked.hasChunkInMap("Alpha!", &position, &length));
        // "Zeta!" fits in the page at 4096, so "Alpha!" starts at 8192. It takes 10000 + 42 bytes,
        // which means three pages.
        EXPECT_EQ(position, 8192);
        EXPECT_EQ(length, 10000);
        EXPECT_EQ(chunked.loadChunk("Alpha!"), big);
        EXPECT_EQ(stringOf(chunked.loadChunk("Mid!")), "mm");
        std::string name;
        EXPECT_EQ(stringOf(chunked.readChunk(4096, &name)), "z");
        EXPECT_EQ(name, "Zeta!");
        char buffer[8] = {};
        // A buffer smaller than the data is filled as far as it goes, and the count returned is
        // the number of bytes copied, not the chunk's 10000.
        EXPECT_EQ(chunked.readChunk(8192, &name, buffer, sizeof buffer), 8u);
        EXPECT_EQ(name, "Alpha!");
    }
    {
        // Read with Update appends chunks and a new map.
        ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
        // Loading the old map first is what keeps the earlier chunks listed: the map appended on
        // closing then names all four, and its trailer is now the one at the end of the file.
        ASSERT_TRUE(chunked.open(IoDevice::Read | IoDevice::Update, BothOptions, nullptr));
        chunked.storeChunk("Added!", "new", 3);
    }
    ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
    ASSERT_TRUE(chunked.open(IoDevice::Read, BothOptions, nullptr));
    EXPECT_EQ(chunked.chunkNames(), (std::vector<std::string>{"Zeta!", "Alpha!", "Mid!", "Added!"}));
    EXPECT_EQ(stringOf(chunked.loadChunk("Added!")), "new");
    EXPECT_EQ(stringOf(chunked.loadChunk("Zeta!")), "z");
}

TEST(ChunkedDeviceMap, DuplicateStoreKeepsBothChunksAndMapsTheLast)
{
    const ByteVector file = writeContainer([](ChunkedDevice& c) {
        c.storeChunk("A!", "first", 5);
        c.storeChunk("A!", "second", 6);
    });
    // Signature, both "A!" chunks and the map take one page each. Storing a name again leaves the
    // old data in place; only its map entry is replaced, so the first chunk can still be read by
    // position.
    EXPECT_EQ(file.size(), 4u * 4096);
    Opened opened = openBytes(file);
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(stringOf(opened.chunked->loadChunk("A!")), "second");
    std::string name;
    EXPECT_EQ(stringOf(opened.chunked->readChunk(4096, &name)), "first");
    EXPECT_EQ(name, "A!");
}

TEST(ChunkedDeviceMap, EqualPositionAndLengthMeansUnknownLength)
{
    const ByteVector file = writeContainer([](ChunkedDevice& c) {
        c.storeChunk("B!", "0123456789", 10);
        const long long position = c.newChunk();
        c.writeChunk(position, "A!", "abc", 3);
        // Passing the position as the length as well marks the length as unknown. It is then taken
        // from the chunk header, which gives 3 and not 8192.
        c.setChunkIntoMap("A!", position, position);
    });
    Opened opened = openBytes(file);
    ASSERT_TRUE(opened.ok);
    ChunkedDevice& chunked = *opened.chunked;
    long long length = 0;
    long long position = 0;
    EXPECT_TRUE(chunked.hasChunkInMap("A!", &position, nullptr));
    EXPECT_EQ(position, 8192);
    EXPECT_TRUE(chunked.hasChunk("A!", &length));
    EXPECT_EQ(length, 3);
    EXPECT_EQ(stringOf(chunked.loadChunk("A!")), "abc");

    // An unknown length whose header is damaged stays unknown.
    ASSERT_TRUE(chunked.setChunkIntoMap("C!", 100, -1));
    EXPECT_TRUE(chunked.hasChunk("C!", &length));
    EXPECT_EQ(length, -1);
}

TEST(ChunkedDeviceMap, EditsAndNames)
{
    Opened opened = openBytes(writeContainer([](ChunkedDevice& c) { c.storeChunk("A!", "a", 1); }));
    ChunkedDevice& chunked = *opened.chunked;
    EXPECT_TRUE(chunked.setChunkIntoMap("First!", 0, 5));
    // "First!" is listed ahead of "A!" because its position 0 is below 4096.
    EXPECT_EQ(chunked.chunkNames(), (std::vector<std::string>{"First!", "A!"}));
    EXPECT_TRUE(chunked.removeChunkFromMap("First!"));
    EXPECT_FALSE(chunked.removeChunkFromMap("First!"));
    // A chunk name must end with '!' and contain no other. The map stores no name lengths, so the
    // '!' is the mark by which a reader finds where a name stops. The map's own name is refused
    // because it ends the list.
    EXPECT_FALSE(chunked.setChunkIntoMap("NoBang", 0, 1));
    EXPECT_FALSE(chunked.setChunkIntoMap("Two!Bangs!", 0, 1));
    EXPECT_FALSE(chunked.setChunkIntoMap(MapName, 0, 1));
    EXPECT_TRUE(chunked.clearChunkMap());
    EXPECT_TRUE(chunked.chunkNames().empty());

    // An empty name gives 0 and an ordinary chunk 1; the signature and the file map have types of
    // their own.
    EXPECT_EQ(ChunkedDevice::chunkType(""), 0);
    EXPECT_EQ(ChunkedDevice::chunkType("VXQ FILE SIGNATURE CHUNK NAME01!"), 2);
    EXPECT_EQ(ChunkedDevice::chunkType("VXQ FILEMAP SIGNATURE NAME 0001!"), 3);
    EXPECT_EQ(ChunkedDevice::chunkType("ImageDataSeq|0!"), 1);
}

TEST(ChunkedDeviceData, ReservedChunkIsFilledAndMappedInPlace)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("reserve.vxq");
    const std::string frame(6000, 'f');
    {
        ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
        ASSERT_TRUE(chunked.open(IoDevice::Write | IoDevice::Update, BothOptions, nullptr));
        const long long position = chunked.newChunk();
        // Null data reserves the space, which then reads as zeros. The chunk is not in the map
        // until setChunkIntoMap adds it.
        EXPECT_EQ(chunked.writeChunk(position, "Frame!", nullptr, frame.size()), frame.size());
        ASSERT_TRUE(chunked.setChunkIntoMap("Frame!", position, static_cast<long long>(frame.size())));
        EXPECT_EQ(chunked.device()->size(), 4096 + 8192);
        const long long offset = chunked.chunkDataOffset("Frame!");
        // The chunk needs 6000 + 42 bytes and so two pages. Its data ends with the second page, at
        // 12288, and therefore starts at 6288, which is 2192 into a page.
        EXPECT_EQ(offset % 4096, (8192 - 6000) % 4096);
        EXPECT_EQ(offset + 6000, 4096 + 8192);
        EXPECT_EQ(chunked.loadChunk("Frame!"), ByteVector(frame.size(), 0));
        // Fills the reserved bytes in place, so the offset, the length and the map entry set above
        // stay valid.
        EXPECT_EQ(chunked.writeChunkData(offset, frame.data(), frame.size()), frame.size());
    }
    ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
    ASSERT_TRUE(chunked.open(IoDevice::Read, BothOptions, nullptr));
    std::size_t length = 0;
    // The address points at the data, not at the chunk header, and must be given back to
    // unmapChunkData unchanged.
    void* address = chunked.mapChunkData("Frame!", &length);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(length, frame.size());
    EXPECT_EQ(std::string(static_cast<const char*>(address), length), frame);
    chunked.unmapChunkData(address);
    // A missing name gives null here, whereas chunkDataOffset throws "no such chunk" for it.
    EXPECT_EQ(chunked.mapChunkData("Missing!", &length), nullptr);
    char head[4] = {};
    EXPECT_EQ(chunked.readChunkData(chunked.chunkDataOffset("Frame!"), head, 4), 4u);
    EXPECT_EQ(std::string(head, 4), "ffff");
}

TEST(ChunkedDeviceData, ClosingWithoutStoreChunkMapWritesNoMap)
{
    const ByteVector file =
        writeContainer([](ChunkedDevice& c) { c.storeChunk("A!", "a", 1); }, {3, 0}, IoImageFileDevice::NoOptions);
    // Only the signature page and the chunk's page exist. With no trailer at the end, opening with
    // LoadChunkMap then reports -200.
    EXPECT_EQ(file.size(), 8192u);
    EXPECT_EQ(openBytes(file).error, -200);
}

TEST(ChunkedDeviceErrors, MessagesOfMisuse)
{
    Opened readOnly = openBytes(writeContainer([](ChunkedDevice& c) { c.storeChunk("A!", "a", 1); }));
    ChunkedDevice& chunked = *readOnly.chunked;
    // Wrong use of the device raises logic_error or its subclass invalid_argument; a name that is
    // not in the file raises runtime_error.
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.storeChunk("B!", "b", 1); }), "device is not writable");
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.newChunk(); }), "device is not writable");
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.storeChunkMap(); }), "device is not writable");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { chunked.chunkDataOffset("B!"); }), "no such chunk");
    chunked.close();
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.loadChunk("A!"); }), "device is not open");
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.chunkNames(); }), "device is not open");
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.hasChunk("A!", nullptr); }), "device is not open");
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.mapChunkData("A!", nullptr); }), "device is not open");
    // On a closed device the lookups by name say "not open", while the calls that read at a
    // position, and loadChunkMap, say "not readible".
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.readChunk(4096, nullptr); }), "device is not readible");
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.nextChunk(4096, nullptr); }), "device is not readible");
    EXPECT_EQ(errorOf<std::logic_error>([&] { chunked.loadChunkMap(); }), "device is not readible");

    ChunkedDevice writer(std::make_unique<IoMemoryBuffer>());
    // Write without Read or Update gives a device that cannot be read back, which the readChunk
    // check below depends on.
    ASSERT_TRUE(writer.open(IoDevice::Write, BothOptions, nullptr));
    const long long before = writer.device()->size();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { writer.storeChunk("A!", "a", 0); }), "size is zero");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { writer.writeChunk(4096, "A!", "a", 0); }), "size is zero");
    // The size is checked before anything is written, so a refused call leaves no partial chunk
    // behind.
    EXPECT_EQ(writer.device()->size(), before);
    // Chunks start at multiples of 4096, so 4097 is refused.
    EXPECT_EQ(errorOf<std::logic_error>([&] { writer.writeChunk(4097, "A!", "a", 1); }),
              "chunkStart is not properly aligned");
    EXPECT_EQ(errorOf<std::logic_error>([&] { writer.readChunk(0, nullptr); }), "device is not readible");
    EXPECT_THROW(writer.storeChunk("NoBang", "a", 1), std::invalid_argument);
    EXPECT_TRUE(writer.loadChunkMap()); // a truncated file has nothing to load
    EXPECT_FALSE(writer.isChunkMapOk());
}

TEST(ChunkedDeviceDamage, DamagedFilesAreRefusedWithoutReadingOutside)
{
    const ByteVector payload(5000, 0xAB);
    const ByteVector good = writeContainer([&](ChunkedDevice& c) {
        c.storeChunk("Frame!", payload.data(), payload.size());
        c.storeChunk("Note!", "note", 4);
    });
    // "Frame!" takes two pages from 4096 and "Note!" one from 12288, which puts the map in the
    // last page, at 16384.
    const std::size_t mapAt = good.size() - 4096;
    const std::size_t mapData = mapAt + 16 + 52;
    const std::size_t trailer = good.size() - 40;

    auto edited = [&](const std::function<void(ByteVector&)>& edit) {
        ByteVector bytes = good;
        edit(bytes);
        return bytes;
    };

    struct Case {
        const char* what;
        ByteVector bytes;
        int error; // of open with LoadChunkMap
    };
    const Case cases[] = {
        {"cut inside the map", ByteVector(good.begin(), good.begin() + static_cast<long>(mapAt) + 100), -200},
        {"cut to the signature", ByteVector(good.begin(), good.begin() + 112), -200},
        {"trailer points past the end", edited([&](ByteVector& b) { putLe64(b, trailer + 32, 1ull << 40); }), -200},
        {"trailer points to a negative position", edited([&](ByteVector& b) { putLe64(b, trailer + 32, ~0ull); }),
         -200},
        {"trailer points at chunk data", edited([&](ByteVector& b) { putLe64(b, trailer + 32, 8000); }), -200},
        {"map name field longer than the file", edited([&](ByteVector& b) { b[mapAt + 7] = 0x7F; }), -200},
        {"map data longer than the file", edited([&](ByteVector& b) { putLe64(b, mapAt + 8, 1ull << 62); }), -200},
        {"map data length zero", edited([&](ByteVector& b) { putLe64(b, mapAt + 8, 0); }), -200},
        {"map entries without any '!'", edited([&](ByteVector& b) {
             const auto entries = b.begin() + static_cast<long>(mapData);
             // The 43 bytes are the two entries: 5 + 16 for "Note!" and 6 + 16 for "Frame!". The
             // closing entry keeps its '!', so the map still loads with code 0, but "Frame!" is no
             // longer listed.
             std::replace(entries, entries + 43, '!', '?');
         }),
         0},
    };
    for (const Case& c : cases) {
        Opened opened = openBytes(c.bytes);
        EXPECT_EQ(opened.error, c.error) << c.what;
        EXPECT_TRUE(opened.chunked->loadChunk("Frame!").empty()) << c.what;
        EXPECT_FALSE(opened.chunked->hasChunk("Frame!", nullptr)) << c.what;
    }
}

TEST(ChunkedDeviceDamage, MapEntriesPointingOutsideGiveEmptyResults)
{
    const ByteVector payload(5000, 0xAB);
    const ByteVector good = writeContainer([&](ChunkedDevice& c) {
        c.storeChunk("Frame!", payload.data(), payload.size());
        c.storeChunk("Note!", "note", 4);
    });
    const std::size_t mapData = good.size() - 4096 + 16 + 52;
    // Entries in descending order: "Note!" (position, length), then "Frame!" at 4096.
    const std::size_t framePosition = mapData + 21 + 6;

    struct Case {
        const char* what;
        std::function<void(ByteVector&)> edit;
    };
    const Case cases[] = {
        {"position past the end", [&](ByteVector& b) { putLe64(b, framePosition, 1ull << 50); }},
        {"negative position", [&](ByteVector& b) { putLe64(b, framePosition, ~0ull - 4095); }},
        {"position inside another chunk", [&](ByteVector& b) { putLe64(b, framePosition, 4096 + 100); }},
        {"chunk data longer than the file", [&](ByteVector& b) { putLe64(b, 4096 + 8, 1ull << 40); }},
        {"chunk name field longer than the file", [&](ByteVector& b) { b[4096 + 7] = 0x40; }},
        {"chunk magic broken", [&](ByteVector& b) { b[4096] ^= 1; }},
        {"name field length zero", [&](ByteVector& b) { std::fill(b.begin() + 4096 + 4, b.begin() + 4096 + 8, 0); }},
    };
    for (const Case& c : cases) {
        ByteVector bytes = good;
        c.edit(bytes);
        Opened opened = openBytes(bytes);
        // The map is intact, so open succeeds; a chunk's header is examined only when that chunk
        // is used.
        ASSERT_TRUE(opened.ok) << c.what;
        ChunkedDevice& chunked = *opened.chunked;
        // loadChunk treats a bad header as no data, while the two calls that must return an offset
        // or an address throw.
        EXPECT_TRUE(chunked.loadChunk("Frame!").empty()) << c.what;
        EXPECT_EQ(errorOf<std::runtime_error>([&] { chunked.chunkDataOffset("Frame!"); }), "error reading chunk header")
            << c.what;
        EXPECT_EQ(errorOf<std::runtime_error>([&] { chunked.mapChunkData("Frame!", nullptr); }),
                  "error reading chunk header")
            << c.what;
        std::string name = "stale";
        char buffer[16];
        const std::size_t count = chunked.readChunk(4096, &name, buffer, sizeof buffer);
        // readChunk goes straight to 4096, past the map, so it still works where only the entry
        // was changed. When it returns nothing it must also clear the name, or "stale" would
        // remain.
        EXPECT_EQ(count == 0, name.empty()) << c.what;
        // Damage to one chunk or its entry must not affect its neighbour.
        EXPECT_EQ(stringOf(chunked.loadChunk("Note!")), "note") << c.what;
    }
}

TEST(ChunkedDeviceDamage, TruncatedMapDataEndsTheParse)
{
    // A hand-made map: one full entry, then a name with only 10 bytes after it.
    const ByteVector good = writeContainer([](ChunkedDevice& c) { c.storeChunk("A!", "a", 1); });
    // NoOptions keeps the library from storing a map of its own on closing; the file gets only the
    // one built by hand. Read with Update allows both the signature check and the writing.
    Opened opened = openBytes(good, IoImageFileDevice::NoOptions, IoDevice::Read | IoDevice::Update);
    ASSERT_TRUE(opened.ok);
    ChunkedDevice& chunked = *opened.chunked;

    ByteVector map;
    auto append = [&](const std::string& s) { map.insert(map.end(), s.begin(), s.end()); };
    auto append64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            map.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    append("B!");
    append64(4096);
    append64(1);
    append("A!");
    append64(4096);
    append64(1);
    append("A!"); // a second "A!" entry is ignored: the first one stays
    append64(0);
    append64(0);
    append("B!"); // so is one out of the map's descending order
    append64(0);
    append64(0);
    append("Cut!");
    append64(4096);
    append64(1);
    // Leaves 10 of the 16 bytes that belong after "Cut!", so the position is complete and the
    // length is not. The parse must drop this entry and keep those before it.
    map.resize(map.size() - 6);
    const long long mapPosition = chunked.newChunk();
    chunked.writeChunk(mapPosition, MapName, map.data(), map.size());
    ByteVector trailer(MapName.begin(), MapName.end());
    trailer.resize(40);
    putLe64(trailer, 32, static_cast<std::uint64_t>(mapPosition));
    // The trailer has to be the last 40 bytes of the file, since that is where a reader looks. It
    // now points to the new map and not to the older one, which is still in the file.
    chunked.device()->seek(0, IoDevice::End);
    chunked.device()->writeData(trailer.data(), trailer.size());
    const auto* memory = static_cast<const IoMemoryBuffer*>(chunked.device());
    const ByteVector file(memory->data(), memory->data() + memory->size());

    Opened reopened = openBytes(file);
    ASSERT_TRUE(reopened.ok);
    // Both entries give position 4096, and the names then come in ascending order.
    EXPECT_EQ(reopened.chunked->chunkNames(), (std::vector<std::string>{"A!", "B!"}));
    EXPECT_EQ(stringOf(reopened.chunked->loadChunk("A!")), "a");
    long long position = 0;
    EXPECT_TRUE(reopened.chunked->hasChunkInMap("B!", &position, nullptr));
    EXPECT_EQ(position, 4096);
}

TEST(ChunkedDeviceMap, HeaderBoundsTheLengthTheMapClaims)
{
    ByteVector file = writeContainer([](ChunkedDevice& c) {
        c.storeChunk("A!", "0123456789", 10);
        c.storeChunk("B!", "precious", 8);
    });
    // Entries in descending order: "B!" first, then "A!" with its position and length.
    const std::size_t aLength = file.size() - 4096 + 16 + 52 + 18 + 2 + 8;
    putLe64(file, aLength, 20000);
    Opened opened = openBytes(file);
    ASSERT_TRUE(opened.ok);
    long long length = 0;
    EXPECT_TRUE(opened.chunked->hasChunk("A!", &length));
    // The map claims 20000 bytes but the chunk's header says 10, and the smaller one counts.
    // Otherwise a read of "A!" would run on beyond its own data.
    EXPECT_EQ(length, 10);
}

TEST(ChunkedDeviceMap, FailedMapLoadNeverOverwritesTheFile)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("nomap.vxq");
    {
        ChunkedDevice writer(std::make_unique<IoFileDevice>(path));
        ASSERT_TRUE(writer.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::NoOptions, nullptr));
        writer.storeChunk("A!", "a", 1);
    }
    {
        ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
        int error = 0;
        // The device stays open after -200, with Update and StoreChunkMap set, and is then
        // destroyed. Storing a map at that point would append one that does not list the chunk
        // "A!".
        EXPECT_FALSE(chunked.open(IoDevice::Read | IoDevice::Update, BothOptions, &error));
        EXPECT_EQ(error, -200);
    }
    IoFileDevice file(path);
    ASSERT_TRUE(file.open(IoDevice::Read));
    EXPECT_EQ(file.size(), 8192); // no empty map was appended
}

TEST(ChunkedDeviceMap, ReopeningStartsFromTheNewFilesMap)
{
    vxqtest::TempDir dir;
    ChunkedDevice chunked(std::make_unique<IoFileDevice>(dir.file("first.vxq")));
    ASSERT_TRUE(chunked.open(IoDevice::Write | IoDevice::Update, BothOptions, nullptr));
    chunked.storeChunk("Old!", "x", 1);
    chunked.close();
    // The same container object is used for a second file. Opening must drop the entries of the
    // first, or the new map would list "Old!" at a position that means nothing in this file.
    static_cast<IoFileDevice*>(chunked.device())->setFileName(dir.file("second.vxq"));
    ASSERT_TRUE(chunked.open(IoDevice::Write | IoDevice::Update, BothOptions, nullptr));
    EXPECT_TRUE(chunked.chunkNames().empty());
}

TEST(ChunkedDeviceData, AppendModeReservesRealSpaceAndRefusesInPlaceWrites)
{
    vxqtest::TempDir dir;
    const std::string path = dir.file("append.vxq");
    {
        ChunkedDevice writer(std::make_unique<IoFileDevice>(path));
        ASSERT_TRUE(writer.open(IoDevice::Write | IoDevice::Update, BothOptions, nullptr));
    }
    ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
    // Update makes the device readable, which the signature check needs; Append alone throws.
    ASSERT_TRUE(chunked.open(IoDevice::Append | IoDevice::Update, BothOptions, nullptr));
    const long long position = chunked.newChunk();
    chunked.writeChunk(position, "A!", nullptr, 100);
    ASSERT_TRUE(chunked.setChunkIntoMap("A!", position, 100));
    // The reserved page must really exist in the file although no data was given, because in
    // append mode it cannot be filled by seeking back later.
    EXPECT_EQ(chunked.device()->size(), position + 4096);
    EXPECT_EQ(chunked.chunkDataOffset("A!"), position + 4096 - 100);
    // The offset lies within the chunk's data, which starts at 3996 in the page, so the exception
    // is due to the mode and not to the range.
    EXPECT_THROW(chunked.writeChunkData(position + 4000, "xyz", 3), std::logic_error);
}
