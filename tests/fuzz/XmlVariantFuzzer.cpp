// An XML variant document: parsing into a variant tree and the conversion to JSON.
#include "FuzzSupport.h"

#include "io/ByteVector.h"
#include "metadata/VariantJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Kiv::ByteVector buffer(data, data + size);
    VxqFuzz::tolerate([&] { Kiv::JsonMetadata::jsonFromSerializedVariant(buffer).dump(); });
    return 0;
}
