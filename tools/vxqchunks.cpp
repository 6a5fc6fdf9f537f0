// vxqchunks: lists the chunks of a ".vxq" container; with --write-sample it first
// writes a small container through the library.
#include "container/ChunkedDevice.h"
#include "io/IoFileDevice.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using Kiv::IoDevice;
using Kiv::IoImageFileDevice;
using ChunkedDevice = Kiv::VxqFileDevice::ChunkedDevice;

void writeSample(const std::string& path)
{
    ChunkedDevice chunked(std::make_unique<Kiv::IoFileDevice>(path));
    int error = 0;
    if (!chunked.open(IoDevice::Write | IoDevice::Update, IoImageFileDevice::StoreChunkMap, &error))
        throw std::runtime_error("cannot create " + path + " (code " + std::to_string(error) + ")");

    const std::string note = "written by vxqchunks";
    chunked.storeChunk("CustomData|Note!", note.data(), note.size());
    std::vector<std::uint16_t> frame(64 * 48);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint16_t>(i * 7);
    chunked.storeChunk("ImageDataSeq|0!", frame.data(), frame.size() * sizeof(frame[0]));
    const long long reserved = chunked.newChunk();
    chunked.writeChunk(reserved, "ImageDataSeq|1!", nullptr, frame.size() * sizeof(frame[0]));
    chunked.setChunkIntoMap("ImageDataSeq|1!", reserved, static_cast<long long>(frame.size() * sizeof(frame[0])));
    chunked.close();
}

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
        if (argc == 2 && argv[1][0] != '-')
            return listChunks(argv[1]);
        std::fprintf(stderr, "usage: vxqchunks FILE.vxq\n       vxqchunks --write-sample FILE.vxq\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vxqchunks: %s\n", e.what());
        return 1;
    }
}
