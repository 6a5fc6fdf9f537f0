// A TIFF file image: standard tags, private blobs and their sections, every frame; read from
// memory, then from a file and through the facade.
#include "FuzzSupport.h"

#include "tiff/TifFileDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::TifFileDevice device(size, data);
    VxqFuzz::tolerate([&] {
        if (device.open(Kiv::IoDevice::Read, 0, nullptr)) {
            VxqFuzz::readEverything(device);
            VxqFuzz::tolerate([&] { device.customMetadata("ExperimentTiffV1_0"); });
        }
    });
    VxqFuzz::readAsFile(data, size, ".tif", 0);
    return 0;
}
