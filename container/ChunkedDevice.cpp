// Chunked container layout: every offset and length read from the file is checked
// against the file's size before it is used, so a damaged file yields "not found"
// or a refused open instead of a read outside the file.
#include "container/ChunkedDevice.h"

#include "io/IoFileDevice.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <sys/stat.h>

namespace Kiv {

namespace {

using ChunkedDevice = VxqFileDevice::ChunkedDevice;

constexpr std::uint32_t ChunkMagic = 0x0ABECEDA;
constexpr std::size_t HeaderSize = 16;
constexpr std::size_t SignatureChunkSize = 112;
constexpr std::size_t SignatureNameLength = 32;
constexpr std::size_t VersionFieldLength = 64;
constexpr std::size_t TrailerSize = 40;
constexpr std::size_t MaxVersionTextLength = 62;
// The tail read at open: the trailer and, for maps of up to about 2000 entries, the whole map.
constexpr long long TailReadBytes = 64 * 1024;
// Chunks this close together are fetched in one run; the bytes between cost less than a round trip.
constexpr long long ChunkRunGapBytes = 64 * 1024;
constexpr std::array<std::uint8_t, 8> Jpeg2000Box{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};

// Values that open() hands out through its error argument. Signature codes go with a closed
// device, while ChunkMapNotLoaded leaves it open.
enum SignatureCode : int {
    SignatureOk = 0,
    NotChunkedJpeg2000 = 100,
    NotContainer = 102,
    SignatureNotWritten = 103,
    VersionTooLong = -1,
    ChunkMapNotLoaded = -200,
};

// Assembles the value byte by byte, so it works at any address and on any host byte order: DA CE
// BE 0A gives 0x0ABECEDA. The casts come before the shifts so that a high top byte is not shifted
// into a sign bit.
std::uint32_t readLe32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t readLe64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(readLe32(p)) | static_cast<std::uint64_t>(readLe32(p + 4)) << 32;
}

// Lowest byte first, the counterpart of readLe32.
void appendLe32(ByteVector& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendLe64(ByteVector& out, std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendBytes(ByteVector& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Leaves an aligned position alone and otherwise moves to the next boundary: 4096 stays 4096, 4097
// becomes 8192. Positions are expected to be non-negative.
long long roundUpToChunkAlignment(long long position)
{
    const long long a = ChunkedDevice::ChunkAlignment;
    return (position + a - 1) / a * a;
}

// Stops at the first zero byte, or takes the whole field when it has none, so it never reads past
// length.
std::string nameFromField(const std::uint8_t* field, std::size_t length)
{
    const auto* end = std::find(field, field + length, std::uint8_t{0});
    return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

// The map format relies on every listed name ending at its only "!".
bool isMappableName(const std::string& name)
{
    // find gives the first '!', so comparing it with the last index checks both conditions at
    // once: "abc!" passes, "a!b!" and "abc" do not. The map's own name is refused because
    // parseChunkMap ends at it.
    return !name.empty() && name.find('!') == name.size() - 1 && name != ChunkedDevice::ChunkMapName;
}

// "Ver3.0": three characters, major, one separator, minor; blanks allowed before each item.
class VersionParser {
public:
    explicit VersionParser(const std::string& text) : m_text(text) {}

    std::optional<ChunkedDevice::Version> parse()
    {
        // The three leading characters are skipped without being compared, so any three non-blank
        // ones are accepted in place of "Ver".
        for (int i = 0; i < 3; ++i)
            if (!skipOneNonBlank())
                return std::nullopt;
        const auto major = parseInt();
        if (!major || *major < 1)
            return std::nullopt;
        // The minor number is optional: "Ver3" and "Ver3." both give 3.0, whereas a missing major
        // or one below 1 fails the parse.
        int minor = 0;
        if (skipOneNonBlank())
            minor = parseInt().value_or(0);
        return ChunkedDevice::Version{*major, minor};
    }

private:
    void skipBlanks()
    {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
    }

    bool skipOneNonBlank()
    {
        skipBlanks();
        if (m_pos >= m_text.size())
            return false;
        ++m_pos;
        return true;
    }

    // Reads an optional sign and decimal digits, and gives nothing when there is no digit or the
    // number exceeds the int range.
    std::optional<int> parseInt()
    {
        skipBlanks();
        bool negative = false;
        if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
            negative = m_text[m_pos++] == '-';
        long long value = 0;
        bool digits = false;
        while (m_pos < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_pos]))) {
            value = value * 10 + (m_text[m_pos++] - '0');
            // Tested after each digit, so value is at most INT_MAX before the next multiplication
            // and the long long cannot overflow however many digits follow.
            if (value > std::numeric_limits<int>::max())
                return std::nullopt;
            digits = true;
        }
        if (!digits)
            return std::nullopt;
        return static_cast<int>(negative ? -value : value);
    }

    // A reference, not a copy: the string passed in has to outlive the parser, as the local text
    // in readSignature does.
    const std::string& m_text;
    std::size_t m_pos = 0;
};

// dataOffset is an absolute file offset, the header's position + 16 + nameFieldLength. The name
// field also holds the zeros that fill the chunk, so it is usually much longer than the name.
struct ChunkHeader {
    std::uint32_t nameFieldLength = 0;
    std::uint64_t dataLength = 0;
    long long dataOffset = 0;
};

} // namespace

class VxqFileDevice::ChunkedDevice::Impl {
public:
    std::unique_ptr<IoDevice> device;
    IoImageFileDevice::OpenOptions options = IoImageFileDevice::NoOptions;
    // The map as loaded, shared with the other devices on the file, and what changed since.
    std::shared_ptr<const ChunkTable> table;
    // Edited entries are rarely removed, so their memory is only taken back all at once: a
    // removed entry's bytes stay in the pool until the map is emptied.
    std::pmr::monotonic_buffer_resource chunkMapPool; // outlives edits, declared before it
    ChunkMap edits{&chunkMapPool};
    bool chunkMapOk = true;
    Version version{3, 0};
    long long knownSize = -1; // a size the file has reached; refreshed when a chunk seems to pass it
    ScanReport scan;
    // A map another reader of the file parsed, for the next load to take over (lendChunkMap).
    std::shared_ptr<const ChunkTable> lentTable;
    ChunkMapOrigin lentOrigin;

