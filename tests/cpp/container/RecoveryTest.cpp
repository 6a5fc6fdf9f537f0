// Containers whose chunk map is lost: files written by the library, then cut or overwritten,
// rebuilt from their chunk headers and copied into new containers.
#include "container/ChunkedDevice.h"
#include "container/ContainerRecovery.h"
#include "container/VxqFileDevice.h"

#include "io/IoFileDevice.h"
#include "support/TempDir.h"
#include "support/TimeLapseDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using Kiv::ByteVector;
using Kiv::ContainerRecovery;
using Kiv::IoDevice;
using Kiv::IoImageDataDevice;
using Kiv::IoImageFileDevice;
using Kiv::VxqFileDevice;
using nlohmann::json;
using ChunkedDevice = Kiv::VxqFileDevice::ChunkedDevice;

namespace {

// Both flags are needed for a scan: with LoadChunkMap alone, the first test expects a file with a
// lost map to be refused with -200.
constexpr auto Recover = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::RecoverChunkMap;
// The Original constructor writes its frames with four explicit frame() calls, so changing this
// count means changing those calls too.
constexpr std::uint32_t FrameCount = 4;
constexpr long long Width = 64, Height = 40, Stride = Width * 2; // 16-bit mono, 5120 bytes a frame

// Reads the whole file into memory. A file that cannot be opened gives an empty vector rather than
// an error, so a comparison with expected bytes is what exposes it.
ByteVector readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const ByteVector& bytes)
{
    // Truncation matters because forEachDamagedFile reuses one path: a shorter damaged file must
    // not keep the tail of the previous case. The stream is flushed and closed on return, so the
    // file can be opened straight afterwards.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that zlib cannot shrink much, so compressed frames still span several boundaries.
ByteVector noise(std::size_t size, std::uint32_t seed)
{
    ByteVector bytes(size);
    for (auto& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run and
        // platform. The top byte is taken because the low bits of such a generator repeat after
        // short periods.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// Must give exactly the name the library stores a frame under, since Original looks each frame up
// in the chunk map by this name.
std::string frameName(std::uint32_t index) { return VxqFileDevice::FrameChunkPrefix + std::to_string(index) + "!"; }

struct Store {
    std::string name;
    // Offset of the chunk header in the file, not of its data.
    long long position = 0;
    // Offset just past the last data byte, so a file cut to exactly this size still holds the
    // store whole.
    long long dataEnd = 0;
    // Left empty for frames, whose pixels are kept in Original::frames; the metadata chunks are
    // filled with what loadChunk returned. The tests skip the byte comparison where this is empty.
    ByteVector data; // custom chunks only
};

// A container written in this order: a custom chunk, the metadata, frames 0 and 1, a custom
// chunk stored for the first time, frames 2 and 3, the same custom chunk again, a last custom
// chunk; then the map. Every store is remembered with its place in the file.
struct Original {
    // Declared before path because members are initialised in declaration order and path is built
    // from dir. The tests also put their damaged and recovered files here.
    vxqtest::TempDir dir;
    std::string path = dir.file("original.vxq");
    // Twelve entries under eleven names, in the order they were stored. survivors() and storeOf()
    // rely on that order to tell the earlier copy of a repeated chunk from the later one.
    std::vector<Store> stores;
    std::vector<ByteVector> frames;
    ByteVector bytes;
    // Where the final map starts. The stores all lie before it, so damage from here on loses the
    // map but no chunk.
    long long mapPosition = 0;
    json attributes, experiment, metadata, textInfo;

    // Checks here use EXPECT because the ASSERT macros contain a return with a value that a
    // constructor cannot compile.
    explicit Original(int compression)
    {
        VxqFileDevice device(path);
        std::int32_t error = -1;
        EXPECT_TRUE(device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, &error));
        ChunkedDevice& chunks = device.chunkedDevice();
        // Has to run directly after each store: the map knows only the latest position for a name,
        // so the first place of a chunk stored twice could not be looked up later.
        auto remember = [&](const std::string& name, const ByteVector& data) {
            long long position = 0;
            EXPECT_TRUE(chunks.hasChunkInMap(name, &position, nullptr));
            // The end is the data offset plus the size loadChunk reports, which therefore has to
            // be the size as stored. For a compressed frame that is not the 5120 bytes of its
            // pixels.
            const auto dataEnd = chunks.chunkDataOffset(name) + static_cast<long long>(chunks.loadChunk(name).size());
            stores.push_back({name, position, dataEnd, data});
        };
        auto custom = [&](const std::string& name, const ByteVector& data) {
            device.setChunkedData(name, data);
            remember(name, data);
        };
        auto frame = [&](std::uint32_t index) {
            // Seeds 100 to 103 give each frame different pixels, so a frame recovered under the
            // wrong index fails the comparison.
            frames.push_back(noise(static_cast<std::size_t>(Stride * Height), 100 + index));
            EXPECT_TRUE(device.setImageData(frames.back(), index));
            remember(frameName(index), {});
        };
        custom("CustomData|first!", noise(9000, 1));
        EXPECT_TRUE(
            device.setRawMetadata(vxqtest::timeLapseDocument(Width, Height, FrameCount, compression, "cut short")));
        // The library writes these chunks itself during setRawMetadata, so their contents are read
        // back instead of being known beforehand.
        for (const char* name : {"ImageAttributesLV!", "ImageMetadataLV!", "ImageMetadataSeqLV|0!", "ImageTextInfoLV!"})
            remember(name, chunks.loadChunk(name));
        frame(0);
        frame(1);
        custom("CustomData|twice!", noise(300, 2));
        frame(2);
        frame(3);
        // Differs in size and seed from the first copy, so a test can tell which one was found:
        // 700 bytes normally, 300 when the cut goes through this one.
        custom("CustomData|twice!", noise(700, 3));
        custom("CustomData|last!", noise(6000, 4));
        // Taken while the undamaged file is still open; these are the values a recovered file is
        // compared with.
        attributes = device.attributes();
        experiment = device.experiment();
        metadata = device.metadata();
        textInfo = device.textInfo();
        // The map is stored on close, so the bytes may only be read after it.
        device.close();
        bytes = readBytes(path);
        // The last eight bytes of the file hold the map position, lowest byte first. For example
        // 00 60 01 followed by five zeros gives 0x16000, or 90112.
        for (int i = 0; i < 8; ++i)
            mapPosition |= static_cast<long long>(bytes[bytes.size() - 8 + static_cast<std::size_t>(i)]) << (8 * i);
    }
};

// Compares only the fixed 16 bytes before the chunk name. The size test comes first so that the
// iterators never pass the end of a cut file.
bool headerIntact(const ByteVector& damaged, const Original& original, long long position)
{
    return damaged.size() >= static_cast<std::size_t>(position) + 16 &&
           std::equal(damaged.begin() + position, damaged.begin() + position + 16, original.bytes.begin() + position);
}

// What a scan must find: for each name, its last store that is whole in the damaged file.
std::map<std::string, const Store*> survivors(const ByteVector& damaged, const Original& original)
{
    // Later stores overwrite earlier ones under the same name. With the cut inside the second
    // "CustomData|twice!", that store fails the size test and the entry keeps pointing to the
    // first, 300-byte one. The pointers lead into original.stores, so the Original must outlive
    // the result.
    std::map<std::string, const Store*> found;
    for (const Store& store : original.stores)
        if (store.dataEnd <= static_cast<long long>(damaged.size()) && headerIntact(damaged, original, store.position))
            found[store.name] = &store;
    return found;
}

// An empty result stands for a frame that cannot be opened; the tests compare it with an empty
// ByteVector for frames that are expected to be lost.
ByteVector readFrame(const VxqFileDevice& device, std::uint32_t index)
{
    auto frame = device.imageData(index);
    if (!frame->open(IoImageDataDevice::Read))
        return {};
    ByteVector pixels(static_cast<std::size_t>(Stride * Height));
    frame->packedImage(pixels.data(), Stride);
    return pixels;
}

using Damage = std::function<void(ByteVector&, const Original&)>;

// Takes a function instead of an offset because the case table is built without an Original, and
// positions differ between the raw and the compressed file. The function is captured by value
// since the returned Damage outlives this call.
Damage cutAt(std::function<long long(const Original&)> where)
{
    return [where](ByteVector& bytes, const Original& original) {
        bytes.resize(static_cast<std::size_t>(where(original)));
    };
}

// occurrence counts from zero and drops only on a name match, because && skips the decrement
// otherwise. With 1, the first match sees 1 and is passed over, and the second sees 0 and is
// returned.
const Store& storeOf(const Original& original, const std::string& name, int occurrence = 0)
{
    for (const Store& store : original.stores)
        if (store.name == name && occurrence-- == 0)
            return store;
    // A mistyped name in the case table stops the test here instead of silently cutting at a wrong
    // place.
    throw std::logic_error("no such store: " + name);
}

struct DamageCase {
    const char* label;
    Damage damage;
};

// The cuts move from the front of the file to its end, through header, name, data and map, and
// also fall exactly on a boundary. The 4097 leaves 1903 of the last chunk's 6000 bytes, so more
// than one 4096-byte block is gone. The last two cases overwrite bytes, where a size check alone
// would notice nothing.
std::vector<DamageCase> damageCases()
{
    return {
        {"nothing after the signature", cutAt([](const Original&) { return 4096LL; })},
        {"inside the first header", cutAt([](const Original&) { return 4096LL + 10; })},
        {"inside the attributes",
         cutAt([](const Original& o) { return storeOf(o, "ImageAttributesLV!").dataEnd - 7; })},
        {"inside the text information",
         cutAt([](const Original& o) { return storeOf(o, "ImageTextInfoLV!").dataEnd - 1; })},
        {"at the boundary before frame 0", cutAt([](const Original& o) { return storeOf(o, frameName(0)).position; })},
        {"inside frame 1's header", cutAt([](const Original& o) { return storeOf(o, frameName(1)).position + 9; })},
        {"inside frame 1's name", cutAt([](const Original& o) { return storeOf(o, frameName(1)).position + 20; })},
        {"inside frame 2's pixels", cutAt([](const Original& o) { return storeOf(o, frameName(2)).dataEnd - 3000; })},
        {"inside the second copy of a chunk",
         cutAt([](const Original& o) { return storeOf(o, "CustomData|twice!", 1).dataEnd - 5; })},
        {"inside the last custom chunk",
         cutAt([](const Original& o) { return storeOf(o, "CustomData|last!").dataEnd - 4097; })},
        {"just before the map", cutAt([](const Original& o) { return o.mapPosition; })},
        {"inside the map", cutAt([](const Original& o) { return o.mapPosition + 200; })},
        {"without the trailer", cutAt([](const Original& o) { return static_cast<long long>(o.bytes.size()) - 40; })},
        {"map overwritten with zeros",
         [](ByteVector& bytes, const Original& o) {
             // The file keeps its length and its chunks, but the map and the position stored in
             // the last eight bytes are gone.
             std::fill(bytes.begin() + o.mapPosition, bytes.end(), std::uint8_t{0});
         }},
        {"first data chunk destroyed",
         [](ByteVector& bytes, const Original& o) {
             // The 64 zeros cover the first chunk's header and its 17-character name. The scan has
             // to get past this gap to find the chunks behind it, which are all expected to
             // survive.
             std::fill(bytes.begin() + 4096, bytes.begin() + 4096 + 64, std::uint8_t{0});
             bytes.resize(static_cast<std::size_t>(o.mapPosition)); // and the map lost
         }},
    };
}

using Survivors = std::map<std::string, const Store*>;

// Runs `check` on every damage case of a raw and of a compressed original, with the damaged
// file on disk and what a scan must find in it.
void forEachDamagedFile(
    const std::function<void(const Original&, const std::string&, const ByteVector&, const Survivors&)>& check)
{
    // Compression 2 gives raw frames and 0 compressed ones, as the trace label shows.
    for (int compression : {2, 0}) {
        const Original original(compression);
        for (const auto& [label, damage] : damageCases()) {
            SCOPED_TRACE(std::string(label) + (compression == 0 ? ", compressed" : ", raw"));
            // Damage works on a copy because original.bytes is still the reference for
            // headerIntact and for the later cases.
            ByteVector bytes = original.bytes;
            damage(bytes, original);
            const std::string path = original.dir.file("damaged.vxq");
            writeBytes(path, bytes);
            // A failed ASSERT or an early return inside check leaves only that call, so the
            // remaining cases still run.
            check(original, path, bytes, survivors(bytes, original));
        }
    }
}

} // namespace

TEST(Recovery, ScanRebuildsWhatTheCutLeft)
{
    forEachDamagedFile([](const Original& original, const std::string& path, const ByteVector& bytes,
                          const Survivors& expected) {
        VxqFileDevice refused(path); // without the option the file stays refused
        std::int32_t error = 0;
        EXPECT_FALSE(refused.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error));
        EXPECT_EQ(error, -200);

        VxqFileDevice device(path);
        error = 1;
        // Opening must succeed exactly when at least one chunk survived, even if that is only a
        // custom chunk. error starts at 1 so that the expected 0 has to be written by open itself.
        ASSERT_EQ(device.open(IoDevice::Read, Recover, &error), !expected.empty());
        EXPECT_EQ(error, expected.empty() ? -200 : 0);
        ChunkedDevice& chunks = device.chunkedDevice();
        const auto& report = chunks.scanReport();
        EXPECT_TRUE(report.scanned);
        if (expected.empty())
            return;
        // Equal counts together with the lookup of each name below prove that the scan added no
        // extra chunk.
        EXPECT_EQ(chunks.chunkNames().size(), expected.size());
        for (const auto& [name, store] : expected) {
            long long position = -1, length = -1;
            ASSERT_TRUE(chunks.hasChunkInMap(name, &position, &length)) << name;
            // The position shows which copy of a repeated chunk was chosen, which the name alone
            // would not.
            EXPECT_EQ(position, store->position) << name;
            if (!store->data.empty()) {
                EXPECT_EQ(chunks.loadChunk(name), store->data) << name;
            }
        }
        // the chunk the cut went through, reported when its magic survived
        const auto size = static_cast<long long>(bytes.size());
        std::vector<std::string> cutNames;
        // A cut can cross one store at most. Names start at offset 16, so for the 18 characters of
        // "ImageAttributesLV!" the zero is at offset 34 and the file needs at least 35 bytes from
        // the chunk's start; with fewer, the expected name is empty. The map is not among the
        // stores, so a cut inside it must leave the list empty.
        for (const Store& store : original.stores)
            if (store.position + 4 <= size && store.dataEnd > size &&
                std::equal(bytes.begin() + store.position, bytes.begin() + store.position + 4,
                           original.bytes.begin() + store.position))
                // the name is known once the zero after it is in the file
                cutNames.push_back(size > store.position + 16 + static_cast<long long>(store.name.size()) ? store.name
                                                                                                          : "");
        std::vector<std::string> reported;
        for (const auto& chunk : report.cutOff)
            reported.push_back(chunk.name);
        EXPECT_EQ(reported, cutNames);

        // Pixels are compared only where the attributes chunk survived; otherwise the loop does
        // not run at all.
        const bool hasAttributes = expected.count("ImageAttributesLV!") > 0;
        for (std::uint32_t i = 0; hasAttributes && i < FrameCount; ++i)
            EXPECT_EQ(readFrame(device, i), expected.count(frameName(i)) ? original.frames[i] : ByteVector{}) << i;
    });
}

