// A container file image in memory: chunk map, metadata chunks, raw and zlib frames.
#include "FuzzSupport.h"

#include "container/VxqFileDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Kiv::VxqFileDevice device(size, data);
    std::int32_t error = 0;
    VxqFuzz::tolerate([&] {
        if (device.open(Kiv::IoDevice::Read, Kiv::IoImageFileDevice::LoadChunkMap, &error))
            VxqFuzz::readEverything(device);
    });
    return 0;
}
