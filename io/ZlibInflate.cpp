// zlib streams through ISA-L's inflater. ISA-L is about twice as fast as zlib on frames;
// where it is more lenient than zlib (the window size in the header) the header is checked
// here first, so both accept and reject the same streams and produce the same bytes.
#include "io/ZlibInflate.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace Kiv {

namespace {

// The two header bytes as zlib's inflate checks them: deflate method, a window of at most
// 32 KiB, the check bits, and no preset dictionary (which zlib reports as an error here).
bool zlibHeaderAccepted(const std::uint8_t* source, std::size_t sourceSize)
{
    if (sourceSize < 2)
        return false;
    const unsigned cmf = source[0];
    const unsigned flg = source[1];
    const bool deflateMethod = (cmf & 0x0F) == 8;
    const bool windowFits = (cmf >> 4) <= 7;
    const bool checkBits = ((cmf << 8) | flg) % 31 == 0;
    const bool presetDictionary = (flg & 0x20) != 0;
    return deflateMethod && windowFits && checkBits && !presetDictionary;
}

enum class Stop { AtStreamEnd, WhenFull };

bool inflateZlib(std::uint8_t* target, std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize,
                 std::size_t* produced, const std::function<void()>& beforeStep, Stop stop)
{
    if (produced)
        *produced = 0;
    if (!zlibHeaderAccepted(source, sourceSize))
        return false;
    // The state holds two windows of history: too large for the stack of a worker thread.
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;
    state->next_in = const_cast<std::uint8_t*>(source);
    state->avail_in = 0;
    state->next_out = target;
    state->avail_out = 0;
    std::size_t inputLeft = sourceSize;
    std::size_t outputLeft = targetSize;
    constexpr std::size_t MaxStep = std::numeric_limits<std::uint32_t>::max();
    for (;;) {
        if (state->avail_in == 0 && inputLeft > 0) {
            state->avail_in = static_cast<std::uint32_t>(std::min(inputLeft, InflatePortion));
            inputLeft -= state->avail_in;
        }
        if (state->avail_out == 0 && outputLeft > 0) {
            state->avail_out = static_cast<std::uint32_t>(std::min(outputLeft, MaxStep));
            outputLeft -= state->avail_out;
        }
        if (beforeStep)
            beforeStep();
        const std::uint32_t inBefore = state->avail_in;
        const std::uint32_t outBefore = state->avail_out;
        if (isal_inflate(state.get()) != ISAL_DECOMP_OK)
            break; // damaged data, a wrong checksum or a dictionary request
        const bool full = state->avail_out == 0 && outputLeft == 0;
        if (state->block_state == ISAL_BLOCK_FINISH || (stop == Stop::WhenFull && full)) {
            if (produced)
                *produced = static_cast<std::size_t>(state->next_out - target);
            return true;
        }
        // No progress with both sides supplied where possible: the input ended early or
        // the output would not fit.
        const bool moreInput = state->avail_in == 0 && inputLeft > 0;
        const bool moreOutput = state->avail_out == 0 && outputLeft > 0;
        if (state->avail_in == inBefore && state->avail_out == outBefore && !moreInput && !moreOutput)
            break;
    }
    if (produced)
        *produced = static_cast<std::size_t>(state->next_out - target);
    return false;
}

} // namespace

bool inflateZlibStream(std::uint8_t* target, std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize,
                       std::size_t* produced, const std::function<void()>& beforeStep)
{
    return inflateZlib(target, targetSize, source, sourceSize, produced, beforeStep, Stop::AtStreamEnd);
}

bool inflateZlibPrefix(std::uint8_t* target, std::size_t targetSize, const std::uint8_t* source, std::size_t sourceSize,
                       std::size_t* produced, const std::function<void()>& beforeStep)
{
    return inflateZlib(target, targetSize, source, sourceSize, produced, beforeStep, Stop::WhenFull);
}

} // namespace Kiv
