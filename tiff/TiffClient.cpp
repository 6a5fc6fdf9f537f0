// libtiff client procedures over the byte devices. Nothing may be thrown through libtiff's C
// frames, so every procedure turns an exception into libtiff's failure value.
#include "tiff/TiffClient.h"

#include "io/Limits.h"

#include <cstdarg>
#include <limits>

namespace Kiv::TiffClient {

namespace {

// Lets libtiff work on an IoDevice: open() passes the device's address as the client handle, and
// the procedures turn it back into a device here to read, write, seek, measure and close it.
// Messages from libtiff are swallowed, so failures show only in return values. Once a handle is
// open, registerPrivateTags() adds the tag definitions, and customBytes() and customFirstNumber()
// read values through customArray(), which adapts to the definition libtiff holds. The values stay
// in libtiff's memory, and destroying the handle closes the device.
IoDevice& deviceOf(thandle_t handle) { return *static_cast<IoDevice*>(handle); }

tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size)
{
    // The size is signed; cast to size_t, -1 would become a huge request.
    if (size < 0)
        return -1;
    try {
        // A short count is passed on as it is: libtiff compares it with the size it asked for and
        // treats a difference as a failed read.
        return static_cast<tmsize_t>(deviceOf(handle).readData(buffer, static_cast<std::size_t>(size)));
    } catch (...) {
        return -1;
    }
}

tmsize_t writeProc(thandle_t handle, void* data, tmsize_t size)
{
    if (size < 0)
        return -1;
    try {
        return static_cast<tmsize_t>(deviceOf(handle).writeData(data, static_cast<std::size_t>(size)));
    } catch (...) {
        return -1;
    }
}

toff_t seekProc(thandle_t handle, toff_t offset, int whence)
{
    // toff_t is unsigned, so the failure value is the largest offset, all bits set.
    const auto failed = static_cast<toff_t>(-1);
    IoDevice::Origin origin;
    switch (whence) {
    case SEEK_SET: origin = IoDevice::Begin; break;
    case SEEK_CUR: origin = IoDevice::Current; break;
    case SEEK_END: origin = IoDevice::End; break;
    default: return failed;
    }
    try {
        // Relative seeks arrive as two's complement in the unsigned offset.
        const auto signedOffset = static_cast<long long>(offset);
        // An offset whose bits read as -8 is a valid step back from the current position or the
        // end, but from the beginning it would lie before the file.
        if (origin == IoDevice::Begin && signedOffset < 0)
            return failed;
        IoDevice& device = deviceOf(handle);
        device.seek(signedOffset, origin);
        // libtiff expects the resulting absolute position, also after a relative seek, so it is
        // asked of the device.
        const long long position = device.pos();
        return position < 0 ? failed : static_cast<toff_t>(position);
    } catch (...) {
        return failed;
    }
}

int closeProc(thandle_t handle)
{
    try {
        deviceOf(handle).close();
    } catch (...) {
        return -1;
    }
    return 0;
}

toff_t sizeProc(thandle_t handle)
{
    try {
        const long long size = deviceOf(handle).size();
        // The result is unsigned and cannot carry a negative error: -1 would look like an enormous
        // file, so an unknown size is reported as 0.
        return size < 0 ? 0 : static_cast<toff_t>(size);
    } catch (...) {
        return 0;
    }
}

// Mapping is switched off with the "m" mode letter; should libtiff ask anyway, it is told no.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

void ignoreMessage(const char*, const char*, va_list) {}
void ignoreMessageExt(thandle_t, const char*, const char*, va_list) {}
// Returning 1 tells libtiff that the message is dealt with, so it does not go on to the global
// handlers.
int ignoreMessageExtR(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

// With TIFF_VARIABLE libtiff passes the count as a uint16_t, with TIFF_VARIABLE2 as a uint32_t.
// TIFFGetField is variadic, so the compiler does not catch a count variable of the wrong width.
constexpr short Variable = TIFF_VARIABLE;
constexpr short Variable2 = TIFF_VARIABLE2;

// Names are libtiff's own storage: they must outlive every handle.
char AcqTime[] = "KIVAcqTime";
// The arrays are not const because TIFFFieldInfo declares the field name as a plain char pointer.
char Calibration[] = "KIVCalibration";
char Aspect[] = "KIVAspect";
char CompPlanes[] = "KIVCompPlanes";
char Position[] = "KIVPosition";
char Data[] = "KIVData";
char DataSeq[] = "KIVDataSeq";
char Variant[] = "KIVVariant";
char VariantSeq[] = "KIVVariantSeq";
char LsmInfo[] = "TIF_CZ_LSMINFO";
char LsmInfoData[] = "TIF_CZ_LSMINFODATA";
char LsmInfoHack[] = "TIF_CZ_LSMINFOHACK";
char ExifColorSpace[] = "EXIFTAG_COLORSPACE";
char SisInfo[] = "TIF_SIS_INFO";

// Every field passes its count with the value; blobs take 32-bit counts so that sections
// above 64 KiB are kept whole.
const TIFFFieldInfo PrivateTags[] = {
    {65325, Variable, Variable, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, AcqTime},
    {65326, Variable, Variable, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, Calibration},
    {65327, Variable, Variable, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, Aspect},
    {65328, Variable, Variable, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, CompPlanes},
    {65329, Variable, Variable, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, Position},
    {65330, Variable2, Variable2, TIFF_BYTE, FIELD_CUSTOM, 1, 1, Data},
    {65331, Variable2, Variable2, TIFF_BYTE, FIELD_CUSTOM, 1, 1, DataSeq},
    {65332, Variable2, Variable2, TIFF_BYTE, FIELD_CUSTOM, 1, 1, Variant},
    {65333, Variable2, Variable2, TIFF_BYTE, FIELD_CUSTOM, 1, 1, VariantSeq},
    {34412, Variable2, Variable2, TIFF_BYTE, FIELD_CUSTOM, 1, 1, LsmInfo},
    {34413, Variable2, Variable2, TIFF_BYTE, FIELD_CUSTOM, 1, 1, LsmInfoData},
    {34414, Variable, Variable, TIFF_BYTE, FIELD_CUSTOM, 1, 1, LsmInfoHack},
    {40961, Variable, Variable, TIFF_SHORT, FIELD_CUSTOM, 1, 1, ExifColorSpace},
    {33560, Variable, Variable, TIFF_LONG, FIELD_CUSTOM, 1, 1, SisInfo},
};

// A tag met before its definition was merged is kept by libtiff with a definition of its
// own, so the count width and the element type are asked of the field, not assumed.
bool customArray(TIFF* tiff, std::uint32_t tag, const void*& data, std::uint32_t& count, TIFFDataType& type)
{
    const TIFFField* field = TIFFFindField(tiff, tag, TIFF_ANY);
    // For a field that does not pass its count, TIFFGetField expects other arguments than the
    // count and pointer pair used below.
    if (!field || !TIFFFieldPassCount(field))
        return false;
    void* values = nullptr;
    if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
        std::uint32_t n = 0;
        if (!TIFFGetField(tiff, tag, &n, &values))
            return false;
        count = n;
    } else {
        std::uint16_t n = 0;
        if (!TIFFGetField(tiff, tag, &n, &values))
            return false;
        count = n;
    }
    // A present tag without stored values still succeeds, with count 0, so callers must check the
    // count before they read.
    if (!values)
        count = 0;
    // Points into libtiff's storage for the current directory: do not free it, and copy what must
    // outlast a directory change or the handle.
    data = values;
    type = TIFFFieldDataType(field);
    return true;
}

} // namespace

