#pragma once

// Small text helpers that every component needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kiv::common {

// The operating system's text for an errno value, as "{text} (os error {n})".
std::string os_error_text(int errnum);

// `out` made a copy of `text`, inline: the library's assign is a call, which costs more than
// the copy of the short texts a request carries into storage it reuses. `text` may lie inside
// `out`: it is no longer than the capacity, so the storage is not replaced before the copy.
inline void copy_into(std::string& out, std::string_view text) {
  // The size is the text's own: when the string grows, this library hands the operation its
  // new capacity rather than the size asked for.
  out.resize_and_overwrite(text.size(), [text](char* p, std::size_t) noexcept {
    if (!text.empty()) std::memmove(p, text.data(), text.size());
    return text.size();
  });
}

namespace detail {

// Copies the `n` bytes at `from` to `to`, for n from sizeof(Word) to twice that: the first and
// the last sizeof(Word) bytes, which overlap in the middle. Both are read before either is
// written.
template <class Word>
[[gnu::always_inline]] inline void copy_ends(char* to, const char* from, std::size_t n) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

struct Bytes16 {
  char b[16];
};

}  // namespace detail

// Copies the `n` bytes at `from` to `to`. The texts a request carries (names, methods, ports,
// addresses) are nearly all below 32 bytes, most from 8 to 15: two fixed-size moves that
// overlap in the middle copy them exactly, inline, where a call of the library's copy would
// cost more than the copy itself. Up to 32 bytes are all read before any is written, so the
// two ranges may overlap there; longer ones go to the library's copy and must not.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
  if (n - 8 < 8) {
    detail::copy_ends<std::uint64_t>(to, from, n);
  } else if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    detail::copy_ends<detail::Bytes16>(to, from, n);
  } else if (n >= 4) {
    detail::copy_ends<std::uint32_t>(to, from, n);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// "00" to "99", for writing numbers two digits at a time.
inline constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (unsigned i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The most bytes the decimal text of a 64-bit number takes.
inline constexpr std::size_t UINT_TEXT_BYTES = 20;

// Writes the decimal text of `n` so that it ends just before `end`, with UINT_TEXT_BYTES of
// room before it; returns where it starts. Two digits a step: the division is the costly part.
inline char* write_uint_back(char* end, std::uint64_t n) noexcept {
  while (n >= 100) {
    end -= 2;
    std::memcpy(end, &DIGIT_PAIRS[2 * (n % 100)], 2);
    n /= 100;
  }
  if (n >= 10) {
    end -= 2;
    std::memcpy(end, &DIGIT_PAIRS[2 * n], 2);
  } else {
    *--end = static_cast<char>('0' + n);
  }
  return end;
}

// ASCII-only case folding: protocol and configuration keywords are ASCII, and locale-aware
// folding would be both slow and wrong for them.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Most bytes compared are equal as they stand; only two that differ in the case bit
    // alone need a look at whether they are letters. This costs a header-name match a
    // comparison per byte instead of two foldings.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    const auto folded = static_cast<unsigned char>(x | 0x20);
    if ((x ^ y) != 0x20 || folded < 'a' || folded > 'z') return false;
  }
  return true;
}

constexpr bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string to_ascii_lower(std::string_view text);

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without the ASCII white space at both ends.
constexpr std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The byte length of the Unicode white-space character that `text` starts with, in UTF-8, or 0
// when it starts with none. White space is the White_Space property: the ASCII controls 0x09 to
// 0x0D and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
std::size_t unicode_space_at_front(std::string_view text) noexcept;

// The same for the character that `text` ends with.
std::size_t unicode_space_at_back(std::string_view text) noexcept;

// `text` without the Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// True when `text` is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Every letter of a UTF-8 text in lower case, by the character database of the C library's
// UTF-8 locale (one character maps to one character). A text that is not valid UTF-8, or a
// system without that locale, gets ASCII lower-casing only.
std::string to_unicode_lower(std::string_view text);

}  // namespace kiv::common
