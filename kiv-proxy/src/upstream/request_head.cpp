#include "kiv/proxy/upstream/request_head.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <variant>

#include "kiv/common/text.hpp"

namespace kiv::proxy::upstream {
namespace {

using common::iequals;
using engine::phases::HeaderEdit;
namespace header_edit = engine::phases::header_edit;

constexpr std::size_t INITIAL_HEAD_BYTES = 512;

bool is_remove(const HeaderEdit& edit) noexcept {
  return std::holds_alternative<header_edit::Remove>(edit.kind);
}

// The value of a Set or Append edit; a Remove has none.
std::string_view edit_value(const HeaderEdit& edit) noexcept {
  if (const auto* set = std::get_if<header_edit::Set>(&edit.kind)) return set->value;
  if (const auto* append = std::get_if<header_edit::Append>(&edit.kind)) return append->value;
  return {};
}

bool removed(std::span<const HeaderEdit> edits, std::string_view name) noexcept {
  for (const HeaderEdit& edit : edits)
    if (is_remove(edit) && iequals(edit.name(), name)) return true;
  return false;
}

// A Set or a Remove edit of the name displaces the client's fields of that name.
bool displaced(std::span<const HeaderEdit> edits, std::string_view name) noexcept {
  for (const HeaderEdit& edit : edits)
    if (!std::holds_alternative<header_edit::Append>(edit.kind) && iequals(edit.name(), name))
      return true;
  return false;
}

// Whether the edit block (step 2) writes a line for `edit`. The connection edit is written
// last, by connection_edit(); content-length always comes from the body length.
bool in_edit_block(const HeaderEdit& edit, std::span<const HeaderEdit> edits) noexcept {
  if (is_remove(edit) || edit_value(edit).empty()) return false;
  const std::string_view name = edit.name();
  if (iequals(name, "connection") || iequals(name, "content-length")) return false;
  return !removed(edits, name);
}

// The edit whose value the connection line carries, when one is written: the last Set or
// Append edit named "connection", unless a Remove edit of that name stands in the list or the
// value is empty. Null with `edited` clear means the default "connection: close".
struct ConnectionEdit {
  const HeaderEdit* written = nullptr;
  bool edited = false;  // some edit decides the line, whether or not it writes one
};

ConnectionEdit connection_edit(std::span<const HeaderEdit> edits) noexcept {
  ConnectionEdit result;
  const HeaderEdit* last = nullptr;
  for (const HeaderEdit& edit : edits) {
    if (!iequals(edit.name(), "connection")) continue;
    if (is_remove(edit)) return {nullptr, true};
    last = &edit;
  }
  if (last == nullptr) return result;
  result.edited = true;
  if (!edit_value(*last).empty()) result.written = last;
  return result;
}

bool host_edited(std::span<const HeaderEdit> edits) noexcept { return displaced(edits, "host"); }

// Client fields that are about the connection to the proxy, never passed on: the seven names
// of the text and "proxy-connection", the obsolete name some clients still send.
bool is_hop_by_hop(std::string_view name) noexcept {
  for (const std::string_view hop : {"te", "host", "upgrade", "connection", "keep-alive",
                                     "content-length", "transfer-encoding", "proxy-connection"})
    if (iequals(name, hop)) return true;
  return false;
}

// Whether a client "connection" field, from index `first` on, lists `name` as an option
// (RFC 9110 section 7.6.1): such a field is about the client's connection only.
bool connection_lists(std::span<const http::HeaderField> client, std::size_t first,
                      std::string_view name) noexcept {
  for (std::size_t k = first; k < client.size(); ++k)
    if (iequals(client[k].name, "connection") && http::list_has(client[k].value, name)) return true;
  return false;
}

bool seen_before(std::span<const http::HeaderField> client, std::size_t i) noexcept {
  for (std::size_t k = 0; k < i; ++k)
    if (iequals(client[k].name, client[i].name)) return true;
  return false;
}

// "name: value" CRLF at the end of `out`, in one step rather than four appends; the name
// lowered when `lower`.
template <bool lower>
void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  const std::size_t end = at + name.size() + value.size() + 4;
  // The size handed to the writer may be the grown capacity rather than `end`: the writer
  // answers with `end`, what it wrote.
  out.resize_and_overwrite(end, [&](char* p, std::size_t) noexcept {
    p += at;
    if constexpr (lower) {
      for (const char c : name) *p++ = common::ascii_lower(c);
    } else {
      p = std::copy(name.begin(), name.end(), p);
    }
    *p++ = ':';
    *p++ = ' ';
    // A copy, not memcpy: an empty view may hold no pointer.
    p = std::copy(value.begin(), value.end(), p);
    *p++ = '\r';
    *p = '\n';
    return end;
  });
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  append_field_line<false>(out, name, value);
}

void append_lower_line(std::string& out, std::string_view name, std::string_view value) {
  append_field_line<true>(out, name, value);
}

// Client fields: by name in the order the names first appeared, every value of a name one
// after another. The serving core keeps fields in arrival order, and MAX_REQUEST_FIELDS (and
// the HTTP/2 header list limit) bound the quadratic scan; a request without repeated names
// pays one failed name comparison per pair, most of them on the length alone.
void append_client_fields(const ProxyRequestParts& parts, std::string& out) {
  const auto client = parts.client;
  std::size_t first_connection = client.size();
  for (std::size_t k = 0; k < client.size(); ++k) {
    if (iequals(client[k].name, "connection")) {
      first_connection = k;
      break;
    }
  }
  for (std::size_t i = 0; i < client.size(); ++i) {
    const std::string_view name = client[i].name;
    if (is_hop_by_hop(name) || seen_before(client, i) || displaced(parts.edits, name) ||
        connection_lists(client, first_connection, name))
      continue;
    append_lower_line(out, name, client[i].value);
    for (std::size_t j = i + 1; j < client.size(); ++j)
      if (iequals(client[j].name, name)) append_lower_line(out, name, client[j].value);
  }
}

bool is_control(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

bool has_control_other_than_tab(std::string_view value) noexcept {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (is_control(b) && b != '\t') return true;
  }
  return false;
}

// The name as the log line shows it: verbatim, unless it holds a control byte, which could
// end the line early or forge another; then every byte outside 0x21-0x7E reads as '?'.
std::string printable_name(std::string_view name) {
  std::string text(name);
  bool control = false;
  for (const char c : name) control = control || is_control(static_cast<unsigned char>(c));
  if (!control) return text;
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) c = '?';
  }
  return text;
}

