#pragma once

// The HTTP/1 request head a proxied request sends to its upstream, and the split of a proxy
// target's host text into host and port.
//
// The head is built once per proxied request and every try sends the same bytes. Its line order
// and which line wins for a name are a wire format the upstreams see, so they are fixed here:
// the request line, the header edits of the location, the host line, the client's headers, the
// body length and the connection line.
//
// Client fields go by name in the order the names first appeared, every value of a name one
// after another, the name in lower case. Hop-by-hop fields never reach the upstream (RFC 9110
// section 7.6.1): te, host, upgrade, connection, keep-alive, content-length, transfer-encoding,
// proxy-connection, and every name that the client's own connection fields list. Edits are
// configuration and are written whatever the client's connection fields list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/engine/header_edit.hpp"
#include "kiv/http/fields.hpp"

namespace kiv::proxy::upstream {

// What a proxied request sends ahead of its body.
struct ProxyRequestParts {
  std::string_view method;                            // as received
  std::span<const http::HeaderField> client;          // the client's header fields, in order
  std::string_view target;                            // rendered and escaped, with its arguments
  std::span<const engine::phases::HeaderEdit> edits;  // in the location's order
  std::uint64_t body_length = 0;                      // the bytes that follow the head
  bool http11 = false;    // "HTTP/1.1" on the request line, else "HTTP/1.0"
  std::string_view host;  // the upstream group's name
};

// Writes the head into `out` (which it clears first, keeping its storage).
void build_proxy_request(const ProxyRequestParts& parts, std::string& out);
// The same into a new string.
std::string build_proxy_request(const ProxyRequestParts& parts);

// Why the head of `parts` must not be sent, or nothing when it may: a request target or a
// header value that holds a byte that would end its line or the head early (CR, LF, NUL or
// another control byte other than tab), or a target with a space, would let the rendered
// values of one client's request write a second request toward the upstream. Only the edits
// whose lines build_proxy_request writes are checked, their names too (a field name, else
// "invalid header name"); the client's values come validated from the serving core. The first
// fault wins: the target, then the edits in list order, an edit's name before its value. The
// text is the error-log line, on one line whatever the edit's name holds.
std::optional<std::string> unsafe_proxy_request(const ProxyRequestParts& parts);

struct Authority {
  std::string_view host;  // a part of the text given
  std::uint16_t port = 0;
};

// Splits "host:port", "[v6]:port" or a bare host; the default port where none valid is given.
Authority split_authority(std::string_view text, std::uint16_t default_port) noexcept;

}  // namespace kiv::proxy::upstream