    void clearChunkMap()
    {
        table.reset();
        edits.clear();
        chunkMapPool.release();
    }

    // A name as the map stores it, its bytes in the map's pool.
    std::pmr::string mapKey(std::string_view name) { return std::pmr::string(name, &chunkMapPool); }

    // One listed entry, wherever it lives: an edit, or a row of the shared table.
    struct Listed {
        SQxChunkMapItem item;
        SQxChunkMapItem* edit = nullptr;
        std::size_t row = ChunkTable::npos;
    };

    std::optional<Listed> find(std::string_view name)
    {
        if (!edits.empty()) {
            const auto found = edits.find(name);
            if (found != edits.end()) {
                if (found->second.removed)
                    return std::nullopt;
                return Listed{found->second, &found->second};
            }
        }
        const std::size_t row = table ? table->find(name) : ChunkTable::npos;
        if (row == ChunkTable::npos)
            return std::nullopt;
        return Listed{tableItem(row), nullptr, row};
    }

    SQxChunkMapItem tableItem(std::size_t row) const
    {
        const ChunkTable::Entry entry = table->entry(row);
        SQxChunkMapItem item{entry.position, entry.length};
        const ChunkTable::HeaderCheck check = table->headerCheck(row);
        if (check.dataOffset > 0) {
            item.checked = true;
            item.length = check.length;
            item.dataOffset = check.dataOffset;
        }
        return item;
    }

    void remember(const Listed& listed)
    {
        if (listed.edit)
            *listed.edit = listed.item;
        else if (listed.item.dataOffset > 0)
            table->rememberHeaderCheck(listed.row, {listed.item.dataOffset, listed.item.length});
    }

    // The map's length is a claim of the file: the chunk's own header bounds it, once.
    void checkHeader(Listed& listed)
    {
        SQxChunkMapItem& item = listed.item;
        if (item.checked || (item.length >= 0 && !isReadible()))
            return;
        const auto header = readHeader(item.position, nullptr);
        if (!header)
            return;
        const auto headerLength = static_cast<long long>(header->dataLength);
        item.length = item.length < 0 ? headerLength : std::min(item.length, headerLength);
        item.checked = true;
        item.dataOffset = header->dataOffset;
        remember(listed);
    }

    void enter(std::string_view name, const SQxChunkMapItem& item)
    {
        const auto found = edits.find(name);
        if (found != edits.end())
            found->second = item;
        else
            edits.emplace(mapKey(name), item);
    }

    bool remove(std::string_view name)
    {
        const auto found = edits.find(name);
        const bool inTable = table && table->find(name) != ChunkTable::npos;
        if (found != edits.end()) {
            const bool listed = !found->second.removed;
            if (inTable)
                found->second.removed = true;
            else
                edits.erase(found);
            return listed;
        }
        if (!inTable)
            return false;
        SQxChunkMapItem tombstone;
        tombstone.removed = true;
        edits.emplace(mapKey(name), tombstone);
        return true;
    }

    // Every listed entry in ascending name order: the table's rows merged with the edits.
    template <class Visit>
    void forEachListed(Visit&& visit) const
    {
        const std::size_t rows = table ? table->size() : 0;
        std::size_t row = 0;
        auto edit = edits.begin();
        while (row < rows || edit != edits.end()) {
            const bool fromTable =
                edit == edits.end() || (row < rows && table->name(row) < std::string_view(edit->first));
            if (fromTable) {
                visit(table->name(row), tableItem(row));
                ++row;
                continue;
            }
            if (row < rows && table->name(row) == std::string_view(edit->first))
                ++row; // the edit replaces the row
            if (!edit->second.removed)
                visit(std::string_view(edit->first), edit->second);
            ++edit;
        }
    }

    bool hasEntries() const
    {
        bool any = false;
        forEachListed([&any](std::string_view, const SQxChunkMapItem&) { any = true; });
        return any;
    }

    IoDevice::OpenMode mode() const { return device ? device->openMode() : 0; }
    bool isOpen() const { return mode() != 0; }
    bool isReadible() const { return (mode() & (IoDevice::Read | IoDevice::Update)) != 0; }
    bool isWritable() const { return (mode() & (IoDevice::Write | IoDevice::Update | IoDevice::Append)) != 0; }
    // Write mode stands for a truncated file here: open() writes a new signature in this mode
    // instead of reading one.
    bool isTruncated() const { return (mode() & IoDevice::Write) != 0; }

    void requireOpen() const
    {
        if (!isOpen())
            throw std::logic_error("device is not open");
    }
    void requireReadible() const
    {
        if (!isReadible())
            throw std::logic_error("device is not readible");
    }
    void requireWritable() const
    {
        if (!isWritable())
            throw std::logic_error("device is not writable");
    }

    // Skips the seek when the device already stands there, as it does when writeChunk follows
    // padToChunkBoundary.
    void moveTo(long long position)
    {
        if (device->pos() != position)
            device->seek(position, IoDevice::Begin);
    }

