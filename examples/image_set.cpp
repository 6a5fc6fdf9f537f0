// Writes a two-frame, two-channel image set as a JSON manifest with TIFF frame files through
// the facade, then reads it back and checks every pixel.
#include "api/IoImageFile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs a round trip: the writer declares the geometry, stores each frame through its own frame
// object and closes before a second IoImageFile opens the same manifest. makeFrame supplies the
// pixels for writing and again for the comparison, so no copy of the written data is kept. These
// constants fix the buffer sizes on both sides. A failed open, an exception or a differing frame
// ends the run with exit code 1, wrong usage with 2.
constexpr long long Width = 64;
constexpr long long Height = 48;
constexpr int Channels = 2;
constexpr std::uint32_t Frames = 2;

std::vector<std::uint16_t> makeFrame(std::uint32_t frame)
{
    std::vector<std::uint16_t> pixels(Width * Height * Channels);
    // The mask keeps each value within the 12 bits that main declares as significant. A frame has
    // 64 * 48 * 2 = 6144 elements, so the ramp wraps: element 4095 holds 4095 and element 4096
    // holds 0.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint16_t>((frame * 4096 + i) & 0x0FFF);
    return pixels;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MANIFEST.json\n", argv[0]);
        return 2;
    }
    const std::string manifest = argv[1];
    // Bytes per interleaved line: 64 pixels * 2 channels * 2 bytes = 256, without padding.
    const long long stride = Width * Channels * 2;
    try {
        Kiv::IoImageFile writer(manifest);
        if (!writer.open(Kiv::IoDevice::Write, 0, nullptr)) {
            std::fprintf(stderr, "%s: cannot create\n", manifest.c_str());
            return 1;
        }
        Kiv::IoImageFile::Attributes attributes;
        attributes.widthPx = Width;
        attributes.heightPx = Height;
        attributes.componentCount = Channels;
        // Samples occupy 16-bit words although 12 bits carry data; the uint16_t buffers and the
        // stride depend on the 16.
        attributes.bitsPerComponentInMemory = 16;
        attributes.bitsPerComponentSignificant = 12;
        attributes.sequenceCount = Frames;
        attributes.widthBytes = stride;
        writer.setAttributes(attributes);
        for (std::uint32_t i = 0; i < Frames; ++i) {
            auto frame = writer.imageData(i);
            if (!frame->open(Kiv::IoImageDataDevice::Write)) {
                std::fprintf(stderr, "frame %u: cannot create its files\n", i);
                return 1;
            }
            frame->setPackedImage(makeFrame(i).data(), stride);
            frame->close();
        }
        writer.close();

        Kiv::IoImageFile reader(manifest);
        if (!reader.open(Kiv::IoDevice::Read, 0, nullptr)) {
            std::fprintf(stderr, "%s: cannot open\n", manifest.c_str());
            return 1;
        }
        const auto metadata = reader.metadata();
        std::printf("%u frames of %lld x %lld, channels:", reader.sequenceCount(), Width, Height);
        for (const auto& channel : metadata.channels)
            std::printf(" %s", channel.channel.name.c_str());
        std::printf("\n");
        for (std::uint32_t i = 0; i < reader.sequenceCount(); ++i) {
            auto frame = reader.imageData(i);
            std::vector<std::uint16_t> pixels(Width * Height * Channels);
            if (!frame->open(Kiv::IoImageDataDevice::Read)) {
                std::fprintf(stderr, "frame %u: cannot open its files\n", i);
                return 1;
            }
            frame->packedImage(pixels.data(), stride);
            const bool same = pixels == makeFrame(i);
            std::printf("frame %u: %s\n", i, same ? "read back unchanged" : "DIFFERS");
            if (!same)
                return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
