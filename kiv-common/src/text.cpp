#include "kiv/common/text.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

namespace kiv::common {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

namespace {

// The two- and three-byte UTF-8 encodings of the white-space characters beyond ASCII.
bool is_wide_space(unsigned char a, unsigned char b) noexcept {
  return a == 0xC2 && (b == 0x85 || b == 0xA0);
}

bool is_wide_space(unsigned char a, unsigned char b, unsigned char c) noexcept {
  if (a == 0xE1) return b == 0x9A && c == 0x80;
  if (a == 0xE2 && b == 0x80)
    return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
  if (a == 0xE2 && b == 0x81) return c == 0x9F;
  if (a == 0xE3) return b == 0x80 && c == 0x80;
  return false;
}

}  // namespace

std::size_t unicode_space_at_front(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n >= 1 && is_ascii_space(static_cast<char>(s[0]))) return 1;
  if (n >= 2 && is_wide_space(s[0], s[1])) return 2;
  if (n >= 3 && is_wide_space(s[0], s[1], s[2])) return 3;
  return 0;
}

std::size_t unicode_space_at_back(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n >= 1 && is_ascii_space(static_cast<char>(s[n - 1]))) return 1;
  if (n >= 2 && is_wide_space(s[n - 2], s[n - 1])) return 2;
  if (n >= 3 && is_wide_space(s[n - 3], s[n - 2], s[n - 1])) return 3;
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (const std::size_t len = unicode_space_at_front(text)) text.remove_prefix(len);
  while (const std::size_t len = unicode_space_at_back(text)) text.remove_suffix(len);
  return text;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Nearly every text checked (hosts, paths, header values) is ASCII: eight bytes at a time
    // until one has its top bit set.
    constexpr std::uint64_t TOP_BITS = 0x8080808080808080;
    std::uint64_t w;
    while (end - p >= 8) {
      std::memcpy(&w, p, sizeof w);
      if ((w & TOP_BITS) != 0) break;
      p += 8;
    }
    if (p == end) break;
    // Fewer than eight left: the last eight bytes of the text, when it has as many, settle
    // them at once if they are all ASCII.
    if (end - p < 8 && text.size() >= 8) {
      std::memcpy(&w, end - 8, sizeof w);
      if ((w & TOP_BITS) == 0) break;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

namespace {

// The process's UTF-8 character database, made once; null when the system has none. It is
// never freed: it lives as long as the process and is only read.
locale_t utf8_locale() noexcept {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return l;
  }();
  return loc;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string to_unicode_lower(std::string_view text) {
  const locale_t loc = utf8_locale();
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || loc == locale_t{} || !is_valid_utf8(text)) return to_ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t c = *p;
    int len = 1;
    if (c >= 0xF0) {
      c &= 0x07;
      len = 4;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      len = 3;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      len = 2;
    }
    for (int i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    p += len;
    const wint_t lower = ::towlower_l(static_cast<wint_t>(c), loc);
    // A mapping outside the Unicode range or into the surrogates would not encode; keep the
    // character as it was.
    const bool encodable = lower <= 0x10FFFF && (lower < 0xD800 || lower > 0xDFFF);
    append_utf8(out, encodable ? static_cast<char32_t>(lower) : c);
  }
  return out;
}

}  // namespace kiv::common
