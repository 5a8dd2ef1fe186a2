#pragma once

// Character classes of HTTP/1.1 message syntax, shared by the request-head parser, the
// response-head parser and the chunked decoder. Table lookups keep the per-byte checks cheap.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "kiv/http/fields.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline bool all_of_bytes(std::string_view s, std::uint8_t cls) noexcept {
  for (char c : s) {
    if (!is(c, cls)) return false;
  }
  return true;
}

// Word-at-a-time tests. Field values and request targets are the long texts of a head, and
// almost all their bytes are visible ASCII; eight bytes at a time, a byte that is not is
// found with a few arithmetic steps instead of eight table lookups and branches.
namespace word {

inline constexpr std::uint64_t ONES = 0x0101010101010101;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080;

inline std::uint64_t load(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The top bit of each byte of `w` that is below `n` (n at most 128) or is DEL, as far as the
// lowest such byte: that one always shows and nothing below it does, since a borrow starts
// only at such a byte (or at DEL in `w ^ DEL`); bytes above it may show falsely. The bytes
// from 0x80 up, above both, are masked out by `~w` (DEL's mask leaves the top bit alone, so
// one mask serves both tests). Zero exactly when there is no such byte.
constexpr std::uint64_t control_bits(std::uint64_t w, std::uint8_t n) noexcept {
  const std::uint64_t del = w ^ (ONES * 0x7F);
  return ((w - ONES * n) | (del - ONES)) & ~w & HIGHS;
}

constexpr bool has_control(std::uint64_t w, std::uint8_t n) noexcept {
  return control_bits(w, n) != 0;
}

// True when all eight bytes are certainly VALUE bytes; false also for a tab, which the table
// then settles.
constexpr bool surely_value(std::uint64_t w) noexcept { return !has_control(w, 0x20); }

// True exactly when all eight bytes are TARGET bytes.
constexpr bool surely_target(std::uint64_t w) noexcept { return !has_control(w, 0x21); }

// True when all eight bytes are certainly LOWER_TCHAR bytes: lower-case letters and '-', of
// which nearly every field name is made; false also for digits and the other token signs,
// which the table then settles. Each byte is tested below 0x80 on its own, so no carry
// crosses into the next; `~w` then drops the bytes from 0x80 up.
constexpr bool surely_lower_name(std::uint64_t w) noexcept {
  const std::uint64_t low = w & ~HIGHS;
  const std::uint64_t from_a = low + ONES * (0x80 - 'a');      // top bit: at least 'a'
  const std::uint64_t past_z = low + ONES * (0x80 - 'z' - 1);  // top bit: beyond 'z'
  const std::uint64_t dash = low ^ (ONES * '-');               // zero where the byte is '-'
  const std::uint64_t is_dash = ~((dash + ONES * 0x7F) | dash);
  return (((from_a & ~past_z) | is_dash) & ~w & HIGHS) == HIGHS;
}

// The 1 to 7 bytes at `p` in one word, with a byte that each word test passes ('a') where
// they do not reach: two overlapping loads rather than a loop, so that short names and values
// (most of a response's) are tested as one word too.
[[gnu::always_inline]] inline std::uint64_t load_short(const char* p, std::size_t n) noexcept {
  if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return first | std::uint64_t{last} << 32;
  }
  constexpr std::uint64_t FILL = ONES * 'a';
  if (n >= 2) {
    std::uint16_t first, last;
    std::memcpy(&first, p, 2);
    std::memcpy(&last, p + n - 2, 2);
    return (FILL & ~std::uint64_t{0xFFFFFFFF}) | first | std::uint64_t{last} << 16;
  }
  return (FILL & ~std::uint64_t{0xFF}) | static_cast<unsigned char>(p[0]);
}

// Whether every byte of `s` belongs to `cls`: the words that `surely` clears are done, the
// others are settled by the table. The last word overlaps the one before it rather than
// being read past the end; a text shorter than a word is one word of short loads. Always
// inlined: the test is a few instructions, fewer than a call with its saved registers.
template <bool (*surely)(std::uint64_t)>
[[gnu::always_inline]] inline bool all_of(std::string_view s, std::uint8_t cls) noexcept {
  const char* const p = s.data();
  const std::size_t n = s.size();
  if (n < 8) return n == 0 || surely(load_short(p, n)) || all_of_bytes(s, cls);
  const auto word_ok = [&](std::size_t at) {
    return surely(load(p + at)) || all_of_bytes(std::string_view(p + at, 8), cls);
  };
  for (std::size_t at = 0; at + 8 < n; at += 8) {
    if (!word_ok(at)) return false;
  }
  return word_ok(n - 8);
}

// The offset of the first byte of `data` from `at` on that is below `n` (n from 1 to 128) or
// is DEL, or data.size() when there is none.
inline std::size_t find_control(std::string_view data, std::size_t at, std::uint8_t n) noexcept {
  const char* const p = data.data();
#if defined(__SSE2__)
  // Sixteen bytes a step where the vector unit is there; a byte's test there is exact on its
  // own, so the last block may overlap bytes already passed, which are then masked off.
  if (data.size() >= 16) {
    const __m128i last_below = _mm_set1_epi8(static_cast<char>(n - 1));
    const __m128i del = _mm_set1_epi8(0x7F);
    const auto controls = [&](std::size_t from) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, last_below), x);
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(x, del))));
    };
    for (; at + 16 <= data.size(); at += 16) {
      if (const unsigned bits = controls(at); bits != 0)
        return at + static_cast<std::size_t>(std::countr_zero(bits));
    }
    if (at >= data.size()) return data.size();
    const std::size_t from = data.size() - 16;
    const unsigned bits = controls(from) >> (at - from);
    return bits != 0 ? at + static_cast<std::size_t>(std::countr_zero(bits)) : data.size();
  }
