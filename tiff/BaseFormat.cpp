// The plain TIFF reader and writer: strips, tiles and RGBA reads into the caller's lines,
// the plain attributes and metadata, and sequential directories when writing.
#include "tiff/BaseFormat.h"

#include "metadata/GlobalMetadata.h"
#include "metadata/JsonAttributes.h"
#include "metadata/JsonRawMetadata.h"
#include "imagedata/ParallelFor.h"
#include "imagedata/WorkerPool.h"
#include "io/Limits.h"
#include "imagedata/PixelCopy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace Kiv {

namespace {

using json = nlohmann::json;

// Writes raster rows of libtiff's RGBA interface, which run bottom to top, as top-down
// blue, green, red lines.
void rgbaRowsToBgr(std::uint8_t* destination, long long lineBytes, const std::uint32_t* raster, long long rasterWidth,
                   long long rasterRows, long long pixels, long long rows)
{
    for (long long k = 0; k < rows; ++k) {
        // Row 0 of the frame is the raster's last row: with rasterRows 4, k 0 reads raster row 3
        // and k 3 reads row 0. Counting from rasterRows rather than from rows keeps the top rows
        // right when fewer are wanted than the raster holds, and stepping by rasterWidth skips the
        // part of an edge tile beyond the image.
        const std::uint32_t* in = raster + (rasterRows - 1 - k) * rasterWidth;
        std::uint8_t* out = destination + k * lineBytes;
        for (long long x = 0; x < pixels; ++x, out += 3) {
            // A raster pixel packs four 8-bit channels into one 32-bit word. The alpha channel is
            // dropped, so a pixel takes three bytes in the caller's line.
            out[0] = static_cast<std::uint8_t>(TIFFGetB(in[x]));
            out[1] = static_cast<std::uint8_t>(TIFFGetG(in[x]));
            out[2] = static_cast<std::uint8_t>(TIFFGetR(in[x]));
        }
    }
}

std::uint32_t directoryValue(TIFF* tiff, ttag_t tag)
{
    // libtiff leaves the variable alone when it has neither a stored value nor a default, so the
    // zero is what such a tag reads as. The tag must be one that libtiff hands out as 32 bits,
    // because it writes through the pointer at the tag's own width.
    std::uint32_t value = 0;
    TIFFGetFieldDefaulted(tiff, tag, &value);
    return value;
}

long long numberAt(const json& document, const char* key)
{
    // A missing key and a value that is not a number both read as 0, which setAttributes takes as
    // not given. A fractional number loses its fraction: 3.7 becomes 3.
    const auto found = document.find(key);
    return found != document.end() && found->is_number() ? found->get<long long>() : 0;
}

} // namespace

// The constructor leaves m_fields unread; create and createPages fill it once the right directory
// is current. m_tiff and m_striles work on the same libtiff handle, so a directory selected
// through one is what the other sees.
TifFileDevice::BaseFormat::BaseFormat(TIFF* tiff, bool writable, double fileTime)
    : m_tiff(tiff), m_striles(tiff), m_writable(writable), m_fileTime(fileTime)
{
}

TifFileDevice::BaseFormat::~BaseFormat() = default;

std::unique_ptr<TifFileDevice::BaseFormat> TifFileDevice::BaseFormat::create(TIFF* tiff, bool writable, double fileTime)
{
    auto format = std::make_unique<BaseFormat>(tiff, writable, fileTime);
    if (writable) {
        // With no directory counted, the first setCurrentDirectory(0) goes down the appending
        // branch, which writes the fields set by setAttributes instead of trying to select a
        // directory that does not exist yet.
        format->m_directoryCount = 0;
        return format;
    }
    // A declined private-tag walk may have left a later directory current.
    if (TIFFCurrentDirectory(tiff) != 0 && !TIFFSetDirectory(tiff, 0))
        throw std::runtime_error("TifFileDevice: cannot read the first directory");
    format->m_fields.read(tiff);
    return format;
}

// Treats the directories of a file as pages of one sequence. The directories are counted by
// walking them, then the first is made current again and its fields are kept as the layout that
// takePageFields holds later pages to.
std::unique_ptr<TifFileDevice::BaseFormat> TifFileDevice::BaseFormat::createPages(TIFF* tiff, double fileTime)
{
    auto format = std::make_unique<BaseFormat>(tiff, false, fileTime);
    if (!TIFFSetDirectory(tiff, 0))
        throw std::runtime_error("TifFileDevice: cannot read the first directory");
    // The first directory is already current, so the count starts at 1. TIFFReadDirectory returns
    // 0 both at the end of the chain and on a directory it cannot read, so a damaged directory
    // ends the sequence there and the pages before it stay readable.
    std::uint32_t count = 1;
    while (count < Limits::MaxTiffPages && TIFFReadDirectory(tiff))
        ++count;
    // The walk leaves the last directory it reached current; without going back, the fields read
    // next would be that page's.
    if (!TIFFSetDirectory(tiff, 0))
        throw std::runtime_error("TifFileDevice: cannot read the first directory");
    format->m_fields.read(tiff);
    // This copy stays put while m_fields follows the current page. Its presence is also what makes
    // setCurrentDirectory read the fields again on each change of page.
    format->m_firstPage = format->m_fields;
    // The count is narrowed to 16 bits, which is exact only while Limits::MaxTiffPages is at most
    // 65535.
    format->m_directoryCount = static_cast<std::uint16_t>(count);
    // libtiff and m_fields both stand at page 0 now, so a first read of page 0 needs no directory
    // change.
    format->m_currentDirectory = 0;
    format->m_loopOdometer = LoopIndexOdometer({count});
    return format;
}

// Both pointers may be null. The sizes are stored whatever the answer is, so a caller must look at
// the returned value before using them.
bool TifFileDevice::BaseFormat::isTiled(long long* width, long long* height) const
{
    if (width)
        *width = m_fields.tileWidth;
    if (height)
        *height = m_fields.tileLength;
    return m_fields.isTiled();
}

bool TifFileDevice::BaseFormat::isStriped(long long* rows) const
{
    if (rows)
        *rows = m_fields.rowsPerStrip;
    return m_fields.isStriped();
}

int TifFileDevice::BaseFormat::dataFormat() const { return m_fields.isFloat() ? 1 : 0; }
int TifFileDevice::BaseFormat::interpretation() const { return m_fields.color ? 1 : 0; }
long long TifFileDevice::BaseFormat::width() const { return m_fields.width; }
long long TifFileDevice::BaseFormat::height() const { return m_fields.length; }
long long TifFileDevice::BaseFormat::bitsPerComponentUsed() const { return m_fields.bitsPerComponentUsed(); }
long long TifFileDevice::BaseFormat::bitsPerComponentStored() const { return m_fields.bitsPerComponentStored(); }
long long TifFileDevice::BaseFormat::componentsPerPixel() const { return m_fields.componentsPerPixel(); }
long long TifFileDevice::BaseFormat::planes() const { return m_fields.planes(); }

// The product is formed in double, because the sizes come from the file and an integer product of
// them could overflow. A frame of 2048 by 2048 pixels with one plane, 3 components and 2 bytes a
// component gives 25165824.
double TifFileDevice::BaseFormat::frameBytes() const
{
    return static_cast<double>(width()) * static_cast<double>(height()) * static_cast<double>(planes()) *
           static_cast<double>(componentsPerPixel()) *
           static_cast<double>(IoImageDataDevice::bytesPerComponent(bitsPerComponentStored()));
}

// Makes a directory current for the calls that follow. An index already counted is selected; the
// index right after the last one appends a directory when writing; anything else throws. The read
// and write entry points call it before they look at m_fields, since the fields may change with
// the page.
void TifFileDevice::BaseFormat::setCurrentDirectory(std::uint32_t directory)
{
    // A negative m_currentDirectory means that none is known to be current, so the sign is tested
    // before the unsigned comparison.
    if (m_currentDirectory >= 0 && static_cast<std::uint32_t>(m_currentDirectory) == directory)
        return;
    if (directory < m_directoryCount) {
        // Forgotten before the switch, so that if selecting the directory or taking its fields
        // throws, the next call selects again, even for the index that was current before, and
        // does not rely on a half-made change.
        m_currentDirectory = -1;
        if (!TIFFSetDirectory(m_tiff, static_cast<tdir_t>(directory)))
            throw std::runtime_error("TifFileDevice::setCurrentDirectory: cannot read the directory");
        // Without a first page to compare with, m_fields is left as it was read at the start.
        if (m_firstPage)
            takePageFields(directory);
        m_currentDirectory = static_cast<int>(directory);
        return;
    }
    // Directories can only be appended one after another: with 3 counted, index 3 starts a new one
    // and index 4 throws. The limit of 0xFFFF keeps the counter from wrapping to 0 on the
    // increment below.
    if (directory != m_directoryCount || !m_writable || m_directoryCount == 0xFFFF)
        throw std::logic_error("TifFileDevice::setCurrentDirectory: must be set sequentially when writing");
    if (directory != 0) {
        // Closes the directory whose pixels have just been written and begins an empty one.
        // Directory 0 has no predecessor to close.
        TIFFWriteDirectory(m_tiff);
        // The new directory starts empty: it takes the same fields as the one before.
        m_fields.modified = true;
    }
    m_currentDirectory = static_cast<int>(directory);
    ++m_directoryCount;
    // The tags must be set before the first strip or tile is encoded, since libtiff works out
    // strip and tile sizes from them.
    writeFieldsIfModified();
}

