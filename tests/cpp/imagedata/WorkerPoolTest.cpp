// WorkerPool: every part once, the caller's share of the work, failures, nested and concurrent
// jobs, stopping, and the process's pool in a child after fork.
#include "imagedata/WorkerPool.h"

#include "support/ExpectMessage.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// How often each part ran, and on which threads.
struct Tally {
    explicit Tally(long long parts) : counts(static_cast<std::size_t>(parts)) {}
    std::vector<std::atomic<int>> counts;
    std::mutex lock;
    std::set<std::thread::id> threads;

    void record(long long part)
    {
        counts[static_cast<std::size_t>(part)].fetch_add(1);
        std::lock_guard<std::mutex> hold(lock);
        threads.insert(std::this_thread::get_id());
    }
    bool eachOnce() const
    {
        for (const auto& count : counts)
            if (count.load() != 1)
                return false;
        return true;
    }
};

// Waits, up to a long limit, until `threads` distinct threads have arrived: a part that holds
// its thread this way can only be passed when others take parts meanwhile.
class Gathering {
public:
    explicit Gathering(std::size_t threads) : m_threads(threads) {}
    void arrive()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_seen.insert(std::this_thread::get_id());
        m_arrived.notify_all();
        m_arrived.wait_for(hold, std::chrono::seconds(20), [this] { return m_seen.size() >= m_threads; });
    }
    std::size_t seen()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seen.size();
    }

private:
    std::size_t m_threads;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::set<std::thread::id> m_seen;
};

#if defined(__SANITIZE_ADDRESS__)
// That sanitizer's allocator is not made safe across fork: a child of a process whose threads have
// just allocated (the pool's own workers, finishing a job) blocks in it, whatever the pool does
// (28 of 40 runs hung). The plain build runs the fork test.
constexpr bool AllocatorSurvivesFork = false;
#else
constexpr bool AllocatorSurvivesFork = true;
#endif

bool runsEachPartOnce(Kiv::WorkerPool& pool, long long parts, int threads)
{
    Tally tally(parts);
    pool.run(parts, threads, [&](long long part) { tally.record(part); });
    return tally.eachOnce();
}

} // namespace

TEST(WorkerPool, RunsEveryPartExactlyOnce)
{
    struct Case {
        int workers;
        long long parts;
        int threads;
    };
    const Case cases[] = {
        {3, 0, 4},    {3, 1, 4},   {3, 2, 8},   {3, 7, 4}, {3, 1000, 4}, {3, 1000, 1},
        {3, 1000, 0}, {3, 50, -1}, {0, 100, 8}, {7, 3, 8}, {7, 5000, 8},
    };
    for (const Case& c : cases) {
        Kiv::WorkerPool pool(c.workers);
        EXPECT_TRUE(runsEachPartOnce(pool, c.parts, c.threads))
            << c.parts << " parts on " << c.threads << " threads, " << c.workers << " workers";
    }
    EXPECT_TRUE(runsEachPartOnce(Kiv::WorkerPool::shared(), 333, Kiv::WorkerPool::MaxThreads));
}

