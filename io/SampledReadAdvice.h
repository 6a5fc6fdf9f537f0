// Kernel advice for reading a few lines spread over a mapped plane: fetch just those lines,
// all at once, instead of letting read-around pull in the whole plane from storage.
#pragma once

#include <cstddef>

namespace Kiv {

class SampledReadAdvice {
public:
    // Advises random access over the `length` bytes mapped at `base` until destruction.
    SampledReadAdvice(const void* base, std::size_t length);
    ~SampledReadAdvice();
    SampledReadAdvice(const SampledReadAdvice&) = delete;
    SampledReadAdvice& operator=(const SampledReadAdvice&) = delete;

    // Starts reading the pages of `length` bytes at `address` without waiting for them.
    void prefetch(const void* address, std::size_t length) const;

private:
    void* m_start = nullptr;
    std::size_t m_length = 0;
};

} // namespace Kiv