// Each page has its own strips, tiles and compression; its frame layout must be the first page's,
// since the caller sized its buffer by that.
void TifFileDevice::BaseFormat::takePageFields(std::uint32_t directory)
{
    // The page is read into a local first, so m_fields changes only once the page has been
    // accepted.
    Fields page;
    page.read(m_tiff);
    const Fields& first = *m_firstPage;
    // These are the values that decide how many bytes a frame takes and what its samples mean.
    // Tile size, rows per strip and compression are left out on purpose: they change how the page
    // is decoded, not what the caller receives.
    if (page.width != first.width || page.length != first.length || page.bitsPerSample != first.bitsPerSample ||
        page.sampleFormat != first.sampleFormat || page.componentsPerPixel() != first.componentsPerPixel() ||
        page.planes() != first.planes() || page.rgba != first.rgba || page.color != first.color) {
        // The fields go back to the accepted layout, so size queries still answer for the sequence
        // after a page has been refused. The current directory is still unset at this point, so
        // the next read selects one afresh.
        m_fields = first;
        throw std::runtime_error("TifFileDevice: page " + std::to_string(directory) +
                                 " does not have the first page's layout");
    }
    m_fields = page;
}

void TifFileDevice::BaseFormat::writeFieldsIfModified()
{
    if (m_fields.modified)
        m_fields.write(m_tiff);
}

// A strip or tile cannot decode to more than its stored bytes allow; a size beyond that is a
// damaged directory, and no buffer is taken for it.
bool TifFileDevice::BaseFormat::fitsStoredBytes(std::uint32_t strile, std::uint64_t decodedSize) const
{
    // A byte count beyond the end of the file stores no more than the file holds.
    const std::uint64_t fileSize = m_striles.fileSize();
    const double stored =
        static_cast<double>(std::min<std::uint64_t>(TIFFGetStrileByteCount(m_tiff, strile), fileSize));
    // Worked out in double so that stored bytes times the expansion factor cannot overflow. The
    // slack is added for small striles: even one with 0 stored bytes may claim up to
    // DeflateRatioSlack decoded bytes before it is refused here.
    return static_cast<double>(decodedSize) <=
           stored * static_cast<double>(Limits::MaxTiffStripExpansion) + static_cast<double>(Limits::DeflateRatioSlack);
}

// Samples wider than 32 bits have no place in a frame: nothing is decoded for them.
bool TifFileDevice::BaseFormat::hasFrameLayout() const
{
    // A stored size of 0 bits marks samples that no output layout exists for. The callers zero the
    // rows when this returns false.
    if (bitsPerComponentStored() != 0)
        return true;
    onError()("unexpected bits per sample");
    return false;
}

// One scratch buffer, grown and never shrunk here, serves the strip, tile, RGBA and writing paths.
// A pointer from an earlier call may dangle after a larger request, earlier contents remain in it,
// and it must not be used from two threads; the threaded readers take buffers of their own.
std::uint8_t* TifFileDevice::BaseFormat::workingBuffer(std::uint64_t size)
{
    // Tested before the buffer grows, so a size taken from a damaged directory cannot cause a huge
    // allocation.
    if (size > Limits::MaxTiffWorkingBuffer)
        throw std::runtime_error("TifFileDevice: strip or tile too large");
    if (m_work.size() < size)
        m_work.resize(static_cast<std::size_t>(size));
    return m_work.data();
}

// Selecting the directory comes first because it may replace m_fields, which the read then uses
// for strip, tile and pixel sizes. readTile and readStrip keep the same order.
void TifFileDevice::BaseFormat::readPlane(std::uint32_t index, long long plane, void* destination, long long lineBytes)
{
    setCurrentDirectory(index);
    readCurrentImage(static_cast<int>(plane), static_cast<std::uint8_t*>(destination), lineBytes);
}

void TifFileDevice::BaseFormat::readTile(std::uint32_t index, long long plane, long long x, long long y,
                                         void* destination, long long lineBytes)
{
    setCurrentDirectory(index);
    readTileAt(x, y, static_cast<int>(plane), static_cast<std::uint8_t*>(destination), lineBytes);
}

void TifFileDevice::BaseFormat::readStrip(std::uint32_t index, long long plane, long long row, void* destination,
                                          long long lineBytes)
{
    setCurrentDirectory(index);
    readStripAt(row, static_cast<int>(plane), static_cast<std::uint8_t*>(destination), lineBytes);
}

// Tries the threaded path first, then goes tile by tile, strip by strip, or through one RGBA
// raster of the whole image. An image that fits none of these is delivered as zeros, so the
// caller's lines never keep their old contents unnoticed.
void TifFileDevice::BaseFormat::readCurrentImage(int samplePlane, std::uint8_t* destination, long long lineBytes)
{
    const long long width = m_fields.width;
    const long long length = m_fields.length;
    if (readImageInParallel(samplePlane, destination, lineBytes))
        return;
    if (m_fields.isTiled()) {
        // A tile's first column lands at its pixel position in the caller's lines.
        const long long pixelBytes = outputPixelBytes();
        // Tiles on the right and bottom edges reach beyond the image; readTileAt cuts them to the
        // pixels and rows that exist.
        for (long long y = 0; y < length; y += m_fields.tileLength)
            for (long long x = 0; x < width; x += m_fields.tileWidth)
                readTileAt(x, y, samplePlane, destination + y * lineBytes + x * pixelBytes, lineBytes);
    } else if (m_fields.isStriped()) {
        readStripsOfImage(samplePlane, destination, lineBytes);
    } else if (m_fields.rgba) {
        const std::uint64_t rasterBytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(length) * 4;
        // Tested before workingBuffer, which has a limit of its own: a raster takes 4 bytes a
        // pixel whatever the image stores, so a small file can ask for a large one.
        if (rasterBytes > Limits::MaxRgbaRasterBytes)
            throw std::runtime_error("TifFileDevice: image too large for an RGBA read");
        auto* raster = reinterpret_cast<std::uint32_t*>(workingBuffer(rasterBytes));
        if (!TIFFReadRGBAImage(m_tiff, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(length), raster,
                               0)) {
            // The lines are zeroed before the error is reported, so they are defined whatever the
            // handler does.
            clearRows(destination, lineBytes, width, 0, length);
            onError()("TIFFReadRGBAImage failed");
            return;
        }
        rgbaRowsToBgr(destination, lineBytes, raster, width, length, width, length);
    } else {
        clearRows(destination, lineBytes, width, 0, length);
    }
}

// Images smaller than this many decoded bytes a thread decode on the calling thread alone:
// starting a thread costs more than inflating them.
constexpr std::uint64_t BytesPerDecodingThread = std::uint64_t{512} << 10;

int TifFileDevice::BaseFormat::decodingThreads(std::uint64_t bytes, std::size_t striles) const
{
    // A negative m_threads means one thread for each hardware thread, and 0 counts as 1.
    // hardware_concurrency may return 0 when it cannot tell, hence the lower bound.
    const std::uint64_t cores = m_threads < 0 ? std::max(1u, std::thread::hardware_concurrency())
                                              : static_cast<unsigned>(std::max(m_threads, 1));
    // The smallest of the three limits wins, but at least one thread. With 8 cores and 40 striles,
    // 3 MiB of decoded data gives 3 MiB / 512 KiB = 6 threads; 400 KiB divides to 0 and gives 1.
    return static_cast<int>(std::max<std::uint64_t>(
        1, std::min({cores, bytes / BytesPerDecodingThread, static_cast<std::uint64_t>(striles)})));
}

