#pragma once

// Checked arithmetic for values read from configuration and from the wire: a size, count or
// time product that overflows is refused by its caller, never wrapped.

#include <optional>
#include <type_traits>

namespace kiv::common {

template <class T>
  requires std::is_integral_v<T>
constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <class T>
  requires std::is_integral_v<T>
constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

}  // namespace kiv::common
