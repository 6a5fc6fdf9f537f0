// Byte vector whose resize leaves new bytes uninitialised: chunks and frames are
// filled right after they are sized, so zeroing them first would be wasted work.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Kiv {
namespace detail {

template <class T, class A = std::allocator<T>>
class default_init_allocator : public A {
    using traits = std::allocator_traits<A>;

public:
    template <class U>
    struct rebind {
        using other = default_init_allocator<U, typename traits::template rebind_alloc<U>>;
    };

    using A::A;

    template <class U>
    void construct(U* ptr) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(ptr)) U;
    }

    template <class U, class... Args>
    void construct(U* ptr, Args&&... args)
    {
        traits::construct(static_cast<A&>(*this), ptr, std::forward<Args>(args)...);
    }
};

} // namespace detail

using ByteVector = std::vector<std::uint8_t, detail::default_init_allocator<std::uint8_t>>;

} // namespace Kiv
