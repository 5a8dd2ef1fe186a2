#pragma once

// Reading numbers written in a configuration. A value too large for the setting it fills is
// refused like any other value that does not read: never wrapped, never truncated.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/checked.hpp"
#include "kiv/common/decimal.hpp"

namespace kiv::facade_conf::lower {

// An unsigned decimal number: an optional leading "+", then one or more ASCII digits and
// nothing else. Nothing when the text does not read or the value does not fit in `T`.
template <std::unsigned_integral T = std::uint64_t>
constexpr std::optional<T> parse_unsigned(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  return common::parse_digits<T>(text);
}

// A byte count: an unsigned decimal number as for `parse_unsigned`, optionally followed by
// one unit letter, "k"/"K" (1024), "m"/"M" (1048576) or "g"/"G" (1073741824). Nothing when
// the text does not read or the product does not fit in 64 bits.
constexpr std::optional<std::uint64_t> parse_size_bytes(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 'k':
    case 'K':
      unit = std::uint64_t{1} << 10;
      break;
    case 'm':
    case 'M':
      unit = std::uint64_t{1} << 20;
      break;
    case 'g':
    case 'G':
      unit = std::uint64_t{1} << 30;
      break;
    default:
      if (text.back() < '0' || text.back() > '9') return std::nullopt;
  }
  if (unit != 1) text.remove_suffix(1);
  const auto number = parse_unsigned<std::uint64_t>(text);
  if (!number) return std::nullopt;
  const auto bytes = common::checked_mul<std::uint64_t>(*number, unit);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// A time in whole seconds, as the time-out and expiry directives write it.
struct WholeSeconds {
  std::uint64_t secs = 0;
  // A non-zero number of milliseconds below one second, cut to 0.
  bool cut_to_zero = false;
};

// ASCII digits (no sign) with an optional unit: "ms" (cut to whole seconds), "s" (the
// default), "m" or "h". Nothing for any other text ("1d", "1.5h", "-1", "h", "") or when the
// seconds do not fit in 64 bits.
constexpr std::optional<WholeSeconds> parse_whole_seconds(std::string_view text) noexcept {
  std::uint64_t unit_secs = 1;
  bool millis = false;
  if (text.ends_with("ms")) {
    millis = true;
    text.remove_suffix(2);
  } else if (text.ends_with('s')) {
    text.remove_suffix(1);
  } else if (text.ends_with('m')) {
    unit_secs = 60;
    text.remove_suffix(1);
  } else if (text.ends_with('h')) {
    unit_secs = 3600;
    text.remove_suffix(1);
  }
  if (text.starts_with('+')) return std::nullopt;
  const auto number = parse_unsigned<std::uint64_t>(text);
  if (!number) return std::nullopt;
  if (millis) return WholeSeconds{*number / 1000, *number != 0 && *number < 1000};
  const auto secs = common::checked_mul<std::uint64_t>(*number, unit_secs);
  if (!secs) return std::nullopt;
  return WholeSeconds{*secs, false};
}

}  // namespace kiv::facade_conf::lower
