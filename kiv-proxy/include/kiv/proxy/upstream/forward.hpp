#pragma once

// The tries of a proxied request: one try on one endpoint (`forward`: a pooled or new
// connection, the exchange, and the 502 or 504 with its error-log line when it fails), and the
// loop over the group's endpoints that the next-upstream settings allow
// (`proxy_with_failover`), with the attempts logged for the access log.
//
// Everything runs in the request's task on its serving thread. When the request is cancelled
// (its client went away), the try in progress ends at once, its connection is closed, and no
// further try is made; nothing is logged for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/engine/lb.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/engine/retry.hpp"
#include "kiv/http/message.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/upstreams.hpp"
#include "kiv/proxy/tls/identity.hpp"
#include "kiv/proxy/upstream/destination.hpp"
#include "kiv/proxy/upstream/request_body.hpp"

namespace kiv::proxy::server {
class ProxyServer;
}  // namespace kiv::proxy::server

namespace kiv::proxy::upstream {

using server::LoggedUpstreams;
using server::MatchedScope;
using server::ProxyServer;

// Whole milliseconds on the monotonic clock since the first call in the process.
std::uint64_t now_ms() noexcept;

// How one try ended; the response itself is in the caller's response.
struct Forwarded {
  std::optional<std::uint64_t> connect_time_ms;  // 0 for a pooled connection
  std::optional<std::uint64_t> header_time_ms;
  engine::retry::TryKind outcome = engine::retry::TryKind::Error;
  std::uint16_t status = 0;
  bool request_sent = false;
  bool cancelled = false;  // the request was given up during the try
  // The try ended on this server's own failure (its copy of the request body could not be read
  // in time): no endpoint is held to it, and no other is tried.
  bool own_failure = false;
};

// What every try of one request shares, taken from its destination. Borrowed for the
// request's duration (or the background refresh's).
struct ProxyTry {
  // The tries of a request with `method` toward `to`, sending `head`; `upgrade` is the
  // client's upgrade handle when it asked to switch protocols. A `subrequest`'s try goes on a
  // connection of its own (see below).
  ProxyTry(const ProxyServer& server, const MatchedScope& scope, const Destination& to,
           std::string_view method, std::string_view head,
           const engine::response::Presentation& presentation,
           std::shared_ptr<http::UpgradeHandle> upgrade = nullptr, bool subrequest = false) noexcept
      : server(server),
        scope(scope),
        group(to.group()),
        slot(to.state().slot),
        head(head),
        timeouts(to.timeouts()),
        presentation(presentation),
        head_method(method == "HEAD"),
        upgrade(std::move(upgrade)),
        resendable(to.resendable()),
        tls(to.tls()),
        tls_identity(to.tls_identity()),
        subrequest(subrequest),
        destination(to),
        method(method) {}

  const ProxyServer& server;
  const MatchedScope& scope;
  const ir::Upstream& group;
  std::uint64_t slot = 0;  // the group's state's slot number
  std::string_view head;   // the upstream request head
  ProxyTimeouts timeouts;
  const engine::response::Presentation& presentation;
  bool head_method = false;
  // The client asked to switch protocols: its upgrade handle, for the tunnel after a 101.
  std::shared_ptr<http::UpgradeHandle> upgrade;
  // The request may go out again after it may have reached an upstream (Destination).
  bool resendable = true;
  // Toward an https destination: its TLS settings and their identity toward the group (both
  // set, or both null for plain connections).
  const ir::UpstreamTls* tls = nullptr;
  const TlsIdentity* tls_identity = nullptr;
  // A subrequest's try: on a connection of its own that is closed once the response head (and
  // a small body) has been read, never pooled and never relayed, and without an error-log
  // line when it fails, since only its status matters to the request that started it.
  bool subrequest = false;
  // Where the request goes: the group's state, next-upstream settings and balancing inputs
  // for the choice of each try's endpoint.
  const Destination& destination;
  std::string_view method;
};

// One try on `addr`, answering into `out`. A new connection to an https destination is made a
// TLS one within a fresh period of the connect time-out.
http::Task<Forwarded> forward(const ProxyTry& t, common::SocketAddr addr, OutgoingBody body,
                              http::Response& out);

// The tries of the request over the destination's group, answering into `out`: the last try's
// response when every try failed. The tries made are appended to `log` as one group. A body
// held whole (in memory or in a file) goes to every try; a body streamed from the client goes
// to the next try only while no try has read any of it.
http::Task<Forwarded> proxy_with_failover(const ProxyTry& t, OutgoingBody body, http::Response& out,
                                          LoggedUpstreams& log);

}  // namespace kiv::proxy::upstream
