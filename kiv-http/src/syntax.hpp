#pragma once

// Character classes of HTTP/1.1 message syntax, shared by the request-head parser, the
// response-head parser and the chunked decoder. Table lookups keep the per-byte checks cheap.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "kiv/http/fields.hpp"

namespace kiv::http::syntax {

inline constexpr std::uint8_t TCHAR = 1;   // token character (method, field name)
inline constexpr std::uint8_t VALUE = 2;   // field value byte: HTAB, SP, VCHAR, obs-text
inline constexpr std::uint8_t TARGET = 4;  // request-target byte: VCHAR and obs-text
inline constexpr std::uint8_t HEX = 8;
inline constexpr std::uint8_t LOWER_TCHAR = 16;  // token character that is not an upper-case letter

consteval std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    const bool vchar = c >= 0x21 && c <= 0x7e;
    const bool obs_text = c >= 0x80;
    if (vchar || obs_text || c == ' ' || c == '\t') v |= VALUE;
    if (vchar || obs_text) v |= TARGET;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) v |= TCHAR;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos &&
        c != 0)
      v |= TCHAR;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= HEX;
    if ((v & TCHAR) != 0 && !(c >= 'A' && c <= 'Z')) v |= LOWER_TCHAR;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}

inline constexpr std::array<std::uint8_t, 256> TABLE = make_table();

inline bool is(char c, std::uint8_t cls) noexcept {
  return (TABLE[static_cast<unsigned char>(c)] & cls) != 0;
}

inline bool all_of(std::string_view s, std::uint8_t cls) noexcept {
  for (char c : s) {
    if (!is(c, cls)) return false;
  }
  return true;
}

inline bool is_token(std::string_view s) noexcept { return !s.empty() && all_of(s, TCHAR); }

inline bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

inline std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1*DIGIT as an unsigned 64-bit number; nothing else (no sign, no space) is accepted.
inline std::optional<std::uint64_t> parse_decimal(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// Calls f(element) for each element of a comma-separated list, with OWS trimmed. Returns
// false if f returns false for one.
template <class F>
bool for_each_list_element(std::string_view list, F&& f) {
  while (true) {
    const auto comma = list.find(',');
    const auto element = trim_ows(list.substr(0, comma));
    if (!f(element)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// One CRLF-terminated line of a message head, found from `pos`. Heads of both directions
// require CRLF: a CR not followed by LF, or a LF with no CR ahead of it, is refused rather
// than guessed at; a LF inside a found line is left to the line's own byte checks.
enum class LineScan : std::uint8_t { Line, NeedMore, BareLf, BareCr };
struct NextLine {
  LineScan scan;
  std::string_view line;  // without its CRLF (valid for `Line`)
  std::size_t next;       // offset just past the CRLF (valid for `Line`)
};

inline NextLine next_crlf_line(std::string_view data, std::size_t pos) noexcept {
  const char* const base = data.data();
  const std::size_t n = data.size();
  const void* cr = std::memchr(base + pos, '\r', n - pos);
  if (cr == nullptr) {
    if (std::memchr(base + pos, '\n', n - pos) != nullptr) return {LineScan::BareLf, {}, 0};
    return {LineScan::NeedMore, {}, 0};
  }
  const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
  if (i + 1 >= n) return {LineScan::NeedMore, {}, 0};
  if (base[i + 1] != '\n') return {LineScan::BareCr, {}, 0};
  return {LineScan::Line, data.substr(pos, i - pos), i + 2};
}

// One field line of a head (request, response or chunked trailer), without its CRLF:
// `token ":" OWS value OWS`. A line that starts with white space continues the previous one
// (obsolete folding), which no head of ours accepts: another hop could read it differently.
enum class FieldLineError : std::uint8_t { None, Folding, NoColon, BadName, BadValue };
struct FieldLine {
  FieldLineError error = FieldLineError::None;
  HeaderField field;  // valid when `error` is None; views into the line
};

inline FieldLine parse_field_line(std::string_view line) noexcept {
  if (!line.empty() && is_ows(line.front())) return {FieldLineError::Folding, {}};
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {FieldLineError::NoColon, {}};
  const std::string_view name = line.substr(0, colon);
  if (!is_token(name)) return {FieldLineError::BadName, {}};
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (!all_of(value, VALUE)) return {FieldLineError::BadValue, {}};
  return {FieldLineError::None, {name, value}};
}

}  // namespace kiv::http::syntax
