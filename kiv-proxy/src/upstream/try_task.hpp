#pragma once

// The one task of an upstream try: its connection (a given or pooled one, else a new one, made
// a TLS one when asked), one exchange on it (exchange.hpp: the request written, the answer's head
// read and parsed in place, its outcome made), and what follows from how that ended: the request
// goes out again on a new connection after a kept one turned out stale, goes to the next endpoint
// when the try's end says so, or is done. The exchange is a task of its own that hands back its
// outcome or its failure, and knows nothing of tries; every step of it that can complete at once
// does so inside it. Only a wait that it cannot await itself (a connect still in progress, a TLS
// handshake, the rest of a request that the socket would not take at once, a body read whole
// that had not come with the head) costs a frame of its own.
//
// What the try does with an exchange's end is its `Finish`: a proxied request's try (forward.cpp)
// settles the connection and answers 502 or 504 with the error-log line; the tries of a request
// over its group (proxy_with_failover) do that for each try and then either end or go on with
// the next endpoint in the same task. Each is instantiated in exchange.cpp, so the loop is
// compiled once per kind; the exchange itself once.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/lb.hpp"
#include "kiv/engine/upstream.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/pooled_task.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/proxy/server/upstreams.hpp"
#include "kiv/proxy/tls/identity.hpp"
#include "kiv/proxy/upstream/connection.hpp"
#include "kiv/proxy/upstream/exchange.hpp"
#include "kiv/proxy/upstream/forward.hpp"
#include "kiv/proxy/upstream/request_body.hpp"

namespace kiv::proxy::tls {
class UpstreamTlsFiles;
}  // namespace kiv::proxy::tls

namespace kiv::proxy::upstream {

// Where a try failed.
enum class TryStep : std::uint8_t { Connect, Handshake, Exchange };

// How a try makes a new connection when it has none, or when the one it was given turned out to
// be one the upstream had given up. `may_dial` clear: the try has only the given connection.
struct Dial {
  bool may_dial = false;
  common::SocketAddr addr;
  // Toward an https destination, both set (and `files`); else all null.
  const ir::UpstreamTls* tls = nullptr;
  const TlsIdentity* identity = nullptr;
  const tls::UpstreamTlsFiles* files = nullptr;
};

// The end of a proxied request's try on one endpoint. Lives in the try's task; borrows the
// request's ProxyTry and response.
struct ForwardFinish {
  using Result = Forwarded;
  static constexpr bool MANY_TRIES = false;

  const ProxyTry* t = nullptr;
  common::SocketAddr addr;
  std::uint64_t start_ms = 0;
  std::optional<std::uint64_t> connect_time_ms;
  http::Response* out = nullptr;

  // A new connection is ready (after its TLS handshake when it has one).
  void connected() noexcept;
  // Whether the request goes out again on a new connection after `error` on a reused one.
  bool again(const UpstreamError& error) const noexcept;
  // The try failed in `step`; `reused` when on a pooled connection, `cancelled` when the
  // request was given up meanwhile.
  Forwarded failed(TryStep step, bool reused, UpstreamError error, bool cancelled);
  // The try has its answer's head.
  Forwarded answered(BodyOutcome outcome, bool reused);
};

// The tries of a proxied request over its group's endpoints, as the next-upstream settings
// allow: each try ends as ForwardFinish ends it, and is logged; then the task either ends or
// goes on with the next endpoint. Lives in the task; borrows the request's ProxyTry, response and
// log of tries.
struct FailoverFinish {
  using Result = Forwarded;
  static constexpr bool MANY_TRIES = true;

  FailoverFinish(const ProxyTry& t, http::Response& out, server::LoggedUpstreams& logged,
                 OutgoingBody shared);

  void connected() noexcept { one.connected(); }
  bool again(const UpstreamError& error) const noexcept { return one.again(error); }
  // The request's outcome, or nothing when the next try is to be made (next()).
  std::optional<Forwarded> failed(TryStep step, bool reused, UpstreamError error, bool cancelled);
  std::optional<Forwarded> answered(BodyOutcome outcome, bool reused);

  // Chooses the endpoint of the next try and starts its clock: false when there is none left.
  bool pick();
  // What the next try, after pick(), is made with.
  void next(std::optional<Connection>& given, Dial& dial, OutgoingBody& body);
  // The request's outcome when no endpoint is left: the last failed try's, or a 502 of its own
  // when no try was made.
  Forwarded none_left();

  ForwardFinish one;  // the try in progress
  server::LoggedUpstreams* log;
  engine::upstream::Attempts attempts;
  std::vector<server::UpstreamAttempt> tried;
  std::optional<Forwarded> held;
  // The balancing state of a group made for this request alone; made only for such a group,
  // since it is large and the task's frame is kept small.
  std::unique_ptr<engine::lb::Selector> own_selector;
  // Later tries send the same bytes or file, or the client's stream while no try has read it.
  OutgoingBody replay;
  std::uint32_t index = 0;  // the endpoint of the try in progress
  std::uint64_t pick_ms = 0;

 private:
  std::optional<Forwarded> after(Forwarded f);
};

// The try's task. `given` is a connection to use first (pooled); without one, `dial` makes one.
// With a Finish of MANY_TRIES, the tries that follow run in it too. A body held whole goes to a
// given connection as a share, so that the same bytes can go out again on a new one. Borrows
// `out` and what `finish` and `dial` point to until it completes.
template <typename Finish>
http::PooledTask<typename Finish::Result> run_try(std::optional<Connection> given, Dial dial,
                                                  OutgoingBody body, ExchangeRequest request,
                                                  ProxyTimeouts timeouts, http::Response& out,
                                                  Finish finish);

}  // namespace kiv::proxy::upstream
