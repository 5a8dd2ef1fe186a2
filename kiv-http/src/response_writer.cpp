#include "kiv/http/response_writer.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "kiv/common/text.hpp"
#include "syntax.hpp"

namespace kiv::http {

using Framing = ResponsePlan::Framing;

namespace {

struct StatusText {
  std::uint16_t code;
  std::string_view reason;
};

constexpr StatusText STATUS_TEXTS[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
};

// Each status above has its whole status line made at compile time, so that writing one is
// a single fixed-size copy instead of three digits and a reason of unknown length.
struct StatusLine {
  static constexpr std::size_t MAX = 48;
  std::array<char, MAX> text{};
  std::size_t size = 0;
};

consteval std::array<StatusLine, std::size(STATUS_TEXTS)> make_status_lines() {
  std::array<StatusLine, std::size(STATUS_TEXTS)> lines{};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const StatusText& s = STATUS_TEXTS[i];
    StatusLine& line = lines[i];
    const auto put = [&](std::string_view text) {
      if (line.size + text.size() > StatusLine::MAX) throw "a status line is longer than MAX";
      for (const char c : text) line.text[line.size++] = c;
    };
    const char code[] = {static_cast<char>('0' + s.code / 100),
                         static_cast<char>('0' + s.code / 10 % 10),
                         static_cast<char>('0' + s.code % 10), ' '};
    put("HTTP/1.1 ");
    put(std::string_view(code, sizeof code));
    put(s.reason);
    put("\r\n");
  }
  return lines;
}

constexpr auto STATUS_LINES = make_status_lines();

// For every status from 100 to 999, one more than its position in STATUS_TEXTS, or 0.
consteval std::array<std::uint8_t, 900> make_status_index() {
  static_assert(std::size(STATUS_TEXTS) < 255);
  std::array<std::uint8_t, 900> index{};
  for (std::size_t i = 0; i < std::size(STATUS_TEXTS); ++i)
    index[STATUS_TEXTS[i].code - 100] = static_cast<std::uint8_t>(i + 1);
  return index;
}

constexpr auto STATUS_INDEX = make_status_index();

// The position of `status` in STATUS_TEXTS plus one, or 0 when it has no standard reason.
std::size_t status_slot(std::uint16_t status) noexcept {
  return status >= 100 && status <= 999 ? STATUS_INDEX[status - 100] : 0;
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) noexcept {
  const std::size_t slot = status_slot(status);
  return slot != 0 ? STATUS_TEXTS[slot - 1].reason : std::string_view();
}

ResponsePlan plan_response(std::uint16_t status, const Fields& fields,
                           std::optional<std::uint64_t> size, Version version,
                           bool is_head) noexcept {
  ResponsePlan plan;
  if ((status >= 100 && status < 200) || status == 204) {
    plan.framing = Framing::None;
    plan.send_body = false;
    return plan;
  }
  if (is_head || status == 304) {
    plan.send_body = false;
    if (fields.contains("content-length")) {
      plan.framing = Framing::PassThrough;
    } else if (size && !(status == 304 && *size == 0)) {
      plan.framing = Framing::Length;
      plan.length = *size;
    } else {
      plan.framing = Framing::None;
    }
    return plan;
  }
  if (size) {
    plan.framing = Framing::Length;
    plan.length = *size;
  } else {
    plan.framing = version == Version::Http10 ? Framing::UntilClose : Framing::Chunked;
  }
  return plan;
}

namespace {

// Writes into memory sized up front: a head's length is bounded by its parts, so each byte
// costs a store rather than a capacity check.
struct HeadWriter {
  char* p;
  void put(std::string_view s) noexcept {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void put(char c) noexcept { *p++ = c; }
  void put_status_line(std::uint16_t status) noexcept {
    if (const std::size_t slot = status_slot(status); slot != 0) {
      // A copy of the whole fixed-size array is cheaper than one of `size` bytes; the bytes
      // past `size` land in room the head bound keeps free, and are written over next.
      const StatusLine& line = STATUS_LINES[slot - 1];
      std::memcpy(p, line.text.data(), StatusLine::MAX);
      p += line.size;
      return;
    }
    put("HTTP/1.1 ");
    put(static_cast<char>('0' + (status / 100) % 10));
    put(static_cast<char>('0' + (status / 10) % 10));
    put(static_cast<char>('0' + status % 10));
    put(" \r\n");
  }
  // Writes a field name in title case; false, with nothing written, when it is not a token.
  // One pass both checks and writes each byte.
  bool put_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    char* q = p;
    bool upper = true;
    for (const char c : name) {
      if (!syntax::is(c, syntax::TCHAR)) return false;
      *q++ = upper ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c) : common::ascii_lower(c);
      upper = c == '-';
    }
    p = q;
    return true;
  }
  void put_number(std::uint64_t v) noexcept {
    char digits[common::UINT_TEXT_BYTES];
    char* const end = digits + sizeof digits;
    for (const char* q = common::write_uint_back(end, v); q != end;) *p++ = *q++;
  }
};

// The fields the engine writes itself, or must notice, told apart by length first so that
// an ordinary field costs one comparison.
enum class Special : std::uint8_t { None, ContentLength, TransferEncoding, Connection, Date };
Special classify(std::string_view name) noexcept {
  switch (name.size()) {
    case 4:
      return common::iequals(name, "date") ? Special::Date : Special::None;
    case 10:
      return common::iequals(name, "connection") ? Special::Connection : Special::None;
    case 14:
      return common::iequals(name, "content-length") ? Special::ContentLength : Special::None;
    case 17:
      return common::iequals(name, "transfer-encoding") ? Special::TransferEncoding : Special::None;
    default:
      return Special::None;
  }
}

// Whether `name` is `lower` (lower-case letters and '-', four bytes or more, as long as
// `name`) in any letter case, as common::iequals tells it, compared a word at a time: setting
// the case bit of each byte where `lower` holds a letter gives `lower` back exactly when that
// byte is the letter or its capital, and a '-' must be met as it stands.
[[gnu::always_inline]] inline bool spelt_as(std::string_view name,
                                            std::string_view lower) noexcept {
  using syntax::word::HIGHS;
  using syntax::word::ONES;
  const auto same = [](std::uint64_t got, std::uint64_t want) {
    // 0x20 in each byte of `want` from 'a' up, which in these names are the letters.
    const std::uint64_t case_bits = ((want + ONES * (0x80 - 'a')) & HIGHS) >> 2;
    return (got | case_bits) == want;
  };
  const std::size_t n = name.size();
  const auto load4 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return std::uint64_t{w};
  };
  if (n < 8) {
    return same(load4(name.data()) | load4(name.data() + n - 4) << 32,
                load4(lower.data()) | load4(lower.data() + n - 4) << 32);
  }
  for (std::size_t at = 0; at + 8 < n; at += 8) {
    if (!same(syntax::word::load(name.data() + at), syntax::word::load(lower.data() + at)))
      return false;
  }
  return same(syntax::word::load(name.data() + n - 8), syntax::word::load(lower.data() + n - 8));
}

