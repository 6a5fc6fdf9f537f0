// vxqchunks: lists the chunks of a ".vxq" container; with --write-sample it first
// writes a small container through the library.
#include "container/ChunkedDevice.h"
#include "container/VxqFileDevice.h"
#include "io/IoFileDevice.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <exception>
#include <string>
#include <vector>

namespace {

using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using ChunkedDevice = Kiv::VxqFileDevice::ChunkedDevice;

// Two Z steps of 64 x 48 pixels, 16 bits, with the metadata sections a reader needs.
void writeSample(const std::string& path)
{
    // The numbers must agree with the loop below: 64 x 48 pixels of one 16-bit component make 6144
    // bytes per frame, and the sequence count and the loop count are both 2.
    const nlohmann::json raw = {
        {"Attributes_dic",
         {{"uiWidth_u32", 64u},
          {"uiHeight_u32", 48u},
          {"uiComp_u32", 1u},
          {"uiBpcInMemory_u32", 16u},
          {"uiBpcSignificant_u32", 16u},
          {"uiSequenceCount_u32", 2u},
          {"eCompression_i32", 2},
          {"dCompressionParam_dbl", 0.0}}},
        {"Experiment_dic", {{"eType_u32", 4u}, {"uLoopPars_dic", {{"uiCount_u32", 2u}, {"dZStep_dbl", 0.5}}}}},
        {"Metadata_dic",
         {{"dCalibration_dbl", 0.25},
          {"bCalibrated_bol", true},
          {"sPicturePlanes_dic",
           {{"uiCount_u32", 1u},
            {"sPlaneNew_dic", {{"i0000000000_dic", {{"sDescription_str", "sample"}, {"uiCompCount_u32", 1u}}}}}}}}},
        {"TextInfo_dic", {{"TextInfoItem_5_str", "written by vxqchunks"}}}};

    Kiv::VxqFileDevice device(path);
    std::int32_t error = 0;
    if (!device.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, &error))
        throw std::runtime_error("cannot create " + path + " (code " + std::to_string(error) + ")");
    device.setRawMetadata(raw);
    for (std::uint32_t step = 0; step < 2; ++step) {
        Kiv::ByteVector frame(64 * 48 * 2);
        for (std::size_t i = 0; i < frame.size() / 2; ++i) {
            // The largest value is 3071 * 7 + 1000 = 22497, so the cast to 16 bits loses nothing.
            // The second step is the same ramp raised by 1000, which tells the two frames apart.
            const auto value = static_cast<std::uint16_t>(i * 7 + step * 1000);
            // The buffer holds bytes, so each value is copied in rather than written through a
            // 16-bit pointer; its bytes keep the machine's order.
            std::memcpy(frame.data() + 2 * i, &value, 2);
        }
        device.setImageData(frame, step);
    }
    const std::string note = "written by vxqchunks";
    // The iterator pair copies the 20 characters without a terminating zero.
    device.setChunkedData("CustomData|Note!", Kiv::ByteVector(note.begin(), note.end()));
    // The file has to be finished here, because main() opens the same path next to list it.
    device.close();
}

// Returns the process exit code: 0 after a listing, 1 when the container cannot be opened. It
// works on the chunk layer directly and does not interpret the metadata or the frames.
int listChunks(const std::string& path)
{
    ChunkedDevice chunked(std::make_unique<Kiv::IoFileDevice>(path));
    int error = 0;
    if (!chunked.open(IoDevice::Read, IoImageFileDevice::LoadChunkMap, &error)) {
        std::fprintf(stderr, "%s: not a readable container (code %d)\n", path.c_str(), error);
        return 1;
    }
    const auto [major, minor] = chunked.version();
    std::printf("%s: version %d.%d, %lld bytes\n", path.c_str(), major, minor, chunked.device()->size());
    std::printf("%12s %12s  %s\n", "position", "length", "name");
    for (const std::string& name : chunked.chunkNames()) {
        // Reset for each name, so a lookup that writes nothing prints zeros and not the numbers of
        // the previous row.
        long long position = 0;
        long long length = 0;
        chunked.hasChunkInMap(name, &position, &length);
        std::printf("%12lld %12lld  %s\n", position, length, name.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 3 && std::strcmp(argv[1], "--write-sample") == 0) {
            writeSample(argv[2]);
            return listChunks(argv[2]);
        }
        // The dash test sends a lone --write-sample to the usage text instead of taking it as a
        // file name. A file whose name starts with a dash can be given as ./-name.
        if (argc == 2 && argv[1][0] != '-')
            return listChunks(argv[1]);
        std::fprintf(stderr, "usage: vxqchunks FILE.vxq\n       vxqchunks --write-sample FILE.vxq\n");
        // Exit code 2 marks wrong arguments, apart from the 1 used for failures on the file
        // itself.
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vxqchunks: %s\n", e.what());
        return 1;
    }
}
