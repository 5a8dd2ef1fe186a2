#pragma once

// The characters a request's :path, :method and :authority (and Host) may hold, checked
// before the request reaches anything that would route it: a path of visible characters (and
// bytes above 0x7f, which some clients send unescaped), a method that is a token, an authority
// of the characters a host, a port and user information are written with.

#include <array>
#include <cstdint>
#include <string_view>

namespace kiv::http::h2 {

namespace detail {

enum : std::uint8_t { PATH_CHAR = 1, METHOD_CHAR = 2, AUTHORITY_CHAR = 4 };

constexpr std::array<std::uint8_t, 256> request_char_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] |= PATH_CHAR;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= PATH_CHAR;
  for (int c = '0'; c <= '9'; ++c) t[c] |= METHOD_CHAR | AUTHORITY_CHAR;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= METHOD_CHAR | AUTHORITY_CHAR;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= METHOD_CHAR | AUTHORITY_CHAR;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    t[static_cast<std::uint8_t>(c)] |= METHOD_CHAR;
  // Unreserved and sub-delimiters, the port's and user information's separators, the brackets
  // of an IPv6 literal and the percent of an escape.
  for (const char c : std::string_view("-._~!$&'()*+,;=:@[]%"))
    t[static_cast<std::uint8_t>(c)] |= AUTHORITY_CHAR;
  return t;
}

inline constexpr std::array<std::uint8_t, 256> REQUEST_CHARS = request_char_classes();

inline bool all_in(std::string_view s, std::uint8_t cls) noexcept {
  for (const char c : s)
    if ((REQUEST_CHARS[static_cast<std::uint8_t>(c)] & cls) == 0) return false;
  return true;
}

}  // namespace detail

// Empty passes: whether the field may be empty is the caller's rule.
inline bool valid_path(std::string_view path) noexcept {
  return detail::all_in(path, detail::PATH_CHAR);
}
inline bool valid_authority(std::string_view authority) noexcept {
  return detail::all_in(authority, detail::AUTHORITY_CHAR);
}
// A token: never empty.
inline bool valid_method(std::string_view method) noexcept {
  return !method.empty() && detail::all_in(method, detail::METHOD_CHAR);
}

}  // namespace kiv::http::h2
