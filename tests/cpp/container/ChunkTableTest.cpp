// The chunk map as a sorted table: stored maps in any order, a name listed twice, maps cut
// short; devices that share one table, what each sees of the other's edits, the header
// checks they share, and a map lent by another reader of the file.
#include "container/ChunkTable.h"
#include "container/ChunkedDevice.h"

#include "io/IoFileDevice.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using Kiv::ByteVector;
using Kiv::ChunkTable;
using Kiv::IoDevice;
using Kiv::IoFileDevice;
using Kiv::IoImageFileDevice;
using ChunkedDevice = Kiv::VxqFileDevice::ChunkedDevice;

namespace {

// The name under which the map itself is stored. Within map data it marks the end of the entries,
// so it must never turn up as a chunk in a parsed table.
const std::string MapName = "VXQ CHUNK MAP SIGNATURE 0000001!";

// One entry in the layout that mapData writes: the name up to and including its "!", then position
// and length as 8 bytes each.
struct Listed {
    std::string name;
    long long position;
    long long length;
};

// Lowest byte first, so 4096 becomes 00 10 followed by six zero bytes. The cast to unsigned keeps
// the shift well defined for negative values too.
void appendLe64(ByteVector& out, long long value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<unsigned long long>(value) >> (8 * i)));
}

// A stored map's data: the entries in the given order, then what `tail` adds.
ByteVector mapData(const std::vector<Listed>& entries, const std::string& tail = "")
{
    // Entries follow each other without separators or a count; the "!" is what ends a name. An
    // entry for "A!" takes 2 + 8 + 8 = 18 bytes.
    ByteVector data;
    for (const Listed& e : entries) {
        data.insert(data.end(), e.name.begin(), e.name.end());
        appendLe64(data, e.position);
        appendLe64(data, e.length);
    }
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

// Separates "not listed" from an entry with unusual values, and checks on the way that the row
// found really carries the name asked for.
std::optional<ChunkTable::Entry> lookUp(const ChunkTable& table, const std::string& name)
{
    const std::size_t row = table.find(name);
    if (row == ChunkTable::npos)
        return std::nullopt;
    EXPECT_EQ(table.name(row), name);
    return table.entry(row);
}

// Names come in row order without sorting here, so a comparison with an ascending list also proves
// that the table itself is sorted.
std::vector<std::string> namesOf(const ChunkTable& table)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < table.size(); ++i)
        names.emplace_back(table.name(i));
    return names;
}

