// A container file image: chunk map, metadata chunks, raw and zlib frames; read from memory,
// then from a file (through the file and through mappings) and through the facade.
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
    VxqFuzz::readAsFile(data, size, ".vxq", Kiv::IoImageFileDevice::LoadChunkMap);
    return 0;
}
