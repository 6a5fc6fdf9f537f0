// The image file facade: forwards to the device chosen by the file name and converts the
// documents to and from the typed records.
#include "api/IoImageFile.h"

#include "api/ImageFileDevices.h"
#include "api/IoFile.h"
#include "imagedata/DirectImageRead.h"
#include "imagedata/PixelCopy.h"
#include "io/ByteVector.h"
#include "container/VxqFileDevice.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Kiv {

namespace {

namespace fs = std::filesystem;

template <class Record>
Record recordOf(const nlohmann::json& document)
{
    // Value initialization matters: from_json leaves a field alone when the document lacks it, so
    // the record's default is what the caller then sees.
    Record record{};
    document.get_to(record);
    return record;
}

using Layout = ImageRead::Layout;

Layout layoutOf(const IoImageDataDevice& frame)
{
    return {frame.width(), frame.height(), frame.channels(), frame.bytesPerComponent()};
}

void requireLayout(const IoImageDataDevice& frame, const Layout& expected, std::uint32_t index)
{
    // A width of zero or less means the caller stated no expectation, and any layout is accepted.
    if (expected.width <= 0)
        return;
    const Layout found = layoutOf(frame);
    // All four values must agree, because the caller may have sized its buffer from the expected
    // layout; a frame that differs is an error, not a partial read.
    if (found.width != expected.width || found.height != expected.height || found.channels != expected.channels ||
        found.bytesPerComponent != expected.bytesPerComponent)
        throw std::runtime_error("frame " + std::to_string(index) + " does not have the file's frame layout");
}

void requireRequestInFrame(const ImageRead& read, const Layout& frame)
{
    if (read.kind == ImageRead::Kind::Rectangle) {
        const Rectangle& r = read.rectangle;
        // The limits are tested by subtraction so that a large x plus width cannot overflow. In a
        // frame 100 wide, a rectangle 20 wide may start at 80 at most: x = 90 exceeds 100 - 20 and
        // is refused. The sign tests come first, so the subtracted sizes are positive.
        if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x > frame.width - r.width ||
            r.y > frame.height - r.height)
            throw std::invalid_argument("rectangle outside the frame");
    } else if (read.kind == ImageRead::Kind::Reduced && (read.reducedWidth <= 0 || read.reducedHeight <= 0)) {
        throw std::invalid_argument("reduced size must be positive");
    }
}

// Bytes of one output line; the destination must hold every output line at `stride`.
long long requireRoom(const ImageRead& read, const Layout& frame, long long stride, std::size_t size)
{
    // The request is checked first, so the output sizes below come from a rectangle or reduced
    // size already known to be valid.
    requireRequestInFrame(read, frame);
    const long long width = read.outputWidth(frame.width);
    const long long height = read.outputHeight(frame.height);
    long long lineBytes = 0;
    unsigned long long total = 0;
    // For 100 pixels of 3 channels at 2 bytes a line takes 600 bytes; with a stride of 640, 50
    // lines need 32000 bytes, the last line counted at full stride. A negative stride fails the
    // comparison with lineBytes before it is cast to unsigned, and a product that overflows is
    // reported as a destination too small.
    if (width < 0 || height < 0 || frame.channels < 0 || frame.bytesPerComponent < 0 ||
        __builtin_mul_overflow(width, frame.channels * frame.bytesPerComponent, &lineBytes) || stride < lineBytes ||
        __builtin_mul_overflow(static_cast<unsigned long long>(stride), static_cast<unsigned long long>(height),
                               &total) ||
        total > size)
        throw std::invalid_argument("destination too small");
    return lineBytes;
}

void fillLines(void* destination, long long stride, long long lines)
{
    // Callers run requireRoom first, which bounds stride * lines by the destination's size. The
    // padding between lines is cleared too. The test on `lines` keeps a negative count from
    // becoming a huge size.
    if (lines > 0)
        std::memset(destination, 0, static_cast<std::size_t>(stride * lines));
}

int threadsFor(const ImageRead& read, const Layout& frame)
{
    // Zero asks for the automatic choice; any other value goes to the frame as given.
    if (read.threadCount != 0)
        return read.threadCount;
    // The whole frame is measured even when a small rectangle is asked for. A 512 x 512 frame of
    // one 2-byte channel is 524288 bytes and gets one thread; 1024 x 1024 of the same is 2097152
    // bytes and gets -1.
    const long long bytes = frame.width * frame.height * frame.channels * frame.bytesPerComponent;
    return bytes < IoImageFile::SingleThreadFrameBytes ? 1 : -1;
}