std::optional<std::string> unsafe_edit(const HeaderEdit& edit) {
  const std::string_view name = edit.name();
  if (!http::is_field_name(name))
    return "upstream request refused: invalid header name " + printable_name(name);
  if (has_control_other_than_tab(edit_value(edit)))
    return "upstream request refused: invalid character in header " + std::string(name);
  return std::nullopt;
}

// A port as the text gives it: an optional "+", one or more decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

void build_proxy_request(const ProxyRequestParts& parts, std::string& out) {
  out.clear();
  if (out.capacity() < INITIAL_HEAD_BYTES) out.reserve(INITIAL_HEAD_BYTES);

  out.append(parts.method);
  out.push_back(' ');
  out.append(parts.target);
  out.append(parts.http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");

  for (const HeaderEdit& edit : parts.edits)
    if (in_edit_block(edit, parts.edits)) append_line(out, edit.name(), edit_value(edit));

  if (!host_edited(parts.edits)) append_line(out, "host", parts.host);

  append_client_fields(parts, out);

  char digits[20];  // 2^64 - 1 has 20 decimal digits
  const auto length = std::to_chars(digits, digits + sizeof digits, parts.body_length);
  append_line(out, "content-length", std::string_view(digits, length.ptr));

  const ConnectionEdit connection = connection_edit(parts.edits);
  if (connection.written != nullptr)
    append_line(out, "connection", edit_value(*connection.written));
  else if (!connection.edited)
    out.append("connection: close\r\n");

  out.append("\r\n");
}

std::string build_proxy_request(const ProxyRequestParts& parts) {
  std::string out;
  build_proxy_request(parts, out);
  return out;
}

std::optional<std::string> unsafe_proxy_request(const ProxyRequestParts& parts) {
  for (const char c : parts.target) {
    const auto b = static_cast<unsigned char>(c);
    if (is_control(b) || b == ' ')
      return std::string("upstream request refused: invalid character in request target");
  }
  // Only the edits whose lines are written: the ones of the edit block and the one that gives
  // the connection line. An edit that writes nothing cannot break the head.
  const HeaderEdit* connection = connection_edit(parts.edits).written;
  for (const HeaderEdit& edit : parts.edits) {
    if (&edit != connection && !in_edit_block(edit, parts.edits)) continue;
    if (auto error = unsafe_edit(edit)) return error;
  }
  return std::nullopt;
}

Authority split_authority(std::string_view text, std::uint16_t default_port) noexcept {
  if (text.starts_with('[')) {
    if (const auto close = text.find(']'); close != std::string_view::npos) {
      const std::string_view after = text.substr(close + 1);
      std::uint16_t port = default_port;
      if (after.starts_with(':'))
        if (const auto given = parse_port(after.substr(1))) port = *given;
      return {text.substr(1, close - 1), port};
    }
  }
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos)
    if (const auto port = parse_port(text.substr(colon + 1))) return {text.substr(0, colon), *port};
  return {text, default_port};
}

}  // namespace kiv::proxy::upstream
