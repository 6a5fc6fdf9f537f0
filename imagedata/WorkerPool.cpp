// Worker threads parked on a condition variable; a job's parts are handed out from one atomic
// counter to its caller and whichever workers are idle.
#include "imagedata/WorkerPool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Kiv {

struct WorkerPool::Job {
    void (*call)(void*, long long) = nullptr;
    void* callable = nullptr;
    long long parts = 0;
    int helpersAllowed = 0;
    std::atomic<long long> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr error;
    // Under the pool's lock:
    int helpers = 0; // workers that joined
    int active = 0;  // workers still inside
    std::condition_variable helpersLeft;

    // Takes parts until none is left or one failed.
    void work()
    {
        while (!failed.load(std::memory_order_relaxed)) {
            const long long index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= parts)
                return;
            try {
                call(callable, index);
            } catch (...) {
                std::lock_guard<std::mutex> hold(errorLock);
                if (!error)
                    error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

struct WorkerPool::Impl {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job*> jobs; // jobs that take more helpers
    bool stopping = false;
    std::vector<std::thread> threads;

    void serve()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return; // stopping, and nobody to help
            Job* job = jobs.front();
            ++job->active;
            if (++job->helpers >= job->helpersAllowed)
                jobs.pop_front();
            hold.unlock();
            job->work();
            hold.lock();
            // Under the lock: the caller may end the job as soon as it sees no helper left.
            if (--job->active == 0)
                job->helpersLeft.notify_one();
        }
    }

    void unlist(Job* job)
    {
        const auto found = std::find(jobs.begin(), jobs.end(), job);
        if (found != jobs.end())
            jobs.erase(found);
    }
};

WorkerPool::WorkerPool(int workers) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    d.threads.reserve(static_cast<std::size_t>(std::max(0, workers)));
    // Signals sent to the process go to the threads it made itself (an interpreter's main
    // thread), not to these; faults still reach whoever reports them.
    sigset_t blocked, previous;
    ::sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigdelset(&blocked, fault);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        for (int i = 0; i < workers; ++i)
            d.threads.emplace_back([&d] { d.serve(); });
    } catch (const std::system_error&) {
        // Fewer workers than asked: the callers do the rest.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

WorkerPool::~WorkerPool() { stop(); }

int WorkerPool::workers() const
{
    std::lock_guard<std::mutex> hold(m_impl->lock);
    return m_impl->stopping ? 0 : static_cast<int>(m_impl->threads.size());
}

void WorkerPool::stop()
{
    Impl& d = *m_impl;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        d.stopping = true;
        threads.swap(d.threads);
    }
    d.wake.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

void WorkerPool::runParts(long long parts, int threads, void (*call)(void*, long long), void* callable)
{
    Impl& d = *m_impl;
    Job job;
    job.call = call;
    job.callable = callable;
    job.parts = std::max(0LL, parts);
    job.helpersAllowed = static_cast<int>(std::min<long long>(std::max(0, threads - 1), job.parts - 1));
    int wanted = 0;
    if (job.helpersAllowed > 0) {
        std::lock_guard<std::mutex> hold(d.lock);
        wanted = std::min(job.helpersAllowed, static_cast<int>(d.threads.size()));
        if (d.stopping || wanted == 0)
            wanted = 0;
        else
            d.jobs.push_back(&job);
    }
    for (int i = 0; i < wanted; ++i)
        d.wake.notify_one();
    job.work();
    if (wanted > 0) {
        std::unique_lock<std::mutex> hold(d.lock);
        d.unlist(&job);
        job.helpersLeft.wait(hold, [&job] { return job.active == 0; });
    }
    if (job.error)
        std::rethrow_exception(job.error);
}

int WorkerPool::usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {

std::atomic<WorkerPool*> sharedPool{nullptr};
// Pools a fork left behind in this process: their threads do not exist here, so they are
// neither used nor destroyed, only kept reachable.
std::vector<WorkerPool*>* forkedAway = nullptr;

void abandonAfterFork()
{
    WorkerPool* parents = sharedPool.exchange(nullptr);
    if (!parents)
        return;
    if (!forkedAway)
        forkedAway = new std::vector<WorkerPool*>();
    forkedAway->push_back(parents);
}

void stopAtExit()
{
    if (WorkerPool* pool = sharedPool.load())
        pool->stop();
}

void registerProcessHooks()
{
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, abandonAfterFork);
        std::atexit(stopAtExit);
        return true;
    }();
    (void)registered;
}

} // namespace

WorkerPool& WorkerPool::shared()
{
    if (WorkerPool* pool = sharedPool.load(std::memory_order_acquire))
        return *pool;
    registerProcessHooks();
    auto* fresh = new WorkerPool(std::min(usableCpus(), MaxThreads) - 1);
    WorkerPool* expected = nullptr;
    if (sharedPool.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
        return *fresh;
    delete fresh; // another thread made it first
    return *expected;
}

} // namespace Kiv