bool swapsSamples(const ImageRead& read, const IoImageDataDevice& frame)
{
    // The swap works on triples of whole-byte samples, hence exactly three channels and a stored
    // depth such as 8 or 16 bits.
    return read.rgbOrder && frame.interpretation() == IoImageDataDevice::Interpretation::Rgb && frame.channels() == 3 &&
           frame.bitsPerComponentStored() % 8 == 0;
}

// A device that reads whole frames only: the rectangle is cut out of the whole frame.
void cropFromWholeFrame(IoImageDataDevice& frame, const Rectangle& r, void* destination, long long stride)
{
    const long long pixelBytes = frame.channels() * frame.bytesPerComponent();
    const long long frameStride = frame.width() * pixelBytes;
    // Costs memory for the full frame, however small the rectangle. The rectangle must already lie
    // inside the frame, as nothing is checked here.
    ByteVector whole(static_cast<std::size_t>(frameStride * frame.height()));
    frame.packedImage(whole.data(), frameStride);
    // With 2-byte pixels in a frame 100 wide, frameStride is 200, and a rectangle at x = 10, y = 5
    // starts at byte 5 * 200 + 10 * 2 = 1020. Only the rectangle's own bytes are written, so
    // padding in the destination keeps its content.
    for (long long row = 0; row < r.height; ++row)
        std::memcpy(static_cast<std::uint8_t*>(destination) + row * stride,
                    whole.data() + (r.y + row) * frameStride + r.x * pixelBytes,
                    static_cast<std::size_t>(r.width * pixelBytes));
}

// The generic path: open the frame (never mapped) and let the image data conversions copy.
void readOpened(IoImageDataDevice& frame, const ImageRead& read, void* destination, long long stride)
{
    switch (read.kind) {
    case ImageRead::Kind::Whole: frame.packedImage(destination, stride); break;
    // A logic error is taken to mean that the device cannot read rectangles. std::invalid_argument
    // and std::out_of_range derive from it and take the same way out; runtime errors pass on to
    // the caller.
    case ImageRead::Kind::Rectangle: try { frame.packedPlanesRect(destination, stride, read.rectangle);
        } catch (const std::logic_error&) {
            cropFromWholeFrame(frame, read.rectangle, destination, stride);
        }
        break;
    case ImageRead::Kind::Reduced:
        // The window starts at 0, 0 and is as large as the reduced image, so the result is the
        // whole frame scaled down, with nothing cut off.
        frame.packedDownsampledRect(read.reducedWidth, read.reducedHeight, 0, 0, read.reducedWidth, read.reducedHeight,
                                    destination, stride);
        break;
    }
}

void swapLinesInPlace(void* destination, long long stride, long long lines, long long lineBytes, long long elementBytes)
{
    auto* out = static_cast<std::uint8_t*>(destination);
    // A line of 600 bytes with 2-byte samples holds 600 / (3 * 2) = 100 pixels. Source and target
    // are the same address, so copySwappedTriples has to keep working in place.
    const auto pixels = static_cast<std::size_t>(lineBytes / (3 * elementBytes));
    for (long long line = 0; line < lines; ++line)
        PixelCopy::copySwappedTriples(out + line * stride, out + line * stride, pixels,
                                      static_cast<std::size_t>(elementBytes));
}

} // namespace

bool IoImageFile::readImage(std::uint32_t index, const ImageRead& read, void* destination, long long stride,
                            std::size_t size) const
{
    const Layout& expected = read.expected;
    // The index, layout and room checks all come before the first write to the destination, on the
    // direct path and on the generic one.
    if (index >= sequenceCount())
        throw std::out_of_range("frame index out of range: " + std::to_string(index));
    std::unique_ptr<IoImageDataDevice> frame = imageData(index);
    if (!frame)
        throw std::runtime_error("cannot read frame " + std::to_string(index));

    // Most devices know a frame's layout before opening it; the others throw a logic error.
    if (auto* direct = dynamic_cast<DirectImageRead*>(frame.get())) {
        // readDirect is not told the destination's size, so the layout and room must be settled
        // before it runs.
        const Layout layout = layoutOf(*frame);
        const long long lines = read.outputHeight(layout.height);
        requireLayout(*frame, expected, index);
        requireRoom(read, layout, stride, size);
        frame->setPropertyInt(IoImageDataDevice::Property::ThreadCount, threadsFor(read, layout));
        // Done and Missing end the read here; Unsupported only leaves the switch and goes on to
        // the generic path below. No samples are swapped after Done, since `read`, with its
        // rgbOrder, went to readDirect.
        switch (direct->readDirect(read, destination, stride)) {
        case DirectImageRead::Result::Done: return true;
        case DirectImageRead::Result::Missing: fillLines(destination, stride, lines); return false;
        case DirectImageRead::Result::Unsupported: break;
        }
    }
    // A frame that does not open counts as having no data: the result is zeroed lines and false,
    // not an exception.
    if (!frame->open(IoImageDataDevice::Read | IoImageDataDevice::MappingSuppressed)) {
        // An unopened frame may not know its layout, so the caller's expectation is preferred.
        // Without one, layoutOf may throw the logic error mentioned above.
        const Layout fallback = expected.width > 0 ? expected : layoutOf(*frame);
        requireRoom(read, fallback, stride, size);
        fillLines(destination, stride, read.outputHeight(fallback.height));
        return false;
    }
    // Asked for only now because some devices learn their layout by opening.
    const Layout layout = layoutOf(*frame);
    requireLayout(*frame, expected, index);
    const long long lineBytes = requireRoom(read, layout, stride, size);
    frame->setPropertyInt(IoImageDataDevice::Property::ThreadCount, threadsFor(read, layout));
    readOpened(*frame, read, destination, stride);
    // Must follow the read, as it reorders what is already in the destination. lineBytes is the
    // length of an output line, so it also fits rectangles and reduced images.
    if (swapsSamples(read, *frame))
        swapLinesInPlace(destination, stride, read.outputHeight(layout.height), lineBytes, frame->bytesPerComponent());
    return true;
}

