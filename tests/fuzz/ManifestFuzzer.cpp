// A manifest text over a scratch folder of real frame files: every document and the frames
// read whole. The folder also holds a link to a frame inside, a link to a folder outside, a
// FIFO and a folder named like a frame; a pixel of the frame outside read back, or a FIFO
// that blocks (a timeout), is a finding.
#include "FuzzSupport.h"

#include "jsonfile/JsonFileDevice.h"
#include "tiff/TifFileDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Every pixel of the frame outside the set holds this; no frame inside has the byte.
constexpr std::uint8_t kOutsideByte = 0xEE;

void writeFrame(const std::string& path, std::uint8_t value)
{
    Kiv::TifFileDevice tiff(path);
    if (!tiff.open(Kiv::IoDevice::Write, 3, nullptr))
        std::abort();
    tiff.setAttributes({{"widthPx", 4},
                        {"heightPx", 3},
                        {"componentCount", 1},
                        {"bitsPerComponentInMemory", 16},
                        {"sequenceCount", 1}});
    auto frame = tiff.imageData(0);
    if (!frame->open(Kiv::IoImageDataDevice::Write))
        std::abort();
    const std::vector<std::uint8_t> pixels(4 * 3 * 2, value);
    frame->setPackedImage(pixels.data(), 8);
    frame->close();
    tiff.close();
}

// set/{a,b,c}.tif, set/sub/d.tif, set/in.tif -> a.tif, set/out -> ../outside,
// set/pipe.tif (FIFO), set/dir.tif (folder), outside/victim.tif.
std::string scratchManifest()
{
    static const std::string manifest = [] {
        const fs::path root = fs::temp_directory_path() / ("vxq-fuzz-manifest-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "set" / "sub");
        fs::create_directories(root / "set" / "dir.tif");
        fs::create_directories(root / "outside");
        writeFrame((root / "set" / "a.tif").string(), 0x11);
        writeFrame((root / "set" / "b.tif").string(), 0x22);
        writeFrame((root / "set" / "c.tif").string(), 0x33);
        writeFrame((root / "set" / "sub" / "d.tif").string(), 0x44);
        writeFrame((root / "outside" / "victim.tif").string(), kOutsideByte);
        fs::create_symlink("a.tif", root / "set" / "in.tif");
        fs::create_directory_symlink("../outside", root / "set" / "out");
        ::mkfifo((root / "set" / "pipe.tif").c_str(), 0600);
        static const fs::path removeAtExit = root;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(removeAtExit, ignored);
        });
        return (root / "set" / "set.json").string();
    }();
    return manifest;
}

void readFramesWhole(const Kiv::JsonFileDevice& device)
{
    std::uint32_t count = 0;
    VxqFuzz::tolerate([&] { count = device.sequenceCount(); });
    for (std::uint32_t i = 0; i < std::min(count, VxqFuzz::MaxFrames); ++i) {
        VxqFuzz::tolerate([&] {
            auto frame = device.imageData(i);
            if (!frame->open(Kiv::IoImageDataDevice::Read))
                return;
            const long long stride = frame->packedLineSize(4);
            const long long height = frame->height();
            if (stride <= 0 || height <= 0 || stride > VxqFuzz::MaxFrameBytes / height)
                return;
            std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride * height));
            for (long long plane = 0; plane < frame->planes(); ++plane) {
                frame->setCurrentPlane(plane);
                frame->packedImage(pixels.data(), stride);
                if (std::find(pixels.begin(), pixels.end(), kOutsideByte) != pixels.end())
                    std::abort(); // a frame file outside the manifest's folder was read
            }
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = scratchManifest();
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    } else {
        return 0;
    }
    Kiv::JsonFileDevice device(path);
    VxqFuzz::tolerate([&] {
        if (device.open(Kiv::IoDevice::Read, 0, nullptr)) {
            VxqFuzz::readEverything(device);
            readFramesWhole(device);
            VxqFuzz::tolerate([&] { device.allFrameFilenames(); });
            VxqFuzz::tolerate([&] { device.frameRef(0); });
        }
    });
    return 0;
}
