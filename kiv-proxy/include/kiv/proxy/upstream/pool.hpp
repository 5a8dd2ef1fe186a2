#pragma once

// The idle upstream connections of one serving thread, kept per upstream group (by the slot
// number of its state, unique in the process), endpoint and TLS identity, oldest first, within
// the group's `keepalive` count per thread.
//
// An idle connection is watched while it waits: the upstream closing it, sending anything (a
// late rest of an answer, a 408 before it closes), or IDLE_CONNECTION_TIMEOUT passing takes it
// out and closes it at once, so that it neither lingers half closed nor hands stray bytes to the
// next request. The watch starts once a connection has waited WATCH_DELAY, so that the
// connections of a busy pool, taken again within that, cost nothing for it; it starts with one
// non-blocking peek. Whoever takes a connection looks at it once (Connection::unusable) for what
// came since it was put back.
//
// Lifecycle: one pool per serving thread, made on its first use; every idle connection is
// closed when the thread's event loop shuts down (before the loop goes, as its sockets must).
// `take` and `put` are synchronous; nothing waits while the pool is in use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kiv/common/socket_addr.hpp"
#include "kiv/proxy/tls/identity.hpp"
#include "kiv/proxy/upstream/connection.hpp"

namespace kiv::proxy::upstream {

// How long a connection may wait idle in the pool before it is closed (counted from the start
// of its watch, so at most WATCH_DELAY more).
inline constexpr UpstreamTimeout IDLE_CONNECTION_TIMEOUT{60};  // seconds
// How long a connection waits in the pool before its watch starts.
inline constexpr std::chrono::milliseconds WATCH_DELAY{250};

struct PoolKey {
  std::uint64_t upstream = 0;  // the slot number of the group's state
  common::SocketAddr addr;
  // The TLS settings and name the connection was made with, as the thread's interned identity
  // (interned_identity), compared by address: equal identities are one object. Null for a
  // plain connection.
  const TlsIdentity* tls = nullptr;
  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

class ConnPool;

// This thread's pool.
ConnPool& pool();

class ConnPool {
 public:
  ConnPool();
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The connection of `key` idle longest, or nothing.
  std::optional<Connection> take(const PoolKey& key);
  // Keeps `conn` for `key` unless its group already has `limit` idle connections here (0:
  // never), for at most `idle`; a connection not kept is closed.
  void put(const PoolKey& key, Connection conn, std::uint64_t limit,
           UpstreamTimeout idle = IDLE_CONNECTION_TIMEOUT);

  // Closes every idle connection.
  void clear() noexcept;

  // Idle connections of the group with slot `upstream`.
  std::uint64_t idle(std::uint64_t upstream) const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::proxy::upstream