    // True when [position, position + length) lies inside the file.
    bool fitsInFile(long long position, std::uint64_t length)
    {
        // Positions come from the file as 64-bit values, and one with the top bit set arrives here
        // as a negative number.
        if (position < 0)
            return false;
        // Compares length with the room left instead of adding it to position, since a huge length
        // from the file could overflow the sum. With a size of 8192, position 8188 and length 4
        // fit, length 5 does not.
        auto fits = [&] { return position <= knownSize && length <= static_cast<std::uint64_t>(knownSize - position); };
        if (fits())
            return true;
        // The file may have grown through writes since the size was noted, so a failed check is
        // repeated once with the current size. Ranges that fit at first cost no size query.
        knownSize = device->size();
        return fits();
    }

    // Invalid means no usable header at all, so the scan treats that boundary as ordinary data.
    // CutOff is kept apart so that the scan can report a chunk whose end is missing.
    enum class HeaderState { Invalid, CutOff, Complete };

    struct ProbedHeader {
        HeaderState state = HeaderState::Invalid;
        ChunkHeader header;
        std::string name;          // up to the field's first zero byte, or all that could be read
        bool nameComplete = false; // a zero byte or the field's end was reached inside the file
    };

    // Reads the header at `position`. Complete: magic, non-zero name field length, name field
    // and data inside the file; the device is then left at the chunk's first data byte.
    // CutOff: the magic is there but the file ends inside the header, name field or data.
    ProbedHeader probeHeader(long long position)
    {
        ProbedHeader probe;
        // Asks for the magic's four bytes rather than the full header, so that a header cut short
        // by the end of the file can still be recognized as CutOff.
        if (!fitsInFile(position, sizeof(ChunkMagic)))
            return probe;
        // In update mode the seek is made even at the right position: a C stream needs
        // repositioning between a write and a following read.
        if (device->pos() != position || (mode() & IoDevice::Update))
            device->seek(position, IoDevice::Begin);
        std::array<std::uint8_t, HeaderSize> bytes{};
        const std::size_t count = device->readData(bytes.data(), bytes.size());
        if (count < sizeof(ChunkMagic) || readLe32(bytes.data()) != ChunkMagic)
            return probe;
        if (count < HeaderSize) {
            probe.state = HeaderState::CutOff;
            return probe;
        }
        // Header layout: magic at byte 0, name field length at 4, data length at 8, and the name
        // field from byte 16 on.
        probe.header.nameFieldLength = readLe32(bytes.data() + 4);
        probe.header.dataLength = readLe64(bytes.data() + 8);
        if (probe.header.nameFieldLength == 0)
            return probe;
        const long long nameStart = position + static_cast<long long>(HeaderSize);
        // Checked before the buffer below is allocated, so a damaged length cannot ask for more
        // memory than the file has bytes.
        const bool fieldInside = fitsInFile(nameStart, probe.header.nameFieldLength);
        // knownSize is the file's size here: fitsInFile refreshed it when the field did not fit.
        // Of a cut-off field only the name is wanted, and the names this library writes are short.
        const std::size_t readable =
            fieldInside ? probe.header.nameFieldLength
                        : static_cast<std::size_t>(std::clamp(knownSize - nameStart, 0LL, ChunkAlignment));
        ByteVector field(readable);
        if (device->readData(field.data(), field.size()) != field.size())
            return probe;
        probe.name = nameFromField(field.data(), field.size());
        // A cut-off field can still yield a whole name: if a zero byte was met before the readable
        // part ended, the name is shorter than that part.
        probe.nameComplete = fieldInside || probe.name.size() < field.size();
        // The sum stays far from the long long limit, as nameStart is close to a position inside
        // the file and the field length has 32 bits.
        probe.header.dataOffset = nameStart + probe.header.nameFieldLength;
        probe.state = fieldInside && fitsInFile(probe.header.dataOffset, probe.header.dataLength)
                          ? HeaderState::Complete
                          : HeaderState::CutOff;
        return probe;
    }

    // Reads and checks the header at `position`; on success the device is left at the
    // chunk's first data byte and `name` (when given) holds the chunk's name.
    std::optional<ChunkHeader> readHeader(long long position, std::string* name)
    {
        // Turns the cut-off case into a plain failure, since ordinary readers can use nothing but
        // a complete chunk. name is left untouched on failure, which is why the readChunk
        // functions clear it themselves.
        ProbedHeader probe = probeHeader(position);
        if (probe.state != HeaderState::Complete)
            return std::nullopt;
        if (name)
            *name = std::move(probe.name);
        return probe.header;
    }

    // Walks the 4096-byte boundaries from the first data chunk on: a complete header whose
    // name ends with "!" gives an entry and the walk jumps past its data; anything else is
    // passed one boundary at a time, so a destroyed chunk costs only itself.
    void scanChunkHeaders()
    {
        clearChunkMap();
        scan = ScanReport{};
        scan.scanned = true;
        walkChunkHeaders(ChunkAlignment, false, nullptr);
    }

    // The walk itself, from `position`. Following a growing file, a chunk the file does not yet
    // hold whole ends the walk there: the writer is still at it.
    void walkChunkHeaders(long long position, bool following, std::vector<std::string>* entered)
    {
        const long long size = device->size();
        knownSize = size;
        while (position < size) {
            ProbedHeader probe = probeHeader(position);
            const bool named = probe.nameComplete && !probe.name.empty() && probe.name.back() == '!';
            if (probe.state == HeaderState::Complete && named) {
                // dataOffset + dataLength lies inside the file, so this neither overflows nor goes back
                const long long next =
                    roundUpToChunkAlignment(probe.header.dataOffset + static_cast<long long>(probe.header.dataLength));
                if (probe.name == ChunkMapName) {
                    ++scan.mapChunksSkipped;
                    scan.endsWithMap = next >= size;
                } else if (isMappableName(probe.name)) {
                    // a later store of a name replaces the earlier one, as the writer's map does
                    enter(probe.name, SQxChunkMapItem{position, static_cast<long long>(probe.header.dataLength), true,
                                                      probe.header.dataOffset});
                    ++scan.chunksFound;
                    scan.endsWithMap = false;
                    if (entered)
                        entered->push_back(probe.name);
                }
                scan.lastChunk = position;
                position = next;
                scan.scannedTo = position;
                continue;
            }
            if (following && (probe.state == HeaderState::CutOff || position + ChunkAlignment > size))
                break;
            // a cut-off map is no loss: the map is what this scan replaces
            if (probe.state == HeaderState::CutOff && (named || !probe.nameComplete) && probe.name != ChunkMapName)
                scan.cutOff.push_back(
                    {position, probe.nameComplete ? probe.name : std::string(), probe.header.dataLength});
            position += ChunkAlignment;
            scan.scannedTo = position;
        }
    }

