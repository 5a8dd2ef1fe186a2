#include "kiv/http/response_writer.hpp"

#include <cstring>

#include "kiv/common/text.hpp"
#include "syntax.hpp"

namespace kiv::http {

using Framing = ResponsePlan::Framing;

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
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
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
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

// Room for everything but the fields: status line, Date, framing and connection fields.
constexpr std::size_t FIXED_HEAD_BYTES = 160;

}  // namespace

void write_response_head(std::string& out, std::uint16_t status, const Fields& fields,
                         const ResponsePlan& plan, Version version, bool keep_alive,
                         std::string_view date) {
  const std::string_view reason = reason_phrase(status);
  std::size_t bound = FIXED_HEAD_BYTES + reason.size() + date.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const HeaderField f = fields.at(i);
    bound += f.name.size() + f.value.size() + 4;
  }

  const std::size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* buffer, std::size_t) noexcept {
    HeadWriter w{buffer + start};
    w.put("HTTP/1.1 ");
    w.put(static_cast<char>('0' + (status / 100) % 10));
    w.put(static_cast<char>('0' + (status / 10) % 10));
    w.put(static_cast<char>('0' + status % 10));
    w.put(' ');
    w.put(reason);
    w.put("\r\n");

    const bool upgrade = status == 101;
    bool has_date = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const HeaderField f = fields.at(i);
      // A field that cannot be written as one well-formed line is left out: a line break in
      // it would let the rest of its value start fields, or a body, of its own. (The name is
      // checked as it is written.)
      if (!syntax::all_of(f.value, syntax::VALUE)) continue;
      // The engine writes the framing and connection fields itself.
      switch (classify(f.name)) {
        case Special::ContentLength:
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
      if (!w.put_name(f.name)) continue;
      w.put(": ");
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
