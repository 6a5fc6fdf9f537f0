// The TIFF file device: owns the byte stream, the libtiff handle over it and the format
// reader chosen at open time, and forwards the device operations to that reader.
#include "tiff/TifFileDevice.h"

#include "api/FileNameExtension.h"
#include "io/IoFileDevice.h"
#include "io/IoMemoryBuffer.h"
#include "io/IoPositionalDevice.h"
#include "tiff/BaseFormat.h"
#include "tiff/ImageData.h"
#include "tiff/KivFormat.h"
#include "tiff/TiffClient.h"
#include "io/Limits.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Kiv {

using json = nlohmann::json;

// Opens a byte stream, lays a libtiff handle over it and picks a format reader. The device's
// methods then reach that reader through format(). Impl holds all the state; the outer class adds
// little beyond argument conversion and the checks made before frame data is handed out. open()
// has to succeed before sequence, metadata or image calls, which otherwise throw std::logic_error,
// while openMode() and filename() work without a reader. Each of the three layers uses the one
// below it, so teardown runs from reader to handle to stream.
class TifFileDevice::Impl {
public:
    explicit Impl(std::unique_ptr<IoDevice> device) : stream(std::move(device)) {}

    ~Impl() { close(); }

    bool open(IoDevice::OpenMode mode, bool pages)
    {
        // Reopening is allowed: the previous reader and handle go first, and the cached size is
        // forgotten because the file may differ this time.
        close();
        openedSize = -1;
        if (!stream || !stream->open(mode))
            return false;
        // The stream is already open here, so a mode without libtiff letters has to close it again
        // before returning false.
        const char* letters = modeLetters(mode);
        if (!letters) {
            stream->close();
            return false;
        }
        tiff = TiffClient::open(*stream, letters);
        if (!tiff) {
            // No handle exists yet to close the stream on its behalf, so it is closed directly.
            stream->close();
            return false;
        }
        // Must come before any reader is created, since readers may look up the private tags and
        // libtiff has to know their definitions by then.
        TiffClient::registerPrivateTags(tiff.get());
        try {
            const bool writable = mode != IoDevice::Read;
            const double time = fileTime();
            // Readers are tried from the most specific to the most general. A null result passes
            // the choice on: KivFormat first, then the page sequence if it was asked for and the
            // file is open for reading, and finally the plain format. Append counts as writable,
            // so it skips the page reader just as Write does.
            format = KivFormat::create(tiff.get(), writable, time);
            if (!format && pages && !writable)
                format = BaseFormat::createPages(tiff.get(), time);
            if (!format)
                format = BaseFormat::create(tiff.get(), writable, time);
        } catch (...) {
            // A reader that throws must not leave the handle and stream open. Callers therefore
            // see failure in two ways: false when the stream or libtiff refuses, an exception when
            // reading the format fails.
            close();
            throw;
        }
        return true;
    }

    // Safe to repeat, since resetting an empty pointer does nothing. With no handle, the stream is
    // left as it is, which is why open() closes it itself on its early failures.
    void close()
    {
        format.reset();
        tiff.reset(); // closes the stream through the client procedures
    }

    // Const, yet it returns a mutable reader: the constness covers the pointer and not what it
    // points to. This lets const device methods such as imageData() flush pending tags.
    BaseFormat& requireFormat() const
    {
        if (!format)
            throw std::logic_error("device is not open");
        return *format;
    }

    // Creation time handed to the readers; 0.0 when the stream is neither kind of device that can
    // supply one.
    double fileTime() const
    {
        const auto* file = dynamic_cast<const IoFileDevice*>(stream.get());
        if (file)
            return file->fileCreationTime();
        const auto* positional = dynamic_cast<const IoPositionalDevice*>(stream.get());
        return positional ? positional->fileCreationTime() : 0.0;
    }

    // A file device reports its own name even if one was supplied; `name` is used for other
    // streams and is empty unless the naming constructor set it.
    std::string filename() const
    {
        const auto* file = dynamic_cast<const IoFileDevice*>(stream.get());
        return file ? file->fileNameUtf8() : name;
    }

    std::string name; // of a file read through a supplied device

    // A frame whose decoded size no stored data could explain is refused before anyone
    // allocates a buffer for it.
    void checkFrameSize(const BaseFormat& reader) const
    {
        // A file being written has no stored data yet to weigh the frame against.
        if (reader.isWritable())
            return;
        // Asked once per opening: a size query moves the stream and drops its buffer.
        if (openedSize < 0)
            openedSize = std::max<long long>(stream->size(), 0);
        const double fileBytes = static_cast<double>(openedSize);
        // The larger of the two bounds applies, so small files keep the fixed allowance and large
        // ones scale with their size. The product is taken in double, where it cannot wrap around
        // as an integer could.
        const double limit = std::max(static_cast<double>(Limits::AlwaysAcceptedTiffFrameBytes),
                                      fileBytes * static_cast<double>(Limits::MaxTiffDecodedBytesPerFileByte));
        if (reader.frameBytes() > limit)
            throw std::runtime_error("TifFileDevice: the frame is larger than the file can hold");
    }

    mutable long long openedSize = -1; // the file's size while open for reading; -1 not yet asked

