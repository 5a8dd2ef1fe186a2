#pragma once

// The byte vector frames and header blocks are written into.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::http::h2 {

// Leaves the elements a vector grows by uninitialised: every writer fills all the bytes it
// adds, so the output need not be zeroed first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The bytes of frames to send.
using OutputBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

}  // namespace kiv::http::h2
