#include "kiv/http/response_writer.hpp"

#include "kiv/common/text.hpp"
#include "syntax.hpp"

namespace kiv::http {

using common::iequals;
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

bool has_connection_option(std::string_view value, std::string_view option) noexcept {
  bool found = false;
  syntax::for_each_list_element(value, [&](std::string_view element) {
    if (iequals(element, option)) found = true;
    return !found;
  });
  return found;
}

ResponsePlan plan_response(const Response& response, Version version, bool is_head) noexcept {
  const std::uint16_t status = response.status;
  ResponsePlan plan;
  if ((status >= 100 && status < 200) || status == 204) {
    plan.framing = Framing::None;
    plan.send_body = false;
    return plan;
  }
  const auto size = body_size(response.body);
  if (is_head || status == 304) {
    plan.send_body = false;
    if (response.headers.contains("content-length")) {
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

void append_title_case(std::string& out, std::string_view name) {
  bool upper = true;
  for (char c : name) {
    out.push_back(upper ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c)
                        : common::ascii_lower(c));
    upper = c == '-';
  }
}

void append_number(std::string& out, std::uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

void write_response_head(std::string& out, const Response& response, const ResponsePlan& plan,
                         Version version, bool keep_alive, std::string_view date) {
  const std::uint16_t status = response.status;
  out.append("HTTP/1.1 ");
  out.push_back(static_cast<char>('0' + (status / 100) % 10));
  out.push_back(static_cast<char>('0' + (status / 10) % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  out.append(reason_phrase(status));
  out.append("\r\n");

  const bool upgrade = status == 101;
  bool has_date = false;
  const Fields& fields = response.headers;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const HeaderField f = fields.at(i);
    // A field that cannot be written as one well-formed line is left out: a line break in
    // it would let the rest of its value start fields, or a body, of its own.
    if (!syntax::is_token(f.name) || !syntax::all_of(f.value, syntax::VALUE)) continue;
    // The engine writes the framing and connection fields itself.
    if (iequals(f.name, "content-length")) {
      if (plan.framing != Framing::PassThrough) continue;
    } else if (iequals(f.name, "transfer-encoding")) {
      continue;
    } else if (iequals(f.name, "connection")) {
      if (!upgrade) continue;
    } else if (iequals(f.name, "date")) {
      has_date = true;
    }
    append_title_case(out, f.name);
    out.append(": ");
    out.append(f.value);
    out.append("\r\n");
  }
  if (!has_date) {
    out.append("Date: ");
    out.append(date);
    out.append("\r\n");
  }
  switch (plan.framing) {
    case Framing::Length:
      out.append("Content-Length: ");
      append_number(out, plan.length);
      out.append("\r\n");
      break;
    case Framing::Chunked:
      out.append("Transfer-Encoding: chunked\r\n");
      break;
    default:
      break;
  }
  if (!upgrade) {
    if (!keep_alive) {
      out.append("Connection: close\r\n");
    } else if (version == Version::Http10) {
      // Only an HTTP/1.0 client needs to be told that the connection stays open.
      out.append("Connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
}

}  // namespace kiv::http
