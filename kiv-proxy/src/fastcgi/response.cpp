#include "kiv/proxy/fastcgi/response.hpp"

#include <algorithm>
#include <string_view>

#include "kiv/common/decimal.hpp"
#include "kiv/common/text.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/http/fields.hpp"

namespace kiv::proxy::fastcgi::serve {

using common::iequals;

namespace {

// Headers about the connection or the body's framing: the server decides these for its own
// connection to the client, and an application's copy would contradict them.
bool is_framing(std::string_view name) noexcept {
  return iequals(name, "transfer-encoding") || iequals(name, "connection") ||
         iequals(name, "keep-alive");
}

bool is_hidden(std::string_view name, const ir::HeaderNames& hidden) noexcept {
  return std::ranges::any_of(hidden, [&](const std::string& h) { return iequals(h, name); });
}

// What can be written as one header line: a token for a name, and a value without line
// breaks or other control bytes but tab.
bool is_sendable(std::string_view name, std::string_view value) noexcept {
  return http::is_field_name(name) && http::is_field_value(value);
}

}  // namespace

std::optional<std::uint64_t> build(const cgi_headers::Head& head, const ir::HeaderNames& hidden,
                                   const engine::HeaderList& added, http::Response& out) {
  out.status = head.status;
  out.headers.clear();

  // The length counts only while every content-length line agrees on one plain number; any
  // other value leaves the body's end unknown, and the server then frames it by itself.
  std::optional<std::uint64_t> length;
  bool length_usable = true;

  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "content-length")) {
      // Read whether or not the name is hidden: hiding concerns the header sent, while the
      // length is what the body is held to.
      const auto declared = common::parse_digits<std::uint64_t>(value);
      if (!declared || (length && *length != *declared)) length_usable = false;
      length = declared;
      continue;
    }
    if (is_framing(name) || is_hidden(name, hidden) || !is_sendable(name, value)) continue;
    out.headers.add(name, value);
  }

  if (engine::response::keep_added_headers(out.status)) {
    for (const auto& [name, value] : added) {
      if (!is_sendable(name, value)) continue;
      out.headers.set(name, value);
    }
  }

  return length_usable ? length : std::nullopt;
}

}  // namespace kiv::proxy::fastcgi::serve