// Compressed strips and tiles that the library decodes itself: their stored bytes are read
// first, then decoded and converted on several threads, each into its own place of the
// caller's lines. Striles that do not decode cleanly are read again through libtiff, which
// reports them. False when the image is not one for this path.
bool TifFileDevice::BaseFormat::readImageInParallel(int samplePlane, std::uint8_t* destination, long long lineBytes)
{
    // RGBA images need libtiff's colour conversion, and samples without a stored size have no
    // output layout, so both are left to the serial path. Returning false from here up to the load
    // below leaves the caller's lines to that path.
    const bool tiled = m_fields.isTiled();
    if (m_fields.rgba || (!tiled && !m_fields.isStriped()) || bitsPerComponentStored() == 0 ||
        !m_striles.decodesItself())
        return false;
    const long long sourceLineBytes =
        static_cast<long long>(tiled ? TIFFTileRowSize64(m_tiff) : TIFFScanlineSize64(m_tiff));
    // Decoding straight into the caller's lines is considered for strips only: a tile's rows are
    // in general narrower than the frame's lines.
    const bool plain = !tiled && decodesAsPlainCopy(lineBytes, sourceLineBytes);
    const std::uint16_t compression = m_fields.compression;
    if (sourceLineBytes <= 0 || (plain && compression == COMPRESSION_NONE))
        return false; // uncompressed strips already come in runs of one read
    struct Place {
        // The strile's top-left pixel in the frame, and its size after cutting it at the right and
        // bottom edges.
        long long x, y, pixels, rows;
    };
    std::vector<std::uint32_t> striles;
    std::vector<Place> places;
    // A strip spans the whole width, so the inner loop below runs once for each strip; for tiles
    // it walks along a row of them.
    const long long stepX = tiled ? m_fields.tileWidth : m_fields.width;
    const long long stepY = tiled ? m_fields.tileLength : m_fields.rowsPerStrip;
    for (long long y = 0; y < m_fields.length; y += stepY)
        for (long long x = 0; x < m_fields.width; x += stepX) {
            // For separately stored planes the sample plane picks that plane's own strips or
            // tiles. The two vectors and the batch items share one index.
            striles.push_back(
                tiled
                    ? TIFFComputeTile(m_tiff, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                                      static_cast<std::uint16_t>(samplePlane))
                    : TIFFComputeStrip(m_tiff, static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(samplePlane)));
            // With a width of 1000 and tiles 256 wide, x takes 0, 256, 512 and 768, and the last
            // tile contributes 1000 - 768 = 232 pixels.
            places.push_back({x, y, std::min<long long>(m_fields.width - x, stepX),
                              std::min<long long>(m_fields.length - y, stepY)});
        }
    TiffStriles::Batch batch;
    // The stored bytes are loaded on the calling thread, because the libtiff handle must not be
    // used by several threads at once. After this the workers need only the batch.
    if (!m_striles.load(striles, tiled, batch))
        return false;
    // Once the table is held, checkPaletteLoaded returns at once in the workers, so they read the
    // shared m_palette and do not fill it.
    if (m_fields.photometric == PHOTOMETRIC_PALETTE)
        checkPaletteLoaded();
    const long long pixelBytes = outputPixelBytes();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < striles.size(); ++i) {
        auto& item = batch.items[i];
        // A size the stored bytes cannot explain is libtiff's to refuse, not a buffer to take.
        if (item.usable &&
            (!fitsStoredBytes(striles[i], item.decodedSize) || item.decodedSize > Limits::MaxTiffWorkingBuffer))
            item.usable = false;
        total += item.decodedSize;
    }
    // One char for each strile, not a vector of bool: different threads may write neighbouring
    // chars, whereas packed bits would share a byte and race.
    std::vector<char> failed(striles.size(), 0);
    ParallelFor<std::size_t>(
        0, striles.size(),
        [&](std::size_t i) {
            const Place& p = places[i];
            // Striles cover separate parts of the frame, so the workers write into the same lines
            // without locking.
            std::uint8_t* target = destination + p.y * lineBytes + p.x * pixelBytes;
            // Valid because the plain test has made sure that a decoded row is exactly as long as
            // a line of the caller's, so consecutive decoded rows land on consecutive lines.
            if (plain) {
                failed[i] = !TiffStriles::decode(batch, i, target);
                return;
            }
            // No memory is taken for a strile marked unusable. The buffer belongs to this call,
            // since m_work is shared.
            ByteVector decoded(batch.items[i].usable ? static_cast<std::size_t>(batch.items[i].decodedSize) : 0);
            if (!TiffStriles::decode(batch, i, decoded.data())) {
                failed[i] = 1;
                return;
            }
            const long long size = static_cast<long long>(decoded.size());
            // Only whole rows count: 1000 decoded bytes at 300 bytes a row give 3 rows, and
            // convertDecodedRows zeroes the remaining ones.
            const long long available = std::min<long long>(p.rows, size / sourceLineBytes);
            convertDecodedRows(target, lineBytes, decoded.data(), size, sourceLineBytes, p.pixels, available, p.rows,
                               samplePlane);
            // This runs inside a worker, so the error handler can be called from more than one
            // thread.
            if (available < p.rows)
                onError()(tiled ? "TIFFReadEncodedTile failed" : "TIFFReadEncodedStrip failed");
        },
        decodingThreads(total, striles.size()));
    // The repeat reads run after the workers have finished, on the calling thread, because they
    // use the libtiff handle and m_work. They overwrite whatever a failed decode left in the
    // strile's place.
    for (std::size_t i = 0; i < striles.size(); ++i) {
        if (!failed[i])
            continue;
        const Place& p = places[i];
        std::uint8_t* target = destination + p.y * lineBytes + p.x * pixelBytes;
        if (tiled)
            readTileAt(p.x, p.y, samplePlane, target, lineBytes);
        else
            readStripAt(p.y, samplePlane, target, lineBytes);
    }
    return true;
}

// What a direct read covers and how a decoded strile row becomes an output row.
struct TifFileDevice::BaseFormat::DirectRegion {
    Rectangle rect; // in the frame
    bool tiled = false;
    long long stepX = 0; // pixels and rows of a strile
    long long stepY = 0;
    // Bytes of one full decoded row of a strile, including pixels that lie outside the rectangle
    // or the image.
    long long sourceRowBytes = 0;
    long long unit = 0;    // bytes of a sample
    long long samples = 0; // per pixel, as stored
    bool rgb = false;      // samples 0, 1, 2 are red, green, blue
    bool rgbOrder = false; // delivered as red, green, blue rather than blue, green, red
    // Filled in by directDecoding: whether the striles are deflated, and the sample width whose
    // byte order must be swapped after reading.
    TiffStriles::Decoding decoding;
    // Points at the rectangle's top-left pixel, not the frame's; output() subtracts the
    // rectangle's origin.
    std::uint8_t* destination = nullptr;
    long long stride = 0;

    long long inPixelBytes() const { return unit * samples; }
    // Samples beyond the first three are dropped from RGB pixels: four 16-bit samples take 8 bytes
    // stored and 6 delivered.
    long long outPixelBytes() const { return unit * (rgb ? 3 : samples); }
    // Decoded rows are already output rows.
    bool plainRows() const { return !rgb || (samples == 3 && rgbOrder); }
    std::uint8_t* output(long long x, long long y) const
    {
        // Takes frame coordinates. For a rectangle at (100, 50), a stride of 300 and 3 output
        // bytes a pixel, pixel (110, 52) lies at 2 * 300 + 10 * 3 = 630.
        return destination + (y - rect.y) * stride + (x - rect.x) * outPixelBytes();
    }
};

// A strile's share of a direct read: rows [firstRow, endRow) and pixels [firstPixel, endPixel),
// counted from its top-left pixel (x, y). `straight`: uncompressed rows read as they are
// into the caller's lines, `bytes` of them from `offset`, covering the strips from `strile`
// to `lastStrile`.
struct TifFileDevice::BaseFormat::StrileWork {
    std::uint32_t strile = 0;
    std::uint32_t lastStrile = 0;
    long long x = 0;
    long long y = 0;
    // After strips have been merged or cut into pieces, the rows of a straight entry may run past
    // the height of one strip; they are still counted from y.
    long long firstRow = 0;
    long long endRow = 0;
    long long firstPixel = 0;
    long long endPixel = 0;
    std::uint64_t offset = 0;
    std::uint64_t stored = 0;
    std::uint64_t decodedSize = 0;
    std::uint64_t bytes = 0;
    bool straight = false;
    bool usable = false; // false: decoded through libtiff
};

namespace {

// Output samples 0, 1, 2 from stored samples `order` of pixels of `samples` samples.
template <class Unit>
void reorderPixels(std::uint8_t* to, const std::uint8_t* from, long long pixels, long long samples, bool rgbOrder)
{
    // The middle sample stays where it is and the outer two change places unless red comes first.
    // Stored samples 10, 20, 30, 40 come out as 30, 20, 10, or as 10, 20, 30 with rgbOrder; the
    // fourth is stepped over.
    const long long first = rgbOrder ? 0 : 2;
    const long long last = 2 - first;
    for (long long x = 0; x < pixels; ++x, from += samples * sizeof(Unit), to += 3 * sizeof(Unit)) {
        Unit in[3];
        // Copied through memcpy because neither pointer need be aligned for Unit. Three samples
        // are read whatever `samples` says, so it must be at least 3.
        std::memcpy(in, from, sizeof in);
        const Unit out[3] = {in[first], in[1], in[last]};
        std::memcpy(to, out, sizeof out);
    }
}

// Pieces of uncompressed rows read on one thread: big enough that a read costs more than
// handing it out, small enough that a frame spreads over the threads.
constexpr std::uint64_t StraightPieceBytes = std::uint64_t{1} << 20;
// Bytes a thread copies (uncompressed) before another one is worth waking (as for raw container
// frames: 1 MiB a thread read 8 MiB pages faster than 2 MiB).
constexpr std::uint64_t CopyBytesPerThread = std::uint64_t{1} << 20;
constexpr int MaxCopyThreads = WorkerPool::MaxThreads;
// Runs of buffered pieces per thread: a few, so that a thread held up leaves work to the others.
constexpr std::size_t BufferedRunsPerThread = 4;

} // namespace

bool TifFileDevice::BaseFormat::selectSingleDirectoryFrame(std::uint32_t index)
{
    // Here a frame is one directory, so selecting it is enough. A false result would make
    // readDirect answer Unsupported, and a directory that cannot be read throws.
    setCurrentDirectory(index);
    return true;
}

// Decides whether the current directory can be read without libtiff's decoding and describes its
// geometry. It fills neither destination nor stride, which readDirect sets afterwards. On false
// the region may be partly filled and must not be used.
bool TifFileDevice::BaseFormat::directRegion(const ImageRead& read, DirectRegion& region) const
{
    const Fields& f = m_fields;
    const int bits = f.bitsPerSample;
    // With a single sample a pixel there is nothing to separate, so both planar settings mean the
    // same layout.
    const bool contiguous = f.planarConfig == PLANARCONFIG_CONTIG || f.samplesPerPixel == 1;
    const bool rgb =
        f.photometric == PHOTOMETRIC_RGB && f.planarConfig == PLANARCONFIG_CONTIG && f.samplesPerPixel >= 3;
    const bool mono = f.photometric == PHOTOMETRIC_MINISBLACK && contiguous;
    // Accepted are whole samples of 8, 16 or 32 bits, in RGB or black-is-zero images with one
    // plane. Palettes, inverted greys and packed bits need a conversion that this path lacks.
    // directDecoding comes last because it also fills in the decoding.
    if (read.kind == ImageRead::Kind::Reduced || f.rgba || (!f.isTiled() && !f.isStriped()) ||
        !(bits == 8 || bits == 16 || bits == 32) || !(rgb || mono) || planes() != 1 ||
        !m_striles.directDecoding(region.decoding))
        return false;
    region.tiled = f.isTiled();
    region.stepX = region.tiled ? f.tileWidth : f.width;
    // Rows per strip can be far larger than the image, as in a file whose one strip holds
    // everything; cutting it to the length keeps the row arithmetic and buffer sizes within the
    // image.
    region.stepY = region.tiled ? f.tileLength : std::min(f.rowsPerStrip, f.length);
    region.unit = bits / 8;
    region.samples = f.samplesPerPixel;
    region.rgb = rgb;
    region.rgbOrder = read.rgbOrder;
    region.sourceRowBytes =
        static_cast<long long>(region.tiled ? TIFFTileRowSize64(m_tiff) : TIFFScanlineSize64(m_tiff));
    // A rectangle is taken as the caller gives it; the work list built from it assumes that it
    // lies inside the frame.
    region.rect = read.kind == ImageRead::Kind::Rectangle ? read.rectangle : Rectangle{0, 0, f.width, f.length};
    // Rows that hold anything but the samples (a sample format libtiff sizes otherwise) take
    // the generic path.
    return region.stepY > 0 && region.sourceRowBytes == region.stepX * region.inPixelBytes();
}

