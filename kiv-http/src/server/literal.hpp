#pragma once

// A comparison with a string literal that costs no call: the HTTP/2 core tries names and
// values of every field against a few fixed words, on the request side and the response side.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kiv::http::detail {

// `text` is exactly the literal: its size, then fixed-size loads that the compiler makes a
// word comparison or two, where comparing views calls memcmp for every name a field is tried
// against.
template <std::size_t N>
[[gnu::always_inline]] inline bool is_literal(std::string_view text,
                                              const char (&lit)[N]) noexcept {
  return text.size() == N - 1 && std::memcmp(text.data(), lit, N - 1) == 0;
}

}  // namespace kiv::http::detail
