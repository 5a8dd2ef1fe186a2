#pragma once

// Small text helpers that every component needs.

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::common {

// The operating system's text for an errno value, as "{text} (os error {n})".
std::string os_error_text(int errnum);

// ASCII-only case folding: protocol and configuration keywords are ASCII, and locale-aware
// folding would be both slow and wrong for them.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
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

// True when `text` is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Every letter of a UTF-8 text in lower case, by the character database of the C library's
// UTF-8 locale (one character maps to one character). A text that is not valid UTF-8, or a
// system without that locale, gets ASCII lower-casing only.
std::string to_unicode_lower(std::string_view text);

// `text` without the Unicode white space at both ends: the ASCII controls tab to carriage
// return, space, and the UTF-8 encodings of U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. Request values that are compared after trimming (the items
// of a Range header, entity-tag lists, numbers in route guards) all trim this same set.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace kiv::common
