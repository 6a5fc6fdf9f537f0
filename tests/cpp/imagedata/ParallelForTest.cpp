// ParallelFor: the exact range splitting, the calling-thread cases and failures in workers.
#include "imagedata/Exception.h"
#include "imagedata/ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Both members hold offsets from the first index instead of raw indices, so a run that starts at
// 1000 compares directly with zero-based expectations. threadOf has one slot per item; order lists
// the offsets in the sequence in which the bodies ran.
struct RecordedRun {
    std::vector<std::thread::id> threadOf;
    std::vector<int> order;
};

template <class T>
RecordedRun runRecorded(T first, T last, int threads)
{
    RecordedRun run;
    // Sized before any worker starts, because the body writes by index and must not reallocate. A
    // reversed range gives size 0 instead of a huge unsigned count.
    run.threadOf.resize(static_cast<std::size_t>(last > first ? last - first : 0));
    std::mutex lock;
    Kiv::ParallelFor(
        first, last,
        [&](T i) {
            // push_back on the shared vector from several threads would be a data race. The guard
            // also makes order one well-defined sequence.
            std::lock_guard<std::mutex> guard(lock);
            run.threadOf[static_cast<std::size_t>(i - first)] = std::this_thread::get_id();
            run.order.push_back(static_cast<int>(i - first));
        },
        threads);
    return run;
}

// Contiguous [begin, end) ranges that ran on one thread each.
std::vector<std::pair<int, int>> rangesOf(const RecordedRun& run)
{
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < static_cast<int>(run.threadOf.size()); ++i) {
        // The empty() test comes first, so index i - 1 is not evaluated for i = 0. Threads A A A B
        // give {0, 3} and {3, 4}. Neighbouring ranges that ran on one thread would merge into one.
        if (ranges.empty() ||
            run.threadOf[static_cast<std::size_t>(i)] != run.threadOf[static_cast<std::size_t>(i - 1)])
            ranges.emplace_back(i, i + 1);
        else
            ranges.back().second = i + 1;
    }
    return ranges;
}

} // namespace

TEST(ParallelFor, SplitsIntoContiguousRanges)
{
    using Ranges = std::vector<std::pair<int, int>>;
    struct Case {
        long long items;
        int threads;
        Ranges ranges;
    };
    // The expected chunk is items / threads + 1 in whole numbers, with the last range cut at the
    // end. 10 on 4 gives chunks of 3 and a rest of 1, 100 on 2 gives 51 and 49, and 2 on 8 gives
    // chunks of 1, so two threads are enough.
    const Case cases[] = {
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {10, 3, {{0, 4}, {4, 8}, {8, 10}}},
        {5, 4, {{0, 2}, {2, 4}, {4, 5}}},
        {2, 8, {{0, 1}, {1, 2}}},
        {7, 2, {{0, 4}, {4, 7}}},
        {100, 2, {{0, 51}, {51, 100}}},
    };
    for (const Case& c : cases) {
        const RecordedRun run = runRecorded<long long>(1000, 1000 + c.items, c.threads);
        EXPECT_EQ(rangesOf(run), c.ranges) << c.items << " on " << c.threads;
        std::vector<std::thread::id> distinct;
        for (const auto& range : rangesOf(run)) {
            const std::thread::id id = run.threadOf[static_cast<std::size_t>(range.first)];
            // With more than one thread the caller only waits; no range may run on it.
            EXPECT_NE(id, std::this_thread::get_id());
            for (const auto& seen : distinct)
                EXPECT_NE(seen, id);
            distinct.push_back(id);
        }
    }
}

// The order of calls can be compared exactly here because a single thread makes it deterministic.
// Indices 3 to 8 are recorded as offsets 0 to 5.
TEST(ParallelFor, ZeroOrOneThreadRunsInOrderOnTheCaller)
{
    for (int threads : {0, 1}) {
        const RecordedRun run = runRecorded<int>(3, 9, threads);
        EXPECT_EQ(run.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        for (const auto& id : run.threadOf)
            EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(ParallelFor, EmptyRangeCallsNothing)
{
    for (int threads : {-1, 0, 1, 4}) {
        int calls = 0;
        Kiv::ParallelFor(
            5, 5, [&](int) { ++calls; }, threads);
        // A range whose end lies before its start counts as empty; last - first must not be taken
        // as a large count.
        Kiv::ParallelFor(
            6, 5, [&](int) { ++calls; }, threads);
        EXPECT_EQ(calls, 0);
    }
}

TEST(ParallelFor, HardwareConcurrencyCoversEveryIndexOnce)
{
    // Atomics can't be moved, so the vector gets its final size at construction.
    std::vector<std::atomic<int>> hits(1000);
    Kiv::ParallelFor<std::uint32_t>(
        0, 1000, [&](std::uint32_t i) { hits[i]++; }, -1);
    for (const auto& hit : hits)
        EXPECT_EQ(hit.load(), 1);
}

TEST(ParallelFor, WorkerFailureReachesCallerAfterAllWorkersJoined)
{
    // Raised on entry and lowered on both ways out of the body, so a value other than 0 after the
    // call would mean that a body was still executing.
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    bool abort = false;
    auto body = [&](int i) {
        running++;
        if (i == 2) {
            abort = true;
            running--;
            throw Kiv::Exception::Aborted();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        finished++;
        running--;
    };
    try {
        Kiv::ParallelFor(0, 40, body, 4);
        FAIL() << "no exception";
    } catch (const Kiv::Exception::Aborted& error) {
        EXPECT_STREQ(error.what(), "aborted");
        EXPECT_EQ(running.load(), 0);
    }
    EXPECT_TRUE(abort);
    // Index 2 throws before it counts, so 39 would mean that the 39 other indices had all run.
    EXPECT_LT(finished.load(), 39); // the other workers stopped early

    // 8 items on 3 threads split into 0-2, 3-5 and 6-7, so the throw comes from the last index of
    // the last worker. The caller must receive the original exception type.
    EXPECT_THROW(Kiv::ParallelFor(
                     0, 8,
                     [](int i) {
                         if (i == 7)
                             throw std::out_of_range("x");
                     },
                     3),
                 std::out_of_range);
}
