#pragma once

// The tunnel of an upgraded connection: once an upstream has answered 101 to a client that
// asked to switch protocols, the two connections are joined and bytes are copied both ways,
// unread. A side that ends its stream ends only its own direction: every byte read from it
// goes to the other side, whose sending side is then shut down (a TLS side sends its
// close_notify first), and the opposite direction goes on until it ends too. That is how a
// client that shuts down its writing after a request still gets the answer. A failed read or
// write on either side, or nothing moved either way for the idle time-out
// (`proxy_read_timeout`), ends both directions at once.
//
// Lifecycle: `start_tunnel` starts a detached task on the request's serving thread; it waits
// for the serving core to complete the client's upgrade (after the 101 has been written), runs
// the tunnel and ends by itself. While it runs it counts as an open connection of its
// generation, so a stop or reload waits for it within the grace period; what is still open at
// the end of that period goes with the serving thread's event loop, which closes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kiv/common/socket_addr.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/upstream/connection.hpp"

namespace kiv::proxy::upstream {

enum class TunnelEnd : std::uint8_t {
  Closed,  // both sides ended their streams, and each end was passed on
  Idle,    // nothing moved for the idle time-out
  Failed,  // a read or write failed
};

// Joins `client` (with `client_leftover`, the bytes the client sent after its request head)
// and `upstream` (with `upstream_leftover`, read after the 101 head) until the tunnel ends;
// `idle` 0 means no idle limit. Both sending sides are shut down at the end; after an idle
// time-out or a failure both connections are closed too.
http::Task<TunnelEnd> tunnel(http::AnyStream& client, std::string client_leftover,
                             Connection& upstream, std::string upstream_leftover,
                             UpstreamTimeout idle);

// Starts the tunnel task for the client of `handle` and `upstream`; `addr` names the endpoint in
// the events, `live` is the count of open connections of the generation.
void start_tunnel(std::shared_ptr<http::UpgradeHandle> handle, Connection upstream,
                  std::string upstream_leftover, UpstreamTimeout idle, common::SocketAddr addr,
                  std::shared_ptr<std::atomic<std::uint64_t>> live);

}  // namespace kiv::proxy::upstream
