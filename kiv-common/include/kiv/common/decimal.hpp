#pragma once

// Decimal numbers as configuration and protocol texts write them. A value too large for the
// type it fills is refused, never wrapped or truncated.

#include <concepts>
#include <optional>
#include <string_view>

#include "kiv/common/checked.hpp"

namespace kiv::common {

// One or more ASCII digits and nothing else (no sign, no space). Nothing when the text does not
// read or the value does not fit in `T`.
template <std::unsigned_integral T>
constexpr std::optional<T> parse_digits(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto shifted = checked_mul<T>(value, T{10});
    if (!shifted) return std::nullopt;
    const auto next = checked_add<T>(*shifted, static_cast<T>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

}  // namespace kiv::common
