// The chunked ".vxq" layout over a byte device: signature, named 4096-aligned chunks
// and the chunk map stored at the end of the file.
#pragma once

#include "api/IoImageFileDevice.h"
#include "container/ChunkTable.h"
#include "container/VxqFileDevice.h"
#include "io/ByteVector.h"
#include "io/IoDevice.h"

#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

namespace Kiv {

class VxqFileDevice::ChunkedDevice {
public:
    class Impl;

    struct SQxChunkMapItem {
        long long position = 0;
        long long length = -1;    // -1: not known yet
        bool checked = false;     // length compared with the chunk's header
        long long dataOffset = 0; // of the first data byte, once a header read showed it; 0: not known
        bool removed = false;     // an entry of the loaded map taken out since
    };
    // Entries entered or removed since the map was loaded (a file being written lists hundreds
    // of thousands): nodes and names come from a pool the device owns, instead of two heap
    // allocations per entry.
    using ChunkMap = std::pmr::map<std::pmr::string, SQxChunkMapItem, std::less<>>;
    using Version = std::pair<int, int>;

    // What the last scan of the chunk headers (recoverChunkMap) found.
    struct ScanReport {
        struct CutOffChunk {
            long long position = 0;
            std::string name;                  // empty when the cut falls before the name's end
            unsigned long long dataLength = 0; // as the header states; 0 when the header itself is cut
        };
        bool scanned = false;             // the map in memory was rebuilt by a scan
        std::size_t chunksFound = 0;      // headers that gave an entry, later replaced ones included
        std::size_t mapChunksSkipped = 0; // stored chunk maps passed over
        std::vector<CutOffChunk> cutOff;  // chunks running past the end of the file, left out
        // Following a file still being written (opened with FollowWrites):
        bool following = false;
        long long scannedTo = 0;  // where the next follow goes on
        long long lastChunk = -1; // position of the last whole chunk seen
        bool endsWithMap = false; // the file ended with its own chunk map at the last follow
    };

    // Where a chunk map read by another reader of the file came from: the file (device and
    // inode numbers, size and modification time) and the map chunk's position and data.
    struct ChunkMapOrigin {
        unsigned long long fileDevice = 0;
        unsigned long long fileInode = 0;
        long long fileSize = -1;
        long long modifiedNs = 0;
        long long mapPosition = -1;
        long long dataOffset = -1;
        long long dataLength = -1;
    };

    static constexpr const char* SignatureChunkName = "VXQ FILE SIGNATURE CHUNK NAME01!";
    static constexpr const char* ChunkMapName = ChunkTable::MapName;
    static constexpr const char* FileMapSignatureName = "VXQ FILEMAP SIGNATURE NAME 0001!";
    static constexpr long long ChunkAlignment = 4096;

    ChunkedDevice();
    explicit ChunkedDevice(std::unique_ptr<IoDevice> device);
    explicit ChunkedDevice(std::unique_ptr<Impl> impl);
    virtual ~ChunkedDevice();

    bool isOpen() const;
    bool isReadible() const;
    bool isWritable() const;
    bool isTruncated() const;
    bool isSequential() const;
    bool isChunkMapOk() const;
    IoDevice* device();
    const IoDevice* device() const;
    Version version() const;
    void setVersion(const Version& version);

    bool open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* error);
    // Opens for reading over the same file as `other` (open), sharing the chunk map `other`
    // holds now instead of loading the file's; what `other` enters later is not seen. A file
    // followed while written goes on from where `other` has followed it.
    bool openSharing(ChunkedDevice& other, int* error);
    void close();

    bool loadChunkMap();
    // The next load of the map from the file takes `table` instead of reading and parsing the
    // map's data again, when the file and its map chunk are the ones `origin` names (checked
    // as the load goes); every later load reads the file.
    void lendChunkMap(std::shared_ptr<const ChunkTable> table, const ChunkMapOrigin& origin);
    // Rebuilds the map from the chunk headers, for a file whose stored map is lost; true when
    // at least one chunk was found. The file is only read.
    bool recoverChunkMap();
    const ScanReport& scanReport() const;
    // For a file still being written: scans the headers from where the last scan stopped, up to
    // the first chunk the file does not yet hold whole, and returns the names entered or
    // repointed. A chunk map that ends the file replaces the map in memory (the writer is done).
    std::vector<std::string> followChunkHeaders();
    // The chunk map in memory as a table that devices on the same file share; entries entered
    // since it was loaded are folded into a new table first.
    std::shared_ptr<const ChunkTable> sharedChunkMap();
    bool storeChunkMap();
    bool clearChunkMap();
    bool hasChunkInMap(const std::string& name, long long* position, long long* length);
    bool hasChunk(const std::string& name, long long* length);
    bool setChunkIntoMap(const std::string& name, long long position, long long length);
    bool removeChunkFromMap(const std::string& name);
    std::vector<std::string> chunkNames() const;
    static int chunkType(const std::string& name);

    std::size_t storeChunk(const std::string& name, const void* data, std::size_t length);
    ByteVector loadChunk(const std::string& name);
    long long newChunk();
    bool nextChunk(long long position, long long* next);
    ByteVector readChunk(long long position, std::string* name);
    std::size_t readChunk(long long position, std::string* name, void* buffer, std::size_t length);
    std::size_t writeChunk(long long position, const std::string& name, const void* data, std::size_t length);

    long long chunkDataOffset(const std::string& name);
    // A listed chunk's first data byte and its length bounded by its header (as hasChunk gives
    // it), from one header read per chunk, remembered by every device sharing the map; false
    // for a name not listed, "error reading chunk header" for a header that cannot be read.
    bool listedChunkData(const std::string& name, long long* dataOffset, long long* length);
    std::size_t readChunkData(long long position, void* buffer, std::size_t length);
    // As readChunkData, but without moving the device's position, so several threads may
    // call it at once. Only where readsByPosition() is true (a file open for reading only).
    std::size_t readChunkDataAt(long long position, void* buffer, std::size_t length) const;
    bool readsByPosition() const;
    std::size_t writeChunkData(long long position, const void* data, std::size_t length);
    void* mapChunkData(const std::string& name, std::size_t* length);
    void unmapChunkData(void* address);
    // Tells the byte device which listed chunks (header and data) are read next, in runs of
    // neighbouring chunks, so a device that fetches in round trips needs one per run.
    void willReadChunks(const std::vector<std::string>& names);
    // The same for one chunk's header and the first `dataBytes` bytes of its data.
    void willReadChunkStart(const std::string& name, long long dataBytes);

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace Kiv
