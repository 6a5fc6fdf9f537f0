// A lite-variant buffer: the tree walk and its conversion to JSON.
#include "FuzzSupport.h"

#include "io/ByteVector.h"
#include "metadata/LiteVariantJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Kiv::ByteVector buffer(data, data + size);
    VxqFuzz::tolerate([&] { Kiv::JsonMetadata::jsonFromLiteVariant(buffer).dump(); });
    return 0;
}