// Lists the strips or tiles that touch the rectangle, each with the rows and pixels it contributes
// and whether its stored bytes can be read directly. Uncompressed strips that need no change of
// layout are joined into long reads, then cut into pieces that threads can share.
std::vector<TifFileDevice::BaseFormat::StrileWork>
TifFileDevice::BaseFormat::directWork(const DirectRegion& region) const
{
    const Rectangle& r = region.rect;
    const long long src = region.sourceRowBytes;
    const std::uint32_t count = region.tiled ? TIFFNumberOfTiles(m_tiff) : TIFFNumberOfStrips(m_tiff);
    // Striles in a row, rounded up: a width of 1000 with tiles of 256 gives (1000 + 255) / 256 =
    // 4. For strips it is 1.
    const long long across = (m_fields.width + region.stepX - 1) / region.stepX;
    const std::uint64_t available = m_striles.fileSize();
    // Whole rows in the caller's layout: uncompressed strips go straight into its lines.
    const bool straightRows = !region.tiled && !region.decoding.deflate && region.plainRows() && r.x == 0 &&
                              r.width == m_fields.width && region.stride == src;
    std::vector<StrileWork> work;
    // Both loops start at the edge of the strile that holds the rectangle's first pixel. For y 50,
    // height 10 and 16 rows a strile, the loop starts at 48 and ends there, since 64 lies past row
    // 60.
    for (long long y = r.y - r.y % region.stepY; y < r.y + r.height; y += region.stepY)
        for (long long x = r.x - r.x % region.stepX; x < r.x + r.width; x += region.stepX) {
            StrileWork w;
            const long long index = (y / region.stepY) * across + x / region.stepX;
            // The index is cut to count before narrowing, so the cast cannot turn a large index
            // into a valid one. An entry at or beyond count stays unusable and goes to libtiff.
            w.strile = w.lastStrile = static_cast<std::uint32_t>(std::min<long long>(index, count));
            w.x = x;
            w.y = y;
            const long long rows = std::min(region.stepY, m_fields.length - y);
            // Rows are counted from the strile's top: for frame rows 50 to 59 in a strile starting
            // at 48, firstRow is 2 and endRow is 12.
            w.firstRow = std::max(r.y, y) - y;
            w.endRow = std::min(r.y + r.height, y + rows) - y;
            w.firstPixel = std::max(r.x, x) - x;
            w.endPixel = std::min(r.x + r.width, x + region.stepX) - x;
            if (index < count) {
                w.offset = TIFFGetStrileOffset(m_tiff, w.strile);
                w.stored = TIFFGetStrileByteCount(m_tiff, w.strile);
                // A tile is stored at full height even where it hangs over the lower edge, while
                // the last strip stops at the image's end. In an image of 100 rows with 16 a
                // strile, the one starting at row 96 decodes to 16 rows as a tile and 4 as a
                // strip.
                w.decodedSize = static_cast<std::uint64_t>(region.tiled ? region.stepY : rows) * src;
                // As the strile-by-strile path decides: the stored bytes lie in the file, and
                // hold an uncompressed strile whole or what a compressed one may inflate to.
                w.usable = w.stored != 0 && w.offset <= available && w.stored <= available - w.offset &&
                           (region.decoding.deflate ? w.stored <= Limits::MaxLibtiffAllocation &&
                                                          w.decodedSize <= Limits::MaxTiffWorkingBuffer &&
                                                          fitsStoredBytes(w.strile, w.decodedSize)
                                                    : w.stored >= w.decodedSize);
            }
            if (straightRows && w.usable) {
                w.straight = true;
                // The read begins at the first row wanted, so rows of the strip above the
                // rectangle are not fetched.
                w.offset += static_cast<std::uint64_t>(w.firstRow * src);
                w.bytes = static_cast<std::uint64_t>((w.endRow - w.firstRow) * src);
                StrileWork* last = work.empty() ? nullptr : &work.back();
                // Two strips join only when the second follows the first both in the file and in
                // the frame and is used from its first row. Strips stored out of order or with
                // gaps stay separate reads.
                if (last && last->straight && last->offset + last->bytes == w.offset && w.firstRow == 0 &&
                    last->y + last->endRow == y) {
                    last->bytes += w.bytes;
                    // The end is counted from the run's first strip: joining strips of 16 rows at
                    // y 0 and y 16 makes endRow 32. stored and decodedSize still describe the
                    // first strip alone; a straight read uses just offset and bytes.
                    last->endRow = y + w.endRow - last->y;
                    last->lastStrile = w.strile;
                    continue;
                }
            }
            work.push_back(w);
        }
    if (!straightRows)
        return work;
    // Long runs in pieces, so that several threads share them.
    std::vector<StrileWork> pieces;
    for (const StrileWork& w : work) {
        if (!w.straight || w.bytes <= StraightPieceBytes) {
            pieces.push_back(w);
            continue;
        }
        // At 4096 bytes a row a piece has 256 rows, so a run of 600 rows becomes rows 0 to 255,
        // 256 to 511 and 512 to 599. A row longer than a piece still makes progress, one row at a
        // time.
        const long long pieceRows = std::max<long long>(1, static_cast<long long>(StraightPieceBytes) / src);
        for (long long row = w.firstRow; row < w.endRow; row += pieceRows) {
            // The piece keeps the run's y and moves firstRow instead, so it may begin in the
            // middle of a strip. readDirect allows for that when a piece has to be read again.
            StrileWork piece = w;
            piece.firstRow = row;
            piece.endRow = std::min(w.endRow, row + pieceRows);
            piece.offset = w.offset + static_cast<std::uint64_t>((row - w.firstRow) * src);
            piece.bytes = static_cast<std::uint64_t>((piece.endRow - piece.firstRow) * src);
            pieces.push_back(piece);
        }
    }
    return pieces;
}

int TifFileDevice::BaseFormat::directParts(const DirectRegion& region, const std::vector<StrileWork>& work) const
{
    // Counted in delivered bytes of the rectangle, not in stored ones, so a small rectangle of a
    // huge frame does not wake many threads.
    const std::uint64_t bytes = static_cast<std::uint64_t>(region.rect.width) *
                                static_cast<std::uint64_t>(region.rect.height) *
                                static_cast<std::uint64_t>(region.outPixelBytes());
    // Inflating costs processor time, so its thread count follows the cores; uncompressed data is
    // mostly waiting for reads and copying, and has limits of its own below.
    if (region.decoding.deflate)
        return decodingThreads(bytes, work.size());
    // Any count: the pool has no more workers than the usable CPUs.
    const std::uint64_t cores = m_threads < 0 ? MaxCopyThreads : static_cast<unsigned>(std::max(m_threads, 1));
    // One thread for each full MiB, but no more than there are pieces: 5 MiB in 8 pieces gives 5
    // threads, in 3 pieces gives 3, and less than 2 MiB stays with one.
    return static_cast<int>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>({cores, bytes / CopyBytesPerThread,
                                                            static_cast<std::uint64_t>(MaxCopyThreads), work.size()})));
}

// Decodes the rows a strile contributes and converts them into the caller's lines, on any
// thread; false (nothing trusted written) when the strile is left to libtiff.
bool TifFileDevice::BaseFormat::readStrileWork(const DirectRegion& region, const StrileWork& w, ByteVector& stored,
                                               ByteVector& decoded) const
{
    const long long src = region.sourceRowBytes;
    const int swabBits = region.decoding.swabBits;
    if (w.straight) {
        // The bytes go to consecutive lines in one read, which works because straight entries
        // exist only where the stride equals the stored row length and the rectangle spans the
        // full width.
        std::uint8_t* target = region.output(w.x, w.y + w.firstRow);
        if (!m_striles.readStoredAt(w.offset, target, w.bytes))
            return false;
        // The byte order is changed in place, after the whole read has succeeded.
        TiffStriles::swabDecoded(target, w.bytes, swabBits);
        return true;
    }
    const long long pixels = w.endPixel - w.firstPixel;
    const std::uint8_t* first = nullptr; // pixel firstPixel of row firstRow
    if (region.decoding.deflate) {
        // A deflate stream can only be decoded from its start, so the rows above firstRow are
        // inflated too, but nothing after endRow: with 16 rows in the strile and endRow 12, 12
        // rows are decoded.
        const std::uint64_t needed = static_cast<std::uint64_t>(w.endRow * src);
        stored.resize(static_cast<std::size_t>(w.stored));
        decoded.resize(static_cast<std::size_t>(needed));
        // The last argument tells the decoder whether the strile is wanted whole or only its
        // beginning.
        if (!m_striles.readStoredAt(w.offset, stored.data(), w.stored) ||
            !TiffStriles::inflateStrile(decoded.data(), needed, stored.data(), stored.size(), needed == w.decodedSize))
            return false;
        TiffStriles::swabDecoded(decoded.data(), needed, swabBits);
        // The buffer starts at the strile's top-left pixel, so the rows and pixels before the
        // wanted part are stepped over here.
        first = decoded.data() + w.firstRow * src + w.firstPixel * region.inPixelBytes();
    } else {
        // One read covers everything from the first wanted pixel to the last, with the unwanted
        // bytes between the rows. For 1-byte pixels, 256 a row, rows 2 to 11 and pixels 10 to 49,
        // it runs from 2 * 256 + 10 = 522 to 11 * 256 + 50 = 2866, which is 2344 bytes.
        const std::uint64_t start = static_cast<std::uint64_t>(w.firstRow * src + w.firstPixel * region.inPixelBytes());
        const std::uint64_t end = static_cast<std::uint64_t>((w.endRow - 1) * src + w.endPixel * region.inPixelBytes());
        decoded.resize(static_cast<std::size_t>(end - start));
        if (!m_striles.readStoredAt(w.offset + start, decoded.data(), end - start))
            return false;
        // Both ends of the range fall on pixel boundaries, so the buffer holds whole samples and
        // swapping cannot pair bytes of two of them.
        TiffStriles::swabDecoded(decoded.data(), end - start, swabBits);
        first = decoded.data();
    }
    // In either case `first` is the first wanted pixel and rows are src bytes apart, so one loop
    // serves both. The last row is read just up to endPixel, which is why no more than `pixels`
    // are taken from a row.
    for (long long k = w.firstRow; k < w.endRow; ++k) {
        const std::uint8_t* from = first + (k - w.firstRow) * src;
        std::uint8_t* to = region.output(w.x + w.firstPixel, w.y + k);
        if (region.plainRows())
            std::memcpy(to, from, static_cast<std::size_t>(pixels * region.inPixelBytes()));
        else if (region.unit == 1)
            reorderPixels<std::uint8_t>(to, from, pixels, region.samples, region.rgbOrder);
        else if (region.unit == 2)
            reorderPixels<std::uint16_t>(to, from, pixels, region.samples, region.rgbOrder);
        else
            reorderPixels<std::uint32_t>(to, from, pixels, region.samples, region.rgbOrder);
    }
    return true;
}

