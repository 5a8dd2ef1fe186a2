#include "kiv/engine/uri.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "kiv/common/text.hpp"

namespace kiv::engine::uri {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_control(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// Decodes every escape in one pass, left to right; a decoded "%" is not decoded again.
std::optional<std::string> percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (path.size() - i < 3) return std::nullopt;
    const int hi = hex_value(path[i + 1]);
    const int lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const int byte = hi * 16 + lo;
    if (byte == 0) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// The scan for a path already in canonical form looks at eight bytes at a time: most bytes of
// a path are none of the few it must stop at.
constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGHS = 0x8080808080808080;

// The high bit set in each byte of `w` that is zero, and maybe in bytes above the lowest such
// one; the lowest is exact.
constexpr std::uint64_t zero_bytes(std::uint64_t w) noexcept { return (w - ONES) & ~w & HIGHS; }

// The high bit of the bytes where the scan must stop: a zero byte, an escape, bytes beyond
// ASCII, and "/", which has the segment after it looked at. The lowest is exact.
std::uint64_t stop_bytes(std::uint64_t w) noexcept {
  return zero_bytes(w) | (w & HIGHS) | zero_bytes(w ^ (ONES * '%')) | zero_bytes(w ^ (ONES * '/'));
}

// True when normalizing `path` (non-empty, beginning with "/") gives it back unchanged: ASCII
// without a zero byte or an escape, and no segment after the leading "/" that is empty (but
// the last, which is the trailing slash), "." or "..". Nearly every request path is one, and
// the general pass costs several times the one scan this takes.
bool already_normal(std::string_view path) noexcept {
  const char* const p = path.data();
  const std::size_t n = path.size();
  std::size_t i = 0;
  while (i < n) {
    if (std::endian::native == std::endian::little && n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      const std::uint64_t stops = stop_bytes(w);
      if (stops == 0) {
        i += 8;
        continue;
      }
      // The lowest byte of the word is the first of the text.
      i += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    } else if (std::endian::native == std::endian::little && n >= 8) {
      // Fewer than eight bytes left: the last word of the path holds them, after bytes already
      // looked at, whose stops are masked off. A stop found above them may be a false one (the
      // borrow of a masked "/"), which only sends a plain byte through the loop below; a true
      // stop is never missed.
      std::uint64_t w;
      std::memcpy(&w, p + n - 8, sizeof w);
      const std::size_t seen = i - (n - 8);
      const std::uint64_t stops = stop_bytes(w) & (~std::uint64_t{0} << (8 * seen));
      if (stops == 0) break;
      i = n - 8 + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    }
    const char c = p[i];
    if (c != '/') {
      const auto b = static_cast<unsigned char>(c);
      if (b == 0 || b == '%' || b >= 0x80) return false;
      ++i;
      continue;
    }
    if (i + 1 == n) break;
    if (p[i + 1] == '/') return false;
    if (p[i + 1] == '.') {
      if (i + 2 == n || p[i + 2] == '/') return false;
      if (p[i + 2] == '.' && (i + 3 == n || p[i + 3] == '/')) return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

bool normalize_request_path_into(std::string_view path, std::string& out) {
  if (path.empty() || path.front() != '/') {
    out.clear();
    return false;
  }
  if (already_normal(path)) {
    common::copy_into(out, path);
    return true;
  }
  return detail::normalize_request_path_general_into(path, out);
}

namespace detail {

bool normalize_request_path_general_into(std::string_view path, std::string& out) {
  out.clear();
  if (path.empty() || path.front() != '/') return false;

  std::optional<std::string> decoded;
  if (path.find('%') != std::string_view::npos) {
    decoded = percent_decode(path);
    if (!decoded) return false;
  }
  const std::string_view src = decoded ? std::string_view(*decoded) : path;
  // Everything after this point treats the path as text, and file names end at a zero byte:
  // bytes that are not UTF-8, and the zero byte, are refused whether an escape produced them
  // or they stood in the request target (a protocol engine that lets them through must not
  // open a path other than the one matched).
  if (src.find('\0') != std::string_view::npos || !common::is_valid_utf8(src)) return false;

  // The output doubles as the segment stack: each kept segment is "/" and its text, and ".."
  // truncates back to the previous "/".
  out.reserve(src.size() + 1);
  std::size_t kept = 0;
  bool trailing_slash = false;
  std::size_t begin = 0;
  while (begin <= src.size()) {
    std::size_t end = src.find('/', begin);
    if (end == std::string_view::npos) end = src.size();
    const std::string_view segment = src.substr(begin, end - begin);
    begin = end + 1;
    if (segment.empty() || segment == ".") {
      trailing_slash = true;
    } else if (segment == "..") {
      if (kept == 0) {
        out.clear();
        return false;
      }
      // A kept segment always has its "/" before it.
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      --kept;
      trailing_slash = true;
    } else {
      out += '/';
      out += segment;
      ++kept;
      trailing_slash = false;
    }
  }
  // With no segment kept the output is empty: the root alone.
  if (kept == 0 || trailing_slash) out += '/';
  return true;
}

}  // namespace detail

std::optional<std::string> normalize_request_path(std::string_view path) {
  std::string out;
  if (!normalize_request_path_into(path, out)) return std::nullopt;
  return out;
}

bool has_control_byte(std::string_view text) noexcept {
  for (char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

std::string escape_control_bytes(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_control(c)) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

}  // namespace kiv::engine::uri