TEST(Recovery, RecoveredFileHoldsEverythingCompleteBeforeTheDamage)
{
    forEachDamagedFile([](const Original& original, const std::string& path, const ByteVector& bytes,
                          const Survivors& expected) {
        const std::string out = original.dir.file("recovered.vxq");
        // The previous case leaves its result under the same name, which would make the check that
        // no file was created fail.
        std::filesystem::remove(out);

        // Recovery asks for more than the scan: with the cut inside the attributes, the first
        // custom chunk is still found and the device opens, yet no container may be written.
        if (!expected.count("ImageAttributesLV!")) {
            EXPECT_THROW(Kiv::recoverContainer(path, out), std::runtime_error);
            EXPECT_FALSE(std::filesystem::exists(out));
            return;
        }
        const ContainerRecovery report = Kiv::recoverContainer(path, out);
        EXPECT_EQ(readBytes(path), bytes); // the damaged file is only read
        EXPECT_TRUE(report.mapRebuilt);
        EXPECT_EQ(report.expectedFrames, FrameCount);
        EXPECT_TRUE(report.unreadable.empty());
        std::vector<std::uint32_t> present;
        std::vector<ContainerRecovery::FrameRange> missing;
        // Builds the expected ranges with both ends included. With the cut in frame 2, present is
        // {0, 1}; frame 2 starts the range (2, 2), and frame 3 extends it to (2, 3) because 2 + 1
        // equals 3.
        for (std::uint32_t i = 0; i < FrameCount; ++i) {
            if (expected.count(frameName(i)))
                present.push_back(i);
            else if (!missing.empty() && missing.back().second + 1 == i)
                missing.back().second = i;
            else
                missing.emplace_back(i, i);
        }
        EXPECT_EQ(report.framesPresent, present);
        EXPECT_EQ(report.framesMissing, missing);
        // Each surviving chunk must be reported once, either as a frame or as a metadata chunk;
        // custom chunks count among the latter.
        EXPECT_EQ(report.metadataChunks.size() + present.size(), expected.size());

        VxqFileDevice recovered(out);
        std::int32_t error = -1;
        // Opened without RecoverChunkMap, so the new file has to carry a valid map of its own.
        ASSERT_TRUE(recovered.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error));
        EXPECT_EQ(recovered.attributes(), original.attributes);
        // Text information is treated as the last of the metadata chunks to be written, so its
        // survival stands for that of the others these getters need.
        if (expected.count("ImageTextInfoLV!")) {
            EXPECT_EQ(recovered.experiment(), original.experiment);
            EXPECT_EQ(recovered.textInfo(), original.textInfo);
            EXPECT_EQ(recovered.metadata(), original.metadata);
        }
        // Lost frames must stay unreadable under their own index; the surviving ones are not
        // renumbered to close the gap.
        for (std::uint32_t i = 0; i < FrameCount; ++i)
            EXPECT_EQ(readFrame(recovered, i), expected.count(frameName(i)) ? original.frames[i] : ByteVector{}) << i;
        for (const auto& [name, store] : expected) {
            if (!store->data.empty()) {
                EXPECT_EQ(recovered.chunkedData(name), store->data) << name;
            }
        }
    });
}