// On the calling thread: the strile as the strile-by-strile path reads it (libtiff's
// decoding, its errors and zeros), then its part copied out in the order asked for.
void TifFileDevice::BaseFormat::readStrileThroughLibtiff(const DirectRegion& region, const StrileWork& w)
{
    // Room for the whole strile in the layout that readTileAt and readStripAt deliver, with lines
    // a full strile wide and no padding.
    const long long line = region.stepX * region.outPixelBytes();
    ByteVector strile(static_cast<std::size_t>(line * region.stepY));
    // Plane 0 is enough, because directRegion accepts only images with one plane.
    if (region.tiled)
        readTileAt(w.x, w.y, 0, strile.data(), line);
    else
        readStripAt(w.y, 0, strile.data(), line);
    const long long pixels = w.endPixel - w.firstPixel;
    for (long long k = w.firstRow; k < w.endRow; ++k) {
        const std::uint8_t* from = strile.data() + k * line + w.firstPixel * region.outPixelBytes();
        std::uint8_t* to = region.output(w.x + w.firstPixel, w.y + k);
        // The strile readers deliver colour as blue, green, red, so the swap is needed when red is
        // to come first. Grey pixels and the default order are copied as they are.
        if (region.rgb && region.rgbOrder)
            PixelCopy::copySwappedTriples(from, to, static_cast<std::size_t>(pixels),
                                          static_cast<std::size_t>(region.unit));
        else
            std::memcpy(to, from, static_cast<std::size_t>(pixels * region.outPixelBytes()));
    }
}

// Uncompressed pieces are reads: the pool's threads and the caller take them one after another.
// Pieces read through a buffer go in runs, each run keeping its buffers for all its pieces.
void TifFileDevice::BaseFormat::readUncompressedWork(const DirectRegion& region, const std::vector<StrileWork>& work,
                                                     int threads, std::vector<char>& done) const
{
    // Straight pieces need no scratch buffers, so each is handed out singly. One buffered piece
    // among them is enough to group the work into runs.
    const bool straight = std::all_of(work.begin(), work.end(), [](const StrileWork& w) { return w.straight; });
    const std::size_t runs =
        straight ? work.size()
                 : std::min<std::size_t>(work.size(), BufferedRunsPerThread * static_cast<std::size_t>(threads));
    WorkerPool::shared().run(static_cast<long long>(runs), threads, [&](long long run) {
        ByteVector stored, decoded;
        // Integer division shares the pieces without gaps or overlaps: 10 pieces in 4 runs split
        // at 0, 2, 5, 7 and 10.
        const std::size_t begin = work.size() * static_cast<std::size_t>(run) / runs;
        const std::size_t end = work.size() * static_cast<std::size_t>(run + 1) / runs;
        // An entry that is not usable, or whose read fails, keeps 0 and is read through libtiff by
        // readDirect afterwards. Each thread writes only the entries of its own run.
        for (std::size_t i = begin; i < end; ++i)
            done[i] = work[i].usable && readStrileWork(region, work[i], stored, decoded);
    });
}

// Reads a whole frame or a rectangle without the intermediate frame buffer. Unsupported is
// returned before anything is written to the destination, so the caller can still take the generic
// path; after that point each strile is either read directly or left to libtiff, and the result is
// Done.
DirectImageRead::Result TifFileDevice::BaseFormat::readDirect(std::uint32_t index, const ImageRead& read,
                                                              std::uint8_t* destination, long long stride)
{
    // The frame is selected last, after the cheap refusals, since it may change the current
    // directory and the fields.
    if (m_writable || read.kind == ImageRead::Kind::Reduced || !selectSingleDirectoryFrame(index))
        return DirectImageRead::Result::Unsupported;
    DirectRegion region;
    if (!directRegion(read, region))
        return DirectImageRead::Result::Unsupported;
    // Set before the work list is made, because directWork compares the stride with the stored row
    // length to find straight rows.
    region.destination = destination;
    region.stride = stride;
    const std::vector<StrileWork> work = directWork(region);
    const int parts = directParts(region, work);
    std::vector<char> done(work.size(), 0);
    if (region.decoding.deflate) {
        ParallelFor<int>(
            0, parts,
            [&](int part) {
                // Each thread keeps its buffers for all its striles.
                ByteVector stored, decoded;
                const std::size_t begin =
                    work.size() * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
                const std::size_t end =
                    work.size() * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts);
                for (std::size_t i = begin; i < end; ++i)
                    done[i] = work[i].usable && readStrileWork(region, work[i], stored, decoded);
            },
            parts);
    } else {
        readUncompressedWork(region, work, parts, done);
    }
    // What the threads left over is read after they have finished, because the libtiff handle and
    // m_work serve one thread at a time.
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (done[i])
            continue;
        StrileWork w = work[i];
        if (!w.straight) {
            readStrileThroughLibtiff(region, w);
            continue;
        }
        // A straight run is redone strip by strip.
        const long long rowsBefore = w.y + w.firstRow;
        const long long rowsEnd = w.y + w.endRow;
        // Goes back to the start of the strip that holds the first row. For rows 256 to 511 with
        // 100 rows a strip it visits 200, 300, 400 and 500; the first contributes its rows 56 to
        // 99 and the last its rows 0 to 11.
        for (long long y = rowsBefore - rowsBefore % region.stepY; y < rowsEnd; y += region.stepY) {
            StrileWork strip = w;
            strip.straight = false;
            strip.y = y;
            strip.firstRow = std::max(rowsBefore, y) - y;
            strip.endRow = std::min({rowsEnd, y + region.stepY, static_cast<long long>(m_fields.length)}) - y;
            readStrileThroughLibtiff(region, strip);
        }
    }
    return DirectImageRead::Result::Done;
}

// Uncompressed strips already in the frame's layout come in runs of one read each; the
// others strip by strip.
void TifFileDevice::BaseFormat::readStripsOfImage(int samplePlane, std::uint8_t* destination, long long lineBytes)
{
    const long long rowsPerStrip = m_fields.rowsPerStrip;
    const long long length = m_fields.length;
    const bool plain =
        !m_fields.rgba && decodesAsPlainCopy(lineBytes, static_cast<long long>(TIFFScanlineSize64(m_tiff)));
    for (long long row = 0; row < length;) {
        if (plain) {
            const auto strip =
                TIFFComputeStrip(m_tiff, static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(samplePlane));
            // Strips still to read in this plane, rounded up so that a short last strip counts.
            const auto left = static_cast<std::uint32_t>((length - row + rowsPerStrip - 1) / rowsPerStrip);
            // The bytes left in the caller's lines from this row on, which bounds how much a run
            // may write.
            const auto capacity = static_cast<std::uint64_t>((length - row) * lineBytes);
            // The result is the number of strips read. On 0 this one strip goes through
            // readStripAt, and the next turn tries a run again, so a single odd strip does not
            // slow down the rest.
            if (const std::uint32_t read =
                    m_striles.readUncompressedRun(strip, left, destination + row * lineBytes, capacity)) {
                // After a short last strip the row may pass the image's length, which ends the
                // loop.
                row += static_cast<long long>(read) * rowsPerStrip;
                continue;
            }
        }
        readStripAt(row, samplePlane, destination + row * lineBytes, lineBytes);
        row += rowsPerStrip;
    }
}

// Tells whether decoded rows can be used without any change. Interleaved RGB is excluded because
// its samples are reordered, and inverted greys because they are complemented. Padding matters
// too: an 8-bit grey line of 101 pixels decodes to 101 bytes, so a caller with lines of 104 bytes
// gets converted rows instead.
bool TifFileDevice::BaseFormat::decodesAsPlainCopy(long long lineBytes, long long sourceLineBytes) const
{
    const int bits = m_fields.bitsPerSample;
    const bool monochrome = m_fields.photometric == PHOTOMETRIC_MINISBLACK;
    const bool separateRgb = m_fields.photometric == PHOTOMETRIC_RGB && m_fields.isPlanarSeparate();
    return (monochrome || separateRgb) && (bits == 8 || bits == 16 || bits == 32) && lineBytes == sourceLineBytes;
}

