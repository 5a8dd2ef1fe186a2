#pragma once

// Reading numbers written in a configuration. A value too large for the setting it fills is
// refused like any other value that does not read: never wrapped, never truncated.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/checked.hpp"

namespace kiv::facade_conf::lower {

// An unsigned decimal number: an optional leading "+", then one or more ASCII digits and
// nothing else. Nothing when the text does not read or the value does not fit in `T`.
template <std::unsigned_integral T = std::uint64_t>
constexpr std::optional<T> parse_unsigned(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto shifted = common::checked_mul<T>(value, T{10});
    if (!shifted) return std::nullopt;
    const auto next = common::checked_add<T>(*shifted, static_cast<T>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

}  // namespace kiv::facade_conf::lower
