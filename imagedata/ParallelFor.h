// Splits an index range into contiguous blocks, one per short-lived thread, so each
// worker writes one contiguous block of lines.
#pragma once

#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Kiv {

template <class T, class F>
void ParallelFor(T first, T last, F fn, int threads)
{
    const bool replaced = threads < 0;
    if (replaced)
        threads = static_cast<int>(std::thread::hardware_concurrency());
    if ((!replaced && (threads == 0 || threads == 1)) || (replaced && threads == 1)) {
        for (T i = first; i < last; ++i)
            fn(i);
        return;
    }
    if (!(first < last))
        return;

    // A failing worker makes the others stop before their next item; the first
    // failure is rethrown once every started worker has been joined.
    std::atomic<bool> failed{false};
    std::exception_ptr firstError;
    std::mutex errorLock;
    auto recordError = [&](std::exception_ptr error) {
        std::lock_guard<std::mutex> guard(errorLock);
        if (!firstError)
            firstError = error;
        failed.store(true, std::memory_order_relaxed);
    };
    auto runRange = [&](T begin, T end) {
        try {
            for (T i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i)
                fn(i);
        } catch (...) {
            recordError(std::current_exception());
        }
    };

    std::vector<std::thread> workers;
    try {
        T begin = first;
        if (threads > 0) {
            const double items = static_cast<double>(last - first) + 1.0;
            const double rounded = std::round(items / threads);
            const T chunk = rounded < 1.0 ? T(1) : static_cast<T>(rounded);
            while (begin < last && static_cast<int>(workers.size()) < threads - 1) {
                const T end = last - begin > chunk ? T(begin + chunk) : last;
                workers.emplace_back(runRange, begin, end);
                begin = end;
            }
        }
        if (begin < last)
            workers.emplace_back(runRange, begin, last);
    } catch (...) {
        recordError(std::current_exception());
    }
    for (std::thread& worker : workers)
        worker.join();
    if (firstError)
        std::rethrow_exception(firstError);
}

} // namespace Kiv