void IoImageFile::requireReadable(std::uint32_t index) const
{
    if (index >= sequenceCount())
        throw std::out_of_range("frame index out of range: " + std::to_string(index));
    const std::unique_ptr<IoImageDataDevice> frame = imageData(index);
    // Only frames with a direct path can be asked. For the others nothing beyond the index is
    // checked here, and their errors surface in readImage.
    if (const auto* direct = dynamic_cast<const DirectImageRead*>(frame.get()))
        direct->requireReadable();
}

// Nothing is opened here. A name no class claims leaves m_device null instead of throwing, so the
// caller has to test isValid().
IoImageFile::IoImageFile(const std::string& fileNameUtf8) : m_device(createIoImageFileDevice(fileNameUtf8)) {}

IoImageFile::IoImageFile(const std::wstring& fileName) : m_device(createIoImageFileDevice(fileName)) {}

IoImageFile::IoImageFile(std::unique_ptr<IoImageFileDevice> device) : m_device(std::move(device)) {}

IoImageFile::~IoImageFile() = default;

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(std::string fileNameUtf8)
{
    return findImageFileDevice(fileNameUtf8);
}

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(std::wstring fileName)
{
    return findImageFileDevice(fileName);
}

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(const std::string& nameUtf8,
                                                                        std::unique_ptr<IoDevice> bytes,
                                                                        IoDeviceOpener opener)
{
    return findImageFileDevice(nameUtf8, std::move(bytes), std::move(opener));
}

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(std::string fileNameUtf8, ImageFileKind kind)
{
    return imageFileDeviceOfKind(kind, fileNameUtf8);
}

bool IoImageFile::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, std::int32_t* error)
{
    // A null device gives false and leaves `error` untouched. The forwarding methods below
    // dereference m_device without such a test.
    return m_device && m_device->open(mode, options, error);
}

bool IoImageFile::openLike(IoImageFile& other, IoImageFileDevice::OpenOptions options, std::int32_t* error)
{
    auto* mine = dynamic_cast<VxqFileDevice*>(m_device.get());
    auto* theirs = dynamic_cast<VxqFileDevice*>(other.m_device.get());
    // Sharing needs two containers and `other` already open; `options` then plays no part. That
    // both name the same file is not checked here, so the caller must see to it.
    if (mine && theirs && theirs->openMode() != 0)
        return mine->openSharing(*theirs, error);
    return open(IoDevice::Read, options, error);
}

void IoImageFile::close() { m_device->close(); }
IoDevice::OpenMode IoImageFile::openMode() const { return m_device->openMode(); }
// A mode of zero stands for closed; the open tests rest on this.
bool IoImageFile::isOpen() const { return openMode() != 0; }
bool IoImageFile::isOpenForRead() const { return (openMode() & IoDevice::Read) != 0; }

bool IoImageFile::isOpenForWrite() const
{
    return (openMode() & (IoDevice::Write | IoDevice::Append | IoDevice::Update)) != 0;
}

std::string IoImageFile::filename() const { return m_device->filename(); }
std::uint32_t IoImageFile::sequenceCount() const { return m_device->sequenceCount(); }

bool IoImageFile::sequenceIndex(const std::vector<std::uint32_t>& loopIndexes, std::uint32_t* index) const
{
    return m_device->sequenceIndex(loopIndexes, index);
}