    // A file that ends with its own map is taken as the writer left it at that moment; any
    // other is walked from its first chunk.
    void startFollowing()
    {
        chunkMapOk = false;
        scan = ScanReport{};
        scan.following = true;
        if (loadChunkMapFromTrailer()) {
            chunkMapOk = true;
            knownSize = device->size();
            scan.scannedTo = knownSize;
            scan.lastChunk = knownSize;
            scan.endsWithMap = true;
            return;
        }
        clearChunkMap();
        scan.scanned = true;
        walkChunkHeaders(ChunkAlignment, true, nullptr);
        if (scan.endsWithMap)
            adoptFinalMap(nullptr);
    }

    // The writer stored its map: from now on the file's own map is the one in memory.
    void adoptFinalMap(std::vector<std::string>* entered)
    {
        const long long scannedTo = scan.scannedTo;
        const long long lastChunk = scan.lastChunk;
        if (!loadChunkMapFromTrailer())
            return; // a map that does not load leaves the scanned one in use
        chunkMapOk = true;
        scan.scanned = false;
        scan.scannedTo = scannedTo;
        scan.lastChunk = lastChunk;
        if (entered)
            forEachListed([entered](std::string_view name, const SQxChunkMapItem&) { entered->emplace_back(name); });
    }

    // Expects the device at the start of the file, as open() calls it right after opening. The
    // version is replaced only when the whole signature is accepted.
    int readSignature()
    {
        std::array<std::uint8_t, SignatureChunkSize> bytes{};
        const std::size_t count = device->readData(bytes.data(), bytes.size());
        // A file shorter than 112 bytes is refused here too; the array starts as zeros, so the
        // bytes that were not read are still defined.
        if (count < bytes.size() || readLe32(bytes.data()) != ChunkMagic) {
            const bool jpeg2000 =
                count >= Jpeg2000Box.size() && std::equal(Jpeg2000Box.begin(), Jpeg2000Box.end(), bytes.begin());
            return jpeg2000 ? NotChunkedJpeg2000 : NotContainer;
        }
        // Both lengths have to match exactly, because the name and the version text are taken from
        // fixed places, bytes 16 to 47 and 48 to 111.
        if (readLe32(bytes.data() + 4) != SignatureNameLength || readLe64(bytes.data() + 8) != VersionFieldLength ||
            std::memcmp(bytes.data() + HeaderSize, SignatureChunkName, SignatureNameLength) != 0)
            return NotContainer;
        const std::string text = nameFromField(bytes.data() + HeaderSize + SignatureNameLength, VersionFieldLength);
        const auto parsed = VersionParser(text).parse();
        if (!parsed)
            return NotContainer;
        version = *parsed;
        return SignatureOk;
    }

    // Builds the full 112 bytes in memory and writes them in one call, so a short count is the
    // single failure to look for.
    int writeSignature()
    {
        const std::string text = "Ver" + std::to_string(version.first) + "." + std::to_string(version.second);
        if (text.size() > MaxVersionTextLength)
            return VersionTooLong;
        ByteVector bytes;
        bytes.reserve(SignatureChunkSize);
        appendLe32(bytes, ChunkMagic);
        appendLe32(bytes, SignatureNameLength);
        appendLe64(bytes, VersionFieldLength);
        appendBytes(bytes, SignatureChunkName);
        appendBytes(bytes, text);
        bytes.resize(SignatureChunkSize);
        // Zeroes what follows the version text. With "Ver3.0" the text takes bytes 48 to 53, and
        // the zeros run from 54 to 111.
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(HeaderSize + SignatureNameLength + text.size()),
                  bytes.end(), 0);
        return device->writeData(bytes.data(), bytes.size()) < bytes.size() ? SignatureNotWritten : SignatureOk;
    }

    // Reads or writes the signature of a just-opened device; the device is closed again
    // when that fails.
    int openSignature(bool write)
    {
        int code = SignatureOk;
        try {
            code = write ? writeSignature() : readSignature();
        } catch (...) {
            device->close();
            throw;
        }
        if (code != SignatureOk)
            device->close();
        return code;
    }

    void writeZeros(std::size_t count)
    {
        // One shared block of zeros, written as often as needed: 5000 bytes go out as 4096 and
        // then 904.
        static const std::array<std::uint8_t, ChunkAlignment> zeros{};
        while (count > 0) {
            const std::size_t step = std::min(count, zeros.size());
            if (device->writeData(zeros.data(), step) != step)
                throw std::runtime_error("Could not write all data");
            count -= step;
        }
    }

    // Moves to the end of the file and pads it with zeros to the next chunk boundary.
    long long padToChunkBoundary()
    {
        device->seek(0, IoDevice::End);
        // Taken after the seek, so this is the file's length. An end at 5000 gives start 8192 and
        // 3192 zeros; an end already on a boundary writes nothing.
        const long long end = device->pos();
        const long long start = roundUpToChunkAlignment(end);
        writeZeros(static_cast<std::size_t>(start - end));
        return start;
    }