TEST(Recovery, MapsStoredBeforeLaterChunksArePassedOver)
{
    // A file reopened for appending that stopped before its new map: the old map sits mid-file.
    const Original original(2);
    {
        VxqFileDevice device(original.path);
        std::int32_t error = -1;
        // StoreChunkMap is left out on purpose: close then writes no new map, and the appended
        // chunk ends up behind the old one, so the end of the file no longer leads to a map.
        ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update, IoImageFileDevice::LoadChunkMap, &error));
        device.setChunkedData("CustomData|last!", ByteVector{1, 2, 3});
        device.close();
    }
    VxqFileDevice device(original.path);
    std::int32_t error = -1;
    ASSERT_TRUE(device.open(IoDevice::Read, Recover, &error));
    const auto& report = device.chunkedDevice().scanReport();
    EXPECT_EQ(report.mapChunksSkipped, 1u);
    EXPECT_TRUE(report.cutOff.empty());
    // The twelve original stores plus the appended one make 13 chunks, repeated names included.
    EXPECT_EQ(report.chunksFound, original.stores.size() + 1);
    EXPECT_EQ(device.chunkedDevice().loadChunk("CustomData|last!"), (ByteVector{1, 2, 3}));
    // Still eleven names, as the appended chunk reuses "CustomData|last!" and replaces its entry.
    EXPECT_EQ(device.chunkedDevice().chunkNames().size(), 11u);
    // A map rebuilt by scanning does not count as an intact one, even though the device opened.
    EXPECT_FALSE(device.chunkedDevice().isChunkMapOk());
}