// Reads the strip that holds `row` to the destination, whose first line receives the strip's first
// row; `row` should therefore be where a strip begins. A row outside the image writes nothing.
// Otherwise rows that cannot be supplied are zeroed, and failures go to the error handler.
void TifFileDevice::BaseFormat::readStripAt(long long row, int samplePlane, std::uint8_t* destination,
                                            long long lineBytes)
{
    const long long rowsPerStrip = m_fields.rowsPerStrip;
    if (row < 0 || row >= m_fields.length || rowsPerStrip <= 0)
        return;
    const long long rows = std::min<long long>(m_fields.length - row, rowsPerStrip);
    const long long width = m_fields.width;
    if (m_fields.rgba) {
        // The raster is sized by the directory's own rows per strip, cut at the image's end,
        // because that is what libtiff fills in. The smaller of this and `rows` is then copied and
        // any remainder is zeroed.
        const std::uint64_t rasterRows = std::min<std::uint64_t>(directoryValue(m_tiff, TIFFTAG_ROWSPERSTRIP),
                                                                 static_cast<std::uint64_t>(m_fields.length - row));
        auto* raster = reinterpret_cast<std::uint32_t*>(
            workingBuffer(static_cast<std::uint64_t>(width) * std::max<std::uint64_t>(rasterRows, 1) * 4));
        if (!TIFFReadRGBAStripExt(m_tiff, static_cast<std::uint32_t>(row), raster, m_strict ? 1 : 0)) {
            clearRows(destination, lineBytes, width, 0, rows);
            onError()("TIFFReadRGBAStrip failed");
            return;
        }
        const long long written = std::min<long long>(rows, static_cast<long long>(rasterRows));
        rgbaRowsToBgr(destination, lineBytes, raster, width, static_cast<long long>(rasterRows), width, written);
        clearRows(destination, lineBytes, width, written, rows);
        return;
    }
    const std::uint32_t strip =
        TIFFComputeStrip(m_tiff, static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(samplePlane));
    const long long sourceLineBytes = static_cast<long long>(TIFFScanlineSize64(m_tiff));
    // A strip number beyond the directory's table, or an empty scanline, is treated as a failed
    // read; the latter would otherwise become a division by zero below.
    if (strip >= TIFFNumberOfStrips(m_tiff) || sourceLineBytes <= 0) {
        clearRows(destination, lineBytes, width, 0, rows);
        onError()("TIFFReadEncodedStrip failed");
        return;
    }
    if (decodesAsPlainCopy(lineBytes, sourceLineBytes)) {
        // Straight into the caller's lines: the decoded rows already have the frame's layout.
        const long long size = rows * lineBytes;
        const tmsize_t decoded = m_striles.readEncodedStrip(strip, destination, static_cast<tmsize_t>(size));
        // A strip that decodes short leaves zeros, never what the caller's memory held.
        const long long kept = std::clamp<long long>(decoded, 0, size);
        // A decode that fails returns a negative count, which is raised to 0 above, so the whole
        // strip is zeroed.
        std::memset(destination + kept, 0, static_cast<std::size_t>(size - kept));
        if (kept < size)
            onError()("TIFFReadEncodedStrip failed");
        return;
    }
    const std::uint64_t stripSize = TIFFStripSize64(m_tiff);
    if (!hasFrameLayout()) {
        clearRows(destination, lineBytes, width, 0, rows);
        return;
    }
    // Must come before workingBuffer: the strip size is computed from tags and could ask for far
    // more memory than the stored bytes can fill.
    if (!fitsStoredBytes(strip, stripSize)) {
        clearRows(destination, lineBytes, width, 0, rows);
        onError()("TIFFReadEncodedStrip failed");
        return;
    }
    std::uint8_t* buffer = workingBuffer(stripSize);
    const tmsize_t decoded = m_striles.readEncodedStrip(strip, buffer, static_cast<tmsize_t>(stripSize));
    // A negative count means that decoding failed and no row is available. A row decoded only in
    // part is not used.
    const long long available = decoded < 0 ? 0 : std::min<long long>(rows, decoded / sourceLineBytes);
    convertDecodedRows(destination, lineBytes, buffer, decoded, sourceLineBytes, width, available, rows, samplePlane);
    if (available < rows)
        onError()("TIFFReadEncodedStrip failed");
}

// Reads one tile so that its top-left pixel lands at the destination; x and y should be the tile's
// own corner. The steps match readStripAt, but just the part of the tile inside the image is
// written, and rows are cleared by pixel width so that neighbouring tiles in the same lines are
// kept.
void TifFileDevice::BaseFormat::readTileAt(long long x, long long y, int samplePlane, std::uint8_t* destination,
                                           long long lineBytes)
{
    if (x < 0 || y < 0 || x >= m_fields.width || y >= m_fields.length)
        return;
    const long long pixels = std::min<long long>(m_fields.width - x, m_fields.tileWidth);
    const long long rows = std::min<long long>(m_fields.length - y, m_fields.tileLength);
    if (m_fields.rgba) {
        // Starting from 0 makes an absent tag look like an empty tile, which is refused below
        // before a raster is sized by it.
        std::uint32_t tileWidth = 0, tileLength = 0;
        TIFFGetField(m_tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(m_tiff, TIFFTAG_TILELENGTH, &tileLength);
        if (tileWidth == 0 || tileLength == 0) {
            clearRows(destination, lineBytes, pixels, 0, rows);
            onError()("TIFFReadRGBATile failed");
            return;
        }
        // libtiff writes a full tile even at the image's edge, so the raster is sized by the tile
        // and not by the visible part.
        auto* raster = reinterpret_cast<std::uint32_t*>(
            workingBuffer(static_cast<std::uint64_t>(tileWidth) * static_cast<std::uint64_t>(tileLength) * 4));
        if (!TIFFReadRGBATileExt(m_tiff, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), raster,
                                 m_strict ? 1 : 0)) {
            clearRows(destination, lineBytes, pixels, 0, rows);
            onError()("TIFFReadRGBATile failed");
            return;
        }
        const long long written = std::min<long long>(rows, tileLength);
        // The rows are counted from the tile's full length, because the top row of an edge tile is
        // still the last row of the raster.
        rgbaRowsToBgr(destination, lineBytes, raster, tileWidth, tileLength, std::min<long long>(pixels, tileWidth),
                      written);
        clearRows(destination, lineBytes, pixels, written, rows);
        return;
    }
    const std::uint32_t tile = TIFFComputeTile(m_tiff, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                                               static_cast<std::uint16_t>(samplePlane));
    const long long sourceLineBytes = static_cast<long long>(TIFFTileRowSize64(m_tiff));
    if (tile >= TIFFNumberOfTiles(m_tiff) || sourceLineBytes <= 0) {
        clearRows(destination, lineBytes, pixels, 0, rows);
        onError()("TIFFReadEncodedTile failed");
        return;
    }
    const std::uint64_t tileSize = TIFFTileSize64(m_tiff);
    if (!hasFrameLayout()) {
        clearRows(destination, lineBytes, pixels, 0, rows);
        return;
    }
    // As for strips, the claimed size is held against the stored bytes before memory is taken for
    // it.
    if (!fitsStoredBytes(tile, tileSize)) {
        clearRows(destination, lineBytes, pixels, 0, rows);
        onError()("TIFFReadEncodedTile failed");
        return;
    }
    std::uint8_t* buffer = workingBuffer(tileSize);
    const tmsize_t decoded = m_striles.readEncodedTile(tile, buffer, static_cast<tmsize_t>(tileSize));
    const long long available = decoded < 0 ? 0 : std::min<long long>(rows, decoded / sourceLineBytes);
    convertDecodedRows(destination, lineBytes, buffer, decoded, sourceLineBytes, pixels, available, rows, samplePlane);
    if (available < rows)
        onError()("TIFFReadEncodedTile failed");
}

// Rows [first, last) of a strip or tile that the file did not supply read as zeros, so no
// byte of the caller's memory survives into a frame.
// Bytes of one pixel in the caller's lines, as the image data device sizes them (a sample
// wider than 32 bits, which nothing decodes, still takes a byte there).
long long TifFileDevice::BaseFormat::outputPixelBytes() const
{
    return IoImageDataDevice::bytesPerComponent(bitsPerComponentStored()) * componentsPerPixel();
}

void TifFileDevice::BaseFormat::clearRows(std::uint8_t* destination, long long lineBytes, long long pixels,
                                          long long first, long long last) const
{
    // Just the pixel bytes of a row are cleared. What follows them in the line may be padding or a
    // tile that has already been delivered.
    const long long rowBytes = pixels * outputPixelBytes();
    first = std::max<long long>(first, 0);
    if (rowBytes <= 0 || first >= last)
        return;
    // Rows that fill their lines are one block: a strip of millions of short rows was cleared
    // row by row, seconds for a thumbnail.
    if (rowBytes == lineBytes) {
        std::memset(destination + first * lineBytes, 0, static_cast<std::size_t>((last - first) * lineBytes));
        return;
    }
    for (long long y = first; y < last; ++y)
        std::memset(destination + y * lineBytes, 0, static_cast<std::size_t>(rowBytes));
}

