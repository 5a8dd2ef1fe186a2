#pragma once

// A connection's share of its server's count of open connections (ProxyServer::live), which
// the accept loop's `worker_connections` check and the drain's wait read, and the completion
// of the task that holds it.
//
// Lifecycle: taken when a connection is accepted, held by the task that serves it, and given
// back when that task ends or when the serving thread's loop is destroyed with the task still
// pending. A parked connection's record holds one too, which the task that resumes it adopts.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "kiv/proxy/server/stub.hpp"

namespace kiv::proxy::server {

class ConnectionShare {
 public:
  using Count = std::shared_ptr<std::atomic<std::uint64_t>>;

  // A share for a connection just accepted.
  static ConnectionShare taken(Count live) {
    live->fetch_add(1, std::memory_order_relaxed);
    stub::handled();
    return ConnectionShare(std::move(live));
  }
  // Adopts a share counted before (see ParkedConnection).
  explicit ConnectionShare(Count live) noexcept : live_(std::move(live)) {}
  ConnectionShare(ConnectionShare&&) noexcept = default;
  ConnectionShare& operator=(ConnectionShare&&) = delete;
  ConnectionShare(const ConnectionShare&) = delete;
  ~ConnectionShare() {
    if (!live_) return;
    live_->fetch_sub(1, std::memory_order_relaxed);
    stub::closed();
  }

 private:
  Count live_;
};

// The completion of a connection task. A task that throws broke an invariant: the exception
// leaves the serving thread's loop, which ends the process.
struct ConnectionEnded {
  ConnectionShare share;
  void operator()(const std::exception_ptr& error) const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace kiv::proxy::server