    ByteVector chunkMapData(long long mapPosition) const
    {
        std::vector<std::pair<std::string_view, SQxChunkMapItem>> listed;
        forEachListed(
            [&listed](std::string_view name, const SQxChunkMapItem& item) { listed.emplace_back(name, item); });
        ByteVector data;
        for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
            appendBytes(data, it->first);
            appendLe64(data, static_cast<std::uint64_t>(it->second.position));
            appendLe64(data, static_cast<std::uint64_t>(it->second.length));
        }
        appendBytes(data, ChunkMapName);
        appendLe64(data, static_cast<std::uint64_t>(mapPosition));
        const std::size_t padding = (ChunkAlignment - (data.size() + 108) % ChunkAlignment) % ChunkAlignment;
        data.insert(data.end(), padding, 0);
        appendBytes(data, ChunkMapName);
        appendLe64(data, static_cast<std::uint64_t>(mapPosition));
        return data;
    }

    // Whether the lent map was read from this very file and map chunk, as this load found them.
    bool isLentMap(long long fileSize, long long mapPosition, const ChunkHeader& header) const
    {
        const ChunkMapOrigin& origin = lentOrigin;
        if (origin.fileSize != fileSize || origin.mapPosition != mapPosition ||
            origin.dataOffset != header.dataOffset || origin.dataLength < 0 ||
            static_cast<std::uint64_t>(origin.dataLength) != header.dataLength)
            return false;
        const auto* file = dynamic_cast<const IoFileDevice*>(device.get());
        struct stat status {};
        if (!file || ::fstat(file->handle(), &status) != 0)
            return false;
        const long long modifiedNs =
            static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
        return static_cast<unsigned long long>(status.st_dev) == origin.fileDevice &&
               static_cast<unsigned long long>(status.st_ino) == origin.fileInode && status.st_size == fileSize &&
               modifiedNs == origin.modifiedNs;
    }

    bool loadChunkMapFromTrailer()
    {
        // Offered for this load only, whatever it finds.
        std::shared_ptr<const ChunkTable> offered = std::exchange(lentTable, nullptr);
        const long long fileSize = device->size();
        knownSize = fileSize;
        if (fileSize < static_cast<long long>(TrailerSize))
            return false;
        const long long tailStart = std::max(0LL, fileSize - TailReadBytes);
        device->willRead(tailStart, fileSize - tailStart);
        device->seek(fileSize - static_cast<long long>(TrailerSize), IoDevice::Begin);
        std::array<std::uint8_t, TrailerSize> trailer{};
        if (device->readData(trailer.data(), trailer.size()) != trailer.size() ||
            std::memcmp(trailer.data(), ChunkMapName, SignatureNameLength) != 0)
            return false;
        const auto mapPosition = static_cast<long long>(readLe64(trailer.data() + SignatureNameLength));
        if (mapPosition >= 0 && mapPosition < tailStart)
            device->willRead(mapPosition, tailStart - mapPosition);
        std::string name;
        const auto header = readHeader(mapPosition, &name);
        if (!header || name.empty() || header->dataLength == 0)
            return false;
        if (offered && isLentMap(fileSize, mapPosition, *header)) {
            clearChunkMap();
            table = std::move(offered);
            return true;
        }
        ByteVector data(header->dataLength);
        if (device->readData(data.data(), data.size()) != data.size())
            return false;
        clearChunkMap();
        table = ChunkTable::parse(std::move(data));
        return true;
    }
};

ChunkedDevice::ChunkedDevice() : m_impl(std::make_unique<Impl>()) {}

ChunkedDevice::ChunkedDevice(std::unique_ptr<IoDevice> device) : ChunkedDevice() { m_impl->device = std::move(device); }

ChunkedDevice::ChunkedDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

ChunkedDevice::~ChunkedDevice()
{
    // close() may store the map, so destroying an open writable device can still write to the
    // file.
    try {
        close();
    } catch (...) {
        // a destructor must not throw; the device is released regardless
    }
}

bool ChunkedDevice::isOpen() const { return m_impl->isOpen(); }
bool ChunkedDevice::isReadible() const { return m_impl->isReadible(); }
bool ChunkedDevice::isWritable() const { return m_impl->isWritable(); }
bool ChunkedDevice::isTruncated() const { return m_impl->isTruncated(); }
bool ChunkedDevice::isSequential() const { return false; }
bool ChunkedDevice::isChunkMapOk() const { return m_impl->chunkMapOk; }
IoDevice* ChunkedDevice::device() { return m_impl->device.get(); }
const IoDevice* ChunkedDevice::device() const { return m_impl->device.get(); }
ChunkedDevice::Version ChunkedDevice::version() const { return m_impl->version; }
void ChunkedDevice::setVersion(const Version& version) { m_impl->version = version; }

bool ChunkedDevice::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* error)
{
    Impl& d = *m_impl;
    d.options = options;
    if (!d.device || !d.device->open(mode))
        return false;
    d.knownSize = -1;
    d.clearChunkMap(); // a reopened device starts from this file's map, not the last one's
    d.scan = ScanReport{};

    int code = d.openSignature((mode & IoDevice::Write) != 0);
    if (code != SignatureOk) {
        if (error)
            *error = code;
        return false;
    }
    if ((options & IoImageFileDevice::FollowWrites) && !isTruncatingMode(mode)) {
        d.startFollowing();
        d.options &= ~IoImageFileDevice::StoreChunkMap; // the file belongs to its writer
        if (error)
            *error = code;
        return true;
    }
    const auto loadOptions = IoImageFileDevice::LoadChunkMap | IoImageFileDevice::RecoverChunkMap;
    if (!isTruncatingMode(mode) && (options & loadOptions) && !loadChunkMap()) {
        const bool recovered = (options & IoImageFileDevice::RecoverChunkMap) && recoverChunkMap();
        if (!recovered)
            code = ChunkMapNotLoaded;
        // Storing the empty map on close would hide every chunk of the file, and a recovered
        // map lives in memory only: the damaged file is left as it is.
        d.options &= ~IoImageFileDevice::StoreChunkMap;
    }
    if (error)
        *error = code;
    return code == SignatureOk;
}

