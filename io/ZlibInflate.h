// Inflating zlib streams (RFC 1950) into a caller's buffer, for compressed frames and
// compressed metadata; ISA-L does the work, zlib stays the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Kiv {

// Input is handed to the inflater in portions of at most this many bytes; `beforeStep`
// runs before each portion's work, so a caller can stop a long inflate by throwing there.
constexpr std::size_t InflatePortion = 65536;

// Inflates one zlib stream into target[0, targetSize). Returns true when the stream ended
// (adler-32 checked) within the target, with *produced bytes written; false for a damaged
// or truncated stream, a header zlib would refuse, or more output than the target holds.
// Bytes beyond *produced are left as they were. Accepts and rejects what zlib's inflate does.
bool inflateZlibStream(std::uint8_t* target, std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize,
                       std::size_t* produced, const std::function<void()>& beforeStep = {});

// Inflates the first targetSize bytes of one zlib stream and stops there: for readers that
// need only a prefix (the rows above a rectangle's end, a TIFF strip whose stream runs on).
// Returns true when the target was filled (the rest of the stream and its checksum are not
// read) or the stream ended within it (checksum checked); *produced says how many bytes came.
bool inflateZlibPrefix(std::uint8_t* target, std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize,
                       std::size_t* produced, const std::function<void()>& beforeStep = {});

} // namespace Kiv
