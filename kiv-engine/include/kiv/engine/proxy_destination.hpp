#pragma once

// Where a proxied request goes and what it sends there, rendered by the content phase so that
// request handling needs no variable context to forward it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kiv/common/socket_addr.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/upstream.hpp"

namespace kiv::engine::phases {

namespace proxy_target {

// A configured group, or the implicit group of a literal `proxy_pass` address.
struct Upstream {
  ir::UpstreamRef upstream = 0;
  friend bool operator==(const Upstream&, const Upstream&) = default;
};
// A `proxy_pass` host with variables, rendered for this request and resolved at run time.
struct Dynamic {
  std::string host;  // rendered; may carry ":port"
  std::uint16_t default_port = 80;
  std::optional<ir::phase::ResolverConfig> resolver;  // absent without a `resolver`
  friend bool operator==(const Dynamic&, const Dynamic&) = default;
};

}  // namespace proxy_target

// The configured target with its host rendered for this request.
using ProxyTarget = std::variant<proxy_target::Upstream, proxy_target::Dynamic>;

struct ProxyDestination {
  ProxyTarget target;
  // The request target of the upstream request line: the rendered path, escaped, with "?"
  // and the arguments when there are any.
  std::string uri;
  // Present for an "https://" target: the location's settings, borrowed from the configuration,
  // which outlives the request.
  const ir::UpstreamTls* tls = nullptr;
  // The rendered key of a group that balances by `hash`.
  std::optional<std::string> hash_key;
  common::IpAddr client;  // after real-IP resolution; `ip_hash` balances on it
  bool http11 = false;    // HTTP/1.1 toward the upstream, else HTTP/1.0
  friend bool operator==(const ProxyDestination&, const ProxyDestination&) = default;
};

}  // namespace kiv::engine::phases