TEST(Recovery, IntactFilesOpenThroughTheirOwnMap)
{
    const Original original(2);
    VxqFileDevice device(original.path);
    std::int32_t error = -1;
    // The recover option is only a fallback: with a readable map no scan may run. StoreChunkMap
    // makes close append a map although nothing was changed, which the size check at the end
    // depends on.
    ASSERT_TRUE(device.open(IoDevice::Read | IoDevice::Update, Recover | IoImageFileDevice::StoreChunkMap, &error));
    EXPECT_FALSE(device.chunkedDevice().scanReport().scanned);
    EXPECT_TRUE(device.chunkedDevice().isChunkMapOk());
    device.close();
    const std::string out = original.dir.file("copy.vxq");
    const ContainerRecovery report = Kiv::recoverContainer(original.path, out);
    EXPECT_FALSE(report.mapRebuilt);
    EXPECT_EQ(report.framesPresent, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(report.framesMissing.empty());
    // Four metadata chunks and three custom names; "CustomData|twice!" counts once.
    EXPECT_EQ(report.metadataChunks.size(), 7u);
    // Source and target must differ, and the refusal has its own exception type, unlike the
    // runtime_error of a failed recovery.
    EXPECT_THROW(Kiv::recoverContainer(original.path, original.path), std::invalid_argument);
    EXPECT_EQ(readBytes(original.path).size(), original.bytes.size() + 4096); // the map stored on close
}

TEST(Recovery, NothingToRecover)
{
    vxqtest::TempDir dir;
    // Takes the first 4096 bytes of a real container, which is where its first chunk begins, so
    // the signature is not spelled out here.
    const ByteVector signature = [&] {
        const Original original(2);
        return ByteVector(original.bytes.begin(), original.bytes.begin() + 4096);
    }();
    ByteVector afterSignature = signature;
    // The extra 123 bytes make the file end off a 4096-byte boundary.
    const ByteVector random = noise(5 * 4096 + 123, 7);
    afterSignature.insert(afterSignature.end(), random.begin(), random.end());
    struct Case {
        const char* label;
        ByteVector bytes;
        int code;
        const char* message;
    };
    // The codes separate two stages: without a signature the file is rejected with 102, while with
    // one the scan runs, finds nothing and gives -200.
    for (const auto& [label, bytes, code, message] : std::vector<Case>{
             {"random bytes", random, 102, "is not a container (code 102)"},
             {"random bytes after a signature", afterSignature, -200, "no chunk could be recovered from"},
             {"empty file", {}, 102, "is not a container (code 102)"},
         }) {
        SCOPED_TRACE(label);
        const std::string path = dir.file("random.vxq");
        const std::string out = dir.file("out.vxq");
        writeBytes(path, bytes);
        VxqFileDevice device(path);
        std::int32_t error = 0;
        EXPECT_FALSE(device.open(IoDevice::Read, Recover, &error));
        EXPECT_EQ(error, code);
        // A plain try block is used because the message is checked as well as the type.
        // ADD_FAILURE records the missing exception without stopping the loop.
        try {
            Kiv::recoverContainer(path, out);
            ADD_FAILURE() << "recovered";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(readBytes(path), bytes);
    }
}

// The recovered file is put in place whole: a failed recovery leaves an existing file at the
// target as it was, a temporary left by a killed run is cleared, and none stays behind.
TEST(Recovery, TargetIsReplacedOnlyByACompleteFile)
{
    const Original original(2);
    const std::string out = original.dir.file("out.vxq");
    const std::string random = original.dir.file("random.vxq");
    writeBytes(out, ByteVector{'o', 'l', 'd'});
    writeBytes(random, noise(3 * 4096, 11));
    // The source has no signature, so recovery fails while a file already exists at the target.
    EXPECT_THROW(Kiv::recoverContainer(random, out), std::runtime_error);
    EXPECT_EQ(readBytes(out), (ByteVector{'o', 'l', 'd'}));

    // Follows the pattern of temporaries for the target out.vxq, so the next recovery to that
    // target should recognise it as a leftover.
    const std::string stale = original.dir.file(".out.vxq.vxq-tmp-0123456789abcdef");
    writeBytes(stale, ByteVector(100, 1));
    // This time the source is intact, so the three old bytes at the target are replaced by a full
    // container.
    Kiv::recoverContainer(original.path, out);
    VxqFileDevice recovered(out);
    std::int32_t error = -1;
    ASSERT_TRUE(recovered.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error));
    EXPECT_EQ(recovered.attributes(), original.attributes);
    // Looks through the whole directory, which catches both the planted leftover and a temporary
    // of the run just finished.
    for (const auto& entry : std::filesystem::directory_iterator(original.dir.file("")))
        EXPECT_EQ(entry.path().filename().string().find(".vxq-tmp-"), std::string::npos) << entry.path();
}
