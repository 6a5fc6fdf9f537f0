// The plain TIFF reader: one frame without experiment loops, its layout from the standard
// tags, pixels through strips, tiles or libtiff's RGBA interface; also the plain writer.
#pragma once

#include "imagedata/DirectImageRead.h"
#include "metadata/LoopIndexOdometer.h"
#include "tiff/RowConversion.h"
#include "tiff/TifFields.h"
#include "tiff/TifFileDevice.h"
#include "tiff/TiffStriles.h"

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kiv {

class TifFileDevice::BaseFormat {
public:
    // `tiff` is borrowed from the device; `fileTime` is the file's creation time (0 in memory).
    BaseFormat(TIFF* tiff, bool writable, double fileTime);
    BaseFormat(const BaseFormat&) = delete;
    BaseFormat& operator=(const BaseFormat&) = delete;
    virtual ~BaseFormat();

    static std::unique_ptr<BaseFormat> create(TIFF* tiff, bool writable, double fileTime);
    // For reading only: every directory is a frame, one loop over the pages; a page whose
    // layout differs from the first one's is refused when it is read.
    static std::unique_ptr<BaseFormat> createPages(TIFF* tiff, double fileTime);

    virtual bool isTiled(long long* width, long long* height) const;
    virtual bool isStriped(long long* rows) const;
    virtual int dataFormat() const;
    virtual int interpretation() const;
    virtual long long width() const;
    virtual long long height() const;
    virtual long long bitsPerComponentUsed() const;
    virtual long long bitsPerComponentStored() const;
    virtual long long componentsPerPixel() const;
    virtual long long planes() const;
    virtual void readPlane(std::uint32_t index, long long plane, void* destination, long long lineBytes);
    virtual void readTile(std::uint32_t index, long long plane, long long x, long long y, void* destination,
                          long long lineBytes);
    virtual void readStrip(std::uint32_t index, long long plane, long long row, void* destination, long long lineBytes);
    virtual void writePlane(std::uint32_t index, long long plane, const void* source, long long lineBytes);
    virtual void writeTile(std::uint32_t index, long long plane, long long x, long long y, const void* source,
                           long long lineBytes);
    virtual void writeStrip(std::uint32_t index, long long plane, long long row, const void* source,
                            long long lineBytes);
    // Frames to loop indexes; the frame count is its size.
    virtual const LoopIndexOdometer& loopOdometer();
    virtual nlohmann::json attributes();
    virtual void setAttributes(const nlohmann::json& attributes);
    virtual ByteVector customData(const std::string& name);
    virtual ByteVector customData(const std::string& name, std::uint32_t index);
    virtual nlohmann::json customMetadata(const std::string& name);
    virtual nlohmann::json customMetadata(const std::string& name, std::uint32_t index);
    virtual nlohmann::json experiment();
    virtual nlohmann::json frameMetadata(std::uint32_t index, const std::string& pointer);
    virtual nlohmann::json metadata();
    virtual void setMetadata(const nlohmann::json& metadata);
    virtual nlohmann::json rawMetadata();
    virtual nlohmann::json textInfo();

    const Fields& fields() const { return m_fields; }
    bool isWritable() const { return m_writable; }
    void setStrict(bool strict) { m_strict = strict; }
    // Threads for decoding the strips or tiles of one image (below 0: one per core).
    void setThreadCount(int threads) { m_threads = threads; }
    // Writes modified fields into libtiff's current directory.
    void writeFieldsIfModified();
    // Bytes of one frame as packed lines, every plane included.
    double frameBytes() const;
    // A whole frame or a rectangle of it straight into the caller's lines (RGB samples in the
    // order `read` asks), its strips or tiles decoded on several threads; Unsupported for
    // layouts that need the generic conversions.
    DirectImageRead::Result readDirect(std::uint32_t index, const ImageRead& read, std::uint8_t* destination,
                                       long long stride);

protected:
    // Makes the one directory that holds frame `index` current; false when the frame is
    // made of several.
    virtual bool selectSingleDirectoryFrame(std::uint32_t index);
    void setCurrentDirectory(std::uint32_t directory);
    void takePageFields(std::uint32_t directory);
    // From now on each directory made current brings its own strips, tiles and compression,
    // and must have the current directory's layout.
    void takeFieldsOfEveryPage() { m_firstPage = m_fields; }
    void readCurrentImage(int samplePlane, std::uint8_t* destination, long long lineBytes);
    void readStripAt(long long row, int samplePlane, std::uint8_t* destination, long long lineBytes);
    void readTileAt(long long x, long long y, int samplePlane, std::uint8_t* destination, long long lineBytes);
    void writeStripAt(long long row, int samplePlane, const std::uint8_t* source, long long lineBytes);
    // `source` points at the tile's first pixel; lines are `lineBytes` apart and hold
    // `sourceRowBytes` bytes from that pixel on.
    void writeTileAt(long long x, long long y, int samplePlane, const std::uint8_t* source, long long lineBytes,
                     long long sourceRowBytes);
    // Converts decoded rows into the caller's lines; returns how many rows it wrote.
    long long currentData(std::uint8_t* destination, long long destinationLineBytes, std::uint8_t* source,
                          long long sourceSize, long long sourceLineBytes, long long pixels, long long rows, int plane);
    nlohmann::json makeAttributes(std::uint32_t sequenceCount) const;
    double fileTime() const { return m_fileTime; }

    TIFF* m_tiff;
    Fields m_fields;
    std::uint16_t m_directoryCount = 1;
    int m_currentDirectory = -1; // none yet

private:
    std::uint8_t* workingBuffer(std::uint64_t size);
    bool fitsStoredBytes(std::uint32_t strile, std::uint64_t decodedSize) const;
    bool hasFrameLayout() const;
    bool decodesAsPlainCopy(long long lineBytes, long long sourceLineBytes) const;
    long long outputPixelBytes() const;
    void clearRows(std::uint8_t* destination, long long lineBytes, long long pixels, long long first,
                   long long last) const;
    void convertDecodedRows(std::uint8_t* destination, long long lineBytes, std::uint8_t* source, long long sourceSize,
                            long long sourceLineBytes, long long pixels, long long available, long long rows,
                            int samplePlane);
    void checkPaletteLoaded();
    void copyRowForWriting(std::uint8_t* target, const std::uint8_t* source, long long bytes) const;
    TiffRows::OnError onError() const { return {m_strict}; }

    struct DirectRegion;
    struct StrileWork;
    bool directRegion(const ImageRead& read, DirectRegion& region) const;
    std::vector<StrileWork> directWork(const DirectRegion& region) const;
    int directParts(const DirectRegion& region, const std::vector<StrileWork>& work) const;
    bool readStrileWork(const DirectRegion& region, const StrileWork& work, ByteVector& stored,
                        ByteVector& decoded) const;
    void readUncompressedWork(const DirectRegion& region, const std::vector<StrileWork>& work, int threads,
                              std::vector<char>& done) const;
    void readStrileThroughLibtiff(const DirectRegion& region, const StrileWork& work);

    void readStripsOfImage(int samplePlane, std::uint8_t* destination, long long lineBytes);
    bool readImageInParallel(int samplePlane, std::uint8_t* destination, long long lineBytes);
    int decodingThreads(std::uint64_t bytes, std::size_t striles) const;

    ByteVector m_work;
    TiffStriles m_striles;
    TiffRows::Palette m_palette;
    LoopIndexOdometer m_loopOdometer;  // one frame without loops, or one loop over the pages
    std::optional<Fields> m_firstPage; // set when pages are frames: the layout every page must have
    bool m_strict = false;
    int m_threads = -1;
    bool m_writable = false;
    double m_fileTime = 0.0;
};

} // namespace Kiv
