#pragma once

// The `listen` directive of a server block: an IP address literal and port, then options.
// Host names are never looked up here, and Unix-domain sockets are refused.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"

namespace kiv::facade_conf::lower::listen {

// The parsed directive. `ssl` and `default_server` concern the server that wrote it; the
// other options go to the listener the address creates.
struct ListenSpec {
  std::optional<std::int32_t> backlog;
  common::SocketAddr addr;
  bool default_server = false;
  bool ssl = false;
  bool http2 = false;
  bool reuseport = false;
  std::optional<bool> ipv6only;  // checked, not used
  friend bool operator==(const ListenSpec&, const ListenSpec&) = default;
};

// The port a listen address without one gets.
inline constexpr std::uint16_t DEFAULT_PORT = 80;

// The address argument of `d`: "[v6]", "[v6]:port", "port", "addr:port" (split at the last
// ":") or "addr". A port of 0 is refused.
Expected<common::SocketAddr, LowerError> parse_addr(const Directive& d, std::string_view text);

// The whole directive; the first error ends it.
Expected<ListenSpec, LowerError> lower(const Directive& d);

}  // namespace kiv::facade_conf::lower::listen