bool ChunkedDevice::openSharing(ChunkedDevice& other, int* error)
{
    Impl& d = *m_impl;
    Impl& o = *other.m_impl;
    o.requireOpen();
    d.options = o.options & ~IoImageFileDevice::StoreChunkMap;
    if (!d.device || !d.device->open(IoDevice::Read))
        return false;
    d.knownSize = -1;
    d.clearChunkMap();
    const int code = d.openSignature(false);
    if (code != SignatureOk) {
        if (error)
            *error = code;
        return false;
    }
    d.table = other.sharedChunkMap();
    d.chunkMapOk = o.chunkMapOk;
    d.scan = o.scan;
    if (error)
        *error = code;
    return true;
}

std::shared_ptr<const ChunkTable> ChunkedDevice::sharedChunkMap()
{
    Impl& d = *m_impl;
    if (d.edits.empty()) {
        if (!d.table)
            d.table = std::make_shared<const ChunkTable>();
        return d.table;
    }
    std::vector<ChunkTable::Item> items;
    d.forEachListed([&items](std::string_view name, const SQxChunkMapItem& item) {
        items.push_back({name, item.position, item.length, {item.dataOffset, item.length}});
    });
    auto folded = ChunkTable::build(std::move(items));
    d.edits.clear();
    d.chunkMapPool.release();
    d.table = std::move(folded);
    return d.table;
}

void ChunkedDevice::close()
{
    Impl& d = *m_impl;
    if (!d.device)
        return;
    // The map has to be written while the device is still open. On a repeated call isWritable() is
    // false, so it is not stored twice.
    if (d.isWritable() && (d.options & IoImageFileDevice::StoreChunkMap)) {
        try {
            storeChunkMap();
        } catch (...) {
            // closing goes on; an unwritable map leaves the file without one
        }
    }
    d.device->close();
}

bool ChunkedDevice::loadChunkMap()
{
    Impl& d = *m_impl;
    d.clearChunkMap();
    d.chunkMapOk = false;
    if (!d.device || (!d.isReadible() && !d.isTruncated()))
        throw std::logic_error("device is not readible");
    if (d.isTruncated())
        return true;
    // A failed load leaves an empty map rather than part of one.
    if (!d.loadChunkMapFromTrailer()) {
        d.clearChunkMap();
        return false;
    }
    d.chunkMapOk = true;
    return true;
}

void ChunkedDevice::lendChunkMap(std::shared_ptr<const ChunkTable> table, const ChunkMapOrigin& origin)
{
    m_impl->lentTable = std::move(table);
    m_impl->lentOrigin = origin;
}

bool ChunkedDevice::recoverChunkMap()
{
    Impl& d = *m_impl;
    d.chunkMapOk = false;
    if (!d.device || !d.isReadible())
        throw std::logic_error("device is not readible");
    d.scanChunkHeaders();
    return d.hasEntries();
}

const ChunkedDevice::ScanReport& ChunkedDevice::scanReport() const { return m_impl->scan; }

std::vector<std::string> ChunkedDevice::followChunkHeaders()
{
    Impl& d = *m_impl;
    if (!d.device || !d.isReadible())
        throw std::logic_error("device is not readible");
    if (!d.scan.following)
        throw std::logic_error("ChunkedDevice::followChunkHeaders: not opened to follow writes");
    std::vector<std::string> entered;
    d.walkChunkHeaders(std::max(d.scan.scannedTo, ChunkAlignment), true, &entered);
    if (d.scan.endsWithMap && d.scan.scanned)
        d.adoptFinalMap(&entered);
    return entered;
}

bool ChunkedDevice::storeChunkMap()
{
    Impl& d = *m_impl;
    // Cleared first so that it stays false if anything below throws.
    d.chunkMapOk = false;
    d.requireWritable();
    // The file is padded before the data is built because the map records its own position. It
    // goes to the end of the file; a map stored earlier stays where it is, and the new trailer is
    // what a later load finds.
    const long long mapPosition = d.padToChunkBoundary();
    const ByteVector data = d.chunkMapData(mapPosition);
    const std::size_t written = writeChunk(mapPosition, ChunkMapName, data.data(), data.size());
    d.chunkMapOk = written == data.size();
    return d.chunkMapOk;
}

bool ChunkedDevice::clearChunkMap()
{
    m_impl->requireOpen();
    m_impl->clearChunkMap();
    m_impl->chunkMapOk = true;
    return true;
}

bool ChunkedDevice::hasChunkInMap(const std::string& name, long long* position, long long* length)
{
    Impl& d = *m_impl;
    d.requireOpen();
    auto listed = d.find(name);
    if (!listed)
        return false;
    if (position)
        *position = listed->item.position;
    if (length) {
        d.checkHeader(*listed);
        *length = listed->item.length < 0 ? -1 : listed->item.length;
    }
    return true;
}

bool ChunkedDevice::hasChunk(const std::string& name, long long* length)
{
    return hasChunkInMap(name, nullptr, length);
}

bool ChunkedDevice::setChunkIntoMap(const std::string& name, long long position, long long length)
{
    Impl& d = *m_impl;
    d.requireOpen();
    if (!isMappableName(name))
        return false;
    d.enter(name, SQxChunkMapItem{position, length});
    d.chunkMapOk = true;
    return true;
}

bool ChunkedDevice::removeChunkFromMap(const std::string& name)
{
    Impl& d = *m_impl;
    d.requireOpen();
    d.chunkMapOk = true;
    return d.remove(name);
}