bool IoImageFile::refresh()
{
    auto* container = dynamic_cast<VxqFileDevice*>(m_device.get());
    // False covers two cases: a container with nothing new, and a device of another kind, which is
    // never refreshed.
    return container && container->refresh();
}

std::uint32_t IoImageFile::framesStored() const
{
    const auto* container = dynamic_cast<const VxqFileDevice*>(m_device.get());
    // Other kinds cannot grow here, so their whole sequence counts as stored, in line with
    // isComplete() being true for them.
    return container ? container->framesStored() : m_device->sequenceCount();
}

bool IoImageFile::isComplete() const
{
    const auto* container = dynamic_cast<const VxqFileDevice*>(m_device.get());
    return !container || container->isComplete();
}

std::vector<std::uint32_t> IoImageFile::loopIndexes(std::uint32_t index) const { return m_device->loopIndexes(index); }
std::vector<std::vector<std::uint32_t>> IoImageFile::allLoopIndexes() const { return m_device->allLoopIndexes(); }

std::unique_ptr<IoImageDataDevice> IoImageFile::imageData(std::uint32_t index) const
{
    return m_device->imageData(index);
}

IoImageFile::Attributes IoImageFile::attributes() const { return recordOf<Attributes>(m_device->attributes()); }
// The record becomes a JSON document through its adl_serializer, which writes every field. Fields
// the caller never set are therefore sent too, at their defaults; starting from attributes() keeps
// the present values. The other setters work alike.
void IoImageFile::setAttributes(const Attributes& attributes) { m_device->setAttributes(attributes); }
IoImageFile::Metadata IoImageFile::metadata() const { return recordOf<Metadata>(m_device->metadata()); }
void IoImageFile::setMetadata(const Metadata& metadata) { m_device->setMetadata(metadata); }

IoImageFile::FrameMetadata IoImageFile::frameMetadata(std::uint32_t index) const
{
    return recordOf<FrameMetadata>(m_device->frameMetadata(index, ""));
}

void IoImageFile::setFrameMetadata(std::uint32_t index, const FrameMetadata& metadata)
{
    m_device->setFrameMetadata(index, metadata);
}

std::vector<IoImageFile::ExperimentLoop> IoImageFile::experiment() const
{
    return recordOf<std::vector<ExperimentLoop>>(m_device->experiment());
}

void IoImageFile::setExperiment(const std::vector<ExperimentLoop>& experiment) { m_device->setExperiment(experiment); }
IoImageFile::TextInfo IoImageFile::textInfo() const { return recordOf<TextInfo>(m_device->textInfo()); }
void IoImageFile::setTextInfo(const TextInfo& textInfo) { m_device->setTextInfo(textInfo); }

bool IoImageFile::copyFile(const std::string& source, const std::string& target, bool overwrite)
{
    // One class must claim both names, so a copy cannot change the format. The device is never
    // opened; it only shows which class handles the files.
    const auto device = deviceClaimingAll({source, target});
    if (!device)
        throw std::runtime_error("Unsupported format or from/to differ!");
    // A class whose images span several files implements IoFile and does the work itself;
    // otherwise the image is a single file and a plain copy is enough.
    if (auto* files = dynamic_cast<IoFile*>(device.get()))
        return files->copyFile(source, target, overwrite);
    std::error_code error;
    // With `overwrite` off, an existing target is left as it is and copy_file returns false
    // without an error, so the caller gets false. File system failures arrive in `error` and also
    // give false, not an exception.
    const bool copied = fs::copy_file(
        source, target, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::skip_existing, error);
    return copied && !error;
}

bool IoImageFile::moveFile(const std::string& source, const std::string& target)
{
    const auto device = deviceClaimingAll({source, target});
    if (!device)
        throw std::runtime_error("Unsupported format or from/to differ!");
    if (auto* files = dynamic_cast<IoFile*>(device.get()))
        return files->moveFile(source, target);
    std::error_code error;
    // There is no overwrite choice here: on POSIX systems rename replaces an existing target file.
    // It does not copy, so a move to another file system fails and gives false.
    fs::rename(source, target, error);
    return !error;
}

bool IoImageFile::deleteFile(const std::string& name)
{
    const auto device = deviceClaimingAll({name});
    if (!device)
        throw std::runtime_error("Unsupported format!");
    if (const auto* files = dynamic_cast<const IoFile*>(device.get()))
        return files->deleteFile(name);
    std::error_code error;
    fs::remove(name, error);
    // Removing a file that does not exist is no error to fs::remove, so the result is true in that
    // case as well; false means the removal failed.
    return !error;
}

} // namespace Kiv