#endif
  // The lowest flagged byte is the first in memory only on a little-endian machine.
  if constexpr (std::endian::native == std::endian::little) {
    for (; at + 8 <= data.size(); at += 8) {
      if (const std::uint64_t bits = control_bits(load(p + at), n); bits != 0)
        return at + static_cast<std::size_t>(std::countr_zero(bits)) / 8;
    }
  }
  for (; at < data.size(); ++at) {
    const auto b = static_cast<unsigned char>(p[at]);
    if (b < n || b == 0x7F) return at;
  }
  return data.size();
}

}  // namespace word

// Field-value text: HTAB, SP, VCHAR, obs-text.
inline bool is_value_text(std::string_view s) noexcept {
  return word::all_of<word::surely_value>(s, VALUE);
}

// Request-target text: VCHAR, obs-text.
inline bool is_target_text(std::string_view s) noexcept {
  return word::all_of<word::surely_target>(s, TARGET);
}

// Field-name text in lower case, as HTTP/2 requires it: LOWER_TCHAR.
inline bool is_lower_name_text(std::string_view s) noexcept {
  return word::all_of<word::surely_lower_name>(s, LOWER_TCHAR);
}

// Always inlined so that the class, a constant at every call, picks the word-at-a-time test
// when there is one without a test at run time.
[[gnu::always_inline]] inline bool all_of(std::string_view s, std::uint8_t cls) noexcept {
  if (cls == VALUE) return is_value_text(s);
  if (cls == TARGET) return is_target_text(s);
  if (cls == LOWER_TCHAR) return is_lower_name_text(s);
  return all_of_bytes(s, cls);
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

// The field line at `pos` of `data` when it is of the plain form nearly every line has: a
// token, ":", a value of visible text, spaces and tabs, and CRLF. Nothing when the line is of
// any other form, or not yet whole; next_crlf_line and parse_field_line then judge it as
// they judge every line, and they would give this same field for every line given here.
// Finding the line's end and checking its value is one pass over its bytes instead of two.
struct ScannedField {
  HeaderField field;
  std::size_t next;  // offset just past the CRLF
};

// Always inlined: a head's loop calls it for nearly every line, and a call costs it more
// saved registers and a result through memory than its work on a short line.
[[gnu::always_inline]] inline std::optional<ScannedField> scan_field_line(
    std::string_view data, std::size_t pos) noexcept {
  const char* const p = data.data();
  const std::size_t n = data.size();
  std::size_t colon = pos;
#if defined(__SSE2__)
  // Names are letters and '-' nearly always: sixteen bytes at a time skip those, and the
  // table settles the first other byte, which is the colon unless the name holds a digit or
  // another token sign. Letters of either case are those whose byte with the case bit set
  // is 'a' to 'z'; the set bit cannot turn any other byte into one (CR becomes '-', which is
  // why the dash is tested on the byte as it stands).
  {
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i a = _mm_set1_epi8('a');
    const __m128i letters_after_a = _mm_set1_epi8('z' - 'a');
    const __m128i dash = _mm_set1_epi8('-');
    while (colon + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + colon));
      const __m128i from_a = _mm_sub_epi8(_mm_or_si128(x, case_bit), a);
      const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, letters_after_a), from_a);
      const __m128i name = _mm_or_si128(letter, _mm_cmpeq_epi8(x, dash));
      const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(name)) & 0xFFFF;
      if (other == 0) {
        colon += 16;
        continue;
      }
      colon += static_cast<std::size_t>(std::countr_zero(other));
      if (!is(p[colon], TCHAR)) break;
      ++colon;
    }
  }
#endif
  while (colon < n && is(p[colon], TCHAR)) ++colon;
  if (colon == pos || colon == n || p[colon] != ':') return std::nullopt;
  // The value ends at its first byte that is not a value byte, which must be the CR of CRLF.
  // Tabs are the only value bytes below 0x20.
  std::size_t end = colon + 1;
  while (true) {
    end = word::find_control(data, end, 0x20);
    if (end == n || p[end] != '\t') break;
    ++end;
  }
  if (end + 1 >= n || p[end] != '\r' || p[end + 1] != '\n') return std::nullopt;
  const std::string_view name(p + pos, colon - pos);
  const std::string_view value = trim_ows(std::string_view(p + colon + 1, end - colon - 1));
  return ScannedField{{name, value}, end + 2};
}

}  // namespace kiv::http::syntax