std::vector<std::string> ChunkedDevice::chunkNames() const
{
    const Impl& d = *m_impl;
    d.requireOpen();
    std::vector<std::pair<long long, std::string_view>> byPosition;
    d.forEachListed([&byPosition](std::string_view name, const SQxChunkMapItem& item) {
        byPosition.emplace_back(item.position, name);
    });
    std::stable_sort(byPosition.begin(), byPosition.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    names.reserve(byPosition.size());
    for (const auto& entry : byPosition)
        names.emplace_back(entry.second);
    return names;
}

// Classifies by name alone, without looking at the map or the file: 0 for an empty name, 2 and 3
// for the two special names, 1 for the rest.
int ChunkedDevice::chunkType(const std::string& name)
{
    if (name.empty())
        return 0;
    if (name == SignatureChunkName)
        return 2;
    if (name == FileMapSignatureName)
        return 3;
    return 1;
}

std::size_t ChunkedDevice::storeChunk(const std::string& name, const void* data, std::size_t length)
{
    if (length == 0)
        throw std::invalid_argument("size is zero");
    if (!isMappableName(name))
        throw std::invalid_argument("chunk name must end with its only '!'");
    const long long position = newChunk();
    writeChunk(position, name, data, length);
    m_impl->enter(name, SQxChunkMapItem{position, static_cast<long long>(length), true});
    return length;
}

ByteVector ChunkedDevice::loadChunk(const std::string& name)
{
    Impl& d = *m_impl;
    d.requireOpen();
    const auto listed = d.find(name);
    if (!listed)
        return {};
    return readChunk(listed->item.position, nullptr);
}

// Pads the file but reserves nothing: a second call without a write in between returns the same
// position.
long long ChunkedDevice::newChunk()
{
    m_impl->requireWritable();
    return m_impl->padToChunkBoundary();
}

// Gives the boundary after the chunk at position, which may be the end of the file. A header at
// 4096 with a 3980-byte name field and 100 bytes of data ends at 4096 + 16 + 3980 + 100 = 8192, so
// next is 8192.
bool ChunkedDevice::nextChunk(long long position, long long* next)
{
    Impl& d = *m_impl;
    d.requireReadible();
    const auto header = d.readHeader(position, nullptr);
    if (!header)
        return false;
    if (next)
        *next = roundUpToChunkAlignment(header->dataOffset + static_cast<long long>(header->dataLength));
    return true;
}

ByteVector ChunkedDevice::readChunk(long long position, std::string* name)
{
    Impl& d = *m_impl;
    d.requireReadible();
    const auto header = d.readHeader(position, name);
    if (!header) {
        if (name)
            name->clear();
        return {};
    }
    // readHeader has bounded this length by the file size and left the device at the data. The
    // resize afterwards cuts the vector to the bytes really read.
    ByteVector data(header->dataLength);
    data.resize(d.device->readData(data.data(), data.size()));
    return data;
}

std::size_t ChunkedDevice::readChunk(long long position, std::string* name, void* buffer, std::size_t length)
{
    Impl& d = *m_impl;
    d.requireReadible();
    const auto header = d.readHeader(position, name);
    if (!header) {
        if (name)
            name->clear();
        return 0;
    }
    // Copies no more than the buffer holds; a longer chunk is cut without notice, so compare the
    // chunk's length if that matters. The minimum is taken in 64 bits before narrowing.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(header->dataLength, length));
    return d.device->readData(buffer, count);
}

// Writes header, name, zeros and data so that the chunk ends exactly on a boundary: the name field
// is stretched to take up the slack. The map is not touched, so callers enter the chunk
// themselves, as storeChunk does.
std::size_t ChunkedDevice::writeChunk(long long position, const std::string& name, const void* data, std::size_t length)
{
    Impl& d = *m_impl;
    if (length == 0)
        throw std::invalid_argument("size is zero");
    d.requireWritable();
    if (position % ChunkAlignment != 0)
        throw std::logic_error("chunkStart is not properly aligned");
    const std::size_t nameLength = name.size();
    // Keeps the rounded total within long long and the name field within the header's 32 bits. The
    // two spare units cover the 36 extra bytes and the rounding.
    if (nameLength > std::numeric_limits<std::uint32_t>::max() - 2 * ChunkAlignment ||
        length > static_cast<std::size_t>(std::numeric_limits<long long>::max()) - nameLength - 2 * ChunkAlignment)
        throw std::invalid_argument("chunk is too large");

    d.moveTo(position);
    // 36 is the 16-byte header plus at least 20 zero bytes after the name, so the name always ends
    // inside its field.
    const long long total = roundUpToChunkAlignment(static_cast<long long>(nameLength + length + 36));
    // Whatever the header and data do not use. A 20-byte name with 100 bytes of data gives 156,
    // rounded to 4096, and a field of 4096 - 100 - 16 = 3980 bytes.
    const auto nameField = static_cast<std::uint32_t>(total - static_cast<long long>(length) - 16);

    ByteVector head;
    head.reserve(HeaderSize + nameLength);
    appendLe32(head, ChunkMagic);
    appendLe32(head, nameField);
    appendLe64(head, length);
    appendBytes(head, name);
    if (d.device->writeData(head.data(), head.size()) != head.size())
        throw std::runtime_error("Could not write all data");

    if (data) {
        // Fills the rest of the name field, 3980 - 20 = 3960 bytes in that example, which puts the
        // data at offset 3996 of the chunk.
        d.writeZeros(nameField - nameLength);
        if (d.device->writeData(data, length) < length)
            throw std::runtime_error("Could not write all data");
    } else if (d.mode() & IoDevice::Append) {
        // An append stream ignores seeks: the reserved space is written out.
        d.writeZeros(static_cast<std::size_t>(total) - nameLength - 16);
    } else {
        // Reserve the chunk's space; its data is written in place later.
        d.device->seek(total - static_cast<long long>(nameLength) - 16 - 1, IoDevice::Current);
        // Writing the chunk's last byte makes the file extend to the boundary, so the header's
        // lengths lie inside the file before the data has been supplied.
        const std::uint8_t zero = 0;
        if (d.device->writeData(&zero, 1) != 1)
            throw std::runtime_error("Could not write all data");
    }
    return length;
}

long long ChunkedDevice::chunkDataOffset(const std::string& name)
{
    Impl& d = *m_impl;
    d.requireOpen();
    const auto listed = d.find(name);
    if (!listed)
        throw std::runtime_error("no such chunk");
    const auto header = d.readHeader(listed->item.position, nullptr);
    if (!header)
        throw std::runtime_error("error reading chunk header");
    return header->dataOffset;
}

bool ChunkedDevice::listedChunkData(const std::string& name, long long* dataOffset, long long* length)
{
    Impl& d = *m_impl;
    d.requireOpen();
    auto listed = d.find(name);
    if (!listed)
        return false;
    d.checkHeader(*listed);
    if (listed->item.dataOffset <= 0) {
        // checked as the writer stored it, or a header that cannot be read
        listed->item.dataOffset = chunkDataOffset(name);
        d.remember(*listed);
    }
    if (dataOffset)
        *dataOffset = listed->item.dataOffset;
    if (length)
        *length = listed->item.length < 0 ? -1 : listed->item.length;
    return true;
}

// position is an absolute file offset, not one relative to the chunk, and the caller has to keep
// the range inside the chunk. The result can be less than length.
std::size_t ChunkedDevice::readChunkData(long long position, void* buffer, std::size_t length)
{
    m_impl->requireOpen();
    m_impl->moveTo(position);
    return m_impl->device->readData(buffer, length);
}

// A file opened for writing may hold bytes in its stream's buffer that a read by position
// would not see.
bool ChunkedDevice::readsByPosition() const
{
    return dynamic_cast<const IoFileDevice*>(m_impl->device.get()) && !isWritable();
}

std::size_t ChunkedDevice::readChunkDataAt(long long position, void* buffer, std::size_t length) const
{
    const auto* file = dynamic_cast<const IoFileDevice*>(m_impl->device.get());
    if (!file || isWritable())
        throw std::logic_error("chunk data cannot be read by position on this device");
    return file->readAt(position, buffer, length);
}

std::size_t ChunkedDevice::writeChunkData(long long position, const void* data, std::size_t length)
{
    m_impl->requireOpen();
    // An append stream writes at the end wherever it was moved, so the data would land behind the
    // chunk instead of in it.
    if (m_impl->mode() & IoDevice::Append)
        throw std::logic_error("chunk data cannot be written in place in append mode");
    m_impl->moveTo(position);
    return m_impl->device->writeData(data, length);
}

void* ChunkedDevice::mapChunkData(const std::string& name, std::size_t* length)
{
    Impl& d = *m_impl;
    d.requireOpen();
    const auto listed = d.find(name);
    if (!listed)
        return nullptr;
    const auto header = d.readHeader(listed->item.position, nullptr);
    if (!header)
        throw std::runtime_error("error reading chunk header");
    if (length)
        *length = header->dataLength;
    return d.device->map(header->dataOffset, header->dataLength);
}

void ChunkedDevice::unmapChunkData(void* address)
{
    // Checks for a device, not for an open one, so the call is still passed on to the device after
    // close().
    if (!m_impl->device)
        throw std::logic_error("invalid address");
    m_impl->device->unmap(address);
}

namespace {

// Where a listed chunk lies, header, name field and data, as every chunk is written (the data
// fills its last bytes); nothing for a name not listed or a claim no file can hold.
std::optional<std::pair<long long, long long>> listedExtent(const ChunkedDevice::SQxChunkMapItem& item,
                                                            const std::string& name)
{
    if (item.position < 0 || item.length < 0)
        return std::nullopt;
    const long long start = item.position;
    const long long nameLength = static_cast<long long>(name.size());
    const long long length = item.length;
    if (length > std::numeric_limits<long long>::max() / 2 - start - nameLength - 2 * ChunkedDevice::ChunkAlignment)
        return std::nullopt; // the header read reports it
    return std::pair{start, start + roundUpToChunkAlignment(nameLength + length + 36)};
}

} // namespace

void ChunkedDevice::willReadChunkStart(const std::string& name, long long dataBytes)
{
    Impl& d = *m_impl;
    if (!d.isReadible())
        return;
    const auto listed = d.find(name);
    const auto extent = listed ? listedExtent(listed->item, name) : std::nullopt;
    if (!extent)
        return;
    const long long dataStart = extent->second - listed->item.length;
    const long long end = std::min(extent->second, dataStart + std::max(0LL, dataBytes));
    d.device->willRead(extent->first, end - extent->first);
}

void ChunkedDevice::willReadChunks(const std::vector<std::string>& names)
{
    Impl& d = *m_impl;
    if (!d.isReadible())
        return;
    std::vector<std::pair<long long, long long>> extents;
    for (const std::string& name : names)
        if (const auto listed = d.find(name))
            if (const auto extent = listedExtent(listed->item, name))
                extents.push_back(*extent);
    std::sort(extents.begin(), extents.end());
    for (std::size_t i = 0; i < extents.size();) {
        auto [start, end] = extents[i];
        for (++i; i < extents.size() && extents[i].first - end <= ChunkRunGapBytes; ++i)
            end = std::max(end, extents[i].second);
        d.device->willRead(start, end - start);
    }
}

} // namespace Kiv