    // Declared in this order so that the reader goes first and the stream last.
    std::unique_ptr<IoDevice> stream;
    TiffClient::TiffHandle tiff;
    std::unique_ptr<BaseFormat> format;

private:
    // "m": no memory mapping, the byte device is the only way in. "c": strips stay as the
    // file has them; libtiff would otherwise cut a large uncompressed strip into 8 KiB
    // pieces, misreport the rows per strip and read a frame in thousands of small calls.
    static const char* modeLetters(IoDevice::OpenMode mode)
    {
        switch (mode) {
        case IoDevice::Read: return "rmc";
        case IoDevice::Write: return "wmc";
        case IoDevice::Append: return "amc";
        default: return nullptr;
        }
    }
};

TifFileDevice::TifFileDevice() : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>())) {}

TifFileDevice::TifFileDevice(const std::wstring& fileName)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>(fileName)))
{
}

TifFileDevice::TifFileDevice(const std::string& fileNameUtf8)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>(fileNameUtf8)))
{
}

TifFileDevice::TifFileDevice(std::unique_ptr<IoDevice> stream) : m_impl(std::make_unique<Impl>(std::move(stream))) {}

TifFileDevice::TifFileDevice(std::size_t size, const void* data)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoMemoryBuffer>(size, data)))
{
}

TifFileDevice::TifFileDevice(std::unique_ptr<IoDevice> bytes, std::string name)
    : m_impl(std::make_unique<Impl>(std::move(bytes)))
{
    m_impl->name = std::move(name);
}

// `impl` must not be null, because the forwarding methods dereference it unchecked.
TifFileDevice::TifFileDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Defined here, where Impl is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
TifFileDevice::~TifFileDevice() = default;

bool TifFileDevice::isAcceptableFilename(const std::wstring& name)
{
    // Judges the name alone; the file is not opened.
    return hasAcceptedExtension(name, {".tiff", ".tif", ".stk"});
}

bool TifFileDevice::isAcceptableFilename(const std::string& utf8Name)
{
    return hasAcceptedExtension(utf8Name, {".tiff", ".tif", ".stk"});
}

TifFileDevice::BaseFormat& TifFileDevice::format() const { return m_impl->requireFormat(); }

bool TifFileDevice::open(IoDevice::OpenMode mode, OpenOptions options, std::int32_t*)
{
    // Only the TiffPages bit of the options is looked at, and it has an effect only when reading.
    return m_impl->open(mode, (options & TiffPages) != 0);
}

void TifFileDevice::close() { m_impl->close(); }

IoDevice::OpenMode TifFileDevice::openMode() const { return m_impl->stream ? m_impl->stream->openMode() : 0; }

std::string TifFileDevice::filename() const { return m_impl->filename(); }

std::uint32_t TifFileDevice::sequenceCount() const
{
    return static_cast<std::uint32_t>(format().loopOdometer().size());
}

// `index` may be null to ask only whether the combination exists, and it is left untouched when
// the answer is false. A closed device throws instead of returning false.
bool TifFileDevice::sequenceIndex(const std::vector<std::uint32_t>& loopIndexes, std::uint32_t* index) const
{
    const auto found = format().loopOdometer().sequenceIndexOf(loopIndexes);
    if (!found)
        return false;
    if (index)
        *index = static_cast<std::uint32_t>(*found);
    return true;
}

std::vector<std::uint32_t> TifFileDevice::loopIndexes(std::uint32_t index) const
{
    return format().loopOdometer().indexesAt(index);
}

std::vector<std::vector<std::uint32_t>> TifFileDevice::allLoopIndexes() const
{
    return format().loopOdometer().allIndexes();
}

json TifFileDevice::rawMetadata() const { return format().rawMetadata(); }
json TifFileDevice::attributes() const { return format().attributes(); }
void TifFileDevice::setAttributes(const json& attributes) { format().setAttributes(attributes); }
json TifFileDevice::metadata() const { return format().metadata(); }
void TifFileDevice::setMetadata(const json& metadata) { format().setMetadata(metadata); }

json TifFileDevice::frameMetadata(std::uint32_t index, const std::string& pointer) const
{
    return format().frameMetadata(index, pointer);
}

void TifFileDevice::setFrameMetadata(std::uint32_t, const json&)
{
    // Called only for its check, so a closed device reports that it is not open before anything
    // else; setExperiment() and setTextInfo() do the same.
    format();
    throw std::logic_error("TifFileDevice::setFrameMetadata not implemented");
}

json TifFileDevice::experiment() const { return format().experiment(); }

void TifFileDevice::setExperiment(const json&)
{
    format();
    throw std::logic_error("TifFileDevice::setExperiment not implemented");
}

json TifFileDevice::textInfo() const { return format().textInfo(); }

void TifFileDevice::setTextInfo(const json&)
{
    format();
    throw std::logic_error("TifFileDevice::setTextInfo not implemented");
}

std::unique_ptr<IoImageDataDevice> TifFileDevice::imageData(std::uint32_t index) const
{
    BaseFormat& reader = format();
    // Pending tag changes go out first, because libtiff needs the directory's layout before pixel
    // data is written. The size check follows, ahead of creating the object through which the
    // frame is accessed.
    reader.writeFieldsIfModified();
    m_impl->checkFrameSize(reader);
    return std::make_unique<ImageData>(reader, index);
}

json TifFileDevice::customMetadata(const std::string& name) const { return format().customMetadata(name); }

json TifFileDevice::customMetadata(const std::string& name, std::uint32_t index) const
{
    return format().customMetadata(name, index);
}

// Does not go through format(), so unlike customMetadata() it also answers on a closed device.
ByteVector TifFileDevice::customData(const std::string&) const { return {}; }

ByteVector TifFileDevice::customData(const std::string&, std::uint32_t) const { return {}; }

} // namespace Kiv