// The start of the line ("Name: ") of a field whose name is one of this daemon's usual names,
// in any letter case, or nothing. Those few names make up most fields written, as the
// daemon's own answers and as upstreams spell them; copying their title case whole spares
// the check and case of each byte. The text is the one put_name writes for any spelling of
// the name.
std::string_view known_line_start(std::string_view name) noexcept {
  switch (name.size()) {
    case 4:
      if (spelt_as(name, "etag")) return "Etag: ";
      if (spelt_as(name, "vary")) return "Vary: ";
      if (spelt_as(name, "date")) return "Date: ";
      return {};
    case 6:
      return spelt_as(name, "server") ? "Server: " : std::string_view();
    case 7:
      return spelt_as(name, "expires") ? "Expires: " : std::string_view();
    case 8:
      return spelt_as(name, "location") ? "Location: " : std::string_view();
    case 12:
      return spelt_as(name, "content-type") ? "Content-Type: " : std::string_view();
    case 13:
      if (spelt_as(name, "accept-ranges")) return "Accept-Ranges: ";
      if (spelt_as(name, "last-modified")) return "Last-Modified: ";
      if (spelt_as(name, "content-range")) return "Content-Range: ";
      if (spelt_as(name, "cache-control")) return "Cache-Control: ";
      return {};
    case 16:
      return spelt_as(name, "content-encoding") ? "Content-Encoding: " : std::string_view();
    default:
      return {};
  }
}

// Room for everything but the fields: status line, Date, framing and connection fields.
constexpr std::size_t FIXED_HEAD_BYTES = 160;
static_assert(StatusLine::MAX <= FIXED_HEAD_BYTES);

}  // namespace

void write_response_head(std::string& out, std::uint16_t status, const Fields& fields,
                         const ResponsePlan& plan, Version version, bool keep_alive,
                         std::string_view date) {
  // Each field line adds ": " and CRLF to its name and value.
  const std::size_t bound =
      FIXED_HEAD_BYTES + date.size() + fields.text_bytes() + 4 * fields.size();

  const std::size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* buffer, std::size_t) noexcept {
    HeadWriter w{buffer + start};
    w.put_status_line(status);

    const bool upgrade = status == 101;
    bool has_date = false;
    // The framing length goes where the answer puts its own Content-Length, so that a head
    // keeps the order its maker gave it; at the end when it has none.
    bool length_written = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const HeaderField f = fields.at(i);
      // A field that cannot be written as one well-formed line is left out: a line break in
      // it would let the rest of its value start fields, or a body, of its own. (The name is
      // checked as it is written.)
      if (!syntax::is_value_text(f.value)) continue;
      // The engine writes the framing and connection fields itself.
      switch (classify(f.name)) {
        case Special::ContentLength:
          if (plan.framing == Framing::Length && !length_written) {
            w.put("Content-Length: ");
            w.put_number(plan.length);
            w.put("\r\n");
            length_written = true;
            continue;
          }
          if (plan.framing != Framing::PassThrough) continue;
          break;
        case Special::TransferEncoding:
          continue;
        case Special::Connection:
          if (!upgrade) continue;
          break;
        case Special::Date:
          has_date = true;
          break;
        case Special::None:
          break;
      }
      if (const std::string_view known = known_line_start(f.name); !known.empty()) {
        w.put(known);
      } else {
        if (!w.put_name(f.name)) continue;
        w.put(": ");
      }
      w.put(f.value);
      w.put("\r\n");
    }
    if (!has_date) {
      w.put("Date: ");
      w.put(date);
      w.put("\r\n");
    }
    switch (plan.framing) {
      case Framing::Length:
        if (length_written) break;
        w.put("Content-Length: ");
        w.put_number(plan.length);
        w.put("\r\n");
        break;
      case Framing::Chunked:
        w.put("Transfer-Encoding: chunked\r\n");
        break;
      default:
        break;
    }
    if (!upgrade) {
      if (!keep_alive) {
        w.put("Connection: close\r\n");
      } else if (version == Version::Http10) {
        // Only an HTTP/1.0 client needs to be told that the connection stays open.
        w.put("Connection: keep-alive\r\n");
      }
    }
    w.put("\r\n");
    return static_cast<std::size_t>(w.p - buffer);
  });
}

}  // namespace kiv::http