std::string stringOf(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

TEST(ChunkTable, StoredMapsInAnyOrderKeepTheFirstEntryOfAName)
{
    struct Case {
        const char* what;
        std::vector<Listed> entries;
        std::string tail;
        std::vector<std::string> names; // ascending
        long long aPosition;            // of "A!"
    };
    // For a name listed twice the first entry in stored order wins, whatever its position: 4096 in
    // the shuffled case, but 16384 in the descending one. In the terminated case a B! with a full
    // 16 bytes follows the map's own name and must stay unread, while in the cut case B! has only
    // 10 of its 16 bytes and is dropped.
    const std::vector<Case> cases = {
        {"descending, as written", {{"C!", 12288, 3}, {"B!", 8192, 2}, {"A!", 4096, 1}}, "", {"A!", "B!", "C!"}, 4096},
        {"ascending", {{"A!", 4096, 1}, {"B!", 8192, 2}, {"C!", 12288, 3}}, "", {"A!", "B!", "C!"}, 4096},
        {"shuffled, A! twice",
         {{"B!", 8192, 2}, {"A!", 4096, 1}, {"C!", 12288, 3}, {"A!", 16384, 9}},
         "",
         {"A!", "B!", "C!"},
         4096},
        {"descending, A! twice", {{"C!", 12288, 3}, {"A!", 16384, 9}, {"A!", 4096, 1}}, "", {"A!", "C!"}, 16384},
        {"ended by the terminating entry",
         {{"C!", 12288, 3}, {"A!", 4096, 1}},
         MapName + "12345678B!0123456789abcdef",
         {"A!", "C!"},
         4096},
        {"an entry cut short", {{"C!", 12288, 3}, {"A!", 4096, 1}}, "B!0123456789", {"A!", "C!"}, 4096},
        {"a name without its !", {{"A!", 4096, 1}}, "trailing bytes", {"A!"}, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto table = ChunkTable::parse(mapData(c.entries, c.tail));
        EXPECT_EQ(namesOf(*table), c.names);
        const auto a = lookUp(*table, "A!");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->position, c.aPosition);
        // Lookups compare whole names: "B" does not find "B!", "D!" sorts after every listed name
        // and so tests the end of the search, and the map's own name is no entry.
        EXPECT_FALSE(lookUp(*table, "B"));
        EXPECT_FALSE(lookUp(*table, "D!"));
        EXPECT_FALSE(lookUp(*table, MapName));
    }
    // Empty data gives an empty table and not a null pointer, so callers can use the result
    // without a check.
    EXPECT_TRUE(ChunkTable::parse(ByteVector())->empty());
    // A length equal to the position means "not known".
    const auto unknown = ChunkTable::parse(mapData({{"A!", 4096, 4096}, {"B!", 8192, 5}}));
    EXPECT_EQ(lookUp(*unknown, "A!")->length, -1);
    EXPECT_EQ(lookUp(*unknown, "B!")->length, 5);
}

TEST(ChunkTable, BuiltTablesSortKeepTheFirstAndCarryTheirHeaderChecks)
{
    // The rows are given unsorted and with Zeta! twice. The fourth member is a header check, the
    // data offset and length found in the chunk's own header, and {} stands for none. Mid! has a
    // length equal to its position, which becomes -1 just as in a parsed map.
    const auto table = ChunkTable::build({{"Zeta!", 4096, 10, {}},
                                          {"Alpha!", 8192, -1, {8192 + 4076, 7}},
                                          {"Zeta!", 12288, 3, {}},
                                          {"Mid!", 16384, 16384, {}}});
    EXPECT_EQ(namesOf(*table), (std::vector<std::string>{"Alpha!", "Mid!", "Zeta!"}));
    EXPECT_EQ(lookUp(*table, "Zeta!")->position, 4096);
    EXPECT_EQ(lookUp(*table, "Alpha!")->length, -1);
    EXPECT_EQ(lookUp(*table, "Mid!")->length, -1);
    // The check keeps its own length of 7 although the map entry's length is unknown; the two
    // values are held apart.
    const ChunkTable::HeaderCheck alpha = table->headerCheck(table->find("Alpha!"));
    EXPECT_EQ(alpha.dataOffset, 8192 + 4076);
    EXPECT_EQ(alpha.length, 7);
    EXPECT_EQ(table->headerCheck(table->find("Zeta!")).dataOffset, 0); // not checked
    // A check can be added to a finished table. Devices sharing the table rely on this to profit
    // from each other's header reads.
    table->rememberHeaderCheck(table->find("Zeta!"), {4096 + 4070, 10});
    EXPECT_EQ(table->headerCheck(table->find("Zeta!")).length, 10);
}

namespace {

// A container on disk with chunks "A!" .. "D!" holding "a" .. "dddd".
std::string writeFile(const vxqtest::TempDir& dir, const std::string& name)
{
    const std::string path = dir.file(name);
    ChunkedDevice chunked(std::make_unique<IoFileDevice>(path));
    EXPECT_TRUE(chunked.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, nullptr));
    for (int i = 0; i < 4; ++i) {
        const std::string data(static_cast<std::size_t>(i + 1), static_cast<char>('a' + i));
        chunked.storeChunk(std::string(1, static_cast<char>('A' + i)) + "!", data.data(), data.size());
    }
    // The map is stored on closing, and the tests open the file again straight after this.
    chunked.close();
    return path;
}

// The error starts at -1 so that the check for 0 proves that open() wrote to it and did not just
// leave it alone.
std::unique_ptr<ChunkedDevice> openFile(const std::string& path, IoImageFileDevice::OpenOptions options)
{
    auto chunked = std::make_unique<ChunkedDevice>(std::make_unique<IoFileDevice>(path));
    int error = -1;
    EXPECT_TRUE(chunked->open(IoDevice::Read, options, &error));
    EXPECT_EQ(error, 0);
    return chunked;
}

// The sibling reads through a file device of its own and takes only the map from `other`, which
// must already be open with its map loaded.
std::unique_ptr<ChunkedDevice> openSibling(const std::string& path, ChunkedDevice& other)
{
    auto sibling = std::make_unique<ChunkedDevice>(std::make_unique<IoFileDevice>(path));
    int error = -1;
    EXPECT_TRUE(sibling->openSharing(other, &error));
    EXPECT_EQ(error, 0);
    return sibling;
}

} // namespace