// On a writable handle TIFFClose first flushes pending data, then calls closeProc(), so the device
// must still be open at this point.
void TiffCloser::operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }

TiffHandle open(IoDevice& device, const char* mode)
{
    // These four handlers are global to the process and also affect other users of libtiff in it;
    // the two set on the options below belong to this handle alone.
    TIFFSetErrorHandler(ignoreMessage);
    TIFFSetWarningHandler(ignoreMessage);
    TIFFSetErrorHandlerExt(ignoreMessageExt);
    TIFFSetWarningHandlerExt(ignoreMessageExt);

    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options)
        return nullptr;
    // Caps each single allocation, so a file that declares an absurd size makes the libtiff call
    // fail instead of taking the memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(Limits::MaxLibtiffAllocation));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreMessageExtR, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreMessageExtR, nullptr);
    // The handle is a void pointer that deviceOf() casts back to IoDevice, so exactly an IoDevice
    // pointer must go in, not one to a derived class. libtiff copies the options, which may
    // therefore be freed on return.
    return TiffHandle(TIFFClientOpenExt("", mode, &device, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                                        unmapProc, options.get()));
}

// Needs an open handle, and opening for reading has already loaded the first directory. Its
// private tags may thus carry definitions libtiff made up itself, which customArray() allows for.
void registerPrivateTags(TIFF* tiff)
{
    TIFFMergeFieldInfo(tiff, PrivateTags, static_cast<std::uint32_t>(std::size(PrivateTags)));
}

bool customBytes(TIFF* tiff, std::uint32_t tag, const std::uint8_t*& data, std::uint32_t& count)
{
    const void* values = nullptr;
    std::uint32_t n = 0;
    TIFFDataType type = TIFF_NOTYPE;
    // Checks the element width, not the exact type, so a blob stored as ASCII or UNDEFINED is
    // accepted like BYTE. On failure both outputs keep their old values.
    if (!customArray(tiff, tag, values, n, type) || TIFFDataWidth(type) != 1)
        return false;
    data = static_cast<const std::uint8_t*>(values);
    count = n;
    return true;
}

bool customFirstNumber(TIFF* tiff, std::uint32_t tag, double& value)
{
    const void* values = nullptr;
    std::uint32_t n = 0;
    TIFFDataType type = TIFF_NOTYPE;
    if (!customArray(tiff, tag, values, n, type) || n == 0)
        return false;
    // The element type decides how the memory is read: a SHORT 3 must be read as two bytes to give
    // 3.0. All four types convert to double without loss.
    switch (type) {
    case TIFF_DOUBLE: value = *static_cast<const double*>(values); return true;
    case TIFF_FLOAT: value = *static_cast<const float*>(values); return true;
    case TIFF_SHORT: value = *static_cast<const std::uint16_t*>(values); return true;
    case TIFF_LONG: value = *static_cast<const std::uint32_t*>(values); return true;
    default: return false;
    }
}

} // namespace Kiv::TiffClient