// Converts the `available` decoded rows of a strip or tile of `rows` rows; rows it could not
// convert, or that were not decoded, are zeroed.
void TifFileDevice::BaseFormat::convertDecodedRows(std::uint8_t* destination, long long lineBytes, std::uint8_t* source,
                                                   long long sourceSize, long long sourceLineBytes, long long pixels,
                                                   long long available, long long rows, int samplePlane)
{
    long long converted = 0;
    if (available > 0) {
        try {
            // Returns how many rows were converted, counted from the top; the rest are zeroed
            // after it.
            converted = currentData(destination, lineBytes, source, sourceSize, sourceLineBytes, pixels, available,
                                    samplePlane);
        } catch (...) {
            // The lines are zeroed before the exception goes on, so a conversion broken off midway
            // leaves no partly written rows behind.
            clearRows(destination, lineBytes, pixels, 0, rows);
            throw;
        }
    }
    clearRows(destination, lineBytes, pixels, converted, rows);
}

void TifFileDevice::BaseFormat::checkPaletteLoaded()
{
    const int bits = m_fields.bitsPerSample;
    if (m_palette.holds(bits))
        return;
    // A TIFF colour map has 2 to the power of `bits` entries for each colour, and wider samples
    // than 16 bits have none. After either error the table stays unloaded.
    if (bits > 16) {
        onError()("unsupported bitdepth");
        return;
    }
    // libtiff fills these with pointers to tables that it owns, so they are not freed here.
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (bits < 1 || !TIFFGetField(m_tiff, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) {
        onError()("missing colormap");
        return;
    }
    m_palette.load(bits, red, green, blue);
}

// Converts decoded rows to the frame's layout according to the photometric and planar tags, and
// returns how many rows from the top are valid. RGB and palette conversions give all rows or 0;
// unpacking single samples can stop partway. The source is scratch memory and may be changed.
long long TifFileDevice::BaseFormat::currentData(std::uint8_t* destination, long long destinationLineBytes,
                                                 std::uint8_t* source, long long sourceSize, long long sourceLineBytes,
                                                 long long pixels, long long rows, int plane)
{
    if (!destination || destinationLineBytes <= 0)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null dst argument");
    // Dividing the size by the row length, rather than multiplying rows by it, tests that all rows
    // are present without risk of overflow.
    if (!source || sourceSize <= 0 || pixels <= 0 || rows <= 0 || sourceLineBytes <= 0 ||
        sourceSize / sourceLineBytes < rows)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null src argument");
    const TiffRows::OnError error = onError();
    const int bits = m_fields.bitsPerSample;
    const bool scale = bits < 9;
    const int photometric = m_fields.photometric;
    if (photometric == PHOTOMETRIC_PALETTE)
        checkPaletteLoaded();
    // Complementing the bytes inverts unsigned samples of any width, packed ones included: an
    // 8-bit 0 becomes 255 and 200 becomes 55. It happens in place, so the same buffer must not be
    // converted twice.
    if (photometric == PHOTOMETRIC_MINISWHITE)
        for (long long i = 0, n = rows * sourceLineBytes; i < n; ++i)
            source[i] = static_cast<std::uint8_t>(~source[i]);

    // Stops at the first row that fails and returns the number of rows before it, which
    // convertDecodedRows uses to zero the remainder.
    const auto unpackRows = [&](long long samples) {
        long long y = 0;
        while (y < rows && TiffRows::unpackLine(destination, destinationLineBytes, source, sourceLineBytes, y, bits,
                                                samples, scale, error))
            ++y;
        return y;
    };
    if (photometric == PHOTOMETRIC_RGB) {
        if (m_fields.planarConfig == PLANARCONFIG_CONTIG)
            return TiffRows::rgbContiguousRows(destination, destinationLineBytes, source, sourceLineBytes, pixels, rows,
                                               bits, m_fields.samplesPerPixel, error)
                       ? rows
                       : 0;
        // In a separately stored image a strile holds one colour, so its rows are unpacked like
        // grey ones.
        return m_fields.isPlanarSeparate() ? unpackRows(pixels) : 0;
    }
    if (photometric == PHOTOMETRIC_PALETTE) {
        if (m_fields.planarConfig != PLANARCONFIG_CONTIG && !m_fields.isPlanarSeparate()) {
            error("unknown planarconfig");
            return 0;
        }
        // Separate planes deliver one colour of the palette, with the plane number kept within 0
        // to 2; -1 stands for interleaved output.
        const int component = m_fields.isPlanarSeparate() ? std::clamp(plane, 0, 2) : -1;
        return TiffRows::paletteRows(destination, destinationLineBytes, source, sourceLineBytes, pixels, rows, bits,
                                     m_palette, component, error)
                   ? rows
                   : 0;
    }
    // Interleaved samples are unpacked as one long row: 100 pixels of 2 samples are 200 values.
    // Separately stored ones come a plane at a time.
    return unpackRows(m_fields.planarConfig == PLANARCONFIG_CONTIG ? pixels * m_fields.samplesPerPixel : pixels);
}

// Writes one plane of a frame from the caller's lines. Selecting the directory may append it and
// set its tags, so indexes must arrive in order, and it has to happen before the tile and strip
// sizes are used.
void TifFileDevice::BaseFormat::writePlane(std::uint32_t index, long long plane, const void* source,
                                           long long lineBytes)
{
    setCurrentDirectory(index);
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    const int samplePlane = static_cast<int>(plane);
    if (m_fields.isTiled()) {
        const long long pixelBytes = (bitsPerComponentStored() / 8) * componentsPerPixel();
        // The last argument is what remains of the source line to the right of x, so that a tile
        // at the right edge does not read past the line's end.
        for (long long y = 0; y < m_fields.length; y += m_fields.tileLength)
            for (long long x = 0; x < m_fields.width; x += m_fields.tileWidth)
                writeTileAt(x, y, samplePlane, bytes + y * lineBytes + x * pixelBytes, lineBytes,
                            lineBytes - x * pixelBytes);
    } else if (m_fields.isStriped()) {
        for (long long row = 0; row < m_fields.length; row += m_fields.rowsPerStrip)
            writeStripAt(row, samplePlane, bytes + row * lineBytes, lineBytes);
    }
}

void TifFileDevice::BaseFormat::writeTile(std::uint32_t index, long long plane, long long x, long long y,
                                          const void* source, long long lineBytes)
{
    setCurrentDirectory(index);
    // Here the source is the tile itself, not a frame that contains it, so the whole line may be
    // read.
    writeTileAt(x, y, static_cast<int>(plane), static_cast<const std::uint8_t*>(source), lineBytes, lineBytes);
}

void TifFileDevice::BaseFormat::writeStrip(std::uint32_t index, long long plane, long long row, const void* source,
                                           long long lineBytes)
{
    setCurrentDirectory(index);
    writeStripAt(row, static_cast<int>(plane), static_cast<const std::uint8_t*>(source), lineBytes);
}

// Contiguous RGB frames are blue, green, red in memory, as every reader of this library
// delivers them; the file stores red, green, blue so that a round trip gives the same frame.
void TifFileDevice::BaseFormat::copyRowForWriting(std::uint8_t* target, const std::uint8_t* source,
                                                  long long bytes) const
{
    const int bits = m_fields.bitsPerSample;
    // Only three-sample pixels are reordered; with other sample counts the bytes are stored as the
    // caller has them.
    const bool reorder = m_fields.photometric == PHOTOMETRIC_RGB && m_fields.planarConfig == PLANARCONFIG_CONTIG &&
                         m_fields.samplesPerPixel == 3 && (bits == 8 || bits == 16 || bits == 32);
    if (!reorder) {
        std::memcpy(target, source, static_cast<std::size_t>(bytes));
        return;
    }
    const long long unit = bits / 8;
    const long long pixelBytes = 3 * unit;
    // Whole pixels only: 10 bytes of 8-bit RGB are 3 pixels, and the one byte left over is copied
    // unchanged after the loop.
    const long long pixels = bytes / pixelBytes;
    for (long long x = 0; x < pixels; ++x)
        for (int c = 0; c < 3; ++c)
            std::memcpy(target + x * pixelBytes + c * unit, source + x * pixelBytes + (2 - c) * unit,
                        static_cast<std::size_t>(unit));
    std::memcpy(target + pixels * pixelBytes, source + pixels * pixelBytes,
                static_cast<std::size_t>(bytes - pixels * pixelBytes));
}

void TifFileDevice::BaseFormat::writeStripAt(long long row, int samplePlane, const std::uint8_t* source,
                                             long long lineBytes)
{
    if (row < 0 || row >= m_fields.length || m_fields.rowsPerStrip == 0)
        return;
    const long long rows = std::min<long long>(m_fields.length - row, m_fields.rowsPerStrip);
    const long long scanline = static_cast<long long>(TIFFScanlineSize64(m_tiff));
    const long long size = rows * scanline;
    std::uint8_t* buffer = workingBuffer(static_cast<std::uint64_t>(size));
    // Copies the shorter of the caller's line and libtiff's scanline, so neither buffer is overrun
    // when the line has padding or is too short.
    const long long copied = std::max<long long>(0, std::min(lineBytes, scanline));
    for (long long y = 0; y < rows; ++y) {
        copyRowForWriting(buffer + y * scanline, source + y * lineBytes, copied);
        // The scratch buffer still holds earlier data, so the part that the source does not supply
        // is zeroed before it reaches the file.
        std::memset(buffer + y * scanline + copied, 0, static_cast<std::size_t>(scanline - copied));
    }
    const std::uint32_t strip =
        TIFFComputeStrip(m_tiff, static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(samplePlane));
    // libtiff reports a failure with a negative result; it becomes an exception in strict mode
    // only.
    if (TIFFWriteEncodedStrip(m_tiff, strip, buffer, static_cast<tmsize_t>(size)) < 0 && m_strict)
        throw std::runtime_error("TIFFWriteEncodedStrip failed");
}

void TifFileDevice::BaseFormat::writeTileAt(long long x, long long y, int samplePlane, const std::uint8_t* source,
                                            long long lineBytes, long long sourceRowBytes)
{
    if (x < 0 || y < 0 || x >= m_fields.width || y >= m_fields.length)
        return;
    const long long rows = std::min<long long>(m_fields.length - y, m_fields.tileLength);
    const long long tileRowBytes = static_cast<long long>(TIFFTileRowSize64(m_tiff));
    const std::uint64_t tileSize = TIFFTileSize64(m_tiff);
    std::uint8_t* buffer = workingBuffer(tileSize);
    // A tile is encoded at full size even at the image's edge. Clearing it first makes the part
    // outside the image zero instead of remains of an earlier tile.
    std::memset(buffer, 0, static_cast<std::size_t>(tileSize));
    const long long pixelBytes = (bitsPerComponentStored() / 8) * componentsPerPixel();
    const long long rowBytes = std::min<long long>(m_fields.width - x, m_fields.tileWidth) * pixelBytes;
    // Three limits apply: the bytes the source line still has, the tile's row, and the pixels that
    // lie inside the image. The last one keeps line padding from being stored as pixels.
    const long long copied = std::max<long long>(0, std::min({sourceRowBytes, tileRowBytes, rowBytes}));
    for (long long k = 0; k < rows; ++k)
        copyRowForWriting(buffer + k * tileRowBytes, source + k * lineBytes, copied);
    const std::uint32_t tile = TIFFComputeTile(m_tiff, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                                               static_cast<std::uint16_t>(samplePlane));
    if (TIFFWriteEncodedTile(m_tiff, tile, buffer, static_cast<tmsize_t>(tileSize)) < 0 && m_strict)
        throw std::runtime_error("TIFFWriteEncodedTile failed");
}

const LoopIndexOdometer& TifFileDevice::BaseFormat::loopOdometer() { return m_loopOdometer; }

// Describes the frame as delivered: the sizes come from m_fields, and the compression entries are
// fixed whatever the file's strips or tiles use.
json TifFileDevice::BaseFormat::makeAttributes(std::uint32_t sequenceCount) const
{
    const std::uint64_t planeCount = static_cast<std::uint64_t>(planes());
    const std::uint64_t components = static_cast<std::uint64_t>(componentsPerPixel());
    const std::uint64_t bitsStored = static_cast<std::uint64_t>(bitsPerComponentStored());
    // Bytes of a line rounded up to a multiple of 4: 101 pixels of 3 components at 8 bits are 303
    // bytes and give 304.
    const std::uint64_t widthBytes = (planeCount * components * ((bitsStored + 7) / 8) * m_fields.width + 3) / 4 * 4;
    json a = json::object();
    a["uiWidth_u32"] = static_cast<std::uint64_t>(m_fields.width);
    a["uiHeight_u32"] = static_cast<std::uint64_t>(m_fields.length);
    a["uiWidthBytes_u32"] = widthBytes;
    // Planes times components, so RGB stored as three separate planes of one component counts 3,
    // the same as interleaved RGB.
    a["uiComp_u32"] = planeCount * components;
    a["uiBpcInMemory_u32"] = bitsStored;
    a["uiBpcSignificant_u32"] = static_cast<std::uint64_t>(bitsPerComponentUsed());
    a["uiSequenceCount_u32"] = static_cast<std::uint64_t>(sequenceCount);
    a["eCompression_i32"] = static_cast<std::int64_t>(0);
    a["dCompressionParam_dbl"] = 1.0;
    if (m_fields.isTiled()) {
        a["uiTileWidth_u32"] = static_cast<std::uint64_t>(m_fields.tileWidth);
        a["uiTileHeight_u32"] = static_cast<std::uint64_t>(m_fields.tileLength);
    } else if (m_fields.isStriped()) {
        // A strip is presented as a tile as wide as the image.
        a["uiTileWidth_u32"] = static_cast<std::uint64_t>(m_fields.width);
        a["uiTileHeight_u32"] = static_cast<std::uint64_t>(m_fields.rowsPerStrip);
    }
    return a;
}

json TifFileDevice::BaseFormat::rawMetadata()
{
    // The sequence count is given as 1 here. The other parts are passed as null, since a plain
    // TIFF supplies only attributes; attributes() and metadata() both start from this document.
    return JsonMetadata::composeRawMetadata(json::array({makeAttributes(1)}), json(), json(), json());
}

json TifFileDevice::BaseFormat::attributes() { return JsonMetadata::attributes(rawMetadata()); }

json TifFileDevice::BaseFormat::metadata()
{
    const json raw = rawMetadata();
    const json global = JsonMetadata::globalMetadata(raw, json(), json(), m_fileTime);
    return JsonMetadata::metadata(raw, global, {}, {});
}

// A plain TIFF carries none of these documents. The answers are null values and empty byte
// vectors, not empty objects and not errors.
json TifFileDevice::BaseFormat::experiment() { return json(); }
json TifFileDevice::BaseFormat::textInfo() { return json(); }
json TifFileDevice::BaseFormat::frameMetadata(std::uint32_t, const std::string&) { return json(); }
json TifFileDevice::BaseFormat::customMetadata(const std::string&) { return json(); }
json TifFileDevice::BaseFormat::customMetadata(const std::string&, std::uint32_t) { return json(); }
ByteVector TifFileDevice::BaseFormat::customData(const std::string&) { return {}; }
ByteVector TifFileDevice::BaseFormat::customData(const std::string&, std::uint32_t) { return {}; }

// Translates the attributes document into TIFF tags held in m_fields; nothing is written until
// setCurrentDirectory appends a directory. Missing numbers read as 0, so the caller has to supply
// width, height, component count and bit depth for a usable frame.
void TifFileDevice::BaseFormat::setAttributes(const json& attributes)
{
    // Anything that is not an object is treated as an empty one, so the lookups below find nothing
    // instead of throwing.
    const json& a = attributes.is_object() ? attributes : json::object();
    const auto text = [&](const char* key) {
        const auto found = a.find(key);
        return found != a.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    Fields& f = m_fields;
    f.width = static_cast<std::uint32_t>(numberAt(a, "widthPx"));
    f.length = static_cast<std::uint32_t>(numberAt(a, "heightPx"));
    f.bitsPerSample = static_cast<std::uint16_t>(numberAt(a, "bitsPerComponentInMemory"));
    if (text("pixelDataType") == "float") {
        f.maxSampleValue = 0;
        f.sampleFormat = SAMPLEFORMAT_IEEEFP;
    } else {
        // 12 significant bits give a largest value of (1 << 12) - 1 = 4095. The limit of 16 keeps
        // the result within the 16-bit field, at 65535, and a missing entry gives 0.
        const long long significant = std::clamp<long long>(numberAt(a, "bitsPerComponentSignificant"), 0, 16);
        f.maxSampleValue = static_cast<std::uint16_t>((1u << significant) - 1u);
        f.sampleFormat = SAMPLEFORMAT_UINT;
    }
    f.samplesPerPixel = static_cast<std::uint16_t>(numberAt(a, "componentCount"));
    f.planarConfig = PLANARCONFIG_CONTIG;
    // Three components are taken for RGB at first; setMetadata can turn this back to grey when the
    // channels say otherwise.
    f.photometric = f.samplesPerPixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    const std::string compression = text("compressionType");
    // Both settings lead to LZW, which keeps the pixels exact; anything else is stored
    // uncompressed.
    f.compression = compression == "lossless" || compression == "lossy" ? COMPRESSION_LZW : COMPRESSION_NONE;
    const long long tileWidth = numberAt(a, "tileWidthPx");
    const long long tileHeight = numberAt(a, "tileHeightPx");
    // Tiles are used only when they are smaller than the frame in both directions. A frame of 512
    // by 512 with tiles of 256 by 256 is tiled; with tiles of 512 by 256 it gets strips of one
    // row.
    if (tileWidth > 0 && tileHeight > 0 && tileWidth < f.width && tileHeight < f.length) {
        f.tileWidth = static_cast<std::uint32_t>(tileWidth);
        f.tileLength = static_cast<std::uint32_t>(tileHeight);
        // Zero here together with nonzero tile sizes selects tiles; the other branch does the
        // reverse, so exactly one layout is set.
        f.rowsPerStrip = 0;
    } else {
        f.tileWidth = 0;
        f.tileLength = 0;
        f.rowsPerStrip = 1;
    }
    f.color = f.photometric >= PHOTOMETRIC_RGB;
    f.rgba = false;
    // Marks the tags as pending, so that writeFieldsIfModified puts them into the next directory.
    f.modified = true;
}

// Settles whether three samples are one colour pixel or three separate channels. It looks at
// m_fields.samplesPerPixel, so it belongs after setAttributes and before the first write. The
// choice also decides whether copyRowForWriting reverses the sample order.
void TifFileDevice::BaseFormat::setMetadata(const json& metadata)
{
    bool oneColourChannel = false;
    if (metadata.is_object()) {
        const auto channels = metadata.find("channels");
        if (channels != metadata.end() && channels->is_array() && channels->size() == 1) {
            const json& channel = (*channels)[0];
            const json::json_pointer count("/volume/componentCount");
            // Each level is tested before the value is read, so a malformed document counts as
            // having no colour channel instead of throwing.
            oneColourChannel = channel.is_object() && channel.contains(count) && channel.at(count).is_number() &&
                               channel.at(count).get<long long>() == 3;
        }
    }
    // Three samples become RGB only if the document lists exactly one channel with a component
    // count of 3. With three channels, or no channel list at all, they are stored as grey samples
    // in the caller's order.
    const std::uint16_t photometric =
        m_fields.samplesPerPixel == 3 && oneColourChannel ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // An unchanged value does not mark the fields as modified.
    if (photometric != m_fields.photometric) {
        m_fields.photometric = photometric;
        m_fields.color = photometric >= PHOTOMETRIC_RGB;
        m_fields.modified = true;
    }
}

} // namespace Kiv