TEST(ChunkTableSharing, ASiblingSharesTheMapAsItIsAndSeesNoLaterEdits)
{
    vxqtest::TempDir dir;
    const std::string path = writeFile(dir, "shared.vxq");
    auto first = openFile(path, IoImageFileDevice::LoadChunkMap);
    auto second = openSibling(path, *first);
    EXPECT_EQ(first->sharedChunkMap().get(), second->sharedChunkMap().get()); // one table, not a copy
    EXPECT_EQ(second->chunkNames(), first->chunkNames());
    EXPECT_EQ(stringOf(second->loadChunk("C!")), "ccc");
    EXPECT_EQ(second->version(), first->version());
    EXPECT_FALSE(second->isWritable());

    // The sibling's header check serves the first device too.
    long long offset = 0;
    long long length = 0;
    // This reads the header of D! through the second device and records the result in the shared
    // table, where the first device finds it below.
    ASSERT_TRUE(second->listedChunkData("D!", &offset, &length));
    EXPECT_EQ(length, 4);
    const auto table = first->sharedChunkMap();
    EXPECT_EQ(table->headerCheck(table->find("D!")).dataOffset, offset);
    char data[4] = {};
    // The offset came from the other device, so the first one reads the data directly without
    // looking at the header itself.
    EXPECT_EQ(first->readChunkData(offset, data, 4), 4u);
    EXPECT_EQ(std::string(data, 4), "dddd");

    // Edits are folded into a new table for the next sibling; earlier ones keep theirs.
    EXPECT_TRUE(first->removeChunkFromMap("B!"));
    // E! is pointed at the chunk at 4096, whose single data byte is "a"; loading E! through the
    // third device below must give exactly that.
    EXPECT_TRUE(first->setChunkIntoMap("E!", 4096, 1));
    // The third device has to be opened after the edits, because opening is the moment they are
    // folded into a table that can be shared.
    auto third = openSibling(path, *first);
    EXPECT_NE(third->sharedChunkMap().get(), second->sharedChunkMap().get());
    // The list is not in name order: E!, set to position 4096, stands before C!.
    EXPECT_EQ(third->chunkNames(), (std::vector<std::string>{"A!", "E!", "C!", "D!"}));
    EXPECT_EQ(first->chunkNames(), third->chunkNames());
    // The second device still lists B! and knows nothing of E!, since its table was left untouched
    // when the new one was made.
    EXPECT_EQ(second->chunkNames(), (std::vector<std::string>{"A!", "B!", "C!", "D!"}));
    EXPECT_EQ(stringOf(third->loadChunk("E!")), "a");
    EXPECT_TRUE(third->listedChunkData("D!", &offset, &length)); // the check came along
    EXPECT_FALSE(third->listedChunkData("B!", nullptr, nullptr));
    // An edit made after the third device opened stays with the first device. In the other
    // direction, the third device's removal of E! below leaves E! in the first.
    EXPECT_TRUE(first->setChunkIntoMap("F!", 4096, 1));
    EXPECT_FALSE(third->hasChunk("F!", nullptr));
    EXPECT_FALSE(third->removeChunkFromMap("B!"));
    EXPECT_TRUE(third->removeChunkFromMap("E!")); // its own edit only
    EXPECT_TRUE(first->hasChunk("E!", nullptr));
}

TEST(ChunkTableSharing, ARecoveredMapIsSharedAndAHeaderThatCannotBeReadIsReported)
{
    vxqtest::TempDir dir;
    const std::string path = writeFile(dir, "damaged.vxq");
    {
        // The trailer goes: the map must be rebuilt from the chunk headers.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // The last 8 bytes of the file hold the map's position and stay intact; the overwritten
        // ones are the first 8 of the last 40.
        file.seekp(-40, std::ios::end);
        file.write("garbage!", 8);
    }
    // Without a usable trailer the map has to come from a scan of the file, which RecoverChunkMap
    // permits and scanReport() confirms.
    auto recovered = openFile(path, IoImageFileDevice::LoadChunkMap | IoImageFileDevice::RecoverChunkMap);
    EXPECT_TRUE(recovered->scanReport().scanned);
    auto sibling = openSibling(path, *recovered);
    EXPECT_EQ(sibling->chunkNames(), (std::vector<std::string>{"A!", "B!", "C!", "D!"}));
    EXPECT_EQ(stringOf(sibling->loadChunk("B!")), "bb");

    struct Case {
        const char* name;
        long long position;
        bool listed;
        const char* error; // nullptr: none
    };
    const Case cases[] = {
        {"A!", -1, true, nullptr}, {"Missing!", -1, false, nullptr}, {"Bad!", 100, true, "error reading chunk header"}};
    // Position 100 holds no valid chunk header. The edit is accepted all the same, and the error
    // appears only when a device goes to read that header.
    ASSERT_TRUE(recovered->setChunkIntoMap("Bad!", 100, 10));
    auto withBad = openSibling(path, *recovered);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long long offset = 0;
        long long length = 0;
        if (c.error) {
            try {
                withBad->listedChunkData(c.name, &offset, &length);
                // Reached only if the call above returned normally, which would mean that the
                // unreadable header went unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
            continue;
        }
        EXPECT_EQ(withBad->listedChunkData(c.name, &offset, &length), c.listed);
        if (c.listed) {
            EXPECT_EQ(length, 1);
            EXPECT_EQ(offset % 4096, 4095); // the data fills the chunk's last bytes
        }
    }
}

