// The ISA-L inflater against zlib's own: same bytes, same verdict, for whole, cut, damaged
// and oddly wrapped streams, and the per-portion hook that carries the abort check.
#include "io/ZlibInflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A default-built Outcome is a refusal with no bytes, and equality compares both fields. Two
// refusals are therefore equal however far each inflater got, while two successes must also agree
// byte for byte.
struct Outcome {
    bool ok = false;
    Bytes bytes; // the produced bytes when ok
    bool operator==(const Outcome&) const = default;
};

// Compresses in a single call: deflateBound gives room for the worst case, so Z_FINISH must reach
// Z_STREAM_END at once. Window bits of 15 ask for the zlib wrapping, a two-byte header in front
// and an Adler-32 checksum behind.
Bytes deflated(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case; without this trim the stream would carry unused
    // bytes after its checksum.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

Outcome byZlib(const Bytes& stream, std::size_t targetSize)
{
    // An empty vector may have a null data(), so at least one byte stands behind the pointer. The
    // length passed on is still the real target size, 0 included.
    Bytes target(std::max<std::size_t>(targetSize, 1));
    uLongf length = static_cast<uLongf>(targetSize);
    const int status = uncompress(target.data(), &length, stream.data(), static_cast<uLong>(stream.size()));
    if (status != Z_OK)
        return {};
    // uncompress has replaced length with the count it produced, so a target 100 bytes too large
    // shrinks back to the data's own size.
    target.resize(length);
    return {true, target};
}

Outcome byIsal(const Bytes& stream, std::size_t targetSize)
{
    // Filled with a marker, so bytes beyond the produced length can be checked untouched.
    Bytes target(targetSize, 0xA5);
    std::size_t produced = 0;
    // A refusal drops whatever was written so far; only the verdict is compared in that case.
    if (!Kiv::inflateZlibStream(target.data(), target.size(), stream.data(), stream.size(), &produced))
        return {};
    for (std::size_t i = produced; i < target.size(); ++i)
        if (target[i] != 0xA5)
            throw std::runtime_error("bytes beyond the output were written");
    target.resize(produced);
    return {true, target};
}

// zlib's inflate run until `targetSize` bytes came out or the stream ended, as a reader that
// needs only a prefix drives it.
Outcome byZlibPrefix(const Bytes& stream, std::size_t targetSize)
{
    Bytes target(targetSize);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return {};
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = target.data();
    z.avail_out = static_cast<uInt>(target.size());
    int status = Z_OK;
    // Once the input is used up, a further call can make no progress and returns Z_BUF_ERROR,
    // which ends the loop. A cut stream therefore leaves with a status other than Z_OK and is
    // refused.
    while (z.avail_out > 0 && status == Z_OK)
        status = inflate(&z, Z_SYNC_FLUSH);
    // Two endings count as success: the stream ended, perhaps with fewer bytes than asked for, or
    // the target filled up first. In the second case the checksum may not have been reached, so
    // damage further on does not matter.
    const bool ok = status == Z_STREAM_END || (status == Z_OK && z.avail_out == 0);
    target.resize(z.total_out);
    inflateEnd(&z);
    return ok ? Outcome{true, target} : Outcome{};
}

Outcome byIsalPrefix(const Bytes& stream, std::size_t targetSize)
{
    Bytes target(targetSize, 0xA5);
    std::size_t produced = 0;
    if (!Kiv::inflateZlibPrefix(target.data(), target.size(), stream.data(), stream.size(), &produced))
        return {};
    target.resize(produced);
    return {true, target};
}

// A smooth 16-bit picture, as microscope frames are, and noise that does not compress.
Bytes smoothFrame(int width, int height)
{
    // Samples are stored low byte first, two bytes each, so a frame holds 2 x width x height
    // bytes. Values stay between 200 and 1804: the first is 1000, or 0x03E8, stored as E8 03. The
    // small modulo term keeps neighbouring samples from being perfectly smooth.
    Bytes bytes;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto v = static_cast<std::uint16_t>(1000 + 800 * std::sin(x * 0.01) * std::cos(y * 0.013) +
                                                      (x * 7 + y * 13) % 5);
            bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    return bytes;
}

Bytes noise(std::size_t size, unsigned seed)
{
    // The C++ standard fixes this generator's sequence, so one seed gives the same bytes on every
    // platform and a failure can be repeated.
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

struct StreamCase {
    const char* name;
    Bytes data;
    int level;
    int strategy;
};

// Level and strategy steer which block kinds zlib emits: level 0 only stores, Z_FIXED rules out
// dynamic codes, Z_HUFFMAN_ONLY finds no matches and Z_RLE matches only at distance one. A stored
// block holds at most 65535 bytes, so the 150000 bytes of noise need several. The two tiny inputs
// cover streams that are almost all wrapping.
std::vector<StreamCase> streamCases()
{
    return {
        {"smooth frame, several input portions", smoothFrame(300, 400), 6, Z_DEFAULT_STRATEGY},
        {"smooth frame, level 1", smoothFrame(200, 50), 1, Z_DEFAULT_STRATEGY},
        {"smooth frame, level 9", smoothFrame(200, 50), 9, Z_DEFAULT_STRATEGY},
        {"stored blocks", noise(150000, 1), 0, Z_DEFAULT_STRATEGY},
        {"incompressible", noise(70000, 2), 6, Z_DEFAULT_STRATEGY},
        {"fixed codes", smoothFrame(100, 40), 6, Z_FIXED},
        {"codes only", smoothFrame(100, 40), 6, Z_HUFFMAN_ONLY},
        {"long runs", Bytes(100000, 7), 6, Z_RLE},
        {"empty", Bytes(), 6, Z_DEFAULT_STRATEGY},
        {"one byte", Bytes(1, 42), 6, Z_DEFAULT_STRATEGY},
    };
}

TEST(ZlibInflate, WholeStreamsGiveZlibsBytesForAnyTargetSize)
{
    for (const StreamCase& c : streamCases()) {
        const Bytes stream = deflated(c.data, c.level, c.strategy);
        const std::size_t n = c.data.size();
        // uncompress treats a target of 0 bytes as 1, so one short is tried from 2 bytes on.
        for (const std::size_t target : {n, n + 100, n > 1 ? n - 1 : n}) {
            // zlib is run afresh for each target size and serves as the expected value; the test
            // states a verdict of its own only two lines further down.
            const Outcome zlib = byZlib(stream, target);
            EXPECT_EQ(byIsal(stream, target), zlib) << c.name << ", target " << target;
            EXPECT_EQ(zlib.ok, target >= n) << c.name; // the table covers both verdicts
        }
        // No verdict is written down for bytes behind the checksum: whatever uncompress decides is
        // what the inflater must decide.
        Bytes trailing = stream;
        trailing.insert(trailing.end(), {1, 2, 3});
        EXPECT_EQ(byIsal(trailing, n), byZlib(trailing, n)) << c.name << ", bytes after the stream";
    }
}

TEST(ZlibInflate, StreamsCutShortFailLikeZlib)
{
    for (const StreamCase& c : streamCases()) {
        const Bytes stream = deflated(c.data, c.level, c.strategy);
        // Every cut near both ends, and cuts spread through the middle.
        std::vector<std::size_t> cuts;
        // The bound of stream.size() keeps the second cut from wrapping below zero on streams
        // shorter than 12 bytes. For 8 bytes, k runs from 0 to 7 and gives the cuts 0 to 7 from
        // both sides; the repeats do no harm.
        for (std::size_t k = 0; k < std::min<std::size_t>(stream.size(), 12); ++k) {
            cuts.push_back(k);
            cuts.push_back(stream.size() - 1 - k);
        }
        // k stops at 39, so the result is always below the full size: 8 x 39 / 40 gives 7. The
        // uncut stream would succeed and break the expectation below.
        for (std::size_t k = 1; k < 40; ++k)
            cuts.push_back(stream.size() * k / 40);
        for (const std::size_t cut : cuts) {
            const Bytes shorter(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
            const Outcome zlib = byZlib(shorter, c.data.size());
            // Even losing just the last checksum byte must fail, although all the data may already
            // be out, because uncompress insists on reaching the end of the stream.
            EXPECT_FALSE(zlib.ok);
            EXPECT_EQ(byIsal(shorter, c.data.size()), zlib) << c.name << ", cut at " << cut;
        }
    }
}

TEST(ZlibInflate, DamagedStreamsGetZlibsVerdict)
{
    // One generator runs through all the cases, so adding a case or a trial shifts the flips of
    // those that follow it.
    std::mt19937 random(16);
    // Indexed by the verdict as a number: [0] counts streams zlib refused, [1] those it still
    // accepted.
    int verdictsSeen[2] = {0, 0};
    for (const StreamCase& c : streamCases()) {
        const Bytes stream = deflated(c.data, c.level, c.strategy);
        // Single bit flips: dense over the header and block headers at the start, sampled after.
        for (int trial = 0; trial < 600; ++trial) {
            Bytes damaged = stream;
            // The first 300 trials walk the leading bytes in order and wrap on shorter streams:
            // with 8 bytes, trial 10 hits position 2 again, with a newly drawn bit.
            const std::size_t position =
                trial < 300 ? static_cast<std::size_t>(trial) % std::min<std::size_t>(stream.size(), 300)
                            : random() % stream.size();
            damaged[position] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            const Outcome zlib = byZlib(damaged, c.data.size());
            ++verdictsSeen[zlib.ok];
            ASSERT_EQ(byIsal(damaged, c.data.size()), zlib) << c.name << ", flip at " << position;
        }
    }
    // Guards against a test that passes without meaning, where no flip was ever refused.
    EXPECT_GT(verdictsSeen[0], 0);
}

TEST(ZlibInflate, PrefixesStopWhenFullAndAgreeWithZlibOnCutAndDamagedStreams)
{
    std::mt19937 random(31);
    for (const StreamCase& c : streamCases()) {
        const Bytes stream = deflated(c.data, c.level, c.strategy);
        const std::size_t n = c.data.size();
        for (const std::size_t want : {std::size_t{1}, n / 3 + 1, n > 1 ? n - 1 : 1, n, n + 100}) {
            // Unlike a whole inflate, which fails when the target is one byte short, a prefix must
            // succeed on an intact stream for any wanted size. An empty input also brings in a
            // wanted size of 0.
            const Outcome prefix = byIsalPrefix(stream, want);
            ASSERT_TRUE(prefix.ok) << c.name << ", prefix " << want;
            // When more is wanted than the data holds, the prefix ends with the data: wanting n +
            // 100 yields n bytes and still succeeds.
            EXPECT_EQ(prefix.bytes,
                      Bytes(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(std::min(want, n))))
                << c.name << ", prefix " << want;
            // A stream cut after the bytes a prefix needs still gives the prefix; one cut
            // before them fails; both as zlib decides.
            for (const std::size_t cut : {stream.size() / 4, stream.size() / 2, stream.size() - 1}) {
                const Bytes shorter(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
                EXPECT_EQ(byIsalPrefix(shorter, want), byZlibPrefix(shorter, want))
                    << c.name << ", prefix " << want << ", cut at " << cut;
            }
            for (int trial = 0; trial < 60; ++trial) {
                Bytes damaged = stream;
                const std::size_t position = random() % stream.size();
                damaged[position] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                const Outcome zlib = byZlibPrefix(damaged, want);
                const Outcome isal = byIsalPrefix(damaged, want);
                // The inflater reads ahead of zlib and may see damage zlib has not reached
                // yet; a prefix it accepts must be one zlib accepts, with the same bytes.
                ASSERT_TRUE(!isal.ok || zlib.ok) << c.name << ", prefix " << want << ", flip at " << position;
                // Nothing is compared when only zlib accepts, as that is the one disagreement
                // allowed here.
                if (isal.ok) {
                    ASSERT_EQ(isal.bytes, zlib.bytes) << c.name << ", flip at " << position;
                }
            }
        }
    }
}

TEST(ZlibInflate, HeadersAreJudgedAsZlibJudgesThem)
{
    const Bytes data = smoothFrame(64, 64);
    const Bytes good = deflated(data, 6);
    // Swaps only the two header bytes of a valid stream. The compressed body and its checksum stay
    // intact, so the verdict hangs on the header alone.
    auto withHeader = [&](std::uint8_t cmf, std::uint8_t flagBits) {
        Bytes stream = good;
        stream[0] = cmf;
        // The low five bits make the 16-bit header a multiple of 31.
        const unsigned base = (static_cast<unsigned>(cmf) << 8) | (flagBits & 0xE0u);
        // For 0x18 and no flags, the base 0x1800 is 6144, which leaves 6 over 31, so 25 is added
        // and 6169 is 31 x 199. For 0x7820 the remainder is already 0, and the outer modulo turns
        // 31 into 0 instead of spilling over the five bits.
        stream[1] = static_cast<std::uint8_t>((flagBits & 0xE0u) + (31 - base % 31) % 31);
        return stream;
    };
    struct HeaderCase {
        const char* name;
        Bytes stream;
    };
    Bytes badCheck = good;
    // Changing the header by one means it is no longer a multiple of 31, while method and window
    // stay valid.
    badCheck[1] ^= 1;
    const std::vector<HeaderCase> cases = {
        {"small window stated", withHeader(0x18, 0x00)}, // zlib accepts it and so must we
        {"window above 32 KiB", withHeader(0x88, 0x00)}, // zlib refuses it
        {"method other than deflate", withHeader(0x77, 0x00)},
        {"preset dictionary", withHeader(0x78, 0x20)},
        {"wrong check bits", badCheck},
        {"header only", Bytes(good.begin(), good.begin() + 2)},
        {"one byte", Bytes(good.begin(), good.begin() + 1)},
    };
    for (const HeaderCase& c : cases)
        EXPECT_EQ(byIsal(c.stream, data.size()), byZlib(c.stream, data.size())) << c.name;
    // Comparing with zlib alone would not show which way the verdict went, so the two window cases
    // are pinned here. They are found by position and must stay first and second in the list.
    EXPECT_TRUE(byIsal(cases[0].stream, data.size()).ok);
    EXPECT_FALSE(byIsal(cases[1].stream, data.size()).ok);
}

TEST(ZlibInflate, HookRunsBeforeEveryPortionAndMayStopTheInflate)
{
    const Bytes data = noise(200000, 3); // stored: the stream is as long as the data
    const Bytes stream = deflated(data, 0);
    Bytes target(data.size());
    int steps = 0;
    std::size_t produced = 0;
    ASSERT_TRUE(Kiv::inflateZlibStream(target.data(), target.size(), stream.data(), stream.size(), &produced,
                                       [&] { ++steps; }));
    EXPECT_EQ(target, data);
    // The stream length divided by the portion size, rounded up: one byte more than a portion
    // already counts as two. It is a lower bound, so extra calls of the hook are allowed.
    EXPECT_GE(steps, static_cast<int>((stream.size() + Kiv::InflatePortion - 1) / Kiv::InflatePortion));

    steps = 0;
    // The hook stops the inflate by throwing, and the exception must reach the caller unchanged
    // instead of becoming a false return. Throwing on the second call shows that stopping works
    // after a portion has been handled.
    EXPECT_THROW(Kiv::inflateZlibStream(target.data(), target.size(), stream.data(), stream.size(), &produced,
                                        [&] {
                                            if (++steps == 2)
                                                throw std::runtime_error("stop");
                                        }),
                 std::runtime_error);
    // The hook must not be called again once it has thrown.
    EXPECT_EQ(steps, 2);
}

} // namespace
