#pragma once

// The end of a successful upstream exchange: the client's response is returned at once, and
// the upstream connection goes back to the thread's pool, is closed, or passes to a relay task
// that reads the rest of the body into the response's channel and pools the connection once
// the body has been read whole.
//
// Lifecycle of a relay task: started detached on the request's serving thread, bound to the
// cancellation of the channel's sending end, so that a client that goes away stops it at once;
// it owns the connection until it ends and is never awaited.

#include <cstdint>

#include "kiv/proxy/upstream/connection.hpp"
#include "kiv/proxy/upstream/exchange.hpp"
#include "kiv/proxy/upstream/pool.hpp"

namespace kiv::proxy::server {

// Largest piece a relay hands to the client at a time.
inline constexpr std::size_t RELAY_PIECE_BYTES = 65536;

// Settles the connection of `outcome` (moved in): Reusable is pooled under `key` within
// `limit`; Relay starts the relay task with `read_timeout` bounding each read; Complete has no
// connection; Upgrade is the tunnel's, which is not carried out here: its connection is closed.
void finish(BodyOutcome outcome, const PoolKey& key, std::uint64_t limit,
            UpstreamTimeout read_timeout);

}  // namespace kiv::proxy::server