namespace {

using ChunkMapOrigin = ChunkedDevice::ChunkMapOrigin;

// Where the file at `path` has its chunk map, as a reader that read the map would describe it.
ChunkMapOrigin originOf(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // Reads `bytes` bytes at a position as a little-endian number, starting from the highest byte:
    // 00 10 gives 0x10 * 256 + 0 = 4096.
    const auto le = [&file](long long position, int bytes) {
        unsigned char raw[8] = {};
        file.seekg(position);
        file.read(reinterpret_cast<char*>(raw), bytes);
        unsigned long long value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | raw[i];
        return static_cast<long long>(value);
    };
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    ChunkMapOrigin origin;
    // Device and inode identify the file itself, so a copy with identical bytes under another name
    // does not match.
    origin.fileDevice = status.st_dev;
    origin.fileInode = status.st_ino;
    origin.fileSize = status.st_size;
    // Seconds are widened to 64 bits before being multiplied, so the count of nanoseconds since
    // the epoch fits.
    origin.modifiedNs = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    // The file ends with the position of its map chunk. From there the data starts after a 16-byte
    // header plus the number of bytes given by the 32-bit field at offset 4, and its length is the
    // 64-bit field at offset 8.
    origin.mapPosition = le(origin.fileSize - 8, 8);
    origin.dataOffset = origin.mapPosition + 16 + le(origin.mapPosition + 4, 4);
    origin.dataLength = le(origin.mapPosition + 8, 8);
    return origin;
}

} // namespace

TEST(ChunkTableSharing, ALentMapIsTakenOverOnlyForTheFileAndMapChunkItWasReadFrom)
{
    vxqtest::TempDir dir;
    const std::string path = writeFile(dir, "lent.vxq");
    const std::string copy = writeFile(dir, "copy.vxq"); // the same bytes in another file
    // Unlike the file's own map, so the names a device lists show which map it took.
    const auto lent = ChunkTable::parse(mapData({{"X!", 4096, 1}}));
    const std::vector<std::string> own = {"A!", "B!", "C!", "D!"};
    struct Case {
        const char* what;
        std::string path;
        std::function<void(ChunkMapOrigin&)> change;
        bool taken;
    };
    // Beside the unchanged origin and the copied file, each case alters a single field, so a match
    // that ignored that field would make its case fail.
    const std::vector<Case> cases = {
        {"the file and map it was read from", path, [](ChunkMapOrigin&) {}, true},
        {"another file", copy, [](ChunkMapOrigin&) {}, false},
        {"another file size", path, [](ChunkMapOrigin& o) { o.fileSize += 4096; }, false},
        {"the file modified since", path, [](ChunkMapOrigin& o) { o.modifiedNs += 1; }, false},
        {"another map chunk", path, [](ChunkMapOrigin& o) { o.mapPosition -= 4096; }, false},
        {"other data of the map chunk", path, [](ChunkMapOrigin& o) { o.dataOffset += 1; }, false},
        {"a shorter map", path, [](ChunkMapOrigin& o) { o.dataLength -= 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The origin is taken from `path` even when the device opens the copy, which is what makes
        // that case a mismatch.
        ChunkMapOrigin origin = originOf(path);
        c.change(origin);
        ChunkedDevice chunked(std::make_unique<IoFileDevice>(c.path));
        // The map has to be lent before open(), which is where the device decides between it and
        // the file's own. A mismatch is no failure: open still succeeds with error 0.
        chunked.lendChunkMap(lent, origin);
        int error = -1;
        ASSERT_TRUE(chunked.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(chunked.sharedChunkMap().get() == lent.get(), c.taken);
        EXPECT_EQ(chunked.chunkNames(), c.taken ? std::vector<std::string>{"X!"} : own);
        // Offered for one load only: opening again reads the file's own map.
        chunked.close();
        // This holds for both outcomes. A map that was taken is not used a second time, and one
        // that was refused is not tried again.
        ASSERT_TRUE(chunked.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error));
        EXPECT_EQ(chunked.chunkNames(), own);
    }
}