TEST(WorkerPool, CallerAndIdleWorkersShareTheParts)
{
    // One thread allowed, or no workers: every part on the caller.
    for (const auto& [workers, threads] : {std::pair{3, 1}, std::pair{0, 4}}) {
        Kiv::WorkerPool pool(workers);
        Tally tally(64);
        pool.run(64, threads, [&](long long part) { tally.record(part); });
        EXPECT_EQ(tally.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    // Three threads allowed: the caller and two workers each hold a part until all three came.
    Kiv::WorkerPool pool(4);
    Gathering gathering(3);
    Tally tally(3);
    pool.run(3, 3, [&](long long part) {
        gathering.arrive();
        tally.record(part);
    });
    EXPECT_EQ(gathering.seen(), 3u);
    EXPECT_TRUE(tally.eachOnce());
    EXPECT_EQ(tally.threads.count(std::this_thread::get_id()), 1u);
}

TEST(WorkerPool, FailureReachesTheCallerAfterEveryRunningPartEnded)
{
    for (const int workers : {0, 3}) {
        for (const long long failing : {0LL, 5LL, 199LL}) {
            Kiv::WorkerPool pool(workers);
            std::atomic<int> inside{0};
            std::atomic<int> started{0};
            vxqtest::expectMessage<std::runtime_error>(
                [&] {
                    pool.run(200, 4, [&](long long part) {
                        ++started;
                        ++inside;
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                        --inside;
                        if (part == failing)
                            throw std::runtime_error("part " + std::to_string(part) + " failed");
                    });
                },
                "part " + std::to_string(failing) + " failed");
            EXPECT_EQ(inside.load(), 0) << "a part still ran after the failure was handed over";
            // On the caller alone the parts go in order: none after the failing one is run.
            if (workers == 0) {
                EXPECT_EQ(started.load(), failing + 1);
            }
            // The pool goes on serving jobs.
            EXPECT_TRUE(runsEachPartOnce(pool, 100, 4));
        }
    }
}

TEST(WorkerPool, NestedAndConcurrentJobsAllFinish)
{
    Kiv::WorkerPool pool(3);
    // Every part of an outer job runs an inner job on the same pool.
    Tally outer(16);
    std::vector<std::atomic<int>> inner(16 * 50);
    pool.run(16, 4, [&](long long o) {
        outer.record(o);
        pool.run(50, 4, [&](long long i) { inner[static_cast<std::size_t>(o * 50 + i)].fetch_add(1); });
    });
    EXPECT_TRUE(outer.eachOnce());
    for (const auto& count : inner)
        EXPECT_EQ(count.load(), 1);

    // Eight callers at once, on a local pool and on the process's pool.
    for (Kiv::WorkerPool* shared : {&pool, &Kiv::WorkerPool::shared()}) {
        std::atomic<int> good{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 8; ++t)
            callers.emplace_back([&] {
                for (int round = 0; round < 20; ++round)
                    good += runsEachPartOnce(*shared, 37, 4) ? 1 : 0;
            });
        for (std::thread& caller : callers)
            caller.join();
        EXPECT_EQ(good.load(), 8 * 20);
    }
}

TEST(WorkerPool, StoppedPoolRunsJobsOnTheirCallers)
{
    Kiv::WorkerPool pool(3);
    EXPECT_EQ(pool.workers(), 3);
    pool.stop();
    EXPECT_EQ(pool.workers(), 0);
    Tally tally(40);
    pool.run(40, 4, [&](long long part) { tally.record(part); });
    EXPECT_TRUE(tally.eachOnce());
    EXPECT_EQ(tally.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    pool.stop(); // twice is harmless
}

TEST(WorkerPool, ChildAfterForkGetsAPoolOfItsOwn)
{
    if (!AllocatorSurvivesFork)
        GTEST_SKIP() << "the address sanitizer's allocator may deadlock in a forked child";
#if defined(__SANITIZE_THREAD__)
    // That sanitizer ends a child that starts threads after a multithreaded fork unless told not to.
    const char* options = std::getenv("TSAN_OPTIONS");
    if (!options || !std::strstr(options, "die_after_fork=0"))
        GTEST_SKIP() << "run with TSAN_OPTIONS=die_after_fork=0";
#endif
    Kiv::WorkerPool& parents = Kiv::WorkerPool::shared();
    ASSERT_TRUE(runsEachPartOnce(parents, 64, Kiv::WorkerPool::MaxThreads));
    // Asked before forking: the parent's pool is not touched in a child (its lock may be held).
    const int parentWorkers = parents.workers();
    // Every worker has started (and parked again) before the first fork: a thread still starting
    // may hold the allocator of a sanitizer that does not guard it across fork.
    Gathering started(static_cast<std::size_t>(parentWorkers + 1));
    parents.run(parentWorkers + 1, parentWorkers + 1, [&](long long) { started.arrive(); });
    ASSERT_EQ(started.seen(), static_cast<std::size_t>(parentWorkers + 1));
    // Another thread keeps the pool busy while forking, so the child may inherit its lock held.
    std::atomic<bool> done{false};
    std::thread busy([&] {
        while (!done.load())
            runsEachPartOnce(parents, 16, Kiv::WorkerPool::MaxThreads);
    });
    std::vector<pid_t> children;
    for (int child = 0; child < 8; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(30); // a deadlock ends the child instead of the test run
            Kiv::WorkerPool& own = Kiv::WorkerPool::shared();
            const bool fresh = &own != &parents;
            const int workers = own.workers();
            bool good = fresh && workers == parentWorkers;
            // Workers that help: a part waits until three threads have come.
            Gathering gathering(static_cast<std::size_t>(std::min(3, workers + 1)));
            own.run(3, 3, [&](long long) { gathering.arrive(); });
            good = good && gathering.seen() == static_cast<std::size_t>(std::min(3, workers + 1));
            for (int round = 0; round < 50; ++round)
                good = good && runsEachPartOnce(own, 100, Kiv::WorkerPool::MaxThreads);
            ::_exit(good ? 0 : 1);
        }
        children.push_back(pid);
    }
    done = true;
    busy.join();
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << pid << (WIFSIGNALED(status) ? " killed by signal " : " exited ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
    EXPECT_TRUE(runsEachPartOnce(parents, 64, Kiv::WorkerPool::MaxThreads));
}
