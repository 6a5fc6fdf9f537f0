// The image file facade: forwards to the device chosen by the file name and converts the
// documents to and from the typed records.
#include "api/IoImageFile.h"

#include "api/ImageFileDevices.h"
#include "api/IoFile.h"
#include "container/VxqFileDevice.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Kiv {

namespace {

namespace fs = std::filesystem;

template <class Record>
Record recordOf(const nlohmann::json& document)
{
    Record record{};
    document.get_to(record);
    return record;
}

} // namespace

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

bool IoImageFile::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, std::int32_t* error)
{
    return m_device && m_device->open(mode, options, error);
}

void IoImageFile::close() { m_device->close(); }
IoDevice::OpenMode IoImageFile::openMode() const { return m_device->openMode(); }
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
    return container && container->refresh();
}

std::uint32_t IoImageFile::framesStored() const
{
    const auto* container = dynamic_cast<const VxqFileDevice*>(m_device.get());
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
    const auto device = deviceClaimingAll({source, target});
    if (!device)
        throw std::runtime_error("Unsupported format or from/to differ!");
    if (auto* files = dynamic_cast<IoFile*>(device.get()))
        return files->copyFile(source, target, overwrite);
    std::error_code error;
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
    return !error;
}

} // namespace Kiv
