// The blobs of the private metadata tags: named sections, flat or per frame, each a byte
// range of the blob. Every count, length and offset is checked against the blob; sections
// are kept as ranges, so a blob naming one range many times costs no copies.
#pragma once

#include "io/ByteVector.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Kiv::TiffBlob {

struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
};

using Sections = std::map<std::string, Span>;
using FrameSections = std::map<std::string, std::map<std::uint32_t, Span>>;

// The bytes of a span of `blob` (the caller's span came from parsing that blob).
ByteVector bytesOf(const ByteVector& blob, const Span& span);

// Adds the named sections of a flat blob; an earlier section of the same name is kept.
void parseFlat(const std::uint8_t* blob, std::size_t size, Sections& sections);

// Adds the per-frame items of a per-frame blob; an earlier name and key are kept.
void parsePerFrame(const std::uint8_t* blob, std::size_t size, FrameSections& sections);

} // namespace Kiv::TiffBlob
