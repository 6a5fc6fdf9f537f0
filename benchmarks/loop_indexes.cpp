// Loop-index list of 100 000 frames over three loops: experiment() against copying
// an already built list of the same shape (the allocation floor), measured in one run.
#include "metadata/JsonExperiment.h"
#include "metadata/JsonNaming.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace Kiv::JsonMetadata;
using Clock = std::chrono::steady_clock;
using LoopIndexList = std::vector<std::vector<std::uint32_t>>;

namespace {

// One loop level as raw metadata: its kind and its frame count, with no nested level yet.
json counted(std::uint32_t kind, std::uint32_t count)
{
    return json{{"eType_u32", kind}, {"uLoopPars_dic", {{"uiCount_u32", count}}}};
}

// Time 100 x custom 50 x discrete XY 20: three nested loops, 100 000 frames.
json rawMetadata()
{
    // Built from the inside out, each level complete before it is placed in its parent. The counts
    // multiply to 100 x 50 x 20 = 100000, which has to agree with the sequence counts given here
    // and in main.
    json inner = counted(3, 20);
    json middle = counted(7, 50);
    middle["ppNextLevelEx_dic"]["i0000000000_dic"] = inner;
    json outer = counted(1, 100);
    outer["ppNextLevelEx_dic"]["i0000000000_dic"] = middle;
    return json{{"Attributes_dic", {{"uiSequenceCount_u32", 100000u}}}, {"Experiment_dic", outer}};
}

// Keeps the shortest round in milliseconds, the one least disturbed by other load.
template <class Work>
double bestMs(int rounds, Work&& work)
{
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main()
{
    const json raw = rawMetadata();
    const json attributes = {{"sequenceCount", 100000u}};
    constexpr int kRounds = 15;

    // Filled by the timed call itself and then used as the source of the copy below, so both
    // timings concern lists of the same shape.
    LoopIndexList built;
    const double experimentMs = bestMs(kRounds, [&] { experiment(raw, attributes, built); });

    LoopIndexList copy;
    // Constructing a new list from iterators allocates all the inner vectors in each round. Plain
    // assignment to copy could reuse the storage left by the previous round and would not measure
    // allocation.
    const double copyMs = bestMs(kRounds, [&] { copy = LoopIndexList(built.begin(), built.end()); });

    Kiv::LoopIndexOdometer odometer;
    experiment(raw, attributes, odometer);
    // Summed over all rounds and printed at the end, so the lookups have a visible result and
    // cannot be optimized away.
    std::uint64_t checksum = 0;
    const double lookupMs = bestMs(kRounds, [&] {
        for (std::uint64_t n = 0; n < odometer.size(); ++n)
            checksum += odometer.indexesAt(n)[2];
    });

    std::printf("frames %zu, loops %zu (checksum %llu)\n", built.size(), built.front().size(),
                static_cast<unsigned long long>(checksum));
    std::printf("experiment() with list     %8.3f ms  ratio %.2f x copy of the list\n", experimentMs,
                experimentMs / copyMs);
    std::printf("copy of a built list       %8.3f ms  (reference)\n", copyMs);
    std::printf("odometer lookup, all frames %7.3f ms  ratio %.2f x copy of the list\n", lookupMs, lookupMs / copyMs);
    // The exit code reports a list of the wrong length, so a script running the benchmark notices
    // it.
    return built.size() == 100000 ? 0 : 1;
}
