// A TIFF file image in memory: standard tags, private blobs and their sections, every frame.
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
    return 0;
}
