#pragma once

// The end of a successful upstream exchange: the client's response is returned at once, and
// the upstream connection goes back to the thread's pool, is closed, or passes to a relay task
// that reads the rest of the body into piece buffers, hands them to the response's channel and
// pools the connection once the body has been read whole.
//
// Lifecycle of a relay task: started detached on the request's serving thread, bound to the
// cancellation of the channel's sending end, so that a client that goes away stops it at once;
// it owns the connection until it ends and is never awaited.

#include <atomic>
#include <cstdint>
#include <memory>

#include "kiv/http/message.hpp"
#include "kiv/proxy/server/piece.hpp"
#include "kiv/proxy/upstream/connection.hpp"
#include "kiv/proxy/upstream/exchange.hpp"
#include "kiv/proxy/upstream/pool.hpp"

namespace kiv::proxy::upstream {

// Largest piece a relay hands to the client at a time: at most one piece buffer.
inline constexpr std::size_t RELAY_PIECE_BYTES = server::PIECE_BYTES;

// What the tunnel of an upgraded connection needs: the client's upgrade handle, and the count
// of its generation's open connections, which the tunnel joins while it runs.
struct UpgradeTarget {
  std::shared_ptr<http::UpgradeHandle> handle;
  std::shared_ptr<std::atomic<std::uint64_t>> live;
};

// Settles the connection of `outcome` (moved in): Reusable is pooled under `key` within
// `limit`; Relay starts the relay task with `read_timeout` bounding each read; Complete has no
// connection; Upgrade starts the tunnel to the client of `upgrade` with `read_timeout` as its
// idle time-out, or closes the connection when there is no client to join.
void finish(BodyOutcome outcome, const PoolKey& key, std::uint64_t limit,
            UpstreamTimeout read_timeout, UpgradeTarget upgrade = {});

}  // namespace kiv::proxy::upstream
