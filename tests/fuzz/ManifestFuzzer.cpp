// A manifest text: every document and frame look-up. The frame files it names do not exist,
// so frames end at the missing file.
#include "FuzzSupport.h"

#include "jsonfile/JsonFileDevice.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

std::string manifestPath()
{
    static const std::string path = "/tmp/vxq-fuzz-manifest-" + std::to_string(::getpid()) + ".json";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = manifestPath();
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    } else {
        return 0;
    }
    {
        Kiv::JsonFileDevice device(path);
        VxqFuzz::tolerate([&] {
            if (device.open(Kiv::IoDevice::Read, 0, nullptr)) {
                VxqFuzz::readEverything(device);
                VxqFuzz::tolerate([&] { device.allFrameFilenames(); });
                VxqFuzz::tolerate([&] { device.frameRef(0); });
            }
        });
    }
    std::remove(path.c_str());
    return 0;
}
