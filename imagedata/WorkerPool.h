// Threads started once and parked, that help callers through jobs of numbered parts (the
// parted reads of large frames), so a read does not pay for starting threads.
#pragma once

#include <memory>
#include <type_traits>

namespace Kiv {

class WorkerPool {
public:
    // Threads a job may use at most, its caller included: copying from the page cache gains
    // little beyond this many (measured), and more only crowd a shared machine.
    static constexpr int MaxThreads = 8;

    // `workers` threads besides the callers; with 0 every job runs on its caller.
    explicit WorkerPool(int workers);
    // Stops and joins the workers once their current job has no parts left.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process's pool: made on first use with one worker fewer than the usable CPUs (at most
    // MaxThreads in all), made anew in a child after fork (the parent's workers do not exist
    // there), its workers stopped at exit (jobs after that run on their callers).
    static WorkerPool& shared();

    // Calls part(0) .. part(parts - 1), each exactly once, on the calling thread and on up to
    // `threads` - 1 idle workers, each taking the next part not yet taken, so nobody waits for a
    // slow thread while parts are left. Returns once every taken part has returned; the first
    // exception is rethrown then, and parts not taken by then are skipped. Parts may run jobs
    // of their own.
    template <class Part>
    void run(long long parts, int threads, Part&& part)
    {
        using Callable = std::remove_reference_t<Part>;
        runParts(
            parts, threads, [](void* callable, long long index) { (*static_cast<Callable*>(callable))(index); },
            const_cast<void*>(static_cast<const void*>(std::addressof(part))));
    }

    int workers() const;
    // Stops and joins the workers; jobs from then on run on their callers.
    void stop();

    // The usable CPUs of this process (its affinity mask), at least 1.
    static int usableCpus();

private:
    struct Job;
    struct Impl;

    void runParts(long long parts, int threads, void (*call)(void*, long long), void* callable);

    std::unique_ptr<Impl> m_impl;
};

} // namespace Kiv
